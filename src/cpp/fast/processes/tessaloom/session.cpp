// What /proc tells of a process, and the end of a script's whole session. A script may put
// helpers in process groups of their own, so ending its first group is not enough: every
// process whose session is the script's is found in /proc and its group signalled. A helper
// that made a session of its own (setsid) has left on purpose and is not pursued.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "tessaloom.hpp"

namespace tessaloom_mod {

int read_proc_stat(long long pid, ProcStat* out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%lld/stat", pid);
  char stat[1024];
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ESRCH ? 0 : -1;
  const ssize_t n = read(fd, stat, sizeof stat - 1);
  const int err = errno;
  close(fd);
  if (n < 0) return err == ESRCH ? 0 : -1;
  stat[n] = '\0';
  // "pid (name) S ppid pgrp session ...": the name may hold anything, so the fields follow
  // the last ')'. Field 3 is the state, 5 the group, 6 the session, 22 the start time.
  const char* p = std::strrchr(stat, ')');
  if (p == nullptr || p[1] != ' ') return -1;
  out->state = p[2];
  p += 2;
  long long fields[3] = {0, 0, 0};  // ppid, pgrp, session
  for (int field = 3; field < 22; ++field) {
    p = std::strchr(p, ' ');
    if (p == nullptr) return -1;
    ++p;
    if (field < 6) fields[field - 3] = std::strtoll(p, nullptr, 10);
  }
  out->pgrp = fields[1];
  out->session = fields[2];
  char* end = nullptr;
  out->start = std::strtoull(p, &end, 10);
  return end == p ? -1 : 1;
}

bool ended_state(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

namespace {

// Only these many rounds of SIGKILL once the grace has passed: a process stuck in the
// kernel cannot hold the caller for ever.
constexpr int kKillRounds = 300;
constexpr auto kRound = std::chrono::milliseconds(10);

// Process ids in /proc are this process's own only when /proc was mounted for its PID
// namespace; another namespace's numbers would name strangers here.
bool own_proc() {
  char link[32];
  const ssize_t n = readlink("/proc/self", link, sizeof link - 1);
  if (n <= 0) return false;
  link[n] = '\0';
  return std::strtoll(link, nullptr, 10) == static_cast<long long>(getpid());
}

// The groups of the session's live processes. A group's id cannot go to another group
// while a member of it lives, and every scan starts again from what /proc shows now, so a
// group that ended since is at worst signalled in vain.
std::vector<pid_t> session_groups(pid_t sid) {
  std::vector<pid_t> groups;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return groups;
  const pid_t own_group = getpgrp();
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long long pid = std::strtoll(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    ProcStat st;
    if (read_proc_stat(pid, &st) <= 0 || st.session != sid || ended_state(st.state)) continue;
    const auto group = static_cast<pid_t>(st.pgrp);
    if (group <= 1 || group == own_group) continue;
    if (std::find(groups.begin(), groups.end(), group) == groups.end()) groups.push_back(group);
  }
  closedir(dir);
  return groups;
}

// Without a /proc of its own: the session's first group alone, as far as it can be told.
void end_first_group(pid_t sid, std::chrono::milliseconds grace) {
  killpg(sid, SIGTERM);
  killpg(sid, SIGCONT);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline && killpg(sid, 0) == 0) {
    std::this_thread::sleep_for(kRound);
  }
  killpg(sid, SIGKILL);
}

}  // namespace

void end_session(pid_t sid, std::chrono::milliseconds grace) {
  if (sid <= 1 || sid == getsid(0)) return;  // never the host's own
  if (!own_proc()) {
    end_first_group(sid, grace);
    return;
  }
  // SIGTERM (and SIGCONT, so that a stopped process can act on it) to every group as it is
  // found, for as long as the grace lasts; then SIGKILL until none is left.
  std::vector<pid_t> warned;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (true) {
    const std::vector<pid_t> groups = session_groups(sid);
    if (groups.empty()) return;
    if (std::chrono::steady_clock::now() >= deadline) break;
    for (const pid_t group : groups) {
      if (std::find(warned.begin(), warned.end(), group) != warned.end()) continue;
      killpg(group, SIGTERM);
      killpg(group, SIGCONT);
      warned.push_back(group);
    }
    std::this_thread::sleep_for(kRound);
  }
  for (int round = 0; round < kKillRounds; ++round) {
    const std::vector<pid_t> groups = session_groups(sid);
    if (groups.empty()) return;
    for (const pid_t group : groups) killpg(group, SIGKILL);
    std::this_thread::sleep_for(kRound);
  }
}

}  // namespace tessaloom_mod
