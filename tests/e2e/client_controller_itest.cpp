// The controller's own handling of a file that clients write on the disk:
// pages of the file cached on the controller host never go back over a
// client's direct write.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include "client_fixtures.h"

namespace e2e {
namespace {

// A volume without room for the preallocation: each growth is exactly what
// the writes need, so the file's end on disk falls inside a block. A reader
// on the controller caches that block; the writer writes it again on the
// disk and then past it: the controller's growth, which rewrites the block
// at the old end, keeps the writer's bytes.
TEST_F(FreshClient, GrowthAfterAReadOnTheControllerKeepsTheWritersBytes) {
  fuse();
  std::string out;
  ASSERT_EQ(st().config("CACHE OFF", &out), 0) << out;
  {
    // Leave 40 MiB free (as the controller, root, counts it): less than a
    // preallocation.
    struct statvfs sv {};
    ASSERT_EQ(statvfs(st().vol().c_str(), &sv), 0);
    const int64_t freeBytes = static_cast<int64_t>(sv.f_bfree) * static_cast<int64_t>(sv.f_frsize);
    int fd = open((st().vol() + "/filler").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fallocate(fd, 0, 0, freeBytes - (40 << 20)), 0) << std::strerror(errno);
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
  }
  constexpr int64_t kSize = 200000;
  const std::string go = st().scratch() + "/go", ref = st().scratch() + "/tail.ref";
  Process writer;
  const std::string cmd = "bash " + shellQuote(stackScript()) + " run-client " + shellQuote(st().dir()) + " " +
                          shellQuote(tool()) + " rewritetail " + shellQuote(st().mnt() + "/tail.bin") + " " +
                          std::to_string(kSize) + " " + shellQuote(go) + " " + shellQuote(ref);
  ASSERT_TRUE(writer.start({"/bin/bash", "-c", cmd}, {}, st().scratch() + "/writer.out",
                           st().scratch() + "/writer.err"));
  const std::string log = st().clientRoot() + "/log/kernelhost.out";
  ASSERT_TRUE(fileContains(st().scratch() + "/writer.out", "written", 60000))
      << readFile(st().scratch() + "/writer.err") << readFile(log);
  // Read on the controller: its last block now cached there.
  const std::string seen = slurp(st().vol() + "/tail.bin");
  ASSERT_TRUE(seen.size() >= static_cast<size_t>(kSize) && seen.size() < static_cast<size_t>(kSize) + 4096 &&
              seen.size() % 4096 != 0)
      << "the file's end on disk is not inside the block of its last bytes: " << seen.size();
  {
    std::ofstream(go) << "go";
  }
  ASSERT_EQ(writer.wait(120000), 0) << readFile(st().scratch() + "/writer.err") << readFile(log);
  expectEverywhere(st(), "tail.bin", slurp(ref));
  EXPECT_EQ(st().stats().unfusedWrite, 0) << st().stats().text;
}

}  // namespace
}  // namespace e2e
