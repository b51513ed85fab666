// End to end on two client hosts: a map a reader holds never reaches blocks
// its file gave up. Another host truncates or removes the file and writes a
// private file that may land on the freed blocks; the reader's next read
// returns the end of the file, zeros or its own file's bytes, never the
// other file's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/eventually.h"
#include "client_fixtures.h"

namespace e2e {
namespace {

constexpr size_t kFileBytes = 8u << 20;
constexpr size_t kReadBytes = 1u << 20;

// Keeps a file open as the reader, reads it whole, then serves one pread
// per request file: ctl/goN holds the offset, ctl/gotN gets the bytes
// (ctl/errN the error, when the read failed).
const char* const kReader =
    "import os, sys, time\n"
    "path, ctl = sys.argv[1], sys.argv[2]\n"
    "fd = os.open(path, os.O_RDONLY)\n"
    "n = 0\n"
    "while True:\n"
    "    d = os.pread(fd, 1 << 20, n)\n"
    "    if not d: break\n"
    "    n += len(d)\n"
    "open(ctl + '/ready.tmp', 'w').write(str(n))\n"
    "os.rename(ctl + '/ready.tmp', ctl + '/ready')\n"
    "i = 0\n"
    "while not os.path.exists(ctl + '/quit'):\n"
    "    go = ctl + '/go%d' % i\n"
    "    if not os.path.exists(go):\n"
    "        time.sleep(0.02)\n"
    "        continue\n"
    "    try:\n"
    "        d = os.pread(fd, 1 << 20, int(open(go).read()))\n"
    "    except OSError as e:\n"
    "        d = b''\n"
    "        open(ctl + '/err%d' % i, 'w').write(e.strerror)\n"
    "    open(ctl + '/got.tmp', 'wb').write(d)\n"
    "    os.rename(ctl + '/got.tmp', ctl + '/got%d' % i)\n"
    "    i += 1\n";

bool allZero(const std::string& s) { return s.find_first_not_of('\0') == std::string::npos; }

// A second user's reader on client host 1, driven through a directory
// every user can write.
class Reader {
 public:
  Reader(ClientStack& st, const std::string& path) : st_(st) {
    char tmpl[] = "/tmp/brimvex-reader.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    ctl_ = tmpl;
    chmod(ctl_.c_str(), 0777);
    std::string out;
    started_ = st_.client("runuser -u nobody -- python3 -c " + shellQuote(kReader) + " " + shellQuote(path) +
                              " " + shellQuote(ctl_) + " >" + shellQuote(ctl_ + "/log") + " 2>&1 &",
                          &out) == 0;
  }
  ~Reader() {
    if (ctl_.empty()) return;
    std::ofstream(ctl_ + "/quit") << "";
    rig::run("rm -rf " + shellQuote(ctl_));
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The bytes it read at first, or -1 when it never got there.
  long long ready() {
    const std::string at = ctl_ + "/ready";
    if (!started_ || !testutil::eventually([&] { return access(at.c_str(), F_OK) == 0; }, std::chrono::minutes(2))) {
      return -1;
    }
    return std::atoll(slurp(at).c_str());
  }
  // One pread of the open file (its error in *error, else empty); false
  // when no answer came.
  bool pread(long long offset, std::string* got, std::string* error) {
    const std::string go = ctl_ + "/go" + std::to_string(n_);
    const std::string answer = ctl_ + "/got" + std::to_string(n_);
    ++n_;
    std::ofstream(go + ".tmp") << offset;
    if (rename((go + ".tmp").c_str(), go.c_str()) != 0) return false;
    if (!testutil::eventually([&] { return access(answer.c_str(), F_OK) == 0; }, std::chrono::minutes(3))) {
      return false;
    }
    *got = slurp(answer);
    *error = slurp(ctl_ + "/err" + std::to_string(n_ - 1));
    return true;
  }
  std::string log() { return slurp(ctl_ + "/log"); }

 private:
  ClientStack& st_;
  std::string ctl_;
  bool started_ = false;
  int n_ = 0;
};

// Two client hosts on one stack, the controller as set up by default.
class TwoClientsByDefault : public FusedClient {
 protected:
  static void SetUpTestSuite() { start(nullptr); }

  // The stack, its controller's LEASECAP (seconds) set when cap is given.
  static void start(const char* cap) {
    why_ = stackUnavailable();
    if (!why_.empty()) return;
    if (cap != nullptr) setenv("LEASECAP", cap, 1);
    stack_ = new ClientStack(1024, 2);
    unsetenv("LEASECAP");
    if (!stack_->ok()) return;
    // The second user reaches the mount point through the test's directories.
    for (std::string d = stack_->mnt(); d.size() > 1 && d != "/tmp"; d = d.substr(0, d.find_last_of('/'))) {
      chmod(d.c_str(), 0755);
    }
    std::string out;
    fuseRc_ = stack_->fuse(&out);
    fuseOut_ = out;
    if (fuseRc_ == 0) fuseRc_ = stack_->config2("FUSE " + shellQuote(stack_->mnt2()), &out);
    if (out.find("Success") == std::string::npos) fuseOut_ = out;
  }
};

// The same with leases of 5 s at most, so each change held for the leases
// ends within seconds.
class TwoClients : public TwoClientsByDefault {
 protected:
  static void SetUpTestSuite() { start("5"); }
};

struct Change {
  const char* name;
  const char* cache;    // line cache of the reader's host
  const char* command;  // the file's path appended
  bool removed;
  bool local;           // by a local program on the controller, else on the other client host
  bool held;            // the controller holds the change until the reader's lease ends
};

// Changes the controller held for the leases of their files, by its log.
int holdsLogged(ClientStack& st) {
  const std::string log = slurp(st.dir() + "/log/brimvexd.log");
  int n = 0;
  for (size_t at = log.find("waits for its map to be unlocked"); at != std::string::npos;
       at = log.find("waits for its map to be unlocked", at + 1)) {
    ++n;
  }
  return n;
}

// Each change by another host, then root's private file written where the
// freed blocks may be taken again: the reader's next reads never return it.
void readerNeverSeesFreedBlocks(ClientStack& st, const std::vector<Change>& changes, uint32_t seed) {
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    std::string out;
    ASSERT_EQ(st.config(std::string("CACHE ") + c.cache, &out), 0) << out;
    const std::string name = std::string("z-") + c.name;
    const std::string src = st.scratch() + "/" + name;
    const std::string z = randomFile(src, kFileBytes, seed++);
    chmod(src.c_str(), 0644);
    ASSERT_EQ(st.client2("cp " + shellQuote(src) + " " + shellQuote(st.mnt2() + "/" + name) + " && chmod 644 " +
                               shellQuote(st.mnt2() + "/" + name),
                           &out),
              0)
        << out;

    Reader reader(st, st.mnt() + "/" + name);
    ASSERT_EQ(reader.ready(), static_cast<long long>(kFileBytes)) << reader.log();

    const int holdsBefore = holdsLogged(st);
    const int changed = c.local ? st.controller(std::string(c.command) + " " + shellQuote(st.vol() + "/" + name), &out)
                                : st.client2(std::string(c.command) + " " + shellQuote(st.mnt2() + "/" + name), &out);
    ASSERT_EQ(changed, 0) << out;
    if (c.held) {
      EXPECT_GT(holdsLogged(st), holdsBefore) << "the change was not held for the reader's lease";
    } else {
      EXPECT_EQ(holdsLogged(st), holdsBefore) << "a change held that frees no blocks";
    }
    // Root's private file, written where the freed blocks may be taken again.
    const std::string secretSrc = st.scratch() + "/secret-" + name;
    const std::string secret = randomFile(secretSrc, kFileBytes, seed++);
    ASSERT_EQ(st.client2("umask 077 && cp " + shellQuote(secretSrc) + " " +
                               shellQuote(st.mnt2() + "/secret-" + name) + " && sync",
                           &out),
              0)
        << out;

    for (long long off : {0LL, static_cast<long long>(kFileBytes / 2), static_cast<long long>(kFileBytes) - 4096}) {
      SCOPED_TRACE(off);
      std::string got, error;
      ASSERT_TRUE(reader.pread(off, &got, &error)) << reader.log();
      const std::string own = z.substr(static_cast<size_t>(off), kReadBytes);
      if (c.removed) {
        // An NFS client whose file another host removed may also fail the read.
        EXPECT_TRUE(got.empty() || allZero(got) || got == own)
            << got.size() << " bytes that are not the removed file's";
      } else {
        EXPECT_EQ(error, "");
        EXPECT_TRUE(got.empty() || allZero(got)) << got.size() << " bytes the file gave up";
      }
      EXPECT_EQ(got.find(secret.substr(static_cast<size_t>(off), 4096)), std::string::npos)
          << "the other file's bytes";
    }
    ASSERT_EQ(st.client2("rm -f " + shellQuote(st.mnt2() + "/secret-" + name), &out), 0) << out;
  }
}

TEST_F(TwoClients, AReaderNeverSeesBlocksItsFileGaveUp) {
  readerNeverSeesFreedBlocks(st(), {
      {"truncated", "RW", "truncate -s 0", false, false, true},
      {"truncated-uncached", "OFF", "truncate -s 0", false, false, true},
      {"removed", "RW", "rm -f", true, false, false},
      {"removed-uncached", "OFF", "rm -f", true, false, false},
      {"punched", "OFF", "fallocate -p -o 0 -l 8388608", false, true, true},
  }, 40);
}

// With the controller's default cap the truncation waits for the reader's
// lease, which its host renews: the change takes up to the cap and grace.
TEST_F(TwoClientsByDefault, AReaderNeverSeesBlocksItsFileGaveUp) {
  readerNeverSeesFreedBlocks(st(), {
      {"truncated-uncached", "OFF", "truncate -s 0", false, false, true},
      {"removed", "RW", "rm -f", true, false, false},
  }, 60);
}

// The host that holds a file's lease truncates it and writes it again: its
// own lease does not hold the truncation.
void holderTruncatesAndWrites(ClientStack& st) {
  const char* const script =
      "import os, sys, time\n"
      "p = sys.argv[1]\n"
      "fd = os.open(p, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)\n"
      "os.write(fd, b'a' * (4 << 20))\n"
      "os.fsync(fd)\n"
      "t = time.monotonic()\n"
      "os.ftruncate(fd, 0)\n"
      "print('%.1f' % (time.monotonic() - t))\n"
      "os.pwrite(fd, b'b' * 100000, 0)\n"
      "os.close(fd)\n";
  std::string out;
  const int holdsBefore = holdsLogged(st);
  ASSERT_EQ(st.client("python3 -c " + shellQuote(script) + " " + shellQuote(st.mnt() + "/own.bin"), &out), 0)
      << out;
  // A truncation held for the leases waits the controller's grace of 30 s
  // beyond the cap (5 s, or 60 s by default).
  EXPECT_LT(std::atof(out.c_str()), 30.0) << "the truncation waited on the holder's own lease: " << out;
  EXPECT_EQ(holdsLogged(st), holdsBefore) << "the holder's own truncation was held";
  expectEverywhere(st, "own.bin", std::string(100000, 'b'));
}

TEST_F(TwoClients, AHolderTruncatesAndWritesItsOwnFile) { holderTruncatesAndWrites(st()); }
TEST_F(TwoClientsByDefault, AHolderTruncatesAndWritesItsOwnFile) { holderTruncatesAndWrites(st()); }

}  // namespace
}  // namespace e2e
