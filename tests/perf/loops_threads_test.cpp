// perf's passes: loop counts, a failed pass ending the run, threads with a
// file each, and the exit status of a run.
#include "perf_run.h"

#include <set>

namespace perftest {
namespace {

// Runs perf as a separate process and judges its passes by the text it prints, its exit status and
// the files it leaves. A test builds paths inside its fixture's temporary directory, prepares
// files where the mode needs them, then runs perf to its end and counts the loop and result lines.
// The endless run is the exception: it is watched as a live child and stopped by a signal. Each
// test gets a new fixture, so no test depends on files from another.
class PerfLoops : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test builds paths from an
  // empty directory name.
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  TempDir dir_;
};

TEST_F(PerfLoops, LoopCounts) {
  // Counts of 0 and -2 still give one pass; -1, the endless setting, has its own test below.
  struct Case {
    std::string loops;
    size_t passes;
  } cases[] = {{"0", 1}, {"1", 1}, {"2", 2}, {"5", 5}, {"-2", 1}};
  for (const Case& c : cases) {
    std::string f = file("loop");
    PerfResult r = perf({"-o", "wr", "-b", "4k", "-s", "8k", "-v", "-", "-l", c.loops, f});
    EXPECT_EQ(r.status, 0) << c.loops << r.out;
    std::vector<std::string> started = linesMatching(r.out, "[0-9]+ Perf started at .*");
    ASSERT_EQ(started.size(), c.passes) << c.loops << r.out;
    // Every pass shows the time the run started.
    EXPECT_EQ(std::set<std::string>(started.begin(), started.end()).size(), 1u);
    for (size_t i = 1; i <= c.passes; ++i)
      EXPECT_EQ(linesMatching(r.out, "Loop " + std::to_string(i) + " starting WRITE_READ at .*").size(), 1u)
          << c.loops << " pass " << i;
    // The loop above looks only for the expected pass numbers; this total also rules out an extra
    // pass.
    EXPECT_EQ(count(r.out, "Loop "), c.passes);
    EXPECT_EQ(linesMatching(r.out, resultLine("wrote", f, 8192)).size(), c.passes);
    EXPECT_EQ(linesMatching(r.out, resultLine("read", f, 8192)).size(), c.passes);
  }
}

TEST_F(PerfLoops, EndlessLoopRunsUntilStopped) {
  std::string f = file("endless");
  Child child({perfProgram(), "-o", "wr", "-b", "4k", "-s", "8k", "-v", "-", "-l", "-1", f});
  ASSERT_TRUE(child.started());
  // The start of pass 4 implies that passes 1 to 3 are complete, which is why at least three read
  // lines are expected below.
  ASSERT_TRUE(child.readUntil("Loop 4 starting WRITE_READ at", 120000)) << child.out();
  EXPECT_TRUE(child.stop(SIGTERM));
  EXPECT_GE(linesMatching(child.out(), resultLine("read", f, 8192)).size(), 3u);
  EXPECT_EQ(child.out().find("Mismatch"), std::string::npos);
}

TEST_F(PerfLoops, FailedPassEndsTheRun) {
  // Nothing has created this file yet, so the first run already fails in its first pass.
  std::string f = file("once");
  // The second pass's read finds the file removed by the first.
  PerfResult r = perf({"-o", "r", "-b", "4k", "-s", "8k", "-w", "1", "-l", "-1", f});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(count(r.out, "Loop "), 1u) << r.out;

  writeAll(f, repeat(record(4096), 2));
  // Pass 1 reads both records and removes the file, so pass 2 fails at its stat: two loop lines
  // but one read line. With -l -1, perf returns only because the failure ends the run.
  r = perf({"-o", "r", "-b", "4k", "-s", "8k", "-w", "1", "-l", "-1", f});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(count(r.out, "Loop "), 2u) << r.out;
  EXPECT_EQ(linesMatching(r.out, resultLine("read", f, 8192)).size(), 1u) << r.out;
  EXPECT_NE(r.out.find("Stat failed for " + f + " errno:2 "), std::string::npos) << r.out;
}

TEST_F(PerfLoops, ThreadsEachHaveAFile) {
  std::string f = file("t");
  PerfResult r = perf({"-t", "3", "-l", "2", "-o", "wr", "-b", "64k", "-s", "256k", "-v", "-", "-d", "0", f});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Perf started at"), std::string::npos) << r.out;
  // The name given is only a prefix: the threads use it with 1, 2 and 3 appended, and the bare
  // name is never created.
  EXPECT_FALSE(exists(f));
  for (int t = 1; t <= 3; ++t) {
    std::string ft = f + std::to_string(t);
    for (int pass = 1; pass <= 2; ++pass)
      EXPECT_EQ(linesMatching(r.out, "[0-9]+-" + std::to_string(t) + " Loop " + std::to_string(pass) +
                                         " starting WRITE_READ at .*")
                    .size(),
                1u)
          << t << " " << pass << r.out;
    EXPECT_EQ(linesMatching(r.out, resultLine("wrote", ft, 262144)).size(), 2u) << ft << r.out;
    EXPECT_EQ(linesMatching(r.out, resultLine("read", ft, 262144)).size(), 2u) << ft << r.out;
    EXPECT_EQ(readAll(ft), repeat(record(65536), 4)) << ft;
  }
  EXPECT_FALSE(exists(f + "4"));
  // Three threads with two passes each give 6 lines.
  EXPECT_EQ(count(r.out, " Loop "), 6u);
}

TEST_F(PerfLoops, ThreadReadsWithHeaders) {
  std::string f = file("th");
  PerfResult r = perf({"-t", "4", "-o", "w", "-h", "1", "-b", "4k", "-s", "16k", "-v", "-", "-d", "0", f});
  ASSERT_EQ(r.status, 0) << r.out;
  // The header names the file without the thread's number.
  for (int t = 1; t <= 4; ++t)
    EXPECT_EQ(readAll(f + std::to_string(t)), repeat(record(4096, "***" + f + "***+"), 4)) << t;
  // Threads of a new process learn the header's length together.
  r = perf({"-t", "4", "-o", "r", "-h", "1", "-b", "4k", "-s", "16k", "-v", "-", "-d", "0", f});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(count(r.out, "\tread\t"), 4u) << r.out;
  EXPECT_EQ(r.out.find("Mismatch"), std::string::npos) << r.out;
}

TEST_F(PerfLoops, OneFailedThreadFailsTheRun) {
  std::string f = file("tf");
  PerfResult r = perf({"-t", "2", "-o", "w", "-b", "4k", "-s", "16k", "-v", "-", f});
  ASSERT_EQ(r.status, 0) << r.out;
  // Offset 5000 is 4096 + 904, so the mismatch is expected at index 904 of record 2, in the second
  // thread's file only.
  corrupt(f + "2", 5000, 'q');
  r = perf({"-t", "2", "-l", "3", "-o", "r", "-b", "4k", "-s", "16k", "-v", "-", f});
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_NE(r.out.find("**** Data Mismatch: found [q] at 904 in record 2 (file position 5000) expected [" +
                       std::string(1, record(4096)[904]) + "]\n"),
            std::string::npos)
      << r.out;
  // The healthy thread runs all its passes; the other stops at its failure.
  EXPECT_EQ(linesMatching(r.out, resultLine("read", f + "1", 16384)).size(), 3u) << r.out;
  EXPECT_EQ(count(r.out, "\tread\t" + f + "2:"), 0u) << r.out;
  // Thread 2 fails in its first pass, so its passes 2 and 3 must not even announce themselves.
  EXPECT_EQ(linesMatching(r.out, "[0-9]+-2 Loop [0-9]+ starting READ at .*").size(), 1u) << r.out;
}

// In these modes threads print their loop lines but leave the file alone. With -s 1k an append
// would lengthen the 4096-byte file and a truncate would cut it to 1024, so unchanged content
// shows that neither happened.
TEST_F(PerfLoops, ThreadsOfOtherTestsOnlyCount) {
  std::string f = file("other");
  writeAll(f, std::string(4096, 'o'));
  struct Case {
    std::string mode, name;
  } cases[] = {{"a", "APPEND"}, {"t", "TRUNCATE"}, {"e", "READ_EOF_TEST"}};
  for (const Case& c : cases) {
    PerfResult r = perf({"-t", "3", "-l", "2", "-o", c.mode, "-s", "1k", "-b", "1k", f});
    EXPECT_EQ(r.status, 0) << c.mode << r.out;
    EXPECT_EQ(linesMatching(r.out, "[0-9]+-[1-3] Loop [12] starting " + c.name + " at .*").size(), 6u)
        << c.mode << r.out;
    EXPECT_EQ(count(r.out, "\twrote\t") + count(r.out, "\tread\t") + count(r.out, "Failed"), 0u)
        << c.mode << r.out;
    EXPECT_EQ(readAll(f), std::string(4096, 'o')) << c.mode;
    EXPECT_FALSE(exists(f + "1"));
  }
}

TEST_F(PerfLoops, ThreadCountIsCapped) {
  std::string f = file("many");
  // Append mode does no file work in threads, which keeps a run with this many threads cheap.
  PerfResult r = perf({"-t", "5000", "-o", "a", f});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" threads:1999\n"), std::string::npos);
  std::vector<std::string> lines = linesMatching(r.out, "[0-9]+-[0-9]+ Loop 1 starting APPEND at .*");
  ASSERT_EQ(lines.size(), 1999u);
  std::set<int> numbers;
  // For a line starting "812-17 Loop 1", the text after the dash is "17 Loop 1", and stoi stops at
  // the space and gives 17.
  for (const std::string& l : lines) numbers.insert(std::stoi(l.substr(l.find('-') + 1)));
  // 1999 distinct numbers with lowest 1 and highest 1999 mean that every number in the range was
  // used exactly once.
  EXPECT_EQ(numbers.size(), 1999u);
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), 1999);
  EXPECT_FALSE(exists(f));
}

// Threads that cannot be started are reported, the others run, and the run
// does not count as passed.
TEST_F(PerfLoops, ThreadsThatCannotStart) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit leaves";
#else
  if (!exists(kPrlimit)) GTEST_SKIP() << kPrlimit << " is missing";
  std::string f = file("limited");
  // The limit is 64 MiB of address space. Each thread's stack takes part of it, so pthread_create
  // starts failing with EAGAIN, whose text is matched below.
  PerfResult r = perf({"-t", "1999", "-o", "a", f}, "", {kPrlimit, "--as=67108864", "--"});
  EXPECT_EQ(r.status, 4) << r.err;
  size_t failed = count(r.err, "pthread create failed: Resource temporarily unavailable\n");
  size_t ran = linesMatching(r.out, "[0-9]+-[0-9]+ Loop 1 starting APPEND at .*").size();
  EXPECT_GT(failed, 0u) << r.err;
  EXPECT_GT(ran, 0u);
  // Each requested thread must show up once, either as a reported failure or by its loop line;
  // none may vanish silently.
  EXPECT_EQ(failed + ran, 1999u);
#endif
}

}  // namespace
}  // namespace perftest
