#include "ufsmeta/guard.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "mdc/leases.h"
#include "runtime/log.h"

#ifndef FAN_CLASS_PRE_CONTENT
#define FAN_CLASS_PRE_CONTENT 0x00000008
#endif
#ifndef FAN_PRE_ACCESS
#define FAN_PRE_ACCESS 0x00100000
#endif
#ifndef FAN_MARK_FILESYSTEM
#define FAN_MARK_FILESYSTEM 0x00000100
#endif
#ifndef FAN_REPORT_TID
#define FAN_REPORT_TID 0x00000100
#endif
#ifndef FAN_EVENT_INFO_TYPE_RANGE
#define FAN_EVENT_INFO_TYPE_RANGE 6
#endif

namespace {

using Key = std::pair<uint64_t, uint64_t>;  // device, inode

struct Kept {
  int fd;
  uint32_t waiting;  // changes held on it
  uint64_t gen;      // which lock of the file this is
};

struct Guard {
  std::mutex lock;
  std::condition_variable released;
  std::map<Key, Kept> kept;
  uint64_t nextGen = 0;  // under lock
  std::set<uint64_t> watched;  // devices
  int notify = -1;
};

Guard& guard() {
  static Guard* g = new Guard;  // used by detached threads until exit
  return *g;
}

Key keyOf(const FsFileId& id) { return {id.dev, id.ino}; }

struct RangeInfo {
  fanotify_event_info_header hdr;
  uint32_t pad;
  uint64_t offset;
  uint64_t count;
};

// The system call the thread is blocked in and its second argument; -1 when
// unknown.
long syscallOf(int tid, unsigned long* second) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/syscall", tid);
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return -1;
  long nr = -1;
  unsigned long first = 0;
  *second = 0;
  if (std::fscanf(f, "%ld %lx %lx", &nr, &first, second) < 1) nr = -1;
  std::fclose(f);
  return nr;
}

// True for a thread of this process: the back end's own size changes are
// made for the map's holder.
bool ownThread(int tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d", tid);
  struct stat st;
  return stat(path, &st) == 0;
}

void answer(int notify, int fd, bool allow) {
  fanotify_response r{};
  r.fd = fd;
  r.response = allow ? FAN_ALLOW : FAN_DENY;
  if (write(notify, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) {
    OSL_Log(LOG_Error, "block guard: cannot answer an event: %s\n", std::strerror(errno));
  }
  close(fd);
}

// Holds one change until that lock of the file's map (gen) is unlocked or
// the bound passes; a lock taken anew meanwhile is another one's.
void hold(int notify, int fd, Key key, uint64_t gen) {
  Guard& g = guard();
  {
    std::unique_lock<std::mutex> l(g.lock);
    const auto same = [&] {
      auto it = g.kept.find(key);
      return it != g.kept.end() && it->second.gen == gen ? it : g.kept.end();
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(guard_holdBoundMs());
    const bool ended = g.released.wait_until(l, until, [&] { return same() == g.kept.end(); });
    if (!ended) {
      OSL_Log(LOG_Error, "block guard: a change of inode %llu waited its bound on a locked map\n",
              static_cast<unsigned long long>(key.second));
    }
    if (auto it = same(); it != g.kept.end()) --it->second.waiting;
  }
  answer(notify, fd, true);
}

void handle(int notify, const fanotify_event_metadata* m) {
  if (m->fd < 0) return;
  if ((m->mask & FAN_PRE_ACCESS) == 0) {
    answer(notify, m->fd, true);
    return;
  }
  uint64_t count = 1, offset = 0;
  bool ranged = false;
  for (uint32_t at = m->metadata_len; at + sizeof(fanotify_event_info_header) <= m->event_len;) {
    const auto* h = reinterpret_cast<const fanotify_event_info_header*>(
        reinterpret_cast<const char*>(m) + at);
    if (h->len == 0) break;
    if (h->info_type == FAN_EVENT_INFO_TYPE_RANGE && at + sizeof(RangeInfo) <= m->event_len) {
      RangeInfo r;
      std::memcpy(&r, h, sizeof r);
      count = r.count;
      offset = r.offset;
      ranged = true;
    }
    at += h->len;
  }
  struct stat st;
  Guard& g = guard();
  bool held = false;
  uint64_t gen = 0;
  Key key{};
  if (fstat(m->fd, &st) == 0) {
    key = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    std::lock_guard<std::mutex> l(g.lock);
    auto it = g.kept.find(key);
    // Nothing to free: no blocks, or a truncation to the size or beyond.
    const bool frees = st.st_blocks != 0 && !(ranged && count == 0 && offset >= static_cast<uint64_t>(st.st_size));
    if (it != g.kept.end() && frees && !ownThread(m->pid)) {
      unsigned long mode = 0;
      const long call = syscallOf(m->pid, &mode);
      held = guard_freesBlocks(ranged, count, call, mode);
    }
    if (held) {
      ++it->second.waiting;
      gen = it->second.gen;
    }
  }
  if (!held) {
    answer(notify, m->fd, true);
    return;
  }
  OSL_Log(LOG_Print, "block guard: a change of inode %llu waits for its map to be unlocked\n",
          static_cast<unsigned long long>(key.second));
  try {
    std::thread(hold, notify, m->fd, key, gen).detach();
  } catch (...) {
    hold(notify, m->fd, key, gen);
  }
}

void watchLoop(int notify) {
  alignas(fanotify_event_metadata) char buf[8192];
  for (;;) {
    const ssize_t n = read(notify, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A read that cannot open an event's descriptor (no descriptors or
      // memory left) fails while the event waits: read on, or the volume
      // stalls.
      if (errno != EBADF && errno != EINVAL) {
        OSL_Log(LOG_Error, "block guard: reading the watch: %s\n", std::strerror(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      OSL_Log(LOG_Error, "block guard: watch stopped: %s\n", std::strerror(errno));
      return;
    }
    auto* m = reinterpret_cast<const fanotify_event_metadata*>(buf);
    ssize_t left = n;
    while (FAN_EVENT_OK(m, left)) {
      handle(notify, m);
      m = FAN_EVENT_NEXT(m, left);
    }
  }
}

// Under the guard's lock.
void watchLocked(Guard& g, int fd, uint64_t dev) {
  if (g.watched.count(dev) != 0) return;
  if (g.notify < 0) {
    g.notify = fanotify_init(FAN_CLASS_PRE_CONTENT | FAN_CLOEXEC | FAN_REPORT_TID, O_RDONLY | O_LARGEFILE);
    if (g.notify < 0) {
      OSL_Log(LOG_Error, "block guard: no pre-content watch: %s\n", std::strerror(errno));
      return;
    }
    try {
      std::thread(watchLoop, g.notify).detach();
    } catch (...) {
      close(g.notify);
      g.notify = -1;
      return;
    }
  }
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (fanotify_mark(g.notify, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_PRE_ACCESS, AT_FDCWD, self) != 0) {
    OSL_Log(LOG_Error, "block guard: cannot watch the file system: %s\n", std::strerror(errno));
    return;
  }
  g.watched.insert(dev);
}

}  // namespace

uint32_t guard_holdBoundMs() {
  return Lease_CapFromEnvironment() + Lease_GraceMs() + 2 * LEASE_PURGE_PERIOD_MS;
}

bool guard_freesBlocks(bool ranged, uint64_t count, long syscallNumber, unsigned long mode) {
  constexpr unsigned long kMoves = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_COLLAPSE_RANGE | FALLOC_FL_ZERO_RANGE |
                                   FALLOC_FL_INSERT_RANGE;
  if (syscallNumber == SYS_fallocate) return (mode & kMoves) != 0;
  if (ranged) return count == 0;
  // Without the range: by the call.
  bool truncation = syscallNumber == SYS_truncate || syscallNumber == SYS_ftruncate;
#ifdef SYS_truncate64
  truncation = truncation || syscallNumber == SYS_truncate64 || syscallNumber == SYS_ftruncate64;
#endif
  return truncation;
}

int guard_keep(const FsFileId& id, int fd) {
  Guard& g = guard();
  std::lock_guard<std::mutex> l(g.lock);
  // Changes are held only while leases are capped: a hold lasts at most as
  // long as one.
  if (Lease_Capped()) watchLocked(g, fd, id.dev);
  if (g.kept.count(keyOf(id)) != 0) return 0;
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return -1;
  g.kept.emplace(keyOf(id), Kept{copy, 0, ++g.nextGen});
  return 0;
}

void guard_release(const FsFileId& id) {
  Guard& g = guard();
  std::lock_guard<std::mutex> l(g.lock);
  auto it = g.kept.find(keyOf(id));
  if (it == g.kept.end()) return;
  close(it->second.fd);
  g.kept.erase(it);
  g.released.notify_all();
}

bool guard_changeWaiting(const FsFileId& id) {
  Guard& g = guard();
  std::lock_guard<std::mutex> l(g.lock);
  auto it = g.kept.find(keyOf(id));
  return it != g.kept.end() && it->second.waiting != 0;
}
