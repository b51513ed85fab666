#include "disk/privlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string failed(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

bool privlock_dirReady(const std::string& dir, std::string* why) {
  for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1))
    mkdir(dir.substr(0, slash).c_str(), 0755);  // missing parents; existing ones stay
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = failed("cannot create", dir);
    return false;
  }
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    *why = dir + " is not a directory closed to other users";
    return false;
  }
  return true;
}

int privlock_take(const std::string& dir, const char* name, std::string* why) {
  if (!privlock_dirReady(dir, why)) return -1;
  const std::string lock = dir + "/" + name;
  const int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *why = failed("cannot open", lock);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    *why = lock + " is not a file of this user's";
    close(fd);
    return -1;
  }
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      *why = failed("cannot lock", lock);
      close(fd);
      return -1;
    }
  }
  return fd;
}
