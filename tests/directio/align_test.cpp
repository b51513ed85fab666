// The alignment layer against an in-memory reference, over strict disks.
#include "directio/align.h"

#include <gtest/gtest.h>

#include <random>

#include "dioreq.h"
#include "runtime/sanmem.h"

using namespace testmaps;
using dioreq::Buffer;
using dioreq::Core;
using fakedisks::Rig;

namespace {

// Returns a copy taken under the lock, so a test can walk the transfers without holding it.
std::vector<fakedisks::Transfer> log() {
  std::lock_guard lk(fakedisks::state().m);
  return fakedisks::state().log;
}

// The first counter of sanmem_stats. Tests compare it before and after directIO to prove that
// bounce memory is given back, on failure as well.
uint32_t inUse() {
  uint32_t n = 0, second = 0;
  sanmem_stats(&n, &second);
  return n;
}

// A concatenated volume of two disks with a scattered compact map, and the
// file it holds kept beside it as plain bytes.
struct Scattered {
  int64_t B;
  Vol vol;
  Map map;
  Rig rig;
  // Repeats the map in plain form, so that diskByte works out positions without using the map code
  // under test.
  std::vector<std::pair<int64_t, int64_t>> extents;  // volume block, blocks
  std::vector<uint8_t> file;
  explicit Scattered(int64_t blockSize)
      : B(blockSize),
        vol(makeVol(FS_GLOM_CONCAT, 0, static_cast<FSULONG>(blockSize), {200, 300})),
        map(compactMap(static_cast<FSULONG>(blockSize), {{10, 37}, {300, 50}, {150, 60}, {420, 40}})),
        rig({200 * blockSize, 300 * blockSize}),
        extents({{10, 37}, {300, 50}, {150, 60}, {420, 40}}) {
    // The extents add up to 37 + 50 + 60 + 40 = 187 blocks. The third one covers volume blocks 150
    // to 209 and so crosses from disk 0 to disk 1 at block 200.
    file.resize(static_cast<size_t>(187 * B));
    std::mt19937 g(7);
    for (auto& c : file) c = static_cast<uint8_t>(g());
    for (int64_t f = 0; f < static_cast<int64_t>(file.size()); ++f) *diskByte(f) = file[static_cast<size_t>(f)];
  }
  // Where file byte f lies on the disks of rig (or of a copy of its disks).
  uint8_t* diskByte(std::vector<fakedisks::Disk>& disks, int64_t f) {
    // Walks the extents in file order, with start as the file byte where the current one begins.
    // With B = 512, file byte 100 is volume byte 10 * 512 + 100 on disk 0, while file block 37 is
    // volume block 300, which is block 100 of disk 1. Bytes past the map give null.
    int64_t start = 0;
    for (auto [block, n] : extents) {
      if (f < start + n * B) {
        int64_t v = block * B + (f - start);
        const int64_t d0 = 200 * B;
        return v < d0 ? &disks[0].bytes[static_cast<size_t>(v)] : &disks[1].bytes[static_cast<size_t>(v - d0)];
      }
      start += n * B;
    }
    return nullptr;
  }
  uint8_t* diskByte(int64_t f) { return diskByte(rig.disks, f); }
  std::vector<fakedisks::Disk> expected;  // the disks as they must be
  // The reference file written at offset; every byte of both disks compared.
  bool writeMatches(int64_t offset, const uint8_t* data, int64_t len) {
    // The first call comes after a write has already reached rig.disks, so the copy holds new
    // bytes; laying the old file contents over it takes the mapped blocks back to their state
    // before that write. Later calls carry expected forward.
    if (expected.empty()) {
      expected = rig.disks;
      for (int64_t f = 0; f < static_cast<int64_t>(file.size()); ++f) *diskByte(expected, f) = file[static_cast<size_t>(f)];
    }
    // The file is changed first, because the next loop copies the written range from it into
    // expected.
    std::memcpy(file.data() + offset, data, static_cast<size_t>(len));
    for (int64_t f = offset; f < offset + len; ++f) *diskByte(expected, f) = file[static_cast<size_t>(f)];
    for (size_t k = 0; k < 2; ++k)
      if (expected[k].bytes != rig.disks[k].bytes) {
        ADD_FAILURE() << "disk " << k << " differs";
        return false;
      }
    return true;
  }
  bool disksMatch() {
    // Looks only at bytes the map covers; writeMatches also compares the blocks outside the file.
    for (int64_t f = 0; f < static_cast<int64_t>(file.size()); ++f)
      if (*diskByte(f) != file[static_cast<size_t>(f)]) {
        ADD_FAILURE() << "file byte " << f << " differs on the disk";
        return false;
      }
    return true;
  }
  BlockIoRequest request(uint32_t flg, int64_t offset, void* buffer, uint64_t bytes) {
    return dioreq::request(vol, map, rig, flg, offset, buffer, bytes);
  }
};

}  // namespace

TEST(DirectIo, RandomTransfersMatchTheReference) {
  for (int64_t B : {512, 4096}) {
    SCOPED_TRACE(B);
    Core core;
    Scattered s(B);
    // The seed depends on the block size alone, so a failing operation comes back with the same
    // number in every run.
    std::mt19937_64 g(static_cast<uint64_t>(B) * 31 + 5);
    const int64_t total = static_cast<int64_t>(s.file.size());
    const size_t skews[] = {0, 1, 7, 100, 511, 512, 1024, 4095};
    // Limits for unaligned transfers, among them 0, 1 and values that are no multiple of a block;
    // the request must succeed with each.
    const uint32_t chunks[] = {0, 1, 512, 1000, 4096, 9000, 2097152};
    for (int i = 0; i < 600; ++i) {
      const int64_t offset = static_cast<int64_t>(g() % static_cast<uint64_t>(total));
      const int64_t room = total - offset;
      // About a third of the lengths may reach to the end of the file, the others stay within
      // three blocks, where partial heads and tails weigh most. A length of 0 can occur.
      int64_t len = static_cast<int64_t>(g() % 3 == 0 ? g() % static_cast<uint64_t>(room + 1)
                                                       : g() % static_cast<uint64_t>(std::min<int64_t>(room, 3 * B) + 1));
      const size_t skew = skews[g() % 8];
      const uint32_t flg = g() % 2 == 0 ? BLOCKIO_READ : BLOCKIO_WRITE;
      SCOPED_TRACE(::testing::Message() << "op " << i << " flg " << flg << " offset " << offset << " len " << len
                                        << " skew " << skew);
      Buffer b(static_cast<size_t>(len), skew);
      // Guard bytes on both sides of the caller's range stay as they are.
      const uint8_t guard = static_cast<uint8_t>(g());
      std::memset(b.raw.data(), guard, b.raw.size());
      if (flg == BLOCKIO_WRITE)
        for (int64_t k = 0; k < len; ++k) b.data[k] = static_cast<uint8_t>(g());
      BlockIoRequest r = s.request(flg, offset, b.data, static_cast<uint64_t>(len));
      r.maxUnalignedXfer = chunks[g() % 7];
      const uint32_t before = inUse();
      ASSERT_EQ(directIO(&r), 0);
      EXPECT_EQ(inUse(), before);
      if (flg == BLOCKIO_WRITE) {
        ASSERT_TRUE(s.writeMatches(offset, b.data, len));
      } else {
        ASSERT_EQ(0, std::memcmp(b.data, s.file.data() + offset, static_cast<size_t>(len)));
      }
      // head is the gap up to the 4096-byte boundary plus the skew, so the two loops check every
      // byte of the raw buffer that does not belong to the caller.
      const size_t head = static_cast<size_t>(b.data - b.raw.data());
      for (size_t k = 0; k < head; ++k) ASSERT_EQ(b.raw[k], guard);
      for (size_t k = head + static_cast<size_t>(len); k < b.raw.size(); ++k) ASSERT_EQ(b.raw[k], guard);
    }
    EXPECT_FALSE(fakedisks::state().misaligned);
  }
}

TEST(DirectIo, PartialBlockWriteIsReadModifyWrite) {
  Core core;
  Scattered s(512);
  Buffer b(50, 0);
  std::memset(b.data, 0xAB, 50);
  // File bytes 100 to 149 lie inside file block 0, which is volume block 10. The whole block must
  // be read, patched and written back, hence two transfers at 10 * 512.
  BlockIoRequest r = s.request(BLOCKIO_WRITE, 100, b.data, 50);
  ASSERT_EQ(directIO(&r), 0);
  const auto l = log();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].op, BLOCKIO_READ);
  EXPECT_EQ(l[1].op, BLOCKIO_WRITE);
  EXPECT_EQ(l[0].diskOffset, 10 * 512);
  EXPECT_EQ(l[1].diskOffset, 10 * 512);
  EXPECT_EQ(l[1].bytes, 512);
  std::memset(s.file.data() + 100, 0xAB, 50);
  EXPECT_TRUE(s.disksMatch());
}

TEST(DirectIo, UnalignedBufferGoesInChunks) {
  Core core;
  Scattered s(512);
  Buffer b(1536, 1);
  BlockIoRequest r = s.request(BLOCKIO_READ, 0, b.data, 1536);
  // The limit of 1000 is no multiple of the block size; the expected transfers of 1024 and 512
  // bytes show that it is rounded up to whole blocks. The skew of 1 is what forces the copying
  // path.
  r.maxUnalignedXfer = 1000;
  ASSERT_EQ(directIO(&r), 0);
  const auto l = log();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].bytes, 1024);
  EXPECT_EQ(l[1].bytes, 512);
  EXPECT_EQ(0, std::memcmp(b.data, s.file.data(), 1536));
}

TEST(DirectIo, FailedCopyFailsTheWriteBeforeItReachesTheDisk) {
  struct Case {
    const char* what;
    int64_t offset, len;
    size_t skew;
    // Index of the copy that fails, counted from 0. In the tail case the aligned whole block needs
    // no copy, so copy 0 is already that of the last 188 bytes; in the last case copy 1 belongs to
    // the second 1024-byte chunk.
    int64_t failCopy;
    bool firstBlocksWritten;  // whole blocks before the failed copy went to the disk
  } cases[] = {
      {"head block", 100, 50, 0, 0, false},
      {"tail block", 0, 700, 0, 0, true},
      {"unaligned chunk", 0, 1024, 3, 0, false},
      {"second chunk", 0, 2048, 3, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Core core;
    Scattered s(512);
    Buffer b(static_cast<size_t>(c.len), c.skew);
    std::memset(b.data, 0x11, static_cast<size_t>(c.len));
    fakedisks::state().failCopy = c.failCopy;
    BlockIoRequest r = s.request(BLOCKIO_WRITE, c.offset, b.data, static_cast<uint64_t>(c.len));
    r.maxUnalignedXfer = 1024;
    const uint32_t before = inUse();
    EXPECT_EQ(directIO(&r), BLKIO_E_COPY);
    EXPECT_EQ(inUse(), before);
    // Only what was copied whole reached the disk.
    for (const auto& t : log()) {
      // Reads are passed over, since a partial block is read before the copy that fails. A write
      // is accepted only in the cases that allow one, and only at file block 0.
      if (t.op == BLOCKIO_WRITE) {
        EXPECT_TRUE(c.firstBlocksWritten && t.diskOffset == 10 * 512) << t.diskOffset;
      }
    }
  }
}

TEST(DirectIo, FailedTransferCopiesNothingToTheCaller) {
  struct Case {
    const char* what;
    int64_t offset, len;
    size_t skew;
    // Index of the transfer that fails, counted from 0. For the 700-byte read, transfer 0 brings
    // the whole block straight in and transfer 1 is the tail, so the caller's bytes from 512 on
    // must keep their 0x77.
    int64_t failTransfer;
    int64_t untouchedFrom;  // caller bytes from here on stay untouched
  } cases[] = {
      {"head block", 100, 1000, 0, 0, 0},
      {"tail block", 0, 700, 0, 1, 512},
      {"second chunk", 0, 2048, 3, 1, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Core core;
    Scattered s(512);
    Buffer b(static_cast<size_t>(c.len), c.skew);
    std::memset(b.data, 0x77, static_cast<size_t>(c.len));
    fakedisks::state().failTransfer = c.failTransfer;
    BlockIoRequest r = s.request(BLOCKIO_READ, c.offset, b.data, static_cast<uint64_t>(c.len));
    r.maxUnalignedXfer = 1024;
    const uint32_t before = inUse();
    EXPECT_EQ(directIO(&r), BLKIO_PHYSIO_ERROR);
    EXPECT_EQ(inUse(), before);
    // Bytes before untouchedFrom are not judged, as earlier transfers may have delivered them.
    EXPECT_EQ(std::count(b.data + c.untouchedFrom, b.data + c.len, 0x77), c.len - c.untouchedFrom);
  }
}

TEST(DirectIo, UnalignedEndsAtTheMapsEndStayInsideTheCallersBuffer) {
  Core core;
  Scattered s(512);
  const int64_t total = static_cast<int64_t>(s.file.size());
  // The last 700 bytes of the file, buffer sized exactly (ASan sees any overrun).
  std::vector<uint8_t> exact(700, 0x5A);
  // The file has 187 * 512 = 95744 bytes, so this range starts 324 bytes into block 185, takes its
  // last 188 bytes and then all of block 186, the last one mapped.
  BlockIoRequest w = s.request(BLOCKIO_WRITE, total - 700, exact.data(), 700);
  ASSERT_EQ(directIO(&w), 0);
  std::memset(s.file.data() + total - 700, 0x5A, 700);
  EXPECT_TRUE(s.disksMatch());
  std::vector<uint8_t> back(700);
  BlockIoRequest r = s.request(BLOCKIO_READ, total - 700, back.data(), 700);
  ASSERT_EQ(directIO(&r), 0);
  EXPECT_EQ(back, exact);
}
