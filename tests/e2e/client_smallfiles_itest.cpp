// Small files written through the fused mount: what each costs the
// controller, and that the bytes are everywhere once cp returned.

#include "client_fixtures.h"

namespace e2e {
namespace {

// Maps asked for (initial and extended) and closes sent, from VSTATS.
struct Exchanges {
  int64_t maps = 0, closes = 0;
};

Exchanges exchanges(ClientStack& st) {
  const Stats s = st.stats();
  Exchanges e;
  e.maps = s.extendedMaps + s.initialMaps;
  e.closes = s.closes;
  return e;
}

TEST_F(FusedClient, NewSmallFileCostsOneMapAndOneClose) {
  struct Case {
    const char* name;
    size_t size;
    int64_t maps, closes;
  } cases[] = {
      // Never written: the controller hears nothing of it.
      {"empty", 0, 0, 0},
      {"one block", 4096, 1, 1},
      {"odd size", 77777, 1, 1},
      // cp writes it in two pieces; the first one's map covers both.
      {"200 KB", 204800, 1, 1},
  };
  ASSERT_EQ(st().client("mkdir -p " + shellQuote(st().mnt() + "/small")), 0);
  // Copied after each case, at the cost of the odd-size case.
  const std::string nextSrc = st().scratch() + "/next.src";
  randomFile(nextSrc, 77777, 99);
  uint32_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = st().scratch() + "/src." + std::to_string(seed);
    const std::string want = randomFile(src, c.size, seed++);
    const std::string rel = std::string("small/") + c.name;
    const Exchanges before = exchanges(st());
    const Stats stBefore = st().stats();
    std::string out;
    ASSERT_EQ(st().client("cp " + shellQuote(src) + " " + shellQuote(st().mnt() + "/" + rel), &out), 0) << out;
    // A counted close reaches the module after those released before it:
    // once the next file's Close is sent, any of this file's has gone by.
    const std::string next = st().mnt() + "/small/next." + std::to_string(seed);
    ASSERT_EQ(st().client("cp " + shellQuote(nextSrc) + " " + shellQuote(next), &out), 0) << out;
    ASSERT_TRUE(waitFor([&] { return exchanges(st()).closes >= before.closes + c.closes + 1; }, 60000));
    Exchanges after = exchanges(st());
    after.maps -= 1;  // the next file's map and Close
    after.closes -= 1;
    EXPECT_EQ(after.maps - before.maps, c.maps) << st().stats().text;
    EXPECT_EQ(after.closes - before.closes, c.closes) << st().stats().text;
    const Stats s = st().stats();
    EXPECT_EQ(s.unfusedWrite, stBefore.unfusedWrite) << s.text;
    EXPECT_GE(s.fusedWrite - stBefore.fusedWrite, static_cast<int64_t>(c.size)) << s.text;
    if (c.size > 0) {
      expectEverywhere(st(), rel, want);
    } else {
      struct stat sb {};
      ASSERT_EQ(stat((st().vol() + "/" + rel).c_str(), &sb), 0);
      EXPECT_EQ(sb.st_size, 0);
    }
  }
  ASSERT_EQ(st().client("rm -rf " + shellQuote(st().mnt() + "/small")), 0);
}

}  // namespace
}  // namespace e2e
