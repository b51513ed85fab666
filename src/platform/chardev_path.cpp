// Socket paths of character devices.
#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/chardev_proto.h"

std::string chardev_sockpath(const std::string& path, int* dirfd) {
  *dirfd = -1;
  // Strictly shorter, to leave room for the terminator.
  if (path.size() < sizeof(sockaddr_un::sun_path)) return path;
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return path;
  int fd = open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // The long path goes back unchanged, and chardev_open then refuses it with ENAMETOOLONG.
  if (fd < 0) return path;
  *dirfd = fd;
  return "/proc/self/fd/" + std::to_string(fd) + path.substr(slash);
}
