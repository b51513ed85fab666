// The connection to the block-map module: kernel symbols from the system's
// symbol lister, the module's device, UFS_IOCTL_INIT and UFS_IOCTL_GETMAP.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/chardev.h"
#include "platform/prefix.h"
#include "runtime/log.h"
#include "ufsmap/ufsmap.h"
#include "ufsmeta/ufsmeta.h"
#include "ufsmeta/ufsmeta_testing.h"

extern char** environ;

namespace {

// Guards everything below: the connection that sent INIT and the spare
// connections for maps, one per map under way at once.
std::mutex g_driverLock;
int g_devfd = -1;
bool g_connected = false;
bool g_lookupRunning = false;
std::vector<int> g_idle;
uint64_t g_generation = 0;  // advances whenever the connections are dropped

const char* const kDevice = "/devices/pseudo/brimvexufsmod@0:character";

// An error number the character-device layer gives when the kernel host at
// the other end is gone (the module's own statuses are never positive).
bool hostGone(int err) {
  switch (err) {
    case EIO:
    case ENXIO:
    case EPIPE:
    case ECONNRESET:
    case ECONNREFUSED:
    case ENOTCONN:
    case ESHUTDOWN:
    case EBADF:
      return true;
    default:
      return false;
  }
}

// The lister: installed with the system, or next to this library's build.
std::string listerPath() {
  std::string installed = prefix_path("/opt/Brimvex/bin/ksyms_nm");
  if (access(installed.c_str(), X_OK) == 0) return installed;
  Dl_info info;
  // Finds the binary that contains this function; for one in /b/lib the lister is looked for at
  // /b/lib/../bin.
  if (dladdr(reinterpret_cast<void*>(&listerPath), &info) && info.dli_fname) {
    char real[4096];
    if (realpath(info.dli_fname, real)) {
      std::string dir = real;
      dir.erase(dir.rfind('/'));
      std::string built = dir + "/../bin/ksyms_nm";
      if (access(built.c_str(), X_OK) == 0) return built;
    }
  }
  // Returned even though it is not executable here: the spawn then fails and the lookup gives 0.
  return installed;
}

std::string trim(std::string s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Value of the line's symbol when its last field is name, else 0.
uint64_t parseLine(const std::string& line, const char* name) {
  if (line.find("FILE") != std::string::npos) return 0;
  // Fields are split by '|': the value is the second and the name the last.
  // [7]|0x1a0|FUNC|ufs_iget yields 0x1a0 for ufs_iget.
  size_t first = line.find('|');
  size_t last = line.rfind('|');
  if (first == std::string::npos || last == first) return 0;
  if (trim(line.substr(last + 1)) != name) return 0;
  size_t second = line.find('|', first + 1);
  std::string value = trim(line.substr(first + 1, second - first - 1));
  if (value.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = std::strtoull(value.c_str(), &end, 16);
  // The whole field must be a hexadecimal number in range; trailing text or overflow counts as no
  // match.
  if (errno != 0 || *end != '\0') return 0;
  return v;
}

}  // namespace

// Runs the lister with its output on a pipe and scans that for the symbol. Each failure, from pipe
// to parse, ends as address 0, so 0 can never be a found symbol.
uint64_t getKernelSymbol(const char* name) {
  if (g_lookupRunning) {
    OSL_Log(LOG_Info, "We are doing things twice in getKernelSymbol\n");
    return 0;
  }
  g_lookupRunning = true;
  uint64_t addr = 0;
  const std::string lister = listerPath();
  int out[2];
  // Close-on-exec keeps the child from holding spare pipe ends; the copy made by dup2 as
  // descriptor 1 stays open.
  if (pipe2(out, O_CLOEXEC) == 0) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The table of the kernel host that serves the module's device.
    std::string device = prefix_path(kDevice);
    char arg0[] = "nm";
    char arg1[] = "-x";
    char arg2[] = "-d";
    char* argv[] = {arg0, arg1, arg2, device.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, lister.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write end, or fgets would never see the end of the output.
    close(out[1]);
    if (rc == 0) {
      FILE* f = fdopen(out[0], "r");
      if (f) {
        char line[256];
        std::string pending;
        while (std::fgets(line, sizeof line, f)) {
          pending += line;
          if (pending.back() != '\n' && !std::feof(f)) continue;  // a line longer than the buffer
          // The first match wins, but reading goes on to the end so that the lister can finish
          // writing.
          if (!addr) addr = parseLine(pending, name);
          pending.clear();
        }
        std::fclose(f);
      } else {
        close(out[0]);
      }
      int status;
      // Reaps the child even when its output could not be read; a signal only restarts the wait.
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    } else {
      close(out[0]);
    }
  }
  if (!addr) OSL_Log(LOG_Error, "getKernelSymbol: Failed to find [%s]\n", name);
  g_lookupRunning = false;
  return addr;
}

namespace {

int initializeLocked() {
  if (g_connected) return 0;
  UfsVectors v;
  std::memset(&v, 0, sizeof v);
  if (!(v.ufs_iget = getKernelSymbol("ufs_iget"))) return -1;
  if (!(v.ufs_itimes_nolock = getKernelSymbol("ufs_itimes_nolock"))) return -1;
  if (!(v.bmap_read = getKernelSymbol("bmap_read"))) return -1;
  if (!(v.bmap_write = getKernelSymbol("bmap_write"))) return -1;
  if (!(v.ufs_vfsops = getKernelSymbol("ufs_vfsops"))) return -1;
  const std::string node = prefix_path(kDevice);
  // A descriptor left by an attempt whose INIT failed is reused.
  if (g_devfd < 0) {
    g_devfd = chardev_open(node.c_str(), O_RDWR);
    if (g_devfd < 0) {
      OSL_Log(LOG_Info, "failed to open kernel driver %s: %s\n", node.c_str(), std::strerror(errno));
      return -1;
    }
  }
  if (chardev_ioctl(g_devfd, UFS_IOCTL_INIT, &v) != 0) {
    const int err = errno;
    OSL_Log(LOG_Info, "kernel ioctl UFS_IOCTL_INIT failed: %s\n", std::strerror(err));
    // A host that went away is reached anew next time.
    if (hostGone(err)) {
      chardev_close(g_devfd);
      g_devfd = -1;
    }
    return -1;
  }
  g_connected = true;
  return 0;
}

void disconnectLocked() {
  if (g_devfd >= 0) chardev_close(g_devfd);
  g_devfd = -1;
  g_connected = false;
  for (int fd : g_idle) chardev_close(fd);
  g_idle.clear();
  ++g_generation;
}

// A connection for one map, and the generation it belongs to; -1 when the
// module cannot be reached.
int takeConnection(uint64_t* generation) {
  std::lock_guard<std::mutex> hold(g_driverLock);
  // A connection lost earlier is made again first.
  if ((!g_connected || g_devfd < 0) && initializeLocked() != 0) return -1;
  *generation = g_generation;
  if (!g_idle.empty()) {
    const int fd = g_idle.back();
    g_idle.pop_back();
    return fd;
  }
  const std::string node = prefix_path(kDevice);
  const int fd = chardev_open(node.c_str(), O_RDWR);
  if (fd < 0) OSL_Log(LOG_Info, "failed to open kernel driver %s: %s\n", node.c_str(), std::strerror(errno));
  return fd;
}

// Back to the spares, unless its host went away (all are dropped then).
void returnConnection(int fd, uint64_t generation, bool gone) {
  std::lock_guard<std::mutex> hold(g_driverLock);
  if (gone || generation != g_generation) {
    chardev_close(fd);
  } else {
    g_idle.push_back(fd);
  }
  if (gone && generation == g_generation) disconnectLocked();
}

}  // namespace

int ufs_initialize() {
  std::lock_guard<std::mutex> hold(g_driverLock);
  return initializeLocked();
}

int ufs_deviceFd() {
  std::lock_guard<std::mutex> hold(g_driverLock);
  return g_devfd;
}

int ufs_requestMap(int fd, uint32_t inode, int64_t start, uint32_t room, int32_t flags, int64_t end,
                   FSMapInfo* map) {
  UfsMapRequest r;
  std::memset(&r, 0, sizeof r);
  r.fd = fd;
  r.inode = static_cast<int32_t>(inode);
  r.startOffset = start;
  r.bufferSize = room < UFS_MAP_MAX_BYTES ? room : UFS_MAP_MAX_BYTES;
  r.flags = flags;
  r.endOffset = end;
  r.blockSize = 0;
  r.mapBuffer = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(map));
  for (int attempt = 0; attempt < 2; ++attempt) {
    uint64_t generation = 0;
    const int dev = takeConnection(&generation);
    if (dev < 0) return -1000;
    const int rc = chardev_ioctl(dev, UFS_IOCTL_GETMAP, &r);
    const int err = rc == 0 ? 0 : errno;
    const bool gone = rc != 0 && hostGone(err);
    returnConnection(dev, generation, gone);
    if (rc == 0) return 0;
    if (!gone) return err != 0 ? err : -1000;
    OSL_Log(LOG_Error, "UFS driver connection lost (%s), connecting again\n", std::strerror(err));
  }
  return -1000;
}

void ufs_resetForTest() {
  {
    std::lock_guard<std::mutex> hold(g_driverLock);
    disconnectLocked();
  }
  ufs_resetSignatureForTest();
}

void ufs_setConnectedForTest() {
  std::lock_guard<std::mutex> hold(g_driverLock);
  g_connected = true;
}
