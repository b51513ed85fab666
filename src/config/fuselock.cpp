// The fuse lock: an flock on a root-owned file in the root-only directory
// /var/run/brimvex under the path prefix. No other user can make it first or
// hold it, and it ends with its holder.
#include <sys/file.h>
#include <unistd.h>

#include "config/configtool.h"
#include "disk/label.h"
#include "disk/privlock.h"

namespace {

int g_lockFd = -1;

}  // namespace

int fuseLock_take(std::string* why) {
  if (g_lockFd >= 0) return 0;
  g_lockFd = privlock_take(label_scratchDir(), "fuse.lock", why);
  return g_lockFd >= 0 ? 0 : -1;
}

void fuseLock_give() {
  if (g_lockFd < 0) return;
  close(g_lockFd);
  g_lockFd = -1;
}
