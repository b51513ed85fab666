// kmount: the mount commands of the client host, for the kernel host's NFS.
//
//   kmount -F nfs [-o options] server:/path dir     mount, like "mount -F nfs"
//   kmount -u dir                                   unmount, like "umount dir"
//   kmount -p                                       the mounts, like "mount -p"
//
// Mounting and unmounting are asked of the running kernel host over its
// root-only mount socket ($BRIMVEX_ROOT/var/run/kernelhost/mount). Options:
// timeo=MS, conns=N, retries=N. Run under the name "umount" (a link), it
// unmounts its one argument.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/chardev_proto.h"
#include "platform/mnttab.h"
#include "platform/prefix.h"

namespace {

int usage() {
  fprintf(stderr,
          "Usage: kmount -F nfs [-o options] server:/path dir\n"
          "       kmount -u dir\n"
          "       kmount -p\n");
  return 2;
}

// Sends one request; prints the host's reason on failure. The exit status.
int ask(const std::string& line) {
  std::string path = prefix_path("/var/run/kernelhost/mount");
  int dirfd = -1;
  std::string via = chardev_sockpath(path, &dirfd);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (fd < 0 || via.size() >= sizeof a.sun_path) {
    fprintf(stderr, "kmount: cannot reach the kernel host at %s\n", path.c_str());
    return 1;
  }
  memcpy(a.sun_path, via.c_str(), via.size() + 1);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int err = errno;
  if (dirfd >= 0) close(dirfd);
  if (rc != 0) {
    fprintf(stderr, "kmount: cannot reach the kernel host at %s: %s\n", path.c_str(), strerror(err));
    close(fd);
    return 1;
  }
  std::string req = line + "\n";
  if (write(fd, req.data(), req.size()) != ssize_t(req.size())) {
    fprintf(stderr, "kmount: request not sent: %s\n", strerror(errno));
    close(fd);
    return 1;
  }
  std::string ans;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) ans.append(buf, size_t(n));
  close(fd);
  while (!ans.empty() && ans.back() == '\n') ans.pop_back();
  if (ans == "0") return 0;
  auto tab = ans.find('\t');
  fprintf(stderr, "kmount: %s\n", tab == std::string::npos ? "no answer from the kernel host"
                                                           : ans.substr(tab + 1).c_str());
  return 1;
}

std::string absolute(const char* dir) {
  char buf[PATH_MAX];
  if (realpath(dir, buf)) return buf;
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  std::string type, options;
  bool unmount = false, list = false;
  int opt;
  while ((opt = getopt(argc, argv, "F:o:up")) != -1) {
    switch (opt) {
      case 'F': type = optarg; break;
      case 'o': options = optarg; break;
      case 'u': unmount = true; break;
      case 'p': list = true; break;
      default: return usage();
    }
  }
  int rest = argc - optind;
  const char* self = strrchr(argv[0], '/');
  if (strcmp(self ? self + 1 : argv[0], "umount") == 0) unmount = true;
  if (list && rest == 0 && !unmount && type.empty()) {
    fputs(mnttab_mount_p().c_str(), stdout);
    return 0;
  }
  if (unmount && rest == 1 && type.empty()) return ask("umount\t" + absolute(argv[optind]));
  if (!unmount && !list && type == "nfs" && rest == 2) {
    if (strchr(argv[optind], '\t') || strchr(options.c_str(), '\t')) return usage();
    return ask("mount\tnfs\t" + std::string(argv[optind]) + "\t" + absolute(argv[optind + 1]) + "\t" +
               options);
  }
  return usage();
}
