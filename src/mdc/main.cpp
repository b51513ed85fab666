// brimvexd: the metadata controller daemon.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "mdc/daemon.h"
#include "runtime/log.h"

int main(int argc, char** argv) {
  // A log line on a closed standard output must not end the daemon.
  signal(SIGPIPE, SIG_IGN);
  bool noFork = false;
  if (parseOptions(argc, argv, &noFork) != 0) return 1;

  OSL_SetLog(&g_LocalLogLevel, g_LocalLogName[0] != '\0' ? g_LocalLogName : nullptr, "brimvexd");
  OSL_Log(LOG_Print, "Brimvex mdc daemon logging started.\n");

  int readyFd = -1;
  if (!noFork) {
    // The parent returns only once the child has bound its port (0) or failed (1).
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 1;
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid > 0) {
      close(fds[1]);
      char status = 1;
      ssize_t n;
      do {
        n = read(fds[0], &status, 1);
      } while (n < 0 && errno == EINTR);
      _exit(n == 1 && status == 0 ? 0 : 1);
    }
    close(fds[0]);
    readyFd = fds[1];
  }
  startup(readyFd);
}
