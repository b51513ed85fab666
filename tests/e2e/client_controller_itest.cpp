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

// A writer's file fsync'd and kept open across a restart of the controller's
// daemon; a reader on the controller then caches the file's last block; the
// writer writes on past it and closes: the final size change never writes
// that cached block back over the writer's direct write.
TEST_F(FreshClient, CachedPageAfterARestartNeverOverwritesTheWriter) {
  fuse();
  const std::string go = st().scratch() + "/go", ref = st().scratch() + "/restart.ref";
  const std::string script =
      "import os,sys,time\n"
      "p,go,ref=sys.argv[1:4]\n"
      "data=os.urandom(8488941)\n"
      "def put(fd,b):\n"
      "  while b:\n"
      "    b=b[os.write(fd,b):]\n"
      "fd=os.open(p,os.O_CREAT|os.O_WRONLY|os.O_TRUNC,0o644)\n"
      "put(fd,data[:8388941]); os.fsync(fd)\n"
      "print('synced',flush=True)\n"
      "while not os.path.exists(go): time.sleep(0.05)\n"
      "put(fd,data[8388941:]); os.close(fd)\n"
      "open(ref,'wb').write(data)\n"
      "print('closed',flush=True)\n";
  const std::string py = st().scratch() + "/writer.py";
  std::ofstream(py) << script;
  Process writer;
  const std::string cmd = "bash " + shellQuote(stackScript()) + " run-client " + shellQuote(st().dir()) +
                          " python3 " + shellQuote(py) + " " + shellQuote(st().mnt() + "/restart.bin") + " " +
                          shellQuote(go) + " " + shellQuote(ref);
  ASSERT_TRUE(writer.start({"/bin/bash", "-c", cmd}, {}, st().scratch() + "/writer.out",
                           st().scratch() + "/writer.err"));
  const std::string log = st().clientRoot() + "/log/kernelhost.out";
  ASSERT_TRUE(fileContains(st().scratch() + "/writer.out", "synced", 60000))
      << readFile(st().scratch() + "/writer.err") << readFile(log);
  ASSERT_TRUE(st().killMdc());
  std::string out;
  ASSERT_TRUE(st().startMdc(&out)) << out;
  // A reader on the controller: the file's last block is now cached there.
  EXPECT_GE(slurp(st().vol() + "/restart.bin").size(), 8388941u);
  {
    std::ofstream(go) << "go";
  }
  ASSERT_EQ(writer.wait(180000), 0) << readFile(st().scratch() + "/writer.err") << readFile(log);
  expectEverywhere(st(), "restart.bin", slurp(ref));
}

}  // namespace
}  // namespace e2e
