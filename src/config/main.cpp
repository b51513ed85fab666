// Brimvexconfig: runs one command from its arguments, or commands from
// standard input, against the filter module.
#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/configtool.h"
#include "platform/chardev.h"
#include "runtime/log.h"
#include "runtime/sanmem.h"

namespace {

// Takes one command from the argument list or, with none there, a command a line from standard
// input, hands it to processCommand and prints the reply. One reply buffer serves the whole run,
// and g_fd is opened before the first command. An exit command ends the run with status 0;
// otherwise the last result gives the status.
int32_t g_level = 2;

int runOne(const char* line, char* reply, bool quiet) {
  const int rc = processCommand(line, reply);
  // Returned before the print, so an exit command shows no reply.
  if (rc == CONFIG_EXIT) return rc;
  if (!quiet) {
    if (std::strncmp(reply, "OWNER LIST", 10) == 0)
      displayOwnerList(reply);
    else
      std::printf("%s\n", reply);
    std::fflush(stdout);
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  g_level = san_getLogLevel();
  OSL_SetLog(&g_level, nullptr, "Brimvexconfig");
  int first = 1;
  bool quiet = false;
  if (argc > 1 && std::strcmp(argv[1], "-d") == 0) {
    quiet = true;
    first = 2;
  }
  g_fd = chardev_open(config_devicePath().c_str(), O_RDWR);
  if (g_fd < 0) {
    // Logging may change errno, so it is kept for perror.
    const int err = errno;
    OSL_Log(LOG_Error, "Failed to open fsf device\n");
    errno = err;
    std::perror("Open");
    std::printf("Likely the Brimvex driver has not been loaded.\n");
    return 1;
  }
  sanmem_ptr<char> reply(static_cast<char*>(sanmem_memalign(-8, CONFIG_REPLY_BYTES + 8, "cfrp")));
  if (!reply) return 1;
  int result = 0;
  if (argc > first) {
    std::string line;
    for (int i = first; i < argc; ++i) {
      if (i > first) line += ' ';
      line += argv[i];
    }
    // The same limit as for a line of standard input: 1023 characters and the ending zero.
    if (line.size() > CONFIG_LINE_BYTES - 1) {
      std::printf("ERROR|The command is longer than %d characters.\n", CONFIG_LINE_BYTES - 1);
      chardev_close(g_fd);
      return 1;
    }
    result = runOne(line.c_str(), reply.get(), quiet);
  } else {
    char line[CONFIG_LINE_BYTES];
    for (;;) {
      // Empties the buffer so that an earlier reply cannot be taken for the next command's.
      reply.get()[0] = 0;
      if (!quiet) {
        std::printf("Command> ");
        std::fflush(stdout);
      }
      if (!std::fgets(line, sizeof line, stdin)) break;
      const size_t len = std::strlen(line);
      // The rest of a line longer than the buffer is dropped with it.
      if (len == sizeof line - 1 && line[len - 1] != '\n') {
        int c;
        while ((c = std::getchar()) != EOF && c != '\n') {
        }
      }
      line[std::strcspn(line, "\r\n")] = 0;
      // Blank lines and # lines leave result as the last command set it.
      if (line[0] == 0 || line[0] == '#') continue;
      result = runOne(line, reply.get(), quiet);
      if (result == CONFIG_EXIT) break;
    }
  }
  chardev_close(g_fd);
  // Tested before the mask, which would turn -1000 into 24; a result of -1 ends as 255.
  if (result == CONFIG_EXIT) return 0;
  return result & 0xFF;
}
