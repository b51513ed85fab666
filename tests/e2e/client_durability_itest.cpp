// End to end: what fsync(2), close(2) and synchronous writes on the client
// acknowledge survives the death of the client's kernel host, is seen whole
// by every other opener as soon as they return, and an error of its
// write-back is theirs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "client_fixtures.h"

namespace e2e {
namespace {

// The bytes the tool's syncwrite writes, made here on a scratch file.
std::string toolBytes(ClientStack& st, size_t n, uint32_t seed) {
  const std::string ref = st.scratch() + "/ref-" + std::to_string(seed);
  if (rig::run(shellQuote(tool()) + " syncwrite " + shellQuote(ref) + " " + std::to_string(n) + " " +
               std::to_string(seed) + " close") != 0)
    return "";
  return slurp(ref);
}

int64_t sizeOf(const std::string& path) {
  struct stat s {};
  return stat(path.c_str(), &s) == 0 ? static_cast<int64_t>(s.st_size) : -1;
}

// The controller's file and the disk blocks it maps hold want.
bool onControllerAndDisk(ClientStack& st, const std::string& rel, const std::string& want, std::string* why) {
  const int64_t size = sizeOf(st.vol() + "/" + rel);
  if (size != static_cast<int64_t>(want.size())) {
    *why = rel + ": the controller's file has " + std::to_string(size) + " bytes, want " +
           std::to_string(want.size());
    return false;
  }
  if (slurp(st.vol() + "/" + rel) != want) {
    *why = rel + ": the controller's file holds other bytes";
    return false;
  }
  std::vector<uint8_t> disk;
  if (!st.diskBytes(rel, static_cast<int64_t>(want.size()), &disk, why)) return false;
  if (std::memcmp(disk.data(), want.data(), want.size()) != 0) {
    *why = rel + ": the disk holds other bytes at the mapped blocks";
    return false;
  }
  return true;
}

// Files written through the mount and closed, or fsync'd and kept open;
// then the client's kernel host is killed. The controller has a closed
// file's size and bytes at once; a synced one's once the dead writer's
// lease ends (shortened here), never less.
void keptThroughAKernelHostKill(ClientStack& st, const char* cache) {
  std::string out;
  ASSERT_EQ(st.fuse(&out), 0) << out;
  ASSERT_EQ(st.config(std::string("CACHE ") + cache, &out), 0) << out;
  ASSERT_EQ(st.config("LEASE 5000 8000", &out), 0) << out;
  struct File {
    const char* name;
    size_t bytes;
    uint32_t seed;
    bool close;  // else fsync'd and held open
    std::string want;
  };
  std::vector<File> files = {
      {"closed.bin", 3 * 1048576 + 4321, 21, true, ""},
      {"closed-small.bin", 100, 22, true, ""},
      {"synced-small.bin", 100, 23, false, ""},
      {"synced.bin", 4 * 1048576, 24, false, ""},
  };
  std::vector<pid_t> holders;
  struct Reap {
    std::vector<pid_t>* p;
    ~Reap() {
      for (pid_t h : *p) kill(h, SIGKILL);
    }
  } reap{&holders};
  for (File& f : files) {
    SCOPED_TRACE(f.name);
    f.want = toolBytes(st, f.bytes, f.seed);
    ASSERT_EQ(f.want.size(), f.bytes);
    const std::string cmd = shellQuote(tool()) + " syncwrite " + shellQuote(st.mnt() + "/" + f.name) + " " +
                            std::to_string(f.bytes) + " " + std::to_string(f.seed);
    if (f.close) {
      ASSERT_EQ(st.client(cmd + " close", &out), 0) << out;
      // No wait: close(2) returned after the controller had it all.
      std::string why;
      EXPECT_TRUE(onControllerAndDisk(st, f.name, f.want, &why)) << why;
      continue;
    }
    const std::string log = st.scratch() + "/" + f.name + ".out";
    ASSERT_EQ(st.client("setsid " + cmd + " hold >" + shellQuote(log) + " 2>&1 </dev/null & echo $!", &out), 0)
        << out;
    holders.push_back(static_cast<pid_t>(std::atoi(out.c_str())));
    ASSERT_GT(holders.back(), 0) << out;
    ASSERT_TRUE(waitFor([&] { return slurp(log).find("synced") != std::string::npos; }, 60000)) << slurp(log);
  }

  const pid_t kh = st.pid("CLI_KH");
  ASSERT_GT(kh, 0);
  ASSERT_EQ(kill(kh, SIGKILL), 0);
  ASSERT_TRUE(waitFor([&] { return kill(kh, 0) != 0; }, 30000));

  // Until the lease ends the controller's file may run on into the space it
  // gave the writer; from then on it is the synced size.
  for (const File& f : files) {
    if (f.close) continue;
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(waitFor([&] { return sizeOf(st.vol() + "/" + f.name) == static_cast<int64_t>(f.bytes); }, 180000))
        << "the controller's file has " << sizeOf(st.vol() + "/" + f.name) << " bytes";
  }
  for (const File& f : files) {
    std::string why;
    EXPECT_TRUE(onControllerAndDisk(st, f.name, f.want, &why)) << why;
  }
}

TEST_F(FreshClient, SyncedAndClosedFilesOutliveTheKernelHostThroughTheLineCache) {
  keptThroughAKernelHostKill(st(), "RW");
}

TEST_F(FreshClient, SyncedAndClosedFilesOutliveTheKernelHostWithoutTheLineCache) {
  keptThroughAKernelHostKill(st(), "OFF");
}

// The shared disk refuses writes and ONFAIL is ERROR: the write-back's error
// reaches fsync(2), close(2) and an O_DSYNC write, whose bytes the line cache
// had taken.
TEST_F(FreshClient, WriteBackErrorsReachFsyncCloseAndSynchronousWrites) {
  fuse();
  std::string out;
  ASSERT_EQ(st().config("CACHE RW", &out), 0) << out;
  ASSERT_EQ(st().config("ONFAIL ERROR", &out), 0) << out;
  ReadOnlyDisk ro(st().whole());
  ASSERT_TRUE(ro.ok);
  struct Case {
    const char* name;
    std::string cmd;
    std::vector<const char*> errors;
  };
  const std::string src = st().scratch() + "/src.bin";
  randomFile(src, 100, 31);
  const auto syncwrite = [&](const char* name, const char* how) {
    return shellQuote(tool()) + " syncwrite " + shellQuote(st().mnt() + "/" + name) + " 100 32 " + how;
  };
  const std::vector<Case> cases = {
      {"fsync", syncwrite("fsync.bin", "fsync"),
       {"fsync: Input/output error", "close: Input/output error"}},
      {"close", syncwrite("close.bin", "close"), {"close: Input/output error"}},
      {"dsync", "dd if=" + shellQuote(src) + " of=" + shellQuote(st().mnt() + "/dsync.bin") +
                    " bs=100 oflag=dsync status=none",
       {"Input/output error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(st().client(c.cmd, &out), 0) << out;
    for (const char* e : c.errors) EXPECT_NE(out.find(e), std::string::npos) << out;
  }
}

// A second host opening files right after close(2) returned on the first
// (and the first host itself, and the controller) sees their whole size and
// bytes, with no wait.
TEST(SecondClientDurability, OpenersRightAfterCloseSeeTheWholeFile) {
  const std::string why = stackUnavailable();
  if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
  ClientStack st(512, 2);
  ASSERT_TRUE(st.ok()) << st.error();
  std::string out;
  ASSERT_TRUE(fuseBothHosts(st, &out)) << out;
  struct Case {
    const char* name;
    size_t bytes;
    const char* writer;  // %S the source, %D the destination, %N the bytes, %R the seed
  };
  // dd closes a duplicate of its output before writing; dupwrite writes
  // through a duplicate after the first close(2) gave the lease back.
  const Case cases[] = {
      {"small.bin", 100, "cp %S %D"},
      {"line.bin", 65537, "dd if=%S of=%D bs=4096 status=none"},
      {"odd.bin", 300001, "cp %S %D"},
      {"big.bin", 3 * 1048576 + 4321, "dd if=%S of=%D bs=1M status=none"},
      {"dup.bin", 2 * 1048576 + 99, "%T dupwrite %D %N %R"},
  };
  uint32_t seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = st.scratch() + "/" + c.name;
    ++seed;
    const std::string data = c.writer[0] == '%' ? toolBytes(st, c.bytes, seed) : randomFile(src, c.bytes, seed);
    std::string cmd = c.writer;
    const std::pair<const char*, std::string> fill[] = {
        {"%S", shellQuote(src)},           {"%D", shellQuote(st.mnt() + "/" + c.name)},
        {"%N", std::to_string(c.bytes)},   {"%R", std::to_string(seed)},
        {"%T", shellQuote(tool())},
    };
    for (const auto& [key, value] : fill)
      for (size_t p; (p = cmd.find(key)) != std::string::npos;) cmd.replace(p, 2, value);
    // The writer's close(2), then at once the other host, the writer's own
    // host and the controller.
    ASSERT_EQ(st.client(cmd, &out), 0) << out;
    std::string got;
    ASSERT_EQ(st.client2("stat -c %s " + shellQuote(st.mnt2() + "/" + c.name) + " && cat " +
                             shellQuote(st.mnt2() + "/" + c.name),
                         &got),
              0)
        << got;
    const std::string size = std::to_string(c.bytes) + "\n";
    EXPECT_EQ(got.substr(0, size.size()), size) << "the size the second host sees";
    EXPECT_TRUE(got.substr(size.size()) == data) << "the second host read " << got.size() - size.size() << " bytes";
    ASSERT_EQ(st.client("stat -c %s " + shellQuote(st.mnt() + "/" + c.name), &got), 0) << got;
    EXPECT_EQ(got, size) << "the size the writer's host sees";
    EXPECT_EQ(sizeOf(st.vol() + "/" + c.name), static_cast<int64_t>(c.bytes)) << "the controller's size";
    expectEverywhere(st, c.name, data);
  }
}

}  // namespace
}  // namespace e2e
