/*
 * Checks the log by what arrives in a file, on standard output, in the level file or on a private
 * /dev/log. OSL_SetLog ties the log to a destination and to the caller's own level integer, which
 * later calls to OSL_Log and GetLogLevel read afresh. That binding is state of the whole process
 * and outlasts the test that made it, so tests that bind a local integer rebind the log before
 * they return. The panic and system log cases run in a forked child, because one ends in an abort
 * and the other replaces /dev.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "logfile.h"
#include "platform/prefix.h"
#include "platform/prefix_testing.h"
#include "runtime/log.h"
#include "runtime/osl.h"
#include "runtime/osl_testing.h"

namespace {

// A failed stat gives 0, so a missing file also fails a comparison with 0640 or 0644.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(Log, ThresholdFiltersAndFileLinesCarryTheLevelName) {
  LogCapture log(LOG_Error);
  // With the mask cleared, the mode found is the one the log asked for. Under a mask of 022, a
  // file requested as 0666 would show up as 0644.
  mode_t old = umask(0);
  OSL_Log(LOG_Info, "dropped %d\n", 3);
  OSL_Log(LOG_Error, "kept %s\n", "two");
  OSL_Log(LOG_Print, "no newline");
  umask(old);
  EXPECT_EQ(log.text(), "Error kept two\nPrint no newline");
  EXPECT_EQ(modeOf(log.path()), 0640u);
  EXPECT_EQ(GetLogLevel(), LOG_Error);

  // The owner's integer is the threshold: a change shows at once.
  log.level() = LOG_Debug2;
  EXPECT_EQ(GetLogLevel(), LOG_Debug2);
  OSL_Log(LOG_Debug2, "deep\n");
  // A threshold of -1 lies below every level, so even LOG_Print is dropped and the text still ends
  // with the Debug2 line.
  log.level() = -1;
  OSL_Log(LOG_Print, "silenced\n");
  EXPECT_EQ(log.text(), "Error kept two\nPrint no newlineDebug2 deep\n");

  // The file is reopened for every message.
  log.clear();
  log.level() = LOG_Info;
  OSL_Log(LOG_Info, "again\n");
  EXPECT_EQ(log.text(), "Info again\n");

  // Long text is cut at 1023 characters.
  log.clear();
  std::string big(3000, 'z');
  OSL_Log(LOG_Info, "%s", big.c_str());
  // The limit covers the formatted message alone: the five characters of "Info " come on top,
  // which makes 1028 in all.
  EXPECT_EQ(log.text(), "Info " + std::string(1023, 'z'));
}

TEST(Log, DestinationSelection) {
  int32_t level = LOG_Info;
  struct Case {
    const char* dest;
    bool system;
  } cases[] = {{nullptr, true}, {"", true}, {"system", true}, {"SyStEm", true}, {"SCREEN", false},
               {"screen", false}, {"/tmp/x.log", false}};
  for (const auto& c : cases) {
    OSL_SetLog(&level, c.dest, "rttest");
    EXPECT_EQ(syslogfile(), c.system) << (c.dest ? c.dest : "(null)");
  }

  OSL_SetLog(&level, "sCrEeN", nullptr);
  testing::internal::CaptureStdout();
  // The argument is itself "%s" and must come out unchanged, so formatted text may not be used as
  // a format a second time.
  OSL_Log(LOG_Info, "to the screen %s\n", "%s");
  OSL_Log(LOG_Debug1, "not shown\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Info to the screen %s\n");

  // A destination that cannot be opened, or a symbolic link, sends the line to standard output.
  TempDir dir;
  std::string target = dir.file("target");
  // The link leads to an existing, writable file, so opening it would succeed if links were
  // followed. The empty target checked after the loop shows that nothing went through it.
  std::filesystem::path link = dir.file("link");
  { std::FILE* f = std::fopen(target.c_str(), "w"); std::fclose(f); }
  std::filesystem::create_symlink(target, link);
  for (std::string dest : {link.string(), dir.file("missing/dir/log")}) {
    OSL_SetLog(&level, dest.c_str(), nullptr);
    testing::internal::CaptureStdout();
    OSL_Log(LOG_Error, "fallback\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error fallback\n") << dest;
  }
  EXPECT_EQ(readFile(target), "");

  // The log still refers to the local level, which dies with this test. Binding it to an integer
  // with static storage keeps later messages from reading a dead stack slot.
  static int32_t quiet = LOG_Error;
  OSL_SetLog(&quiet, "SCREEN", nullptr);
}

TEST(Log, LongDestinationIsCutAt1023Characters) {
  TempDir dir;
  std::string path = dir.path();
  // Builds directories until the path is 922 or 923 characters long, which leaves 99 or 100 for
  // the file name after the slash. No component exceeds 100 characters, well under the usual limit
  // of 255 for a single name.
  while (path.size() < 1023 - 101) {
    const size_t piece = std::min<size_t>(100, 1023 - 101 - path.size());
    path += '/';
    path.append(piece, 'd');
  }
  std::filesystem::create_directories(path);
  path += '/';
  path.append(1023 - path.size(), 'f');
  ASSERT_EQ(path.size(), 1023u);
  // Only a cut at exactly 1023 names the expected file: one character more would add an X, one
  // fewer would lose the last f.
  std::string dest = path + std::string(2000 - path.size(), 'X');
  int32_t level = LOG_Info;
  OSL_SetLog(&level, dest.c_str(), nullptr);
  OSL_Log(LOG_Info, "long\n");
  EXPECT_EQ(readFile(path), "Info long\n");
  static int32_t quiet = LOG_Error;
  OSL_SetLog(&quiet, "SCREEN", nullptr);
}

TEST(Log, DestinationChangesWhileThreadsLog) {
  TempDir dir;
  const std::string files[2] = {dir.file("a.log"), dir.file("b.log")};
  int32_t level = LOG_Info;
  OSL_SetLog(&level, files[0].c_str(), nullptr);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  std::atomic<int> written{0};
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      while (!stop.load()) {
        OSL_Log(LOG_Info, "line\n");
        // Counted after OSL_Log returns, so once the threads are joined the total equals the
        // number of finished calls.
        written.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    // A fresh string each time: the log must not keep a pointer into the caller's text.
    std::string name = files[i & 1];
    OSL_SetLog(&level, name.c_str(), nullptr);
  }
  stop = true;
  for (auto& th : writers) th.join();
  static int32_t quiet = LOG_Error;
  OSL_SetLog(&quiet, "SCREEN", nullptr);
  std::string all = readFile(files[0]) + readFile(files[1]);
  EXPECT_EQ(countOf(all, "Info line\n"), written.load());
  // "Info line\n" is 10 bytes. Together with the count above, this shows that each message landed
  // whole in one of the two files, with no stray bytes between lines.
  EXPECT_EQ(all.size(), 10u * static_cast<size_t>(written.load()));
}

TEST(Log, LevelFileIsWrittenForTheHelperDaemon) {
  TempDir root;
  std::filesystem::create_directories(root.file("opt/Brimvex"));
  // Moves the log's fixed path below the temporary root, so the level file appears there and not
  // in the machine's own /opt. The null at the end of the test undoes it.
  prefix_set_for_test(root.path().c_str());
  std::string file = root.file("opt/Brimvex/loglevel.txt");
  mode_t old = umask(0);
  struct Case {
    const char* ident;
    int32_t level;
    bool written;
    std::string digits;
  } cases[] = {{"brimvexfs", 10, true, "10"}, {"BrimvexFS", -1, true, "-1"}, {"brimvexd", 7, false, ""},
               {nullptr, 7, false, ""}};
  int32_t level = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ident ? c.ident : "(null)");
    // Removes the previous case's file, which would otherwise pass for one written by this case.
    std::filesystem::remove(file);
    level = c.level;
    OSL_SetLog(&level, "SCREEN", c.ident);
    if (!c.written) {
      EXPECT_FALSE(std::filesystem::exists(file));
      continue;
    }
    std::string content = readFile(file);
    // The file is always 32 bytes, the digits followed by zero bytes: "10" is followed by 30 of
    // them.
    EXPECT_EQ(content, c.digits + std::string(32 - c.digits.size(), '\0'));
    EXPECT_EQ(modeOf(file), 0644u);
  }
  // An existing longer value is replaced whole.
  level = -12345;
  // Writes the current value of the bound integer. The last OSL_SetLog had a null identity and
  // wrote no file, so this direct call does not depend on the identity.
  san_setLogLevel();
  EXPECT_EQ(readFile(file), "-12345" + std::string(26, '\0'));
  level = 3;
  san_setLogLevel();
  // Without the padding, "3" written over "-12345" would leave "312345" with its old tail.
  EXPECT_EQ(readFile(file), "3" + std::string(31, '\0'));
  umask(old);
  prefix_set_for_test(nullptr);
  static int32_t quiet = LOG_Error;
  OSL_SetLog(&quiet, "SCREEN", nullptr);
}

TEST(Log, LevelNamesAndEscaping) {
  const char* names[] = {"Panic", "Print", "Error",  "Info",   "SP",    "Hook", "FSF",
                         "Cache", "LogIO", "PhysIO", "Debug1", "Debug2", "High"};
  for (int i = 0; i <= 12; ++i) EXPECT_STREQ(logLevelName(i), names[i]);
  EXPECT_STREQ(logLevelName(13), "Unknown");
  EXPECT_STREQ(logLevelName(-1), "Unknown");

  // The size includes the terminating zero. "ab\ncd" needs 5 bytes to keep its two-character
  // escape, so with 4 the output stops at "ab"; "\x02" becomes four characters and does not fit in
  // 4. Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
  struct Case {
    const char* in;
    int size;
    const char* out;
  } cases[] = {
      {"plain text", 64, "plain text"},
      {"a\nb\r\tc", 64, "a\\nb\\r\\tc"},
      {"\x01\x1b[2J\x7f", 64, "\\x01\\x1b[2J\\x7f"},
      {"caf\xC3\xA9", 64, "caf\xC3\xA9"},
      {"ab\ncd", 4, "ab"},       // an escape is never split
      {"ab\ncd", 5, "ab\\n"},
      {"\x02", 4, ""},
      {"x", 1, ""},
      {nullptr, 8, ""},
  };
  for (const auto& c : cases) {
    char out[64];
    // The filler makes a missing terminator show up in the string comparison.
    std::memset(out, '~', sizeof out);
    EXPECT_EQ(log_escape(c.in, out, c.size), out);
    EXPECT_STREQ(out, c.out);
  }
  char keep[2] = {'k', 'k'};
  // A size of 0 leaves no room even for the terminator, so the buffer must stay untouched.
  log_escape("abc", keep, 0);
  EXPECT_EQ(keep[0], 'k');
}

// Stands in for the real sleep: it returns at once and reports to standard error, which is where
// EXPECT_EXIT looks for its pattern.
void recordSleep(uint32_t ms) {
  std::fprintf(stderr, "slept %u\n", ms);
  std::fflush(stderr);
}

TEST(LogDeathTest, PanicWaitsThreeSecondsThenAborts) {
  // Death tests run first, before any other thread exists: fork is enough.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  std::string path = dir.file("panic.log");
  struct Case {
    int32_t threshold;
    const char* line;
  } cases[] = {{LOG_Error, "Panic impossible state 7\n"}, {-1, ""}};
  // The threshold of -1 suppresses only the text; the wait and the abort still have to happen. If
  // OSL_Log returned, the child would exit with 0 and fail the signal check.
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    EXPECT_EXIT(
        {
          OSL_SetSleepForTest(recordSleep);
          static int32_t level;
          level = c.threshold;
          OSL_SetLog(&level, path.c_str(), nullptr);
          OSL_Log(LOG_Panic, "impossible state %d\n", 7);
          std::fprintf(stderr, "survived\n");
          std::exit(0);
        },
        testing::KilledBySignal(SIGABRT), "slept 3000");
    EXPECT_EQ(readFile(path), c.line);
  }
}

// Runs in a child with its own mount namespace: a datagram socket on a private
// /dev/log receives what the log sends to the system log.
int syslogChild() {
  // The exit codes tell the parent what happened: 77 means the setup is not possible here and
  // becomes a skip, 2 that no datagram came, 3 that its contents were wrong.
  if (unshare(CLONE_NEWNS) != 0) return 77;
  // Private propagation must be set before the tmpfs is mounted, or the new /dev could spread to
  // the parent's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (mount("none", "/dev", "tmpfs", 0, nullptr) != 0) return 77;
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, "/dev/log");
  // The socket is bound before anything is logged, so the datagram waits in its queue until recv
  // is called.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 77;
  static int32_t level = LOG_Info;
  OSL_SetLog(&level, "system", "rtident");
  OSL_Log(LOG_Error, "literal %s\n", "%s%s%n x 5");
  char buf[2048] = {};
  // The two-second limit turns a lost message into a failure instead of a hang.
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 2;
  std::string got(buf, static_cast<size_t>(n));
  // <27> is LOG_DAEMON | LOG_ERR.
  if (got.find("<27>") != 0 || got.find("rtident") == std::string::npos ||
      got.find("literal %s%s%n x 5") == std::string::npos) {
    std::fprintf(stderr, "syslog got: %s\n", got.c_str());
    return 3;
  }
  return 0;
}

TEST(LogDeathTest, SystemLogGetsTheTextNotAFormat) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private /dev/log";
  std::fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // _exit keeps the child from running the parent's exit handlers or going on with the remaining
  // tests.
  if (pid == 0) _exit(syslogChild());
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
