// A volume too small for what the applications write: the error comes back
// to the application as ENOSPC at a write, fsync or close, as a local ext4 or
// a kernel NFS client gives it, and every byte a successful fsync or close
// acknowledged is in the file afterwards, seen from every host.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "client_fixtures.h"

namespace e2e {
namespace {

constexpr int64_t MiB = 1048576;

// Writes COUNT chunks of CHUNK bytes (each 32-bit word of chunk i is
// TAG << 24 | i, a short write followed by the rest) until a write fails,
// then fsync and close; prints the bytes written and what each call answered. Python's buffers are not page-aligned, so a chunk reaches
// the mount as a large and a small request.
const char* kWriter = R"(import os, struct, sys
path, tag, count, chunk = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
acked, werr = 0, 0
for i in range(count):
    b = struct.pack('<I', (tag << 24) | i) * (chunk // 4)
    done = 0
    while done < chunk and werr == 0:
        try:
            done += os.write(fd, b[done:])
        except OSError as e:
            werr = e.errno
    acked += done
    if werr:
        break
ferr = cerr = 0
try:
    os.fsync(fd)
except OSError as e:
    ferr = e.errno
try:
    os.close(fd)
except OSError as e:
    cerr = e.errno
print("acked %d write %d fsync %d close %d" % (acked, werr, ferr, cerr))
)";

struct Outcome {
  int64_t acked = -1;
  int write = -1, fsync = -1, close = -1;
  std::string text;
};

Outcome parse(const std::string& text) {
  Outcome o;
  o.text = text;
  std::smatch m;
  if (std::regex_search(text, m, std::regex(R"(acked (\d+) write (\d+) fsync (\d+) close (\d+))"))) {
    o.acked = std::stoll(m[1]);
    o.write = std::stoi(m[2]);
    o.fsync = std::stoi(m[3]);
    o.close = std::stoi(m[4]);
  }
  return o;
}

// The bytes the writer wrote up to n.
std::string expected(int tag, int64_t n, int64_t chunk) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int64_t at = 0; at < n; at += 4) {
    const uint32_t w = static_cast<uint32_t>(tag) << 24 | static_cast<uint32_t>(at / chunk);
    uint8_t b[4] = {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
    std::memcpy(s.data() + at, b, static_cast<size_t>(std::min<int64_t>(4, n - at)));
  }
  return s;
}

// The first differing byte of got against want, for the message.
std::string firstDifference(const std::string& got, const std::string& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  if (i == got.size() && i == want.size()) return "equal";
  return std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) + ", first difference at " +
         std::to_string(i);
}

int64_t freeBytes(const std::string& dir) {
  struct statvfs sv {};
  if (statvfs(dir.c_str(), &sv) != 0) return -1;
  return static_cast<int64_t>(sv.f_bfree) * static_cast<int64_t>(sv.f_frsize);
}

class FullVolume : public ::testing::Test {
 protected:
  void up(int sizeMiB, int clients) {
    const std::string why = stackUnavailable();
    if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
    stack_ = std::make_unique<ClientStack>(sizeMiB, clients);
    ASSERT_TRUE(stack_->ok()) << stack_->error();
    writer_ = stack_->scratch() + "/writer.py";
    std::ofstream(writer_) << kWriter;
  }
  void fuse(int host) {
    std::string out;
    const int rc = host == 2 ? st().config2("FUSE " + shellQuote(st().mnt2()), &out) : st().fuse(&out);
    ASSERT_EQ(rc, 0) << out;
    ASSERT_NE(out.find("Success"), std::string::npos) << out;
  }
  std::string writerCommand(const std::string& file, int tag, int count, int64_t chunk) {
    return "python3 " + shellQuote(writer_) + " " + shellQuote(file) + " " + std::to_string(tag) + " " +
           std::to_string(count) + " " + std::to_string(chunk);
  }
  // The file as the controller has it equals the writer's first n bytes,
  // once the writer's last close reached the controller.
  void expectOnController(const std::string& rel, int tag, int64_t n, int64_t chunk) {
    SCOPED_TRACE(rel);
    const std::string want = expected(tag, n, chunk);
    std::string got;
    waitFor([&] { return (got = slurp(st().vol() + "/" + rel)).size() == want.size(); }, 60000);
    EXPECT_TRUE(got == want) << "through the controller's mount: " << firstDifference(got, want);
  }
  ClientStack& st() { return *stack_; }

  std::unique_ptr<ClientStack> stack_;
  std::string writer_;
};

bool heardNoSpace(const Outcome& o) { return o.write == ENOSPC || o.fsync == ENOSPC || o.close == ENOSPC; }

// A writer that did not write everything heard of the full volume by its
// fsync or close at the latest, and as ENOSPC, never as another error.
void expectSoundOutcome(const Outcome& o, int64_t all) {
  ASSERT_GE(o.acked, 0) << o.text;
  if (o.acked < all) {
    EXPECT_TRUE(heardNoSpace(o)) << "the full volume reached the application as: " << o.text;
  }
  for (int e : {o.write, o.fsync, o.close}) EXPECT_TRUE(e == 0 || e == ENOSPC) << o.text;
}

// Two hosts write 400 MiB each into a 512 MiB volume through their fused
// mounts at once. A writer that stops short hears ENOSPC, and every byte a
// write acknowledged before a successful fsync is in its file, on the
// controller and through the other host's mount.
TEST_F(FullVolume, TwoClientsFillingTheVolumeKeepEveryAcknowledgedByte) {
  up(512, 2);
  fuse(1);
  fuse(2);
  const std::string cmd1 = writerCommand(st().mnt() + "/one.bin", 1, 400, MiB);
  const std::string cmd2 = writerCommand(st().mnt2() + "/two.bin", 2, 400, MiB);
  const std::string out1 = st().scratch() + "/one.out";
  // The first host's writer in the background, the second's beside it.
  ASSERT_EQ(st().client("(" + cmd1 + " > " + shellQuote(out1) + " 2>&1; echo done >> " + shellQuote(out1) +
                        ") </dev/null >/dev/null 2>&1 &"),
            0);
  std::string text2;
  st().client2(cmd2, &text2);
  std::string text1;
  ASSERT_TRUE(waitFor([&] { return (text1 = slurp(out1)).find("done") != std::string::npos; }, 300000)) << text1;
  const Outcome o1 = parse(text1), o2 = parse(text2);
  expectSoundOutcome(o1, 400 * MiB);
  expectSoundOutcome(o2, 400 * MiB);
  EXPECT_TRUE(heardNoSpace(o1) || heardNoSpace(o2)) << o1.text << o2.text;
  EXPECT_GT(o1.acked + o2.acked, 256 * MiB) << "the volume took only part of its room: " << o1.text << o2.text;
  const struct {
    const char* rel;
    int tag;
    const Outcome& o;
  } files[] = {{"one.bin", 1, o1}, {"two.bin", 2, o2}};
  for (const auto& f : files) {
    // A failed fsync told the writer that written bytes did not reach the
    // disk; the close after it promises nothing more.
    if (f.o.fsync != 0) continue;
    expectOnController(f.rel, f.tag, f.o.acked, MiB);
  }
  // Each host reads the other's file as the controller has it.
  std::string viaOther;
  ASSERT_EQ(st().client2("cat " + shellQuote(st().mnt2() + "/one.bin"), &viaOther), 0);
  EXPECT_TRUE(viaOther == slurp(st().vol() + "/one.bin")) << "one.bin through the second host's mount";
  ASSERT_EQ(st().client("cat " + shellQuote(st().mnt() + "/two.bin"), &viaOther), 0);
  EXPECT_TRUE(viaOther == slurp(st().vol() + "/two.bin")) << "two.bin through the first host's mount";
}

// The unfused mount is plain NFS: a full volume is ENOSPC there too, as the
// controller's ext4 says, and what NFS acknowledged is kept.
TEST_F(FullVolume, PlainNfsReportsNoSpaceLeft) {
  up(128, 1);
  std::string text;
  st().client(writerCommand(st().mnt() + "/nfs.bin", 3, 200, MiB), &text);
  const Outcome o = parse(text);
  ASSERT_GE(o.acked, 0) << text;
  EXPECT_GT(o.acked, 64 * MiB) << text;
  EXPECT_EQ(o.write, ENOSPC) << text;
  EXPECT_EQ(o.fsync, 0) << text;
  EXPECT_EQ(o.close, 0) << text;
  expectOnController("nfs.bin", 3, o.acked, MiB);
}

// One byte 8 GiB into a new file on a 2 GiB volume: taken sparse, as a local
// file system takes it, or refused with ENOSPC, leaving the file and the
// free space as they were; never a file grown until the volume is full.
TEST_F(FullVolume, OneByteFarPastTheEndOnASmallVolume) {
  up(2048, 1);
  fuse(1);
  const int64_t far = int64_t{8} << 30;
  const int64_t before = freeBytes(st().vol());
  ASSERT_GT(before, 0);
  const std::string file = st().mnt() + "/far.bin";
  std::string text;
  st().client("python3 -c " +
                  shellQuote("import os, sys\n"
                             "fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)\n"
                             "try:\n    os.pwrite(fd, b'x', int(sys.argv[2])); e = 0\n"
                             "except OSError as x:\n    e = x.errno\n"
                             "os.fsync(fd)\nos.close(fd)\nprint('pwrite %d' % e)\n") +
                  " " + shellQuote(file) + " " + std::to_string(far),
              &text);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(pwrite (\d+))"))) << text;
  const int err = std::stoi(m[1]);
  const std::string onController = st().vol() + "/far.bin";
  struct stat sb {};
  if (err == 0) {
    // The controller's file ends after the byte; the gap reads as zeros.
    EXPECT_TRUE(waitFor([&] { return stat(onController.c_str(), &sb) == 0 && sb.st_size == far + 1; }, 60000))
        << sb.st_size;
    std::string tail, middle;
    ASSERT_EQ(st().client("dd if=" + shellQuote(file) + " bs=4096 skip=" + std::to_string(far / 4096) +
                              " status=none",
                          &tail),
              0);
    EXPECT_EQ(tail, "x");
    ASSERT_EQ(st().client("dd if=" + shellQuote(file) + " bs=1M count=1 skip=4096 status=none", &middle), 0);
    EXPECT_TRUE(middle == std::string(MiB, '\0')) << middle.size() << " bytes at 4 GiB";
  } else {
    EXPECT_EQ(err, ENOSPC) << text;
    EXPECT_TRUE(waitFor([&] { return stat(onController.c_str(), &sb) == 0 && sb.st_size == 0; }, 60000))
        << sb.st_size;
  }
  // The space the file holds is what the byte needs, not the gap.
  int64_t after = 0;
  EXPECT_TRUE(waitFor([&] { return (after = freeBytes(st().vol())) >= before - 16 * MiB; }, 60000))
      << (before - after) / MiB << " MiB of the volume taken";
}

}  // namespace
}  // namespace e2e
