"""Cutting an exchange that a stopping process waits in.

A signal's handler runs only once the exchange returns, and a stopped peer never answers:
waiting out the group's timeout would outlast the launcher's 30 s before it kills the
process. So CUT_AFTER seconds after a signal, if the main thread is then waiting in an
exchange, the process group's own connections are shut down: the exchange fails, and the
handler runs. A stopping process needs no further exchange.

Only the process group's own connections are cut. gloo's TCP transport gives each process
one listener, opened as it joins, and one connection per peer: accepted by this process's
listener (its local address is the listener's), or made to a peer's listener (its remote
address is that listener's). Each process finds its listener when it joins (the listening
socket that joining opened) and publishes its address in the store; a connection that is
neither is not the group's and is left alone. The listener itself stays whole (gloo's
thread aborts the process when its accept fails).

Where this cannot be done (another backend, no /proc, no store), nothing is cut: the stop
then goes on once the exchange ends, at the latest at the group's timeout.
"""

import contextlib
import itertools
import os
import socket
import sys
import threading
import time

CUT_AFTER = 5.0

# How often, after CUT_AFTER, the cut looks whether the main thread waits in an exchange.
POLL = 0.1

# Every process's listener, a line each ("<rank> <host> <port> ..."), appended to one key: a
# cut reads all the peers' in one request, however many processes there are.
_LISTENERS = "listeners"
_LISTEN, _ESTABLISHED = "0A", "01"
# Where the main thread waits when it waits in an exchange: torch's collectives, the data-
# parallel wrapper, and the backward pass whose hooks run the gradients' exchange.
_EXCHANGES = tuple(os.sep + os.path.join("torch", part) + os.sep for part in ("distributed", "nn/parallel", "autograd"))


class Cut:
    """One process's cut: its listener, and where to find the others'."""

    def __init__(self, rank, world_size):
        self.rank, self.world_size = rank, world_size
        self.listeners = []  # this process's gloo listener(s): [(host, port)]
        self.peers = set()  # every other process's, once read
        self._armed = False

    @contextlib.contextmanager
    def joining(self, store_port=None):
        """Around joining the process group: finds the listener it opened, by the port gloo
        gave the others; where that cannot be read, the listening socket that joining opened
        (other than the store's, at `store_port`, where joining makes the store too)."""
        before = set(_own_sockets().values())
        yield
        table = _tcp_table()
        listening = {inode: table[inode][1] for inode in _own_sockets().values()
                     if inode in table and table[inode][0] == _LISTEN}
        ports = _gloo_ports(self.rank)
        self.listeners = [address for address in listening.values() if address[1] in ports]
        if not self.listeners:
            self.listeners = [address for inode, address in listening.items()
                              if inode not in before and address[1] != store_port]

    def publish(self, store):
        """Tells the others where this process's listener is, in `store`."""
        if store is None or not self.listeners:
            return
        with contextlib.suppress(Exception):
            line = " ".join([str(self.rank), *(f"{host} {port}" for host, port in self.listeners)])
            store.append(_LISTENERS, line + "\n")

    def learn_peers(self, store):
        """Reads every other process's listener from `store`, in one request, once all have
        published: a cut must not need the store, which may be what was lost."""
        with contextlib.suppress(Exception):
            for line in store.get(_LISTENERS).decode().splitlines():
                rank, *words = line.split()
                if int(rank) != self.rank:
                    self.peers.update((host, int(port)) for host, port in zip(words[::2], words[1::2]))

    def arm(self):
        """At a stop: cuts, CUT_AFTER seconds from now, the exchange the main thread then
        waits in, or the first it waits in after that."""
        if self._armed or not self.listeners:
            return
        self._armed = True

        def cut_when_waiting():
            time.sleep(CUT_AFTER)
            while not _main_thread_in_exchange():
                time.sleep(POLL)
            self.cut()

        threading.Thread(target=cut_when_waiting, name="stop-cut", daemon=True).start()

    def cut(self):
        """Shuts down the process group's own connections, and no others."""
        ours, peers = set(self.listeners), self.peers
        inodes = {inode for inode, (state, local, remote) in _tcp_table().items()
                  if state == _ESTABLISHED and (_is(local, ours) or _is(remote, peers))}
        for fd, inode in _own_sockets().items():
            if inode in inodes:
                _shut(fd, inode)


def _main_thread_in_exchange():
    """Whether the main thread waits in an exchange: a frame of one anywhere on its stack, as
    the wait may run in a call the exchange makes (directly, or through native code). Where
    the stack cannot be read, no: nothing is cut on a guess."""
    try:
        frame = sys._current_frames().get(threading.main_thread().ident)
    except AttributeError:
        return False
    while frame is not None:
        if any(part in frame.f_code.co_filename for part in _EXCHANGES):
            return True
        frame = frame.f_back
    return False


def _gloo_ports(rank):
    """The ports of the listeners that gloo told the other processes to connect to, read back
    from where it wrote them for them (one per gloo device, in the process group's store:
    the host's name, then the listener's socket address); none where this torch keeps them
    otherwise."""
    ports = set()
    with contextlib.suppress(Exception):
        import torch.distributed as dist

        store = dist.group.WORLD.get_group_store()
        for device in itertools.count():
            key = f"cpu//{device}/{rank}"
            if not store.check([key]):
                break
            data = store.get(key)
            name = int.from_bytes(data[:8], sys.byteorder)
            address = data[16 + name:]
            if int.from_bytes(address[:2], sys.byteorder) in (socket.AF_INET, socket.AF_INET6):
                ports.add(int.from_bytes(address[2:4], "big"))
    return ports


def _is(address, listeners):
    """Whether `address` is one of `listeners`' (a listener on every address by port)."""
    host, port = address
    return (host, port) in listeners or ("0.0.0.0", port) in listeners or ("::", port) in listeners


def _shut(fd, inode):
    # The descriptor is duplicated first and checked after: a number closed and reused in
    # between is then seen for what it is, never shut.
    with contextlib.suppress(OSError):
        duplicate = os.dup(fd)
        try:
            if os.fstat(duplicate).st_ino == inode:
                connection = socket.socket(fileno=duplicate)
                duplicate = None
                with connection:
                    connection.shutdown(socket.SHUT_RDWR)
        finally:
            if duplicate is not None:
                os.close(duplicate)


def _own_sockets():
    """This process's sockets: {descriptor: inode}."""
    found = {}
    with contextlib.suppress(OSError):
        for name in os.listdir("/proc/self/fd"):
            with contextlib.suppress(OSError):
                link = os.readlink(f"/proc/self/fd/{name}")
                if link.startswith("socket:["):
                    found[int(name)] = int(link[8:-1])
    return found


def _tcp_table():
    """The TCP sockets this process's network namespace holds: {inode: (state, (host,
    port) local, (host, port) remote)}."""
    table = {}
    for name, family in (("tcp", socket.AF_INET), ("tcp6", socket.AF_INET6)):
        with contextlib.suppress(OSError), open(f"/proc/self/net/{name}") as lines:
            next(lines)
            for line in lines:
                fields = line.split()
                table[int(fields[9])] = (fields[3], _address(fields[1], family), _address(fields[2], family))
    return table


def _address(text, family):
    # The kernel writes the address as 32-bit words in host order, the port in hex.
    host, port = text.split(":")
    raw = b"".join(int(host[i:i + 8], 16).to_bytes(4, sys.byteorder) for i in range(0, len(host), 8))
    host = socket.inet_ntop(family, raw)
    if host.startswith("::ffff:") and "." in host:
        host = host[7:]
    return host, int(port, 16)
