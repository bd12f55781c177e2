"""A small local stand-in for the remote platform, for tests and demonstrations.

It serves the adapter routes that the kit's client uses, over real HTTP on
127.0.0.1 (a free port), from a standard-library server running in a
thread, and keeps everything on disk under ``root_dir``::

    root_dir/adapters/<id>/adapter.json
    root_dir/adapters/<id>/revisions/<rid>/revision.json
    root_dir/adapters/<id>/revisions/<rid>/files/<relative path>

Routes (relative to ``base_url``; every request needs ``Authorization:
Bearer <token>`` with the token the server was started with):

    POST adapters                                   create an adapter
    GET  adapters/<id>                              read an adapter
    PUT  adapters/<id>                              replace an adapter
    POST adapters/<id>/revisions                    create a revision
    GET  adapters/<id>/revisions                    list revisions
    GET  adapters/<id>/revisions/<rid>              read a revision
    PUT  adapters/<id>/revisions/<rid>              replace a revision
    PUT  adapters/<id>/revisions/<rid>/files/<p>    upload one file (raw body)
    GET  adapters/<id>/revisions/<rid>/files/<p>    download one file

Ids are decimal integers chosen by the server; a replaced record keeps the
id of its path. An upload path must stay inside the revision's file folder:
absolute paths, ".." and "." segments, empty segments and backslashes are
refused with 400. For fault-injection tests, ``refuse_upload`` may be set to
a callable ``(adapter_id, revision_id, relative_path) -> bool``: an upload
for which it returns true is answered with 503 and nothing is stored. This
is not the real platform.
"""

import errno
import hmac
import json
import os
import re
import sys
import tempfile
import threading
import urllib.parse
from contextlib import contextmanager
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

_MAX_JSON_BODY = 1 << 20
_CHUNK = 1 << 16

# The errors of a client that went away mid-request (a reset, a broken pipe, a connection
# aborted or timed out): an ordinary event for a server, never reported.
_CLIENT_GONE_ERRNOS = {errno.ECONNRESET, errno.EPIPE, errno.ECONNABORTED, errno.ENOTCONN, errno.ESHUTDOWN, errno.ETIMEDOUT}


def _client_gone(error: BaseException) -> bool:
    return isinstance(error, (ConnectionError, TimeoutError)) or (
        isinstance(error, OSError) and error.errno in _CLIENT_GONE_ERRNOS)


def _report(where: str, error: BaseException) -> None:
    """Any other error the server meets: one line on stderr, never a traceback."""
    line = f"local platform: {where}: {type(error).__name__}: {error}"
    # The path is the client's text: no control character of it reaches the terminal.
    line = "".join(c if c.isprintable() else repr(c)[1:-1] for c in line)
    print(line, file=sys.stderr, flush=True)


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request: Any, client_address: Any) -> None:
        # Reached only by errors outside a request's handling (the handler reports its own).
        error = sys.exc_info()[1]
        if error is not None and not _client_gone(error):
            _report(f"request from {client_address[0]}:{client_address[1]}", error)


_ROUTES = [
    ("adapters", re.compile(r"^/adapters/?$")),
    ("adapter", re.compile(r"^/adapters/(?P<aid>[^/]+)/?$")),
    ("revisions", re.compile(r"^/adapters/(?P<aid>[^/]+)/revisions/?$")),
    ("revision", re.compile(r"^/adapters/(?P<aid>[^/]+)/revisions/(?P<rid>[^/]+)/?$")),
    ("file", re.compile(r"^/adapters/(?P<aid>[^/]+)/revisions/(?P<rid>[^/]+)/files/(?P<rel>.+)$")),
]


class PlatformError(Exception):
    """A request the platform refuses; carries the HTTP status to answer with."""

    def __init__(self, status: HTTPStatus, message: str) -> None:
        super().__init__(message)
        self.status = status


def _parse_id(text: str) -> int:
    # Ids are server-made integers, so anything else cannot name a stored record.
    decoded = urllib.parse.unquote(text)
    if not decoded.isascii() or not decoded.isdigit():
        raise PlatformError(HTTPStatus.NOT_FOUND, "no such resource")
    return int(decoded)


def _read_json(path: Path) -> Dict[str, Any]:
    with open(path, "r", encoding="utf-8") as stream:
        return json.load(stream)


def _write_json(path: Path, value: Dict[str, Any]) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(path.name + ".tmp")
    with open(tmp, "w", encoding="utf-8") as stream:
        json.dump(value, stream, indent=2)
    os.replace(tmp, path)


class PlatformServer:
    """The local platform: an on-disk store behind an HTTP server thread.

    The store can also be read and seeded directly (``create_adapter``,
    ``adapter``, ``revisions``, ``revision``, ``files``), and every answered
    request is recorded in ``requests`` as ``(method, path, status)``.
    """

    def __init__(self, root_dir: Any, token: str) -> None:
        if not isinstance(token, str) or not token:
            raise ValueError("the platform server needs a non-empty token")
        self.root = Path(root_dir).resolve()
        self.root.mkdir(parents=True, exist_ok=True)
        self._token = token.encode("utf-8")
        self._lock = threading.RLock()
        self.requests: List[Tuple[str, str, int]] = []
        self.refuse_upload: Optional[Callable[[int, int, str], bool]] = None
        self._httpd: Optional[ThreadingHTTPServer] = None
        self._thread: Optional[threading.Thread] = None

    # -- lifecycle -----------------------------------------------------------------

    @property
    def base_url(self) -> str:
        if self._httpd is None:
            raise RuntimeError("the platform server is not running")
        host, port = self._httpd.server_address[:2]
        return f"http://{host}:{port}/"

    def start(self) -> str:
        if self._httpd is not None:
            return self.base_url
        httpd = _Server(("127.0.0.1", 0), _Handler)
        httpd.platform = self  # type: ignore[attr-defined]
        self._httpd = httpd
        self._thread = threading.Thread(target=httpd.serve_forever, name="quorvel-platform", daemon=True)
        self._thread.start()
        return self.base_url

    def stop(self) -> None:
        httpd, self._httpd = self._httpd, None
        if httpd is None:
            return
        httpd.shutdown()
        httpd.server_close()
        if self._thread is not None:
            self._thread.join()
            self._thread = None

    def __enter__(self) -> "PlatformServer":
        self.start()
        return self

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    def authorized(self, header: Optional[str]) -> bool:
        if not header or not header.startswith("Bearer "):
            return False
        return hmac.compare_digest(header[len("Bearer "):].encode("utf-8"), self._token)

    # -- store ---------------------------------------------------------------------

    def _adapter_dir(self, aid: int) -> Path:
        return self.root / "adapters" / str(aid)

    def _revision_dir(self, aid: int, rid: int) -> Path:
        return self._adapter_dir(aid) / "revisions" / str(rid)

    @staticmethod
    def _next_id(parent: Path) -> int:
        existing = [int(p.name) for p in parent.iterdir() if p.name.isdigit()] if parent.is_dir() else []
        return max(existing, default=0) + 1

    def create_adapter(self, **fields: Any) -> Dict[str, Any]:
        """Store a new adapter with a fresh id; default state "draft"."""
        with self._lock:
            aid = self._next_id(self.root / "adapters")
            record = {"state": "draft", "last_revision": None, **fields, "id": aid}
            _write_json(self._adapter_dir(aid) / "adapter.json", record)
            return record

    def adapter(self, adapter_id: Any) -> Dict[str, Any]:
        path = self._adapter_dir(int(adapter_id)) / "adapter.json"
        with self._lock:
            if not path.is_file():
                raise PlatformError(HTTPStatus.NOT_FOUND, "no such adapter")
            return _read_json(path)

    def put_adapter(self, adapter_id: Any, record: Dict[str, Any]) -> Dict[str, Any]:
        aid = int(adapter_id)
        with self._lock:
            self.adapter(aid)
            stored = {**record, "id": aid}
            _write_json(self._adapter_dir(aid) / "adapter.json", stored)
            return stored

    def create_revision(self, adapter_id: Any, fields: Optional[Dict[str, Any]] = None) -> Dict[str, Any]:
        aid = int(adapter_id)
        with self._lock:
            self.adapter(aid)
            rid = self._next_id(self._adapter_dir(aid) / "revisions")
            record = {
                "state": "created",
                "fingerprints": {},
                "dependencies": [],
                **(fields or {}),
                "id": rid,
                "adapter_id": aid,
            }
            _write_json(self._revision_dir(aid, rid) / "revision.json", record)
            return record

    def revision(self, adapter_id: Any, revision_id: Any) -> Dict[str, Any]:
        path = self._revision_dir(int(adapter_id), int(revision_id)) / "revision.json"
        with self._lock:
            if not path.is_file():
                raise PlatformError(HTTPStatus.NOT_FOUND, "no such revision")
            return _read_json(path)

    def revisions(self, adapter_id: Any) -> List[Dict[str, Any]]:
        aid = int(adapter_id)
        with self._lock:
            self.adapter(aid)
            parent = self._adapter_dir(aid) / "revisions"
            ids = sorted(int(p.name) for p in parent.iterdir() if p.name.isdigit()) if parent.is_dir() else []
            return [self.revision(aid, rid) for rid in ids]

    def put_revision(self, adapter_id: Any, revision_id: Any, record: Dict[str, Any]) -> Dict[str, Any]:
        aid, rid = int(adapter_id), int(revision_id)
        with self._lock:
            self.revision(aid, rid)
            stored = {**record, "id": rid, "adapter_id": aid}
            _write_json(self._revision_dir(aid, rid) / "revision.json", stored)
            return stored

    def file_path(self, adapter_id: Any, revision_id: Any, relative: str) -> Path:
        """Where an uploaded file lives; refuses any path that leaves the revision's folder."""
        base = (self._revision_dir(int(adapter_id), int(revision_id)) / "files").resolve()
        parts = relative.split("/")
        if (
            "\x00" in relative
            or "\\" in relative
            or relative.startswith("/")
            or any(part in ("", ".", "..") for part in parts)
        ):
            raise PlatformError(HTTPStatus.BAD_REQUEST, "invalid file path")
        target = base.joinpath(*parts).resolve()
        if not target.is_relative_to(base) or target == base:
            raise PlatformError(HTTPStatus.BAD_REQUEST, "invalid file path")
        return target

    def files(self, adapter_id: Any, revision_id: Any) -> Dict[str, bytes]:
        """Every uploaded file of a revision: relative path (with "/") to content."""
        base = self._revision_dir(int(adapter_id), int(revision_id)) / "files"
        with self._lock:
            self.revision(adapter_id, revision_id)
            if not base.is_dir():
                return {}
            return {p.relative_to(base).as_posix(): p.read_bytes() for p in sorted(base.rglob("*")) if p.is_file()}


class _Handler(BaseHTTPRequestHandler):
    server_version = "QuorvelLocalPlatform/1"
    _body_consumed = False

    @property
    def platform(self) -> PlatformServer:
        return self.server.platform  # type: ignore[attr-defined]

    def log_message(self, format: str, *args: Any) -> None:
        # Quiet: test output stays readable, and request lines never reach a log.
        pass

    def handle(self) -> None:
        try:
            super().handle()
        except Exception as err:
            self.close_connection = True
            if not _client_gone(err):
                command = getattr(self, "command", None) or "request"
                _report(f"{command} {getattr(self, 'path', '') or '?'}", err)

    # -- plumbing --------------------------------------------------------------

    def _content_length(self) -> int:
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            raise PlatformError(HTTPStatus.BAD_REQUEST, "invalid Content-Length") from None
        if length < 0:
            raise PlatformError(HTTPStatus.BAD_REQUEST, "invalid Content-Length")
        return length

    def _discard_body(self) -> None:
        # Read what the client sent before answering, so it never sees a reset mid-upload.
        if self._body_consumed:
            return
        self._body_consumed = True
        try:
            remaining = self._content_length()
        except PlatformError:
            return
        while remaining > 0:
            chunk = self.rfile.read(min(_CHUNK, remaining))
            if not chunk:
                break
            remaining -= len(chunk)

    def _json_body(self) -> Dict[str, Any]:
        length = self._content_length()
        if length > _MAX_JSON_BODY:
            raise PlatformError(HTTPStatus.REQUEST_ENTITY_TOO_LARGE, "body too large")
        self._body_consumed = True
        raw = self.rfile.read(length) if length else b"{}"
        try:
            value = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError):
            raise PlatformError(HTTPStatus.BAD_REQUEST, "body is not JSON") from None
        if not isinstance(value, dict):
            raise PlatformError(HTTPStatus.BAD_REQUEST, "body must be a JSON object")
        return value

    def _store_body(self, target: Path) -> int:
        length = self._content_length()
        self._body_consumed = True
        target.parent.mkdir(parents=True, exist_ok=True)
        fd, tmp = tempfile.mkstemp(dir=target.parent, prefix=".upload-")
        try:
            with os.fdopen(fd, "wb") as out:
                remaining = length
                while remaining > 0:
                    chunk = self.rfile.read(min(_CHUNK, remaining))
                    if not chunk:
                        raise PlatformError(HTTPStatus.BAD_REQUEST, "body shorter than Content-Length")
                    out.write(chunk)
                    remaining -= len(chunk)
            os.replace(tmp, target)
        except BaseException:
            if os.path.exists(tmp):
                os.unlink(tmp)
            raise
        return length

    def _reply(self, status: HTTPStatus, body: Any, content_type: str = "application/json") -> None:
        self._discard_body()
        data = body if isinstance(body, bytes) else json.dumps(body).encode("utf-8")
        self.send_response(status)
        if status == HTTPStatus.UNAUTHORIZED:
            self.send_header("WWW-Authenticate", "Bearer")
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        with self.platform._lock:
            self.platform.requests.append((self.command, self._route_path(), int(status)))

    def _route_path(self) -> str:
        return urllib.parse.urlsplit(self.path).path

    def _dispatch(self) -> None:
        try:
            if not self.platform.authorized(self.headers.get("Authorization")):
                raise PlatformError(HTTPStatus.UNAUTHORIZED, "missing or wrong bearer token")
            path = self._route_path()
            for name, pattern in _ROUTES:
                match = pattern.match(path)
                if match:
                    handler = getattr(self, f"_{self.command.lower()}_{name}", None)
                    if handler is None:
                        raise PlatformError(HTTPStatus.METHOD_NOT_ALLOWED, "method not allowed")
                    status, body = handler(**match.groupdict())
                    self._reply(status, body, "application/octet-stream" if isinstance(body, bytes) else "application/json")
                    return
            raise PlatformError(HTTPStatus.NOT_FOUND, "no such route")
        except PlatformError as err:
            self._reply(err.status, {"error": str(err)})
        except Exception as err:
            if _client_gone(err):
                raise  # nobody is left to answer
            # A fault of the stand-in itself: one line, and an answer instead of hanging the client.
            _report(f"{self.command} {self.path}", err)
            self._reply(HTTPStatus.INTERNAL_SERVER_ERROR, {"error": type(err).__name__})

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = _dispatch

    # -- routes ----------------------------------------------------------------

    def _post_adapters(self) -> Tuple[HTTPStatus, Any]:
        return HTTPStatus.CREATED, self.platform.create_adapter(**self._json_body())

    def _get_adapter(self, aid: str) -> Tuple[HTTPStatus, Any]:
        return HTTPStatus.OK, self.platform.adapter(_parse_id(aid))

    def _put_adapter(self, aid: str) -> Tuple[HTTPStatus, Any]:
        return HTTPStatus.OK, self.platform.put_adapter(_parse_id(aid), self._json_body())

    def _post_revisions(self, aid: str) -> Tuple[HTTPStatus, Any]:
        return HTTPStatus.CREATED, self.platform.create_revision(_parse_id(aid), self._json_body())

    def _get_revisions(self, aid: str) -> Tuple[HTTPStatus, Any]:
        return HTTPStatus.OK, self.platform.revisions(_parse_id(aid))

    def _get_revision(self, aid: str, rid: str) -> Tuple[HTTPStatus, Any]:
        return HTTPStatus.OK, self.platform.revision(_parse_id(aid), _parse_id(rid))

    def _put_revision(self, aid: str, rid: str) -> Tuple[HTTPStatus, Any]:
        return HTTPStatus.OK, self.platform.put_revision(_parse_id(aid), _parse_id(rid), self._json_body())

    def _put_file(self, aid: str, rid: str, rel: str) -> Tuple[HTTPStatus, Any]:
        adapter_id, revision_id = _parse_id(aid), _parse_id(rid)
        relative = urllib.parse.unquote(rel)
        target = self.platform.file_path(adapter_id, revision_id, relative)
        self.platform.revision(adapter_id, revision_id)
        refuse = self.platform.refuse_upload
        if refuse is not None and refuse(adapter_id, revision_id, relative):
            raise PlatformError(HTTPStatus.SERVICE_UNAVAILABLE, "upload refused")
        size = self._store_body(target)
        return HTTPStatus.CREATED, {"path": relative, "size": size}

    def _get_file(self, aid: str, rid: str, rel: str) -> Tuple[HTTPStatus, Any]:
        target = self.platform.file_path(_parse_id(aid), _parse_id(rid), urllib.parse.unquote(rel))
        if not target.is_file():
            raise PlatformError(HTTPStatus.NOT_FOUND, "no such file")
        return HTTPStatus.OK, target.read_bytes()


@contextmanager
def running_platform(root_dir: Any, token: str) -> Iterator[Tuple[str, PlatformServer]]:
    """Run a local platform storing under ``root_dir``; yields ``(base_url, server)``."""
    server = PlatformServer(root_dir, token)
    base_url = server.start()
    try:
        yield base_url, server
    finally:
        server.stop()
