// The helper daemon's parts that need no module: options and the settings text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "filter/fsfconfig.h"
#include "helper/helper.h"

namespace {

// Checks the helper's option parsing and its settings text by direct calls, with no module or
// daemon running. For the options, parse builds a fresh argument vector and sets the shared log
// level back to 2 before each call, so a level set by one case cannot leak into the next. The
// settings test passes old file text and a filled configuration, then examines the returned
// string.
int parse(std::vector<std::string> args, HelperOptions* o) {
  std::vector<char*> argv;
  args.insert(args.begin(), "brimvexfs");
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  g_LocalLogLevel = 2;
  return helper_parseOptions(static_cast<int>(args.size()), argv.data(), o);
}

TEST(HelperOptions, LevelsAndServers) {
  const struct {
    std::vector<std::string> args;
    int rc;
    int32_t level;
    int32_t servers;
    bool noFork;
  } cases[] = {
      {{"-l", "20"}, 0, 11, 3, false},
      {{"-l", "-1"}, 0, 2, 3, false},
      {{"-t", "0"}, 0, 2, 3, false},
      {{"-t", "100"}, 0, 2, 3, false},
      {{"-t", "5", "-d"}, 0, 2, 5, true},
      {{"-q"}, 1, 2, 3, false},
      {{"-f", std::string(100, 'f')}, 1, 2, 3, false},
  };
  // A level of 20 is capped at 11, while -1 leaves the 2 set by parse; server counts of 0 and 100
  // leave the default 3 and are still no error.
  for (const auto& c : cases) {
    HelperOptions o;
    EXPECT_EQ(parse(c.args, &o), c.rc) << c.args[0];
    EXPECT_EQ(g_LocalLogLevel, c.level) << c.args[0];
    EXPECT_EQ(o.servers, c.servers) << c.args[0];
    EXPECT_EQ(o.noFork, c.noFork);
  }
}

TEST(HelperSettings, KeepsOldFuseLinesAndWritesEverySetting) {
  FsfConfig c{};
  fsf_fillDefaults(&c);
  fsf_fillCacheDefaults(&c.cache);
  c.cacheMode = 1;
  c.onFail = 7;
  c.mmap = MMAP_FAIL;
  c.blockLuns = 1;
  std::strcpy(c.blockLunsFile, "/opt/Brimvex/devices.txt");
  std::strcpy(c.excludeCache, "cc,ld\r");
  const std::string text =
      helper_settingsText("#x\nfuse /a\n\nFUSEfoo\nLease 1 2\nfus /b\n", c);
  // The two kept lines take 8 characters each, so character 17 is the H of the first generated
  // line; this also proves that the comment, blank, Lease and "fus" lines were dropped.
  EXPECT_EQ(text.substr(0, 17), "fuse /a\nFUSEfoo\nH");
  EXPECT_NE(text.find("\nCache OFF 1048576 0 31457280\nOnFail UNKNOWN\nmmap FAIL\n"), std::string::npos);
  EXPECT_NE(text.find("\nExclude - - - -\n"), std::string::npos);
  EXPECT_NE(text.find("\nblockluns ON /opt/Brimvex/devices.txt\nSyncio OFF\nexit\n"), std::string::npos);
  EXPECT_EQ(text.find("Lease 1 2"), std::string::npos);
  size_t lines = 0;
  for (char ch : text) lines += ch == '\n';
  EXPECT_EQ(lines, 2u + 24u);
}

}  // namespace
