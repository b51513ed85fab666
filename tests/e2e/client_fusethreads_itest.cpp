// End to end on the whole system: the client kernel host's serving threads
// under a burst of parallel application I/O, and once it is over.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "client_fixtures.h"
#include "common/eventually.h"

namespace e2e {
namespace {

// The kernel host's serving threads: their name, and how many wait while
// its mount is idle.
constexpr const char* kFuseServingThreadName = "fuse-serve";
constexpr int kFuseServingPool = 8;

// Serving threads of the process pid.
int servingThreads(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(e.path() / "comm");
    std::string comm;
    std::getline(f, comm);
    n += comm == kFuseServingThreadName;
  }
  return n;
}

TEST_F(FusedClient, ServingThreadsReturnToThePoolAfterABurst) {
  const pid_t kh = st().pid("CLI_KH");
  ASSERT_GT(kh, 0);
  ASSERT_TRUE(testutil::eventually([&] { return servingThreads(kh) == kFuseServingPool; }))
      << servingThreads(kh) << " serving threads on an idle mount";
  // 24 processes at once, each writing and reading back 8 MiB in 1 MiB
  // direct transfers.
  const std::string script =
      "import os, sys\n"
      "m = sys.argv[1]\n"
      "kids = []\n"
      "for j in range(24):\n"
      "    pid = os.fork()\n"
      "    if pid == 0:\n"
      "        p = '%s/burst.%d' % (m, j)\n"
      "        fd = os.open(p, os.O_RDWR | os.O_CREAT | os.O_TRUNC | os.O_DIRECT)\n"
      "        import mmap\n"
      "        buf = mmap.mmap(-1, 1 << 20)\n"
      "        buf.write(bytes([j]) * (1 << 20))\n"
      "        for i in range(8): os.pwritev(fd, [buf], i << 20)\n"
      "        for i in range(8):\n"
      "            buf.seek(0)\n"
      "            if os.preadv(fd, [buf], i << 20) != 1 << 20 or buf[:] != bytes([j]) * (1 << 20): os._exit(1)\n"
      "        os.close(fd)\n"
      "        os.unlink(p)\n"
      "        os._exit(0)\n"
      "    kids.append(pid)\n"
      "bad = sum(os.waitpid(k, 0)[1] != 0 for k in kids)\n"
      "print('failed', bad)\n"
      "sys.exit(1 if bad else 0)\n";
  std::string out;
  ASSERT_EQ(st().client("python3 -c " + shellQuote(script) + " " + shellQuote(st().mnt()), &out), 0) << out;
  EXPECT_TRUE(testutil::eventually([&] { return servingThreads(kh) == kFuseServingPool; }))
      << servingThreads(kh) << " serving threads once idle";
  // The pool serves on.
  out.clear();
  EXPECT_EQ(st().client("sh -c " + shellQuote("echo after > " + st().mnt() + "/after && cat " + st().mnt() +
                                               "/after && rm " + st().mnt() + "/after"),
                        &out),
            0)
      << out;
  EXPECT_NE(out.find("after"), std::string::npos) << out;
}

}  // namespace
}  // namespace e2e
