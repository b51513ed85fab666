// End to end: an open file keeps its lease while its application is idle.
// The controller grants leases of 3 s and keeps them 1 s past their end; a
// reader and a writer stay idle far longer, then transfer through the disks
// under the leases they took at open.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "client_fixtures.h"

namespace e2e {
namespace {

constexpr size_t kHalf = 1u << 20;

class ShortLeases : public FusedClient {
 protected:
  static void SetUpTestSuite() {
    why_ = stackUnavailable();
    if (!why_.empty()) return;
    setenv("LEASECAP", "3", 1);
    setenv("LEASEGRACE", "1", 1);
    stack_ = new ClientStack(1024);
    unsetenv("LEASECAP");
    unsetenv("LEASEGRACE");
    if (!stack_->ok()) return;
    std::string out;
    fuseRc_ = stack_->fuse(&out);
    fuseOut_ = out;
  }
};

// Opens the reader's and the writer's files, moves the first half of each,
// stays idle for argv[4] seconds, then moves the second half; prints "ok",
// or the failed call's error.
const char* const kIdle =
    "import os, sys, time\n"
    "src, dst, out, idle = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])\n"
    "half = 1 << 20\n"
    "r = os.open(src, os.O_RDONLY)\n"
    "w = os.open(dst, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)\n"
    "a = os.pread(r, half, 0)\n"
    "os.pwrite(w, a, 0)\n"
    "os.fsync(w)\n"
    "time.sleep(idle)\n"
    "try:\n"
    "    b = os.pread(r, half, half)\n"
    "    os.pwrite(w, b, half)\n"
    "    os.fsync(w)\n"
    "    os.close(w)\n"
    "except OSError as e:\n"
    "    print(e.strerror)\n"
    "    sys.exit(1)\n"
    "open(out, 'wb').write(a + b)\n"
    "print('ok')\n";

// Idle for longer than the lease, its grace and two purge passes of 5 s:
// a lease renewed only by transfers would be gone.
TEST_F(ShortLeases, IdleReaderAndWriterKeepTheirLeases) {
  std::string out;
  const std::string src = "idle-src.bin";
  const std::string want = randomFile(st().scratch() + "/" + src, 2 * kHalf, 71);
  ASSERT_EQ(st().client("cp " + shellQuote(st().scratch() + "/" + src) + " " + shellQuote(st().mnt() + "/" + src),
                        &out),
            0)
      << out;
  const Stats before = st().stats();
  ASSERT_GE(before.fusedRead, 0) << before.text;
  const std::string got = st().scratch() + "/idle-got.bin";
  ASSERT_EQ(st().client("python3 -c " + shellQuote(kIdle) + " " + shellQuote(st().mnt() + "/" + src) + " " +
                            shellQuote(st().mnt() + "/idle-dst.bin") + " " + shellQuote(got) + " 20",
                        &out),
            0)
      << out;
  EXPECT_NE(out.find("ok"), std::string::npos) << out;
  EXPECT_EQ(slurp(got), want) << "the reader's bytes";
  const Stats after = st().stats();
  // Both halves of both files went by the disks, under the maps of the opens.
  EXPECT_GE(after.fusedRead - before.fusedRead, static_cast<int64_t>(2 * kHalf)) << after.text;
  EXPECT_GE(after.fusedWrite - before.fusedWrite, static_cast<int64_t>(2 * kHalf)) << after.text;
  EXPECT_EQ(after.unfusedRead, before.unfusedRead) << after.text;
  EXPECT_EQ(after.unfusedWrite, before.unfusedWrite) << after.text;
  EXPECT_EQ(after.initialMaps - before.initialMaps, 2) << "a map asked again:\n" << after.text;
  expectEverywhere(st(), "idle-dst.bin", want);
}

}  // namespace
}  // namespace e2e
