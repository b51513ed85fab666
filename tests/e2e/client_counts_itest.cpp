// End to end on the whole system: what the client module counts while
// applications write through the line cache and configuration commands run
// beside them, and what it counts once every file is closed.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "client_fixtures.h"

namespace e2e {
namespace {

TEST_F(FusedClient, CommandsBesideCachedWritersLeaveNothingCountedOnceFilesClose) {
  // Small writes go through the line cache, each file opened and closed
  // many times over, while commands come through the ghost file as fast as
  // it answers them.
  const std::string mnt = st().mnt();
  const std::string script =
      "import os, sys\n"
      "m = sys.argv[1]\n"
      "if os.fork() == 0:\n"
      "    for i in range(4000):\n"
      "        fd = os.open('%s/counts.%d' % (m, i % 4), os.O_WRONLY | os.O_CREAT | os.O_TRUNC)\n"
      "        os.write(fd, b'x' * 5000)\n"
      "        os.close(fd)\n"
      "    os._exit(0)\n"
      "n = 0\n"
      "while os.waitpid(-1, os.WNOHANG) == (0, 0):\n"
      "    fd = os.open(m + '/BrimvexConfig.ghost', os.O_RDWR | os.O_CREAT)\n"
      "    os.write(fd, b'RENEW 9000\\n' if n % 2 else b'LEASE 3600000 3600000\\n')\n"
      "    os.read(fd, 4096)\n"
      "    os.close(fd)\n"
      "    n += 1\n"
      "print('commands', n)\n";
  std::string out;
  ASSERT_EQ(st().client("python3 -c " + shellQuote(script) + " " + shellQuote(mnt), &out), 0) << out;
  // The writes went through the line cache.
  const Stats s = st().stats();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(s.text, m, std::regex(R"(Cache:\s+Read:\s*\d+\s+Write:\s*(\d+))"))) << s.text;
  EXPECT_GT(std::stoll(m[1]), 0) << s.text;
  // FUSE releases the last file in the background: its close is waited for.
  std::string report;
  EXPECT_TRUE(waitFor(
      [&] {
        report = st().stats().text;
        return report.find("FilesInUse:0 MemInUse:0\n") != std::string::npos;
      },
      30000))
      << out << report;
  EXPECT_NE(report.find("Renew:9000"), std::string::npos) << report;
  st().config("RENEW 10000");
}

}  // namespace
}  // namespace e2e
