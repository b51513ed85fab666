/*
 * Checks how a stripe's definition is read from a line of md.cf text and from the file found under
 * the prefix. Single lines are tried first, then the choice between two files, then very long
 * lines. mdcf_parseLine and mdcf_readStripe both fill a MdcfStripe and the caller's table of
 * names, which the tests look at only after MDCF_FOUND.
 */
#include "ufsmeta/mdcf.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {
// Held on the heap: the table has MDCF_MAX_DISKS rows of MDCF_NAME_MAX bytes, freed with the
// struct.
struct Names {
  std::unique_ptr<char[][MDCF_NAME_MAX]> n{new char[MDCF_MAX_DISKS][MDCF_NAME_MAX]};
};
}  // namespace

TEST(Mdcf, Lines) {
  struct Case {
    const char* line;
    MdcfLineResult result;
    // glomInfo is expected in KiB: 32b is 32 blocks of 512 bytes and gives 16, 64k gives 64.
    // Without -i the one-disk stripe gives 32.
    uint32_t nDisks, glomType, glomInfo;
    const char* first;
  } cases[] = {
      {"d10 1 2 c1t1d0s0 c1t2d0s0 -i 32b\n", MDCF_FOUND, 2, 4, 16, "c1t1d0s0"},
      {"d10 1 2 c1t1d0s0 c1t2d0s0 -i 64k\n", MDCF_FOUND, 2, 4, 64, "c1t1d0s0"},
      {"d10\t1\t2 c1t1d0s0\tc1t2d0s0 -i 128k -h hsp001", MDCF_FOUND, 2, 4, 128, "c1t1d0s0"},
      {"d10 1 1 c1t3d0s0\n", MDCF_FOUND, 1, 0, 32, "c1t3d0s0"},
      {"d10 1 2 c1t1d0s0 c1t2d0s0 -i 33b\n", MDCF_UNSUPPORTED, 0, 0, 0, nullptr},
      {"d10 1 2 c1t1d0s0 c1t2d0s0 -i 48k\n", MDCF_UNSUPPORTED, 0, 0, 0, nullptr},
      {"d10 1 2 c1t1d0s0 c1t2d0s0 -i 32\n", MDCF_UNSUPPORTED, 0, 0, 0, nullptr},
      {"d10 1 2 c1t1d0s0 c1t2d0s0 -i 1m\n", MDCF_UNSUPPORTED, 0, 0, 0, nullptr},
      {"d10 1 2 c1t1d0s0 c1t2d0s0 -i\n", MDCF_UNSUPPORTED, 0, 0, 0, nullptr},
      {"d10 2 1 c1t1d0s0 1 c1t2d0s0\n", MDCF_UNSUPPORTED, 0, 0, 0, nullptr},  // concatenation
      {"d10 -m d11 d12 1\n", MDCF_UNSUPPORTED, 0, 0, 0, nullptr},              // mirror
      {"d10 1 0\n", MDCF_UNSUPPORTED, 0, 0, 0, nullptr},
      {"d10 1 4097 c1t1d0s0\n", MDCF_UNSUPPORTED, 0, 0, 0, nullptr},
      {"d10 1 x c1t1d0s0\n", MDCF_UNSUPPORTED, 0, 0, 0, nullptr},
      {"d10 1 3 c1t1d0s0 c1t2d0s0\n", MDCF_UNSUPPORTED, 0, 0, 0, nullptr},   // too few names
      {"d10 1 1 ../../etc/passwd\n", MDCF_UNSUPPORTED, 0, 0, 0, nullptr},
      {"# d10 1 1 c1t3d0s0\n", MDCF_OTHER, 0, 0, 0, nullptr},
      {"d10 1 1 c1t3d0s0 # note\n", MDCF_OTHER, 0, 0, 0, nullptr},
      {"d10 1 2 c1t1d0s0 \\\n", MDCF_OTHER, 0, 0, 0, nullptr},
      {"d100 1 1 c1t3d0s0\n", MDCF_OTHER, 0, 0, 0, nullptr},
      {"\n", MDCF_OTHER, 0, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    Names names;
    MdcfStripe s{};
    ASSERT_EQ(mdcf_parseLine(c.line, "d10", &s, names.n.get()), c.result) << c.line;
    if (c.result != MDCF_FOUND) continue;
    EXPECT_EQ(s.nDisks, c.nDisks) << c.line;
    EXPECT_EQ(s.glomType, c.glomType) << c.line;
    EXPECT_EQ(s.glomInfo, c.glomInfo) << c.line;
    EXPECT_STREQ(names.n[0], c.first);
  }
}

TEST(Mdcf, FileLookupOrder) {
  TempRoot root;
  Names names;
  MdcfStripe s{};
  EXPECT_EQ(mdcf_readStripe("d10", &s, names.n.get()), MDCF_OTHER);  // no md.cf at all
  root.write("/etc/opt/SUNWmd/md.cf", "d10 1 1 c2t0d0s0\n");
  ASSERT_EQ(mdcf_readStripe("d10", &s, names.n.get()), MDCF_FOUND);
  EXPECT_STREQ(names.n[0], "c2t0d0s0");
  // /etc/lvm comes first; the line continued over two lines is never found.
  root.write("/etc/lvm/md.cf", "# comment\nd10 1 2 c3t0d0s0 \\\n c3t1d0s0\nd20 1 1 c4t0d0s0 -i 16k\n");
  // The other file still defines d10, yet the lookup does not fall back to it once /etc/lvm/md.cf
  // exists.
  EXPECT_EQ(mdcf_readStripe("d10", &s, names.n.get()), MDCF_OTHER);
  ASSERT_EQ(mdcf_readStripe("d20", &s, names.n.get()), MDCF_FOUND);
  EXPECT_EQ(s.glomInfo, 16u);
  EXPECT_STREQ(names.n[0], "c4t0d0s0");
}

TEST(Mdcf, LongLinesAreReadWhole) {
  TempRoot root;
  Names names;
  MdcfStripe s{};
  // A comment long enough to be read in pieces, whose tail looks like a line.
  std::string text = "#" + std::string(1100, ' ') + "d10 1 1 c9t9d9s0\n";
  // A stripe whose component list runs well past 1 KiB.
  std::string stripe = "d20 1 300";
  // The names alone come to 3190 bytes, from 9 bytes for disk 0 to 11 for disk 299, separators
  // included.
  for (int i = 0; i < 300; ++i) stripe += " c1t" + std::to_string(i) + "d0s0";
  text += stripe + " -i 64k\n";
  root.write("/etc/lvm/md.cf", text);
  // The text behind the 1100 spaces belongs to the comment and must not count as a line of its
  // own.
  EXPECT_EQ(mdcf_readStripe("d10", &s, names.n.get()), MDCF_OTHER);
  ASSERT_EQ(mdcf_readStripe("d20", &s, names.n.get()), MDCF_FOUND);
  EXPECT_EQ(s.nDisks, 300u);
  EXPECT_EQ(s.glomInfo, 64u);
  // The last name shows that the list was not cut.
  EXPECT_STREQ(names.n[299], "c1t299d0s0");
}
