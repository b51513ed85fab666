// brimvexd command line.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mdc/daemon.h"

// Holds the daemon's settings and fills them from the command line through getopt. Each parse
// restores the defaults first, so a repeated call inherits nothing, then applies the options in
// order. Numbers out of range are clamped or ignored, depending on the option, while an unknown
// option or an overlong log name ends parsing with the usage text.
char g_LocalLogName[MDC_LOG_NAME_SIZE];
int32_t g_LocalLogLevel = 2;
int32_t g_MaxDuplicateMessages = 100;
int32_t g_use_dgramServer_MessageHandler_sem = 0;
int32_t g_ListenerThreads = 10;

namespace {

// Decimal conversion; text that is not a number reads as 0, values beyond
// the int range are clamped.
int32_t number(const char* s) {
  errno = 0;
  long v = std::strtol(s, nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

void printUsage(const char* prog) {
  std::fprintf(stderr,
               "Usage: %s [-d] [-l(value)] [-t(value)]\n-d:noFork (For use with the debugger)\n"
               "-l:loglevel (0-11 defauilt 2)\n-m:Set the maximum duplicate messages handled. "
               "Set to 0 to disable tracker. (default 100)\n-s:Use a semaphore around message "
               "handler (1 or 0  default 0)\n-t:listener threads(1-99 default=10)\n",
               prog);
}

int parseOptions(int argc, char** argv, bool* noFork) {
  g_LocalLogName[0] = '\0';
  g_LocalLogLevel = 2;
  g_MaxDuplicateMessages = 100;
  g_use_dgramServer_MessageHandler_sem = 0;
  g_ListenerThreads = 10;
  *noFork = false;
  if (argc < 2) return 0;

  const char* prog = argv[0] != nullptr ? argv[0] : "brimvexd";
  opterr = 0;
  optind = 0;  // full rescan (also when called again)
  int c;
  // An option missing its value comes back as '?', so it reaches the default case like an unknown
  // letter.
  while ((c = getopt(argc, argv, "dl:s:t:m:f:?")) != -1) {
    switch (c) {
      case 'd':
        *noFork = true;
        break;
      case 'l': {
        int32_t v = number(optarg);
        // Out of range keeps the current level: 12 leaves 2, but "abc" reads as 0 and is stored.
        if (v >= 0 && v <= 11) g_LocalLogLevel = v;
        break;
      }
      case 'm': {
        int32_t v = number(optarg);
        // -5 becomes 0, which turns the tracker off; 5000 becomes 2000.
        g_MaxDuplicateMessages = v < 0 ? 0 : (v > 2000 ? 2000 : v);
        break;
      }
      case 's':
        g_use_dgramServer_MessageHandler_sem = number(optarg) == 0 ? 0 : 1;
        break;
      case 't': {
        int32_t v = number(optarg);
        // 150 gives 99, while 0 or less changes nothing.
        if (v >= 100) {
          g_ListenerThreads = 99;
        } else if (v >= 1) {
          g_ListenerThreads = v;
        }
        break;
      }
      case 'f':
        // The terminating zero needs a byte too: 99 characters fit, 100 are refused.
        if (std::strlen(optarg) >= sizeof g_LocalLogName) {
          printUsage(prog);
          return 1;
        }
        std::strcpy(g_LocalLogName, optarg);
        break;
      default:
        printUsage(prog);
        return 1;
    }
  }
  return 0;
}
