#include "platform/fsinfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "platform/prefix.h"

namespace {
constexpr long kExt4Magic = 0xEF53;
}

int fsinfo_isUfs(const char* path) {
  struct statfs sf;
  if (statfs(path, &sf) != 0) return -1;
  return static_cast<long>(sf.f_type) == kExt4Magic ? 1 : 0;
}

const char* fsinfo_ufsTypeName() { return "ext4"; }

std::string fsinfo_mountTable() {
  std::string fixture = prefix_path("/etc/mnttab");
  struct stat st;
  if (stat(fixture.c_str(), &st) == 0) return fixture;
  return "/proc/self/mounts";
}

int fsinfo_purgeCache(int fd) {
  if (fdatasync(fd) != 0) return -1;
  int rc = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return 0;
}

int fsinfo_directio(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  flags = on ? (flags | O_DIRECT) : (flags & ~O_DIRECT);
  return fcntl(fd, F_SETFL, flags);
}
