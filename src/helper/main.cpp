// brimvexfs: the client's helper daemon.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "disk/label.h"
#include "helper/helper.h"
#include "kernelglue/ioctl.h"
#include "platform/chardev.h"
#include "runtime/log.h"
#include "runtime/osl.h"

namespace {

const char* const kVersion = "brimvexfsf_3.3.6.14 Fri Aug 19 14:52:35 EDT 2011";

// Tells the module that a helper is here; false when its device cannot be opened.
bool daemon_init() {
  const int fd = chardev_open(helper_devicePath().c_str(), O_RDWR);
  if (fd < 0) {
    OSL_Log(LOG_Error, "Brimvexfs daemon failed to open brimvexfs device (%s) errno=%d\n",
            helper_devicePath().c_str(), errno);
    return false;
  }
  chardev_ioctl(fd, FSF_IOCTL_DAEMONSTARTED);
  chardev_close(fd);
  return true;
}

void importInBackground(const char*) { importBrimvexConfigSettings(); }

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  OSL_SetLog(&g_LocalLogLevel, nullptr, "brimvexfsd");
  HelperOptions options;
  if (helper_parseOptions(argc, argv, &options) != 0) return 1;
  OSL_SetLog(&g_LocalLogLevel, g_LocalLogName[0] ? g_LocalLogName : nullptr, "brimvexfs");
  OSL_Log(LOG_Print, "Brimvex client daemon logging started.\n");

  int readyFd = -1;
  // The parent ends once the child has reached the module (0) or not (1).
  if (!options.noFork && OSL_ForkAwaitingReady(&readyFd) != 0) {
    OSL_Log(LOG_Error, "brimvexfs: fork failed: %s\n", std::strerror(errno));
    return 1;
  }
  helper_installTermHandler();
  if (!daemon_init()) {
    OSL_ReportReady(readyFd, 1);
    return 1;
  }
  solarisutils_checkSunDisk();
  OSL_Log(LOG_Print, "Brimvexfs daemon %d startup. Version: %s\n", static_cast<int>(getpid()), kVersion);

  for (int32_t i = 1; i < options.servers; ++i) {
    const pid_t pid = fork();
    if (pid < 0) {
      OSL_Log(LOG_Error, "brimvexfs: serving process %d not started: %s\n", static_cast<int>(i),
              std::strerror(errno));
      continue;
    }
    if (pid == 0) {
      if (readyFd >= 0) close(readyFd);
      _exit(fsf_daemon() == 0 ? 0 : 1);
    }
  }
  OSL_ReportReady(readyFd, 0);
  // With one serving process the import's fuses need this one to serve them.
  if (options.servers == 1) {
    if (!helper_detach(importInBackground, ""))
      OSL_Log(LOG_Error, "brimvexfs: start-up import not started\n");
  } else {
    importBrimvexConfigSettings();
  }
  return fsf_daemon() == 0 ? 0 : 1;
}
