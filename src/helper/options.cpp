/*
 * Turns the daemon's command line into HelperOptions and the log globals; main sets up logging
 * with the level before the parse and adds the log name after it.
 */
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "helper/helper.h"

int32_t g_LocalLogLevel = 2;
char g_LocalLogName[100] = "";

namespace {
const char* const Usage =
    "Usage: %s [-d] [-l(value)] [-t(value)]\n-d:noFork -l:loglevel(%d-%d) -t:helper "
    "threads(1-99 default=3)\n";
}

int helper_parseOptions(int argc, char** argv, HelperOptions* options) {
  if (argc < 2) return 0;
  optind = 1;
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, "dl:t:f:?")) != -1) {
    switch (c) {
      case 'd':
        options->noFork = true;
        break;
      case 'l': {
        const long level = std::strtol(optarg, nullptr, 10);
        // A level above the maximum is clamped, so 15 becomes 11; a negative one leaves the level
        // unchanged.
        if (level >= 0) g_LocalLogLevel = level > HELPER_MAX_LEVEL ? HELPER_MAX_LEVEL : static_cast<int32_t>(level);
        break;
      }
      case 't': {
        char* end = nullptr;
        const long n = std::strtol(optarg, &end, 10);
        // The end pointer rejects trailing text such as "12x". A refused count is only reported:
        // parsing goes on and the earlier count stays.
        if (end == optarg || *end != '\0' || n < 1 || n > 99) {
          std::printf("Illegal value: [%s]\n", optarg);
          std::fflush(stdout);
        } else {
          options->servers = static_cast<int32_t>(n);
        }
        break;
      }
      case 'f':
        // The name must leave room for its terminator, so 99 characters is the longest accepted.
        if (std::strlen(optarg) >= sizeof g_LocalLogName) {
          std::fprintf(stderr, "Log destination longer than %zu characters: [%s]\n",
                       sizeof g_LocalLogName - 1, optarg);
          return 1;
        }
        std::strcpy(g_LocalLogName, optarg);
        break;
      default:
        std::fprintf(stderr, Usage, argv[0], 0, HELPER_MAX_LEVEL);
        return 1;
    }
  }
  return 0;
}
