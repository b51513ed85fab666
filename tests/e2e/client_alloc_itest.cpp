// End to end on the whole system: what a file growing through the fused
// mount costs the controller. A small file takes a small allocation, a large
// one streams with few map requests, and both read back everywhere.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "client_fixtures.h"

namespace e2e {
namespace {

TEST_F(FusedClient, GrowingFileIsAllocatedInProportionToItsSize) {
  struct Case {
    const char* name;
    size_t size, chunk;
    int64_t mostOnDiskWhileOpen;  // the controller's size of the file before its close
    int64_t mostMaps;
  } cases[] = {
      {"alloc.small", 200 * 1000, 65536, 1 << 20, 8},
      {"alloc.large", 48 << 20, 1 << 20, 100 << 20, 24},
  };
  rig::TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = tmp.path() + "/" + c.name + ".src";
    const std::string want = randomFile(src, c.size, static_cast<uint32_t>(c.size));
    const int64_t maps0 = st().stats().extendedMaps;
    ASSERT_GE(maps0, 0);
    // The writer reports the controller's size of the file while it still
    // holds it open, then closes it.
    const std::string script =
        "import os, sys\n"
        "src, dst, ctl, chunk = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])\n"
        "data = open(src, 'rb').read()\n"
        "fd = os.open(dst, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)\n"
        "for at in range(0, len(data), chunk):\n"
        "    os.write(fd, data[at:at + chunk])\n"
        "print('open size', os.stat(ctl).st_size)\n"
        "os.close(fd)\n";
    std::string out;
    ASSERT_EQ(st().client("python3 -c " + shellQuote(script) + " " + shellQuote(src) + " " +
                              shellQuote(st().mnt() + "/" + c.name) + " " + shellQuote(st().vol() + "/" + c.name) +
                              " " + std::to_string(c.chunk),
                          &out),
              0)
        << out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(open size (\d+))"))) << out;
    EXPECT_LE(std::stoll(m[1]), c.mostOnDiskWhileOpen) << "the controller allocated far more than the file needs";
    EXPECT_LE(st().stats().extendedMaps - maps0, c.mostMaps) << "the file does not stream";
    expectEverywhere(st(), c.name, want);
    ASSERT_EQ(st().client("rm -f " + shellQuote(st().mnt() + "/" + c.name)), 0);
  }
}

}  // namespace
}  // namespace e2e
