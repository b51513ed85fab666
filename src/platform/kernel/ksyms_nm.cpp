// ksyms_nm [-x] [-d DEVICE | FILE]: prints a kernel host's symbol table
// listing, as "nm -x /dev/ksyms". Without arguments the table that
// "/dev/ksyms" under the path prefix names; with -d the table of the host
// serving the device node DEVICE (a path as given); or FILE.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/chardev_proto.h"
#include "platform/prefix.h"

namespace {

// The table of the host that listens on the device's socket, or "" with
// the reason in *why.
std::string table_of_device(const std::string& device, std::string* why) {
  int dirfd = -1;
  std::string sp = chardev_sockpath(device, &dirfd);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (sp.size() >= sizeof sa.sun_path) {
    if (dirfd >= 0) close(dirfd);
    *why = strerror(ENAMETOOLONG);
    return "";
  }
  std::memcpy(sa.sun_path, sp.c_str(), sp.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int rc = fd < 0 ? -1 : connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // The peer of a connected socket is the process that listens.
  ucred uc{};
  socklen_t len = sizeof uc;
  if (rc == 0) rc = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &len);
  int err = errno;
  if (fd >= 0) close(fd);
  if (dirfd >= 0) close(dirfd);
  if (rc != 0 || uc.pid <= 0) {
    *why = rc != 0 ? strerror(err) : "no host serves it";
    return "";
  }
  return prefix_path("/dev/ksyms") + "." + std::to_string(uc.pid);
}

}  // namespace

int main(int argc, char** argv) {
  std::string file = prefix_path("/dev/ksyms");
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-x") == 0) continue;
    if (std::strcmp(argv[i], "-d") == 0) {
      if (i + 1 >= argc) {
        fprintf(stderr, "usage: ksyms_nm [-x] [-d DEVICE | FILE]\n");
        return 2;
      }
      std::string why;
      file = table_of_device(argv[++i], &why);
      if (file.empty()) {
        fprintf(stderr, "ksyms_nm: %s: %s\n", argv[i], why.c_str());
        return 1;
      }
      continue;
    }
    file = argv[i];
  }
  FILE* f = fopen(file.c_str(), "r");
  if (!f) {
    fprintf(stderr, "ksyms_nm: %s: %s\n", file.c_str(), strerror(errno));
    return 1;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    if (fwrite(buf, 1, n, stdout) != n) return 1;
  fclose(f);
  return fflush(stdout) == 0 ? 0 : 1;
}
