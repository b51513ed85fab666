// brimvexd: the metadata controller daemon.
#include <signal.h>

#include <cstdlib>

#include "mdc/daemon.h"
#include "runtime/log.h"
#include "runtime/osl.h"

int main(int argc, char** argv) {
  // A log line on a closed standard output must not end the daemon.
  signal(SIGPIPE, SIG_IGN);
  bool noFork = false;
  if (parseOptions(argc, argv, &noFork) != 0) return 1;

  OSL_SetLog(&g_LocalLogLevel, g_LocalLogName[0] != '\0' ? g_LocalLogName : nullptr, "brimvexd");
  OSL_Log(LOG_Print, "Brimvex mdc daemon logging started.\n");

  int readyFd = -1;
  // The parent returns only once the child has bound its port (0) or failed (1).
  if (!noFork && OSL_ForkAwaitingReady(&readyFd) != 0) return 1;
  startup(readyFd);
}
