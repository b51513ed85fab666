/*
 * Checks who may write the ownership mark in block 1 of a disk, and how that mark is parsed,
 * listed and protected. A mark reads MNGD|label|owner+, and an empty owner part means that nobody
 * holds the disk. MarkEnv fixes the node name, the hosts file and one disk image, and replaces the
 * network probe with fakeProbe, which records the hosts asked about. Tests plant a mark, call
 * utils_setOwner, then compare the return code, the block and the probe record. The last test
 * repeats the mount check on a real mounted slice.
 */
#include "disk/owner.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk/owner_testing.h"
#include "disk/voldisks.h"
#include "../fixtures/rig.h"
#include "platform/prefix_testing.h"
#include "support.h"

using namespace disktest;

namespace {

// Each probed host is appended with a semicolon, so an empty string proves that no probe was made.
std::string g_probed;
int g_probeResult = 0;
int fakeProbe(const char* host) {
  g_probed += std::string(host) + ";";
  return g_probeResult;
}

// A prefix with this host's /etc/hosts and one disk image, c3t0d0s2.
class MarkEnv {
 public:
  MarkEnv() {
    owner_setNodeNameForTest("node7");
    owner_setProbeForTest(fakeProbe);
    g_probed.clear();
    g_probeResult = 0;
    // The commented first line also contains the node name and has to be skipped for the lookup to
    // reach the real entry.
    writeFile(root / "etc/hosts", "# node7 is us\n127.0.0.1 localhost\n10.1.2.3 node7.example.com node7\n");
    disk = root / "dev/rdsk/c3t0d0s2";
    makeImage(disk, 8192);
  }
  ~MarkEnv() {
    owner_setProbeForTest(nullptr);
    owner_setNodeNameForTest(nullptr);
  }
  void mark(const std::string& text) {
    // The block is zero-filled first, so a shorter mark leaves no tail of an earlier one.
    std::vector<char> b(512, 0);
    std::memcpy(b.data(), text.data(), std::min<size_t>(text.size(), 512));
    ASSERT_TRUE(writeAt(disk, 512, b.data(), 512));
  }
  std::string block1() {
    std::vector<uint8_t> b = readAt(disk, 512, 512);
    // The length is bounded by the block size, so a block without a terminating zero is still read
    // within its limits.
    return std::string(reinterpret_cast<char*>(b.data()), strnlen(reinterpret_cast<char*>(b.data()), 512));
  }
  int set(const char* owner, const char* label, std::string* err = nullptr) {
    // Starts non-empty, so a test expecting an empty message proves that success clears the
    // buffer. The name passed is slice 0 while the image is slice 2: the mark belongs to the whole
    // disk.
    char e[1024] = "x";
    int r = utils_setOwner("c3t0d0s0", owner, e, label);
    if (err) *err = e;
    return r;
  }
  TempRoot root;
  std::string disk;
};

}  // namespace

// The second bar decides validity, and the tag itself is not compared, as the XXXX case shows. An
// owner without its closing plus is read as empty, and text after the plus is ignored. The outputs
// start as junk because they must be overwritten even when the mark is invalid.
TEST(OwnershipMark, Parsing) {
  struct Case {
    const char* text;
    int valid;
    const char* owner;
    const char* label;
  } cases[] = {
      {"MNGD|db disks|hostA+", 0, "hostA", "db disks"},
      {"MNGD|db disks|", 0, "", "db disks"},
      {"MNGD|db disks|hostA", 0, "", "db disks"},
      {"MNGD||", 0, "", ""},
      {"", -1, "", ""},
      {"MNGD", -1, "", ""},
      {"MNGD|", -1, "", ""},
      {"XXXX|l|h+x", 0, "h", "l"},
  };
  for (const Case& c : cases) {
    char owner[1024] = "junk", label[1024] = "junk";
    EXPECT_EQ(c.valid, isMarkValid(c.text, owner, label)) << c.text;
    EXPECT_STREQ(c.owner, owner) << c.text;
    EXPECT_STREQ(c.label, label) << c.text;
  }
}

// The short node name must stand as a word of its own: node7.example.com alone does not match, so
// the search goes on to the next line. Tabs and a carriage return count as separators. On failure
// both outputs become empty strings.
TEST(HostIdentity, NameFromHostsByWholeWord) {
  TempRoot root;
  owner_setNodeNameForTest("node7");
  struct Case {
    const char* hosts;
    int result;
    const char* name;
    const char* addr;
  } cases[] = {
      {"10.1.2.3 node7.example.com node7\n", 0, "node7", "10.1.2.3"},
      {"10.1.2.3\tnode7 loghost\r\n", 0, "node7", "10.1.2.3"},
      // Comments and names that merely contain the node name do not count.
      {"#10.0.0.1 node7\n10.0.0.2 node77 # node7\n10.0.0.3 xnode7\n10.1.2.4 node7\n", 0, "node7", "10.1.2.4"},
      {"10.0.0.2 node77\n", -1, "", ""},
      {"10.1.2.3 node7.example.com\n10.1.2.5 node7\n", 0, "node7", "10.1.2.5"},
  };
  for (const Case& c : cases) {
    writeFile(root / "etc/hosts", c.hosts);
    char name[100] = "junk", addr[100] = "junk";
    EXPECT_EQ(c.result, utils_GetHostInfo(name, addr)) << c.hosts;
    EXPECT_STREQ(c.name, name) << c.hosts;
    EXPECT_STREQ(c.addr, addr) << c.hosts;
  }
  EXPECT_EQ(0, utils_DoIMatch("node7"));
  // The free marker matches whatever the host is called, while real names are compared with case.
  EXPECT_EQ(0, utils_DoIMatch("?FREE?"));
  EXPECT_EQ(-1, utils_DoIMatch("Node7"));
  owner_setNodeNameForTest(nullptr);
}

TEST(MarkingRules, UnmarkedDiskOnlyForThisHost) {
  MarkEnv env;
  std::string err;
  // A disk with no mark accepts neither another host's name nor an empty owner, and both refusals
  // leave the block blank.
  EXPECT_EQ(-13, env.set("hostB", "l", &err));
  EXPECT_NE(std::string::npos, err.find("SET4")) << err;
  EXPECT_EQ(-13, env.set("", "l"));
  EXPECT_EQ("", env.block1());
  EXPECT_EQ(0, env.set("node7", "db disks", &err));
  EXPECT_EQ("", err);
  EXPECT_EQ("MNGD|db disks|node7+", env.block1());
  EXPECT_EQ(0, utils_DoIOwnIt("c3t0d0s2"));
  EXPECT_EQ("", g_probed);
}

TEST(MarkingRules, OwnedAndFreeDisks) {
  MarkEnv env;
  // SET2: mine, released and relabelled.
  env.mark("MNGD|old|node7+");
  EXPECT_EQ(0, env.set("", "old"));
  EXPECT_EQ("MNGD|old|", env.block1());
  // SET3: nobody's, taken by any name; an empty owner changes nothing.
  std::string err;
  EXPECT_EQ(-12, env.set("", "new", &err));
  EXPECT_NE(std::string::npos, err.find("SET3")) << err;
  EXPECT_EQ("MNGD|old|", env.block1());
  // Unlike an unmarked disk, one whose mark has an empty owner can be given to another host by
  // name.
  EXPECT_EQ(0, env.set("hostB", "new"));
  EXPECT_EQ("MNGD|new|hostB+", env.block1());
  EXPECT_EQ(-1, utils_DoIOwnIt("c3t0d0s2"));
  EXPECT_EQ("", g_probed);
}

// Only an answer of 0, a silent host, or -1, which the echo probe returns for an unknown name,
// lets the disk be taken. An answer of 1 means the owner is alive, and the other negative codes
// settle nothing, so both keep the old mark.
TEST(MarkingRules, AnotherHostsDiskByProbeResult) {
  struct Case {
    int probe;
    int result;
  } cases[] = {{1, -10}, {0, 0}, {-1, 0}, {-2, -10}, {-3, -10}, {-4, -10}, {-8, -10}};
  for (const Case& c : cases) {
    MarkEnv env;
    env.mark("MNGD|theirs|hostB+");
    // Must follow the construction of MarkEnv, which resets the result to 0.
    g_probeResult = c.probe;
    std::string err;
    EXPECT_EQ(c.result, env.set("node7", "mine", &err)) << c.probe;
    EXPECT_EQ("hostB;", g_probed);
    EXPECT_EQ(c.result == 0 ? "MNGD|mine|node7+" : "MNGD|theirs|hostB+", env.block1()) << c.probe;
    if (c.result != 0) {
      EXPECT_NE(std::string::npos, err.find("hostB")) << err;
    }
  }
  // An owner recorded as free is taken without a probe.
  MarkEnv env;
  env.mark("MNGD|x|?FREE?+");
  // A live answer would refuse the request, so success here also shows that the probe was not
  // consulted.
  g_probeResult = 1;
  EXPECT_EQ(0, env.set("node7", "x"));
  EXPECT_EQ("", g_probed);
  EXPECT_EQ("MNGD|x|node7+", env.block1());
}

// Bars, pluses and control characters are refused because they would break the mark's own syntax
// or text. Label and owner together may have 504 characters: 500 plus the 5 of node7 is one too
// many, and so is a label of 505 with no owner.
TEST(MarkingRules, RefusalsBeforeTheDiskIsRead) {
  MarkEnv env;
  env.mark("MNGD|l|node7+");
  std::string longText(505, 'a');
  std::string label500(500, 'a');
  struct Case {
    const char* owner;
    const char* label;
  } cases[] = {{"node7|x", "l"}, {"node7", "a|b"}, {"no+de", "l"}, {"node7", "l+"},
               {"node7", "li\nne"}, {"node\x01", "l"}, {"", longText.c_str()},
               {"node7", label500.c_str()}};
  for (const Case& c : cases) {
    EXPECT_EQ(-14, env.set(c.owner, c.label)) << c.owner << " / " << c.label;
    EXPECT_EQ("MNGD|l|node7+", env.block1());
  }
  // At the limit it fits, with its terminating zero.
  std::string label(504 - 5, 'L');
  EXPECT_EQ(0, env.set("node7", label.c_str()));
  EXPECT_EQ("MNGD|" + label + "|node7+", env.block1());

  // No own name in /etc/hosts.
  writeFile(env.root / "etc/hosts", "10.0.0.9 other\n");
  EXPECT_EQ(-6, env.set("node7", "l"));
  // Unreadable disk.
  writeFile(env.root / "etc/hosts", "10.0.0.9 node7\n");
  char e[1024];
  EXPECT_EQ(-2, utils_setOwner("c9t0d0s2", "node7", e, "l"));
}

TEST(MarkingRules, MountedDeviceIsNotReleased) {
  MarkEnv env;
  env.mark("MNGD|l|node7+");
  // The mount table names the same file through another path: identity, not text.
  fs::create_directories(env.root / "other");
  fs::create_symlink(env.disk, env.root / "other/link");
  writeFile(env.root / "etc/mnttab", env.root / "other/link" + " /vol ext4 rw 0 0\n");
  std::string err;
  EXPECT_EQ(-5, env.set("", "l", &err));
  EXPECT_NE(std::string::npos, err.find("is mounted")) << err;
  EXPECT_EQ(1, utils_mountedTest("c3t0d0s2"));
  // Taking it is still allowed; an unrelated mount does not count.
  EXPECT_EQ(0, env.set("node7", "l2"));
  makeImage(env.root / "img/other", 4096);
  // The second entry is the disk's own path with an x added, so a comparison by prefix would
  // wrongly report the disk as mounted.
  writeFile(env.root / "etc/mnttab", env.root / "img/other" + " /vol ext4 rw 0 0\n" + env.disk + "x /v ext4 rw 0 0\n");
  EXPECT_EQ(0, utils_mountedTest("c3t0d0s2"));
  EXPECT_EQ(0, env.set("", "l2"));
  EXPECT_EQ("MNGD|l2|", env.block1());
}

TEST(OwnerList, RecordsOfMarkedAndUnmarkedDisks) {
  MarkEnv env;
  std::string other = env.root / "img/plain";
  makeImage(other, 4096);
  env.mark("MNGD|db disks|hostA+");
  writeFile(env.root / "opt/Brimvex/devices.txt", env.disk + "\n" + other + "\n");
  char list[4096] = "";
  EXPECT_EQ(0, utils_getVolOwnerList(list, sizeof list));
  // A record starts with 0 for a marked disk and 1 for an unmarked one, which shows dashes for
  // owner and label. The third field is empty in both.
  EXPECT_EQ("0;" + env.disk + ";;hostA;db disks|1;" + other + ";;-;-|", std::string(list));
  // A record that does not fit is dropped; a later shorter one may still fit.
  char small[60] = "";
  addOwnerInfo(0, env.disk.c_str(), nullptr, small, sizeof small);
  EXPECT_STREQ("", small);
  // A name given as third argument takes the place of the path, which makes this record nine
  // characters long and small enough for the list.
  addOwnerInfo(1, other.c_str(), "p", small, sizeof small);
  EXPECT_STREQ("1;p;;-;-|", small);
}

// The rig's controller mounts slice 0 of the disk from its own loop device.
TEST(MountedRig, DiskWithAMountedSliceIsNotReleased) {
  RIG_SKIP_UNLESS_AVAILABLE();
  rig::TempDir tmp;
  rig::Rig r(tmp.path());
  ASSERT_TRUE(r.ok()) << r.error();
  prefix_set_for_test(tmp.path().c_str());
  owner_setNodeNameForTest("node7");
  writeFile(tmp.path() + "/etc/hosts", "10.1.2.3 node7\n");
  std::vector<char> mark(512, 0);
  std::strcpy(mark.data(), "MNGD|vol|node7+");
  // Written through the whole-disk device at byte 512, the same block 1 that MarkEnv uses, while
  // slice 0 stays mounted.
  ASSERT_TRUE(writeAt(r.volume().whole, 512, mark.data(), 512));
  EXPECT_EQ(1, utils_mountedTest("c1t0d0s2"));
  char err[1024];
  EXPECT_EQ(-5, utils_setOwner("c1t0d0s2", "", err, "vol"));
  // After the unmount the same release succeeds, so the mount was the sole reason for the -5
  // above.
  ASSERT_EQ(0, rig::run("umount " + rig::shellQuote(r.volume().vol)));
  EXPECT_EQ(0, utils_mountedTest("c1t0d0s2"));
  EXPECT_EQ(0, utils_setOwner("c1t0d0s2", "", err, "vol")) << err;
  std::vector<uint8_t> b = rig::readRaw(r.volume().whole, 512, 512);
  EXPECT_STREQ("MNGD|vol|", reinterpret_cast<const char*>(b.data()));
  owner_setNodeNameForTest(nullptr);
  prefix_set_for_test(nullptr);
}
