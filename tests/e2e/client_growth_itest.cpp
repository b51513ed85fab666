// End to end on the whole system: files growing through the fused mount at
// the same time, each through its own allocations from the controller. Every
// file reads back whole and at its size everywhere.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_fixtures.h"

namespace e2e {
namespace {

TEST_F(FusedClient, FilesGrowingAtOnceEachKeepTheirOwnBytes) {
  struct Case {
    const char* name;
    size_t size, chunk;
  } cases[] = {
      {"grow.large", 72 << 20, 1 << 20},
      {"grow.odd", (40 << 20) + 12345, 100000},
      {"grow.medium", 9 << 20, 65536},
      {"grow.small", 200 * 1000, 4096},
  };
  rig::TempDir tmp;
  std::vector<std::string> want;
  std::string writers;
  for (const Case& c : cases) {
    const std::string src = tmp.path() + "/" + c.name;
    want.push_back(randomFile(src, c.size, static_cast<uint32_t>(c.size)));
    writers += "dd if=" + shellQuote(src) + " of=" + shellQuote(st().mnt() + "/" + c.name) +
               " bs=" + std::to_string(c.chunk) + " status=none & ";
  }
  // All writers start together; each one's status is checked.
  const std::string script = writers + "fail=0; for p in $(jobs -p); do wait $p || fail=1; done; exit $fail";
  std::string out;
  ASSERT_EQ(st().client("sh -c " + shellQuote(script), &out), 0) << out;
  for (size_t i = 0; i < want.size(); ++i) expectEverywhere(st(), cases[i].name, want[i]);
  for (const Case& c : cases) ASSERT_EQ(st().client("rm -f " + shellQuote(st().mnt() + "/" + c.name)), 0);
}

}  // namespace
}  // namespace e2e
