// End to end on the whole system: a writer streaming a large file through
// the fused mount asks for its allocation ahead of need, and the file's
// bytes and size are everywhere once it closed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "client_fixtures.h"

namespace e2e {
namespace {

TEST_F(FusedClient, StreamingWriterAsksAheadAndItsFileIsEverywhere) {
  constexpr size_t kSize = (192 << 20) + 12345;
  rig::TempDir tmp;
  const std::string src = tmp.path() + "/stream.src";
  const std::string want = randomFile(src, kSize, 25);
  const int64_t before = st().stats().askedAhead;
  ASSERT_GE(before, 0) << st().stats().text;
  std::string out;
  ASSERT_EQ(st().client("dd if=" + shellQuote(src) + " of=" + shellQuote(st().mnt() + "/stream") +
                            " bs=1M status=none",
                        &out),
            0)
      << out;
  EXPECT_GE(st().stats().askedAhead - before, 1) << st().stats().text;
  struct stat sb {};
  ASSERT_EQ(stat((st().vol() + "/stream").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_size, static_cast<off_t>(kSize));
  expectEverywhere(st(), "stream", want);
  const Stats s = st().stats();
  EXPECT_GE(s.fusedWrite, static_cast<int64_t>(kSize)) << s.text;
  ASSERT_EQ(st().client("rm -f " + shellQuote(st().mnt() + "/stream")), 0);
}

}  // namespace
}  // namespace e2e
