/*
 * Tests the variable-length volume and map records: translation from the other byte order, bounds
 * checks, size arithmetic and log dumps. The builders volInfoBE and mapBE write big-endian
 * records, which the tests translate in place before checking or dumping them, because those two
 * steps expect this host's order. Damaged records go through the same steps and must be refused.
 * Expected offsets and sizes are written out as numbers, so a change in record layout has to be
 * made here too.
 */
#include "lan/records.h"

#include <gtest/gtest.h>

#include "wire_fixture.h"

using wirefix::Bytes;
using wirefix::LogCapture;

namespace {

// A VolInfo of two disks written by a big-endian peer.
Bytes volInfoBE(uint32_t nDisks, uint32_t vendorStatus = 0) {
  // The fixed part takes 104 bytes and each disk 80, so two disks give 264. The same sum goes into
  // msgLen, which makes the record consistent until a test alters it.
  Bytes v(104 + 80 * nDisks);
  v.be(0, 104 + 80 * nDisks, 4);
  v.be(4, vendorStatus, 4);
  v.be(8, FS_TYPE_UFS, 4);
  v.be(12, FS_GLOM_UFSSTRIPE, 4);
  v.be(16, 64, 4);
  v.be(20, nDisks, 4);
  v.be(24, 512, 4);
  v.put(28, "\x01\x02\x03\x04", 4);
  for (int i = 0; i < 32; i++) v.data()[32 + i] = static_cast<uint8_t>(0xC0 + i);
  // The length is passed explicitly because the text has a zero byte in the middle.
  v.put(64, "\x01\x02/\0\x03\x04", 6);
  for (uint32_t d = 0; d < nDisks; d++) {
    size_t o = 104 + 80 * d;
    // Ids run on from disk to disk, 30 to 3F and then 40 to 4F, so mixing up two disks would show.
    for (int i = 0; i < 16; i++) v.data()[o + i] = static_cast<uint8_t>(0x30 + d * 16 + i);
    v.be(o + 16, 32, 8);
    v.be(o + 24, 2048 + d, 8);
    // The block count exceeds 32 bits, so it survives only if all eight bytes are swapped as one
    // value.
    v.be(o + 32, 0x100000000LL * (d + 1), 8);
    v.be(o + 40, 4, 4);
    v.be(o + 44, d, 4);
    // Marks the first and last byte of the disk's opaque tail, 48 to 79, to catch a swap that runs
    // into either end.
    v.data()[o + 48] = 0xEE;
    v.data()[o + 79] = 0xEF;
  }
  return v;
}

TEST(VolInfo, OtherOrderWithTwoDisks) {
  Bytes v = volInfoBE(2);
  std::vector<uint8_t> sent = v.vec();
  ASSERT_EQ(FSMDCSUP_TransVolInfo(v.as<VolInfo>(), v.n), 0);
  const VolInfo* vi = v.as<VolInfo>();
  EXPECT_EQ(vi->msgLen, 264u);
  EXPECT_EQ(vi->vendorStatus, 0u);
  EXPECT_EQ(vi->FStype, 1u);
  EXPECT_EQ(vi->GlomType, 4u);
  EXPECT_EQ(vi->GlomInfo, 64u);
  EXPECT_EQ(vi->nDisks, 2u);
  EXPECT_EQ(vi->BlockSize, 512u);
  std::vector<uint8_t> now = v.vec();
  // From 28 to the first disk at 104 the record is opaque and must arrive exactly as sent.
  for (size_t i = 28; i < 104; i++) EXPECT_EQ(now[i], sent[i]) << "opaque byte " << i;
  for (int d = 0; d < 2; d++) {
    const FSDisk& disk = VolInfoDisks(vi)[d];
    EXPECT_EQ(disk.IDoffset, 32);
    EXPECT_EQ(disk.BlockOffset, 2048 + d);
    EXPECT_EQ(disk.nBlocks, 0x100000000LL * (d + 1));
    EXPECT_EQ(disk.IDlength, 4u);
    EXPECT_EQ(disk.flags, static_cast<FSULONG>(d));
    size_t o = 104 + 80 * d;
    for (size_t i = 0; i < 16; i++) EXPECT_EQ(now[o + i], sent[o + i]);
    for (size_t i = 48; i < 80; i++) EXPECT_EQ(now[o + i], sent[o + i]);
  }
  EXPECT_EQ(FSMDCSUP_CheckVolInfo(vi, v.n), 0);
}

// A map of n extents of the given form from a big-endian peer.
Bytes mapBE(int32_t n, uint32_t type, uint32_t size) {
  // A 64-byte header is followed by the extents: three compact ones of 16 bytes give 112. The
  // caller passes size separately, which lets a test build a form the library does not know.
  Bytes m(64 + n * size);
  m.be(0, 1 << 20, 8);
  m.be(8, 1 << 19, 8);
  m.be(16, 64 + n * size, 4);
  m.be(20, 0, 4);
  m.be(24, static_cast<uint32_t>(n), 4);
  m.be(28, type, 4);
  m.be(32, 8192, 8);
  m.be(40, 0x123456789LL, 8);
  m.put(48, "opaque-16-bytes!", 16);
  for (int i = 0; i < n; i++) {
    size_t o = 64 + i * size;
    if (type == FS_EXTENT_COMPACT) {
      m.be(o, 100 + i, 8);
      m.be(o + 8, 8, 8);
    } else if (type == FS_EXTENT_SIMPLE) {
      m.be(o, i, 8);
      m.be(o + 8, 200 + i, 8);
      m.be(o + 16, 16, 8);
    } else {
      // This branch serves the verbose and canonical forms, which share one 32-byte layout, and
      // also any unknown type. The physical address lies above 32 bits to exercise a full
      // eight-byte swap.
      m.be(o, 4096 * i, 8);
      m.be(o + 8, 0x200000000LL + i, 8);
      m.be(o + 16, 4096, 8);
      m.be(o + 24, i, 4);
      m.be(o + 28, FS_EXTENT_UNWRITTEN, 4);
    }
  }
  return m;
}

TEST(FSMapInfo, OtherOrderForEveryForm) {
  struct Case {
    // msgLen is 64 plus three extents: 112 for 16-byte extents, 136 for 24 and 160 for 32.
    uint32_t type, size, msgLen;
  } cases[] = {{FS_EXTENT_COMPACT, 16, 112}, {FS_EXTENT_VERBOSE, 32, 160},
               {FS_EXTENT_SIMPLE, 24, 136}, {FS_EXTENT_CANONICAL, 32, 160}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Bytes m = mapBE(3, c.type, c.size);
    ASSERT_EQ(FSMDCSUP_TransMapInfo(m.as<FSMapInfo>(), m.n), 0);
    const FSMapInfo* mi = m.as<FSMapInfo>();
    EXPECT_EQ(mi->fileSize, 1 << 20);
    EXPECT_EQ(mi->allocation, 1 << 19);
    EXPECT_EQ(mi->msgLen, c.msgLen);
    EXPECT_EQ(mi->nExtents, 3);
    EXPECT_EQ(mi->extentType, c.type);
    EXPECT_EQ(mi->fileOffset, 8192);
    EXPECT_EQ(mi->fileBytes, 0x123456789LL);
    EXPECT_EQ(std::memcmp(mi->reserved48, "opaque-16-bytes!", 16), 0);
    for (int i = 0; i < 3; i++) {
      const uint8_t* e = FSMapInfoExtents(mi) + i * c.size;
      if (c.type == FS_EXTENT_COMPACT) {
        auto* x = reinterpret_cast<const CompactExtent*>(e);
        EXPECT_EQ(x->BlockOffset, 100 + i);
        EXPECT_EQ(x->nBlocks, 8);
      } else if (c.type == FS_EXTENT_SIMPLE) {
        auto* x = reinterpret_cast<const SimpleExtent*>(e);
        EXPECT_EQ(static_cast<FSULONG>(x->VolOrd), static_cast<FSULONG>(i));
        EXPECT_EQ(x->VolSliceBlock, 200 + i);
        EXPECT_EQ(x->NBlocks, 16);
      } else {
        auto* x = reinterpret_cast<const VerboseExtent*>(e);
        EXPECT_EQ(x->LogicalByteAddr, 4096 * i);
        EXPECT_EQ(x->PhysicalByteAddr, 0x200000000LL + i);
        EXPECT_EQ(x->nBytes, 4096);
        EXPECT_EQ(x->VolumeOrdinal, static_cast<FSULONG>(i));
        EXPECT_EQ(x->validity, static_cast<FSULONG>(FS_EXTENT_UNWRITTEN));
      }
    }
    // The check runs after translation, since it reads the counts in this host's order.
    EXPECT_EQ(FSMDCSUP_CheckMapInfo(mi, m.n), 0);
  }
}

// An unknown form is not an error. The header is still translated, as extentType reading 9 shows,
// but the bytes from 48 on, reserved area and extents alike, stay as sent because their layout is
// unknown.
TEST(FSMapInfo, UnknownFormLeavesExtentsAlone) {
  Bytes m = mapBE(2, 9, 32);
  std::vector<uint8_t> sent = m.vec();
  ASSERT_EQ(FSMDCSUP_TransMapInfo(m.as<FSMapInfo>(), m.n), 0);
  EXPECT_EQ(m.as<FSMapInfo>()->extentType, 9u);
  std::vector<uint8_t> now = m.vec();
  EXPECT_TRUE(std::equal(now.begin() + 48, now.end(), sent.begin() + 48));
}

// Lying counts: the translator (other order), the check and the dump (this
// host's order) all refuse, and the translator changes nothing.
struct BadRecord {
  const char* what;
  bool vol;
  size_t offset;  // field changed, 0 for none
  uint64_t value;
  // Width of value in bytes. A zero here is what leaves the record unaltered; offset 0 alone does
  // not, since the msgLen case writes there.
  int size;
  size_t received;  // bytes given (0: the record's own)
};

TEST(RecordBounds, LyingCountsAreRefused) {
  // Most cases miss by the smallest step: 103 and 63 bytes cut a fixed part by one, and msgLen 265
  // and 113 pass the end by one. The wrapping counts would look harmless in 32-bit arithmetic:
  // 53687092 disks of 80 bytes come to 2^32 + 64, which would leave 104 + 64 = 168 of 264 bytes,
  // and 0x10000000 extents of 16 bytes come to exactly 2^32, which would leave just the 64-byte
  // header.
  const BadRecord cases[] = {
      {"two disks, 184 bytes", true, 0, 0, 0, 184},
      {"nDisks 3", true, 20, 3, 4, 0},
      {"nDisks wrapping 32 bits", true, 20, 53687092, 4, 0},
      {"nDisks all ones", true, 20, 0xFFFFFFFF, 4, 0},
      {"msgLen past the end", true, 0, 265, 4, 0},
      {"IDlength 17", true, 104 + 80 + 40, 17, 4, 0},
      {"fixed part cut", true, 0, 0, 0, 103},
      {"nExtents 4", false, 24, 4, 4, 0},
      {"nExtents negative", false, 24, 0xFFFFFFFF, 4, 0},
      {"nExtents wrapping 32 bits", false, 24, 0x10000000, 4, 0},
      {"nExtents INT_MAX", false, 24, 0x7FFFFFFF, 4, 0},
      {"map msgLen past the end", false, 16, 113, 4, 0},
      {"map header cut", false, 0, 0, 0, 63},
  };
  for (const BadRecord& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes be = c.vol ? volInfoBE(2) : mapBE(3, FS_EXTENT_COMPACT, 16);
    if (c.size) be.be(c.offset, c.value, c.size);
    size_t received = c.received ? c.received : be.n;
    std::vector<uint8_t> before = be.vec();
    FSLONG rc = c.vol ? FSMDCSUP_TransVolInfo(be.as<VolInfo>(), received)
                      : FSMDCSUP_TransMapInfo(be.as<FSMapInfo>(), received);
    EXPECT_EQ(rc, FS_E_INVALID_MAP);
    // The bad IDlength sits in the second disk, so the whole record has to be validated before the
    // first swap; otherwise the header and first disk would already be changed.
    EXPECT_EQ(be.vec(), before);

    // The same record in this host's order, cut to exactly the bytes given
    // so that any read past them is caught.
    Bytes ok = c.vol ? volInfoBE(2) : mapBE(3, FS_EXTENT_COMPACT, 16);
    // The intact record is translated first and damaged afterwards in this host's order, because
    // the translator would refuse it the other way round.
    ASSERT_EQ(c.vol ? FSMDCSUP_TransVolInfo(ok.as<VolInfo>(), ok.n)
                    : FSMDCSUP_TransMapInfo(ok.as<FSMapInfo>(), ok.n),
              0);
    if (c.size) ok.le(c.offset, c.value, c.size);
    std::vector<uint8_t> exact(ok.data(), ok.data() + received);
    LogCapture log;
    if (c.vol) {
      EXPECT_EQ(FSMDCSUP_CheckVolInfo(reinterpret_cast<VolInfo*>(exact.data()), received),
                FS_E_INVALID_MAP);
      EXPECT_EQ(FSMDCSUP_DumpVolInfo(reinterpret_cast<VolInfo*>(exact.data()), received),
                FS_E_INVALID_MAP);
    } else {
      EXPECT_EQ(FSMDCSUP_CheckMapInfo(reinterpret_cast<FSMapInfo*>(exact.data()), received),
                FS_E_INVALID_MAP);
      EXPECT_EQ(FSMDCSUP_DumpFSMapInfo(reinterpret_cast<FSMapInfo*>(exact.data()), received),
                FS_E_INVALID_MAP);
    }
    // Check and dump together log a single line, so a dump that listed fields before refusing
    // would fail here.
    EXPECT_EQ(log.lines().size(), 1u);
  }
}

// The sizes must not wrap even at the largest counts, since the bounds checks compare such sums
// with the bytes received. The ull constants keep the expected values in 64 bits as well. A form
// without a known layout has extent size 0.
TEST(RecordSizes, CountsIn64Bits) {
  EXPECT_EQ(FSMDCSUP_VolInfoSize(2), 264u);
  EXPECT_EQ(FSMDCSUP_VolInfoSize(0xFFFFFFFF), 104 + 80ull * 0xFFFFFFFF);
  EXPECT_EQ(FSMDCSUP_MapInfoSize(3, FS_EXTENT_COMPACT), 112u);
  EXPECT_EQ(FSMDCSUP_MapInfoSize(3, FS_EXTENT_CANONICAL), 160u);
  EXPECT_EQ(FSMDCSUP_MapInfoSize(0x7FFFFFFF, FS_EXTENT_VERBOSE), 64 + 32ull * 0x7FFFFFFF);
  EXPECT_EQ(FSMDCSUP_ExtentSize(4), 0u);
}

TEST(RecordDumps, VolInfoWithDisks) {
  Bytes v = volInfoBE(1);
  ASSERT_EQ(FSMDCSUP_TransVolInfo(v.as<VolInfo>(), v.n), 0);
  LogCapture log;
  // Only the first IDlength bytes of the disk's id are printed, here 4 of 16, each followed by a
  // space.
  ASSERT_EQ(FSMDCSUP_DumpVolInfo(v.as<VolInfo>(), v.n), 0);
  std::vector<std::string> want = {
      "msgLen 184", "FStype 1", "vendorStatus 0", "GlomType 4", "GlomInfo 64", "BlockSize 512",
      "Cookie C0 C1 C2 C3 C4 C5 C6 C7 C8 C9 CA CB CC CD CE CF D0 D1 D2 D3 D4 D5 D6 D7 D8 D9 DA DB DC DD "
      "DE DF",
      "nDisks 1", "DiskID 30 31 32 33 ", "IDlength 4", "IDoffset 32", "BlockOffset 2048",
      "nBlocks 4294967296"};
  EXPECT_EQ(log.lines(), want);
}

TEST(RecordDumps, VolInfoErrorTextIsBoundedByTheBytes) {
  // vendorStatus 408, no disks, an error text; then the same text unterminated.
  Bytes v(104 + 24);
  // msgLen covers just the fixed part although the text follows it, so the text is bounded by the
  // bytes received and not by msgLen.
  v.le(0, 104, 4);
  v.le(4, 408, 4);
  v.textLE(104, "no volume");
  {
    LogCapture log;
    ASSERT_EQ(FSMDCSUP_DumpVolInfo(v.as<VolInfo>(), v.n), 0);
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[2], "vendorStatus 408");
    EXPECT_EQ(lines[7], "vError no volume");
  }
  // Ends right after the ninth two-byte character, at 122 bytes. The reader has to stop at the end
  // of the buffer, as no terminator follows.
  std::vector<uint8_t> exact(104 + 9 * 2);
  std::memcpy(exact.data(), v.data(), exact.size());
  {
    LogCapture log;
    ASSERT_EQ(FSMDCSUP_DumpVolInfo(reinterpret_cast<VolInfo*>(exact.data()), exact.size()), 0);
    EXPECT_EQ(log.lines().back(), "vError no volume");
  }
  // A long unterminated text stops at the 128-byte limit.
  Bytes big(104 + 600);
  big.le(0, 104, 4);
  big.le(4, 408, 4);
  // Fills 600 bytes with 300 characters and no terminator; 127 of them are expected in the log.
  for (size_t i = 104; i < big.n; i += 2) big.le(i, 'E', 2);
  LogCapture log;
  ASSERT_EQ(FSMDCSUP_DumpVolInfo(big.as<VolInfo>(), big.n), 0);
  EXPECT_EQ(log.lines().back(), "vError " + std::string(127, 'E'));
}

TEST(RecordDumps, MapAndExtents) {
  Bytes m = mapBE(1, FS_EXTENT_VERBOSE, 32);
  ASSERT_EQ(FSMDCSUP_TransMapInfo(m.as<FSMapInfo>(), m.n), 0);
  Bytes s = mapBE(1, FS_EXTENT_SIMPLE, 24);
  ASSERT_EQ(FSMDCSUP_TransMapInfo(s.as<FSMapInfo>(), s.n), 0);
  // On a little-endian host the four bytes at offset 4 are the upper half of the eight-byte field,
  // so the dump must still show VolOrd 0.
  s.le(64 + 4, 0xFFFF, 4);  // high half of VolOrd is not read
  LogCapture log;
  ASSERT_EQ(FSMDCSUP_DumpFSMapInfo(m.as<FSMapInfo>(), m.n), 0);
  ASSERT_EQ(FSMDCSUP_DumpFSMapInfo(s.as<FSMapInfo>(), s.n), 0);
  std::vector<std::string> want = {
      "msgLen 96", "vendorStatus 0", "fileSize 1048576", "allocation 524288", "fileOffset 8192",
      "fileBytes 4886718345", "nExtents 1", "extentType 1", "VolumeOrdinal 0", "LogicalByteAddr 0",
      "PhysicalByteAddr 8589934592", "nBytes 4096", "validity 6",
      "msgLen 88", "vendorStatus 0", "fileSize 1048576", "allocation 524288", "fileOffset 8192",
      "fileBytes 4886718345", "nExtents 1", "extentType 2", "VolOrd 0", "VolSliceBlock 200",
      "NBlocks 16"};
  EXPECT_EQ(log.lines(), want);
}

TEST(RecordDumps, DiskIdText) {
  uint8_t id[16];
  for (int i = 0; i < 16; i++) id[i] = static_cast<uint8_t>(0xF0 + i);
  // Each id byte takes two digits and a space, so 16 bytes need 48 characters plus the terminator.
  // A length of 1000 is cut to 16 bytes and fits exactly, while length 0 yields an empty string.
  char out[49];
  EXPECT_STREQ(FSMDCSUP_DiskIdToString(id, 4, out), "F0 F1 F2 F3 ");
  EXPECT_STREQ(FSMDCSUP_DiskIdToString(id, 0, out), "");
  EXPECT_EQ(std::strlen(FSMDCSUP_DiskIdToString(id, 1000, out)), 48u);
}

}  // namespace

namespace {

// Records inside received buffers need not be aligned: translators, checks
// and dumps read them byte-wise.
TEST(RecordBounds, AnyAlignment) {
  Bytes v = volInfoBE(2);
  Bytes m = mapBE(3, FS_EXTENT_VERBOSE, 32);
  // Shifts of 1, 4 and 7 cover odd addresses and one that suits four-byte but not eight-byte
  // fields. Each round copies the big-endian originals again, so translation has real work to do
  // every time.
  for (size_t shift = 1; shift < 8; shift += 3) {
    std::vector<uint8_t> bv(v.n + shift), bm(m.n + shift);
    std::memcpy(bv.data() + shift, v.data(), v.n);
    std::memcpy(bm.data() + shift, m.data(), m.n);
    auto* vi = reinterpret_cast<VolInfo*>(bv.data() + shift);
    auto* mi = reinterpret_cast<FSMapInfo*>(bm.data() + shift);
    LogCapture log;
    ASSERT_EQ(FSMDCSUP_TransVolInfo(vi, v.n), 0);
    ASSERT_EQ(FSMDCSUP_TransMapInfo(mi, m.n), 0);
    EXPECT_EQ(FSMDCSUP_DumpVolInfo(vi, v.n), 0);
    EXPECT_EQ(FSMDCSUP_DumpFSMapInfo(mi, m.n), 0);
    // The volume dump gives 8 lines and 5 for each of two disks, the map dump 8 and 5 for each of
    // three extents: 18 + 23 = 41. Successful translation must log nothing, or the total would be
    // higher.
    EXPECT_EQ(log.lines().size(), 8u + 2 * 5 + 8 + 3 * 5);
  }
}

}  // namespace
