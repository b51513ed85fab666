// Real applications through the client's mount, unfused and then fused, on
// two client hosts working in one directory: the mount behaves as an NFS
// mount does.
#include <sys/stat.h>

#include <thread>

#include "client_fixtures.h"

namespace e2e {
namespace {

// One two-host stack per suite; the fused suite fuses both mounts first.
template <bool Fused>
class TwoHosts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
  why_ = stackUnavailable();
  if (!why_.empty()) return;
  stack_ = new ClientStack(1024, 2);
  if (!stack_->ok() || !Fused) return;
  fuseRc_ = stack_->fuse(&fuseOut_);
  if (fuseRc_ == 0) fuseRc_ = stack_->config2("FUSE " + shellQuote(stack_->mnt2()), &fuseOut_);
  }
  static void TearDownTestSuite() {
  delete stack_;
  stack_ = nullptr;
  }
  void SetUp() override {
  if (!why_.empty()) GTEST_SKIP() << "skipped: " << why_;
  ASSERT_TRUE(stack_->ok()) << stack_->error();
  ASSERT_EQ(fuseRc_, 0) << fuseOut_;
  }
  ClientStack& st() { return *stack_; }
  // A directory of the case's own, its path on host 1 and on host 2.
  std::pair<std::string, std::string> dirs(const std::string& name) {
  std::filesystem::create_directories(st().vol() + "/" + name);
  return {st().mnt() + "/" + name, st().mnt2() + "/" + name};
  }
  // A python program on a host; its exit status, output in *out.
  int py(int host, const std::string& prog, std::string* out) {
  const std::string cmd = "python3 -c " + shellQuote(prog);
  return host == 2 ? st().client2(cmd, out) : st().client(cmd, out);
  }

  void tarOfLinks();
  void sqliteWal();
  void mmapWriter();
  void fioOnBothHosts();
  void renameOverOpenFile();
  void reusedInodeNumbers();
  void closeReachesTheDisk();

  static inline std::string why_;
  static inline ClientStack* stack_ = nullptr;
  static inline int fuseRc_ = 0;
  static inline std::string fuseOut_;
};

using Unfused = TwoHosts<false>;
using Fused = TwoHosts<true>;

// Each case through the unfused and through the fused mounts.
#define BOTH_MOUNTS(Case, call)      \
  TEST_F(Unfused, Case) { call(); } \
  TEST_F(Fused, Case) { call(); }

// tar x of a tree with symbolic links (one dangling) and hard links.
template <bool F>
void TwoHosts<F>::tarOfLinks() {
  auto [d1, d2] = dirs("tar");
  const std::string src = st().scratch() + "/tree";
  std::filesystem::remove_all(src);
  std::filesystem::create_directories(src + "/sub");
  std::ofstream(src + "/sub/file") << "contents";
  std::filesystem::create_hard_link(src + "/sub/file", src + "/hard");
  std::filesystem::create_symlink("sub/file", src + "/soft");
  std::filesystem::create_symlink("nowhere", src + "/dangling");
  std::string out;
  ASSERT_EQ(run("tar cf " + shellQuote(st().scratch() + "/t.tar") + " -C " + shellQuote(src) + " .",
                &out),
            0)
      << out;
  ASSERT_EQ(st().client("tar xf " + shellQuote(st().scratch() + "/t.tar") + " -C " + shellQuote(d1),
                        &out),
            0)
      << out;
  struct stat a {}, b {};
  ASSERT_EQ(lstat((st().vol() + "/tar/hard").c_str(), &a), 0);
  ASSERT_EQ(lstat((st().vol() + "/tar/sub/file").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(std::filesystem::read_symlink(st().vol() + "/tar/dangling"), "nowhere");
  ASSERT_EQ(st().client2("cat " + shellQuote(d2 + "/soft"), &out), 0) << out;
  EXPECT_EQ(out, "contents");
}

// sqlite in WAL mode (its -shm index is a shared mapping), readers running
// while the writer commits.
template <bool F>
void TwoHosts<F>::sqliteWal() {
  auto [d1, d2] = dirs("sqlite");
  const std::string db = "-cmd '.timeout 60000' " + shellQuote(d1 + "/db");
  std::string out;
  ASSERT_EQ(st().client("sqlite3 " + db + " 'PRAGMA journal_mode=WAL; CREATE TABLE t(x);'", &out), 0)
      << out;
  const std::string cmd =
      "(for i in $(seq 1 20); do sqlite3 " + db + " 'SELECT count(*) FROM t;' >/dev/null || exit 1; done) & r=$!; "
      "for i in $(seq 1 200); do sqlite3 " + db + " \"INSERT INTO t VALUES($i);\" || exit 1; done; "
      "wait $r || exit 1; sqlite3 " + db + " 'PRAGMA integrity_check; SELECT count(*) FROM t;'";
  ASSERT_EQ(st().client(cmd, &out), 0) << out;
  EXPECT_EQ(out, "ok\n200\n");
}

// A shared-mapping writer: read(2) on the same host sees what the mapping
// wrote before any msync; the other host after the close.
template <bool F>
void TwoHosts<F>::mmapWriter() {
  auto [d1, d2] = dirs("mmap");
  std::ofstream(st().vol() + "/mmap/m") << std::string(8192, '.');
  std::string out;
  ASSERT_EQ(py(1,
               "import mmap,os\n"
               "fd=os.open('" + d1 + "/m',os.O_RDWR)\n"
               "m=mmap.mmap(fd,8192,mmap.MAP_SHARED)\n"
               "m[4096:4102]=b'mapped'\n"
               "r=os.open('" + d1 + "/m',os.O_RDONLY)\n"
               "print(os.pread(r,6,4096).decode())\n"
               "m.close(); os.close(fd); os.close(r)\n",
               &out),
            0)
      << out;
  EXPECT_EQ(out, "mapped\n");
  ASSERT_EQ(st().client2("dd if=" + shellQuote(d2 + "/m") + " bs=1 skip=4096 count=6 2>/dev/null", &out), 0);
  EXPECT_EQ(out, "mapped");
}

// fio with verifying jobs on both hosts at once in one directory.
template <bool F>
void TwoHosts<F>::fioOnBothHosts() {
  auto [d1, d2] = dirs("fio");
  // Files removed after every loop and directories made on the other host:
  // the server hands inode numbers out again and again.
  auto job = [](const std::string& dir, const std::string& name) {
    return "fio --name=" + name + " --directory=" + shellQuote(dir) +
           " --filename_format='$jobname.$jobnum/$filenum' --nrfiles=4 --loops=4 --unlink_each_loop=1"
           " --rw=randwrite --bs=4k --size=1m --numjobs=2 --verify=crc32c --do_verify=1"
           " --ioengine=psync --output-format=terse >/dev/null";
  };
  std::string out1, out2;
  int rc2 = -1;
  std::thread other([&] { rc2 = st().client2(job(d2, "two"), &out2); });
  int rc1 = st().client(job(d1, "one"), &out1);
  other.join();
  EXPECT_EQ(rc1, 0) << out1;
  EXPECT_EQ(rc2, 0) << out2;
}

// mv over a file another descriptor has open: that descriptor goes on
// reading and writing the old file, the name gives the new one (on both
// hosts), and the next new file is written normally.
template <bool F>
void TwoHosts<F>::renameOverOpenFile() {
  auto [d1, d2] = dirs("rename");
  std::string out;
  ASSERT_EQ(py(1,
               "import os\n"
               "d='" + d1 + "'\n"
               "open(d+'/f','w').write('old file')\n"
               "open(d+'/g','w').write('new file')\n"
               "fd=os.open(d+'/f',os.O_RDWR)\n"
               "os.rename(d+'/g',d+'/f')\n"
               "os.pwrite(fd,b'OLD',0)\n"
               "print(os.pread(fd,100,0).decode())\n"
               "print(open(d+'/f').read())\n"
               "n=os.open(d+'/next',os.O_CREAT|os.O_WRONLY,0o644)\n"
               "assert os.write(n,b'next file')==9\n"
               "os.close(n); os.close(fd)\n"
               "print(open(d+'/next').read())\n",
               &out),
            0)
      << out;
  EXPECT_EQ(out, "OLD file\nnew file\nnext file\n");
  ASSERT_EQ(st().client2("cat " + shellQuote(d2 + "/f") + " " + shellQuote(d2 + "/next"), &out), 0) << out;
  EXPECT_EQ(out, "new filenext file");
  EXPECT_EQ(slurp(st().vol() + "/rename/next"), "next file");
}

// Host 1 removes a file host 2 has seen and makes a new file, then a new
// directory, that the server gives the same inode number: host 2 reads the
// new file and creates a file in the new directory.
template <bool F>
void TwoHosts<F>::reusedInodeNumbers() {
  auto [d1, d2] = dirs("reuse");
  for (bool dir : {false, true}) {
    SCOPED_TRACE(dir ? "a new directory" : "a new file");
    std::string out;
    ASSERT_EQ(st().client2("echo old >" + shellQuote(d2 + "/old") + " && cat " + shellQuote(d2 + "/old"), &out), 0)
        << out;
    ASSERT_EQ(py(1,
                 "import os,time\n"
                 "d='" + d1 + "'\n"
                 "ino=os.stat(d+'/old').st_ino\n"
                 "os.unlink(d+'/old')\n"
                 "end=time.time()+60\n"
                 "while time.time()<end:\n"
                 "  p=d+'/new'\n"
                 + (dir ? "  os.mkdir(p)\n" : "  open(p,'w').write('new bytes')\n") +
                 "  if os.stat(p).st_ino==ino: print('reused'); break\n"
                 + (dir ? "  os.rmdir(p)\n" : "  os.unlink(p)\n") +
                 "  time.sleep(0.2)\n",
                 &out),
              0)
        << out;
    if (out != "reused\n") GTEST_SKIP() << "skipped: the server gave no inode number twice";
    if (dir) {
      ASSERT_EQ(st().client2("echo inside >" + shellQuote(d2 + "/new/inside") + " && cat " +
                                 shellQuote(d2 + "/new/inside"),
                             &out),
                0)
          << out;
      EXPECT_EQ(out, "inside\n");
    } else {
      ASSERT_EQ(st().client2("cat " + shellQuote(d2 + "/new"), &out), 0) << out;
      EXPECT_EQ(out, "new bytes");
    }
    std::filesystem::remove_all(st().vol() + "/reuse/new");
  }
}

// close(2) of a written file returns once the server has the bytes on its
// disk, as an NFS client's COMMIT at close: no block of the file is still
// waiting in the server's cache for its write-back.
template <bool F>
void TwoHosts<F>::closeReachesTheDisk() {
  auto [d1, d2] = dirs("commit");
  for (const char* name : {"a", "b"}) {
    SCOPED_TRACE(name);
    const std::string rel = std::string("commit/") + name;
    std::string out;
    ASSERT_EQ(py(1,
                 "import os\n"
                 "fd = os.open('" + d1 + "/" + name + "', os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)\n"
                 "os.write(fd, os.urandom(1 << 20))\n"
                 "os.close(fd)\n",
                 &out),
              0)
        << out;
    ASSERT_EQ(run("filefrag -v " + shellQuote(st().vol() + "/" + rel), &out), 0) << out;
    EXPECT_EQ(out.find("delalloc"), std::string::npos) << out;
    EXPECT_EQ(out.find("unknown_loc"), std::string::npos) << out;
  }
}

BOTH_MOUNTS(TarOfLinks, tarOfLinks)
BOTH_MOUNTS(SqliteWal, sqliteWal)
BOTH_MOUNTS(MmapWriter, mmapWriter)
BOTH_MOUNTS(FioOnBothHosts, fioOnBothHosts)
BOTH_MOUNTS(RenameOverOpenFile, renameOverOpenFile)
BOTH_MOUNTS(ReusedInodeNumbers, reusedInodeNumbers)
BOTH_MOUNTS(CloseReachesTheDisk, closeReachesTheDisk)

}  // namespace
}  // namespace e2e
