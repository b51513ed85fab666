// brimvexd options: accepted values, clamps, ignored values and refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mdc/daemon.h"

namespace {

// Outcome of one parse. The option values are copied out of the daemon's globals, because the next
// parse overwrites them.
struct Settings {
  int status;
  bool noFork;
  int32_t level, tracker, sem, threads;
  std::string logName;
};

// Runs parseOptions as if started with these arguments, the program name put in front. Nothing is
// reset here between calls, yet the tests expect defaults after earlier runs set other values, so
// parseOptions itself must start afresh each time.
Settings parse(std::vector<std::string> args, std::string* err = nullptr) {
  args.insert(args.begin(), "brimvexd");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // The terminating null that main's argv has; it is not counted in argc, which comes from args.
  argv.push_back(nullptr);
  Settings s{};
  testing::internal::CaptureStderr();
  s.status = parseOptions(static_cast<int>(args.size()), argv.data(), &s.noFork);
  std::string e = testing::internal::GetCapturedStderr();
  // Callers that do not care about the usage text pass no pointer.
  if (err) *err = e;
  s.level = g_LocalLogLevel;
  s.tracker = g_MaxDuplicateMessages;
  s.sem = g_use_dgramServer_MessageHandler_sem;
  s.threads = g_ListenerThreads;
  s.logName = g_LocalLogName;
  return s;
}

TEST(DaemonOptions, Defaults) {
  Settings s = parse({});
  EXPECT_EQ(s.status, 0);
  EXPECT_FALSE(s.noFork);
  EXPECT_EQ(s.level, 2);
  EXPECT_EQ(s.tracker, 100);
  EXPECT_EQ(s.sem, 0);
  EXPECT_EQ(s.threads, 10);
  EXPECT_EQ(s.logName, "");
}

// Out-of-range values differ by option. A level of 12 or -1 falls back to the default 2, 150
// threads are cut to 99 but 0 threads give the default 10, and the duplicate maximum is held
// within 0 to 2000, even for a number too large for 32 bits. Text that is no number reads as level
// 0.
TEST(DaemonOptions, ValuesAndClamps) {
  struct Case {
    std::vector<std::string> args;
    int32_t level, tracker, sem, threads;
  } cases[] = {
      {{"-l", "11"}, 11, 100, 0, 10},   {{"-l", "12"}, 2, 100, 0, 10},
      {{"-l", "-1"}, 2, 100, 0, 10},    {{"-l", "x"}, 0, 100, 0, 10},
      {{"-t", "0"}, 2, 100, 0, 10},     {{"-t", "150"}, 2, 100, 0, 99},
      {{"-t", "5"}, 2, 100, 0, 5},      {{"-t99"}, 2, 100, 0, 99},
      {{"-m", "2000"}, 2, 2000, 0, 10}, {{"-m", "5000"}, 2, 2000, 0, 10},
      {{"-m", "-5"}, 2, 0, 0, 10},      {{"-m", "0"}, 2, 0, 0, 10},
      {{"-s", "2"}, 2, 100, 1, 10},     {{"-s", "0"}, 2, 100, 0, 10},
      {{"-s", "1"}, 2, 100, 1, 10},
      {{"-m", "99999999999999"}, 2, 2000, 0, 10},
  };
  for (const Case& c : cases) {
    Settings s = parse(c.args);
    std::string name = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(s.status, 0) << name;
    EXPECT_EQ(s.level, c.level) << name;
    EXPECT_EQ(s.tracker, c.tracker) << name;
    EXPECT_EQ(s.sem, c.sem) << name;
    EXPECT_EQ(s.threads, c.threads) << name;
  }
}

TEST(DaemonOptions, ForegroundAndLogName) {
  Settings s = parse({"-d", "-f", "/tmp/brimvexd.log"});
  EXPECT_EQ(s.status, 0);
  EXPECT_TRUE(s.noFork);
  EXPECT_EQ(s.logName, "/tmp/brimvexd.log");
  // 99 characters is the longest log name accepted; the refusal test tries 100.
  s = parse({"-f", std::string(99, 'n')});
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.logName.size(), 99u);
}

TEST(DaemonOptions, RefusalsPrintTheUsage) {
  // Compared byte for byte, so a change to the daemon's text must be repeated here, and any extra
  // line on stderr fails too.
  const std::string usage =
      "Usage: brimvexd [-d] [-l(value)] [-t(value)]\n-d:noFork (For use with the debugger)\n"
      "-l:loglevel (0-11 defauilt 2)\n-m:Set the maximum duplicate messages handled. Set to 0 "
      "to disable tracker. (default 100)\n-s:Use a semaphore around message handler (1 or 0  "
      "default 0)\n-t:listener threads(1-99 default=10)\n";
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-x"}, {"-?"}, {"-l"}, {"-d", "-t"}, {"-f", std::string(100, 'n')}}) {
    std::string err;
    Settings s = parse(args, &err);
    EXPECT_EQ(s.status, 1) << args.back();
    EXPECT_EQ(err, usage) << args.back();
  }
}

}  // namespace
