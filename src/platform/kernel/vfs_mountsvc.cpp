// The mount service: requests on a root-only socket, mounts served by FUSE.
#include "platform/kernel/vfs_mountsvc.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/chardev_proto.h"
#include "platform/kernel/vfs_fuse.h"
#include "platform/kernel/vfs_nfs.h"
#include "platform/prefix.h"

namespace {

// Turns one-line requests from a Unix socket into mounts and unmounts, and keeps the running
// bridges in a table keyed by normalised mount point. Starting makes the socket, a stop pipe and
// one thread, which serves connections one after another through the same two request functions
// that callers inside the process use. The mutex guards the table between that thread and those
// callers. Stopping ends the thread first and empties the table afterwards, so no socket request
// can add a mount behind it.
std::mutex g_m;
std::map<std::string, FuseBridge*> g_bridges;  // under g_m, by mount point
// -1 while the service is not running, which is what the stop function tests. It is set before the
// thread starts and reset after the join, so the thread reads it without a lock.
int g_listen = -1;
// The thread polls the read end; a byte written to the other end tells it to leave.
int g_stop[2] = {-1, -1};
std::thread g_acceptor;

// Mount and unmount both look up the table by this form, so a symbolic link to a mount point finds
// the same entry as its real path.
std::string normalise(const std::string& dir) {
  char buf[PATH_MAX];
  if (realpath(dir.c_str(), buf)) return buf;
  // A mount point whose file system no longer answers: as given, cleaned.
  return std::filesystem::path(dir).lexically_normal().string();
}

// Empty fields in the middle are kept, but getline yields none after a final tab: a mount line
// with an empty options field gives four fields, not five.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(line);
  while (std::getline(in, cur, '\t')) out.push_back(cur);
  return out;
}

// For example, 16 with no text becomes "16", a tab, "Device or resource busy" and a newline on
// Linux.
std::string answer(int rc, const std::string& why) {
  if (rc == 0) return "0\n";
  return std::to_string(rc) + "\t" + (why.empty() ? strerror(rc) : why) + "\n";
}

void serve(int fd) {
  ucred pc{};
  socklen_t len = sizeof pc;
  // The kernel supplies the peer's credentials, so the client cannot choose them. A peer other
  // than root is dropped before its request is read, without an answer.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &pc, &len) != 0 || pc.uid != 0) return;
  std::string line;
  char c;
  // Ends at a newline, at the end of the stream, on a read error or at 8192 bytes; what has come
  // by then is parsed as the request.
  while (line.size() < 8192) {
    ssize_t n = read(fd, &c, 1);
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  std::vector<std::string> f = fields(line);
  std::string why;
  int rc = EINVAL;
  if (f.size() >= 4 && f[0] == "mount")
    rc = vfs_mount_request(f[1], f[2], f[3], f.size() > 4 ? f[4] : "", &why);
  else if (f.size() == 2 && f[0] == "umount")
    rc = vfs_umount_request(f[1], &why);
  else
    why = "bad request";
  std::string a = answer(rc, why);
  if (write(fd, a.data(), a.size()) < 0) return;
}

void accept_loop() {
  for (;;) {
    pollfd p[2] = {{g_listen, POLLIN, 0}, {g_stop[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the listening socket, so connections still waiting are not served once a
    // stop was asked for.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = accept4(g_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd);
    close(fd);
  }
}

}  // namespace

std::string vfs_mount_socket_path() { return prefix_path("/var/run/kernelhost/mount"); }

// Each refusal writes its reason through why, which must therefore not be null. The cheap checks
// come before the lock and the network.
int vfs_mount_request(const std::string& type, const std::string& special, const std::string& dir,
                      const std::string& options, std::string* why) {
  if (type != "nfs") {
    *why = "unknown file-system type " + type;
    return EINVAL;
  }
  NfsMountOptions opt;
  if (!nfs_parse_options(options, &opt)) {
    *why = "bad options " + options;
    return EINVAL;
  }
  struct stat st {};
  if (dir.empty() || dir[0] != '/' || stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = "mount point " + dir + " is not a directory";
    return ENOTDIR;
  }
  std::string mnt = normalise(dir);
  // Held until the bridge is in the table, so two requests for one directory cannot both pass the
  // check below. Other requests wait while the server is being contacted.
  std::lock_guard lk(g_m);
  if (g_bridges.count(mnt)) {
    *why = mnt + " is already mounted";
    return EBUSY;
  }
  vfs_t* v = nullptr;
  if (int rc = nfs_mount(special, mnt, opt, &v); rc != 0) {
    *why = "cannot mount " + special + ": " + strerror(rc);
    return rc;
  }
  FuseBridge* b = nullptr;
  if (int rc = fuse_bridge_start(v, &b); rc != 0) {
    // The mount succeeded but nothing serves it, so it is taken back before the error is returned.
    vfs_remove(v, CRED());
    *why = "cannot serve " + mnt + ": " + strerror(rc);
    return rc;
  }
  g_bridges[mnt] = b;
  cmn_err(CE_NOTE, "!kernelhost: mounted %s at %s", special.c_str(), mnt.c_str());
  return 0;
}

int vfs_umount_request(const std::string& dir, std::string* why) {
  std::string mnt = normalise(dir);
  FuseBridge* b = nullptr;
  {
    std::lock_guard lk(g_m);
    auto it = g_bridges.find(mnt);
    if (it == g_bridges.end()) {
      *why = mnt + " is not mounted";
      return EINVAL;
    }
    b = it->second;
    // Taken out under the lock and stopped outside it: of two unmounts of one directory, just one
    // gets the bridge, and the other is told that nothing is mounted.
    g_bridges.erase(it);
  }
  fuse_bridge_stop(b, false);
  cmn_err(CE_NOTE, "!kernelhost: unmounted %s", mnt.c_str());
  return 0;
}

int vfs_mount_service_start() {
  std::string path = vfs_mount_socket_path();
  std::string dir = std::filesystem::path(path).parent_path().string();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The directory is closed to others before the socket exists in it, which covers the moment
  // between bind and the socket's own chmod. It also reports a directory that could not be made.
  if (chmod(dir.c_str(), 0700) != 0) return errno;
  // bind fails on a name that exists, such as a socket left by an earlier run.
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  // A path too long for sun_path is bound through its directory's descriptor.
  int dirfd = -1;
  std::string bindpath = chardev_sockpath(path, &dirfd);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (bindpath.size() >= sizeof a.sun_path) {
    close(fd);
    if (dirfd >= 0) close(dirfd);
    return ENAMETOOLONG;
  }
  memcpy(a.sun_path, bindpath.c_str(), bindpath.size() + 1);
  // The chain stops at the first failing call, and errno is kept in rc before the closes below can
  // change it.
  int rc = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || chmod(path.c_str(), 0600) != 0 ||
                   listen(fd, 16) != 0
               ? errno
               : 0;
  if (dirfd >= 0) close(dirfd);
  if (rc != 0) {
    close(fd);
    return rc;
  }
  if (pipe2(g_stop, O_CLOEXEC) != 0) {
    int e = errno;
    close(fd);
    return e;
  }
  g_listen = fd;
  g_acceptor = std::thread(accept_loop);
  return 0;
}

bool vfs_mount_service_stop() {
  if (g_listen >= 0) {
    if (write(g_stop[1], "x", 1) < 0) {
    }
    // Joined before the descriptors are closed, so the thread never polls a closed or reused
    // number.
    if (g_acceptor.joinable()) g_acceptor.join();
    close(g_listen);
    close(g_stop[0]);
    close(g_stop[1]);
    g_listen = g_stop[0] = g_stop[1] = -1;
    unlink(vfs_mount_socket_path().c_str());
  }
  std::map<std::string, FuseBridge*> all;
  {
    std::lock_guard lk(g_m);
    // Emptied in one step so that the bridges are stopped without the lock. This also runs when
    // the socket service was never started, for mounts requested in-process.
    all.swap(g_bridges);
  }
  for (auto& [mnt, b] : all) fuse_bridge_stop(b, false);
  if (fuse_bridge_wait_stopped(10000)) return true;
  cmn_err(CE_WARN, "kernelhost: a mount still has open files; leaving it to the exit");
  return false;
}
