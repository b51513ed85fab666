/*
 * Checks the disk label code on sectors in memory and the name rules that lead from a slice to its
 * whole disk. Signing must keep the label's XOR at zero, since validity depends on it, and a name
 * that is refused must leave the caller's buffer alone.
 */
#include "ufsmeta/vtoc.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"

TEST(Vtoc, SignatureKeepsLabelValid) {
  std::vector<uint8_t> s = makeVtoc(131072);
  ASSERT_TRUE(vtoc_isValid(s.data()));
  ASSERT_EQ(xorWords(s.data()), 0);
  // Each value overwrites the one before, so the checksum is corrected from a label already
  // signed. 0x12345678 puts 0x78 at byte 32 and 0x12 at byte 35.
  for (uint32_t value : {0u, 1u, 0x12345678u, 0xFFFFFFFFu}) {
    vtoc_putSignature(s.data(), value);
    EXPECT_EQ(xorWords(s.data()), 0) << value;
    EXPECT_TRUE(vtoc_isValid(s.data()));
    // Least significant byte first on this controller.
    EXPECT_EQ(s[32], value & 0xFF);
    EXPECT_EQ(s[35], value >> 24);
  }
  uint32_t start = 0, size = 0;
  ASSERT_EQ(vtoc_slice(s.data(), 0, &start, &size), 0);
  EXPECT_EQ(start, 2048u);
  EXPECT_EQ(size, 131072u - 2048u);
  EXPECT_EQ(vtoc_slice(s.data(), 5, &start, &size), -1);  // empty slice
  // Slices are numbered 0 to 15.
  EXPECT_EQ(vtoc_slice(s.data(), 16, &start, &size), -1);
}

TEST(Vtoc, InvalidLabels) {
  std::vector<uint8_t> good = makeVtoc(4096);
  struct Case {
    const char* what;
    size_t offset;
  } cases[] = {{"sanity", 12}, {"magic", 508}, {"checksum", 510}, {"body", 200}};
  for (const Case& c : cases) {
    std::vector<uint8_t> s = good;
    // One flipped bit is enough. At offset 200 only the checksum can notice it.
    s[c.offset] ^= 0x01;
    EXPECT_FALSE(vtoc_isValid(s.data())) << c.what;
  }
  // Zeros XOR to zero, so the checksum alone would accept this sector.
  std::vector<uint8_t> zero(512, 0);
  EXPECT_FALSE(vtoc_isValid(zero.data()));
}

TEST(Vtoc, WholeDiskNames) {
  struct Case {
    const char* component;
    const char* whole;  // nullptr: refused
    int slice;
  } cases[] = {
      {"/dev/rdsk/c1t2d0s0", "/dev/rdsk/c1t2d0s2", 0},
      {"/r/dev/rdsk/c12t3d45s7", "/r/dev/rdsk/c12t3d45s2", 7},
      {"/dev/rdsk/c1t2d0s10", "/dev/rdsk/c1t2d0s2", 10},
      {"/dev/rdsk/c1t2d0s15", "/dev/rdsk/c1t2d0s2", 15},
      {"/dev/rdsk/vpath3a", "/dev/rdsk/vpath3c", 0},
      {"/dev/rdsk/c1t2d0s16", nullptr, -1},
      {"/dev/rdsk/c1t2d0p0", nullptr, -1},
      {"/dev/loop3", nullptr, -1},
      {"/dev/rdsk/c1d0s0", nullptr, -1},
      {"/dev/md/rdsk/d10", nullptr, -1},
      {"/dev/rdsk/vpath3", nullptr, -1},
      {"/dev/rdsk/c1t2d0s", nullptr, -1},
  };
  for (const Case& c : cases) {
    // Filled beforehand to show that a refusal writes nothing.
    char out[256] = "unchanged";
    int rc = vol_wholeDiskPath(c.component, out, sizeof out);
    if (c.whole) {
      EXPECT_EQ(rc, 0) << c.component;
      EXPECT_STREQ(out, c.whole);
    } else {
      EXPECT_EQ(rc, -1) << c.component;
      EXPECT_STREQ(out, "unchanged");
    }
    EXPECT_EQ(vol_sliceOfName(c.component), c.slice) << c.component;
  }
  char small[8];
  EXPECT_EQ(vol_wholeDiskPath("/dev/rdsk/c1t2d0s0", small, sizeof small), -1);
}
