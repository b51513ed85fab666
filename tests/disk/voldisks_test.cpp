/*
 * Exercises the search that matches the disk signatures of a volume description against local
 * candidates, and the opening of the disks it finds. Candidates come from the temporary root,
 * either as lines of devices.txt or as links in its dev directories, and the search reads the
 * described bytes from them. Image files serve for the search alone; the cases that need real
 * devices attach loop devices and skip themselves where there are none. A volume opens whole or
 * not at all, so the failure cases compare the number of open descriptors before and after.
 */
#include "disk/voldisks.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk/voldisks_testing.h"
#include "lan/records.h"
#include "runtime/sanmem.h"
#include "support.h"

using namespace disktest;

namespace {

const uint8_t kSig[4] = {0xde, 0xad, 0x5e, 0x11};

// A volume description with n disks: signature sig at byte 32, block 512.
struct Vol {
  // Header and disk entries share one buffer, because VolInfoDisks finds the entries from the
  // header pointer. The vector starts zeroed, so DiskID and flags stay zero until a case sets
  // them.
  explicit Vol(uint32_t n) : bytes(sizeof(VolInfo) + n * sizeof(FSDisk)) {
    v()->nDisks = n;
    v()->BlockSize = 512;
    for (uint32_t i = 0; i < n; ++i) {
      FSDisk& d = VolInfoDisks(v())[i];
      d.IDoffset = 32;
      d.IDlength = 4;
    }
  }
  VolInfo* v() { return reinterpret_cast<VolInfo*>(bytes.data()); }
  FSDisk& disk(int i) { return VolInfoDisks(v())[i]; }
  std::vector<uint8_t> bytes;
};

// The record is large: held on the heap.
struct Record {
  Record() : p(static_cast<RawDiskRecord*>(sanmem_memalign(-8, sizeof(RawDiskRecord), "devs"))) {}
  RawDiskRecord* operator->() { return p.get(); }
  RawDiskRecord* get() { return p.get(); }
  sanmem_ptr<RawDiskRecord> p;
};

void putSig(const std::string& path, off_t off, const uint8_t* sig, size_t n = 4) {
  ASSERT_TRUE(writeAt(path, off, sig, n)) << path;
}

class ImageEnv {
 public:
  // The variable belongs to the whole process, so it is removed at the end of the scope; otherwise
  // later cases that expect plain files to be refused would find them accepted.
  ImageEnv() { setenv("BRIMVEX_IMAGE_DISKS", "1", 1); }
  ~ImageEnv() { unsetenv("BRIMVEX_IMAGE_DISKS"); }
};

int searchOne(const uint8_t* sig, uint32_t B, int64_t O, uint32_t L, std::string* found,
              std::string* err = nullptr) {
  char name[1024], errText[1024] = "";
  int32_t rdev = 0;
  int r = checkBinaryDeviceSignature(name, sig, B, errText, O, L, 1, &rdev, nullptr);
  if (found) *found = name;
  if (err) *err = errText;
  return r;
}

}  // namespace

TEST(CandidateList, DeviceFileLinesInOrder) {
  TempRoot root;
  std::string a = root / "img/a", b = root / "img/b";
  makeImage(a, 1 << 16);
  writeFile(root / "opt/Brimvex/devices.txt", a + "\n\n" + b + "\nbad;name\n");
  char list[4096] = "";
  ASSERT_EQ(0, utils_getVolOwnerList(list, sizeof list));
  // Every line is a candidate (the empty one too); one that would break the
  // record syntax is passed over, its index not reused.
  EXPECT_STREQ((std::string("0;") + a + ";;-;-|1;;;-;-|2;" + b + ";;-;-|").c_str(), list);
}

TEST(CandidateList, ExclusionWords) {
  EXPECT_EQ(1, utils_checkListForName("c1t0d0s2", "x,t0d"));
  EXPECT_EQ(0, utils_checkListForName("c1t0d0s2", ""));
  // An empty word between commas must not count: as a substring it would match every name.
  EXPECT_EQ(0, utils_checkListForName("c1t0d0s2", "c2,,q"));
}

TEST(SignatureSearch, DescriptionsOutOfBoundsFindNothing) {
  TempRoot root;
  ImageEnv images;
  std::string a = root / "img/a";
  makeImage(a, 1 << 16);
  putSig(a, 32, kSig);
  writeFile(root / "opt/Brimvex/devices.txt", a + "\n");
  // The twelve bytes after the signature are zero, as they are in the image, so the same buffer
  // also matches as a 16-byte ID.
  uint8_t sig16[16] = {};
  std::memcpy(sig16, kSig, 4);
  // Refused are block sizes 0, 3 and 768, which are not powers of two, and 1u << 31; lengths
  // outside 1 to 16; a negative offset; and IDs that cross a block end, as 509 + 4 = 513 does in a
  // block of 512.
  struct Case {
    uint32_t B;
    int64_t O;
    uint32_t L;
  } cases[] = {{0, 32, 4},    {3, 32, 4},     {768, 32, 4}, {512, 32, 0},  {512, 32, 17},
               {512, -1, 4},  {512, 510, 4},  {512, 509, 4}, {1u << 31, 32, 4}};
  for (const Case& c : cases) {
    std::string found;
    EXPECT_EQ(0, searchOne(sig16, c.B, c.O, c.L, &found)) << c.B << " " << c.O << " " << c.L;
    EXPECT_EQ("", found);
  }
  // The bounds themselves are fine: the last 4 bytes of a block, a 16-byte ID.
  EXPECT_EQ(1, searchOne(sig16, 512, 32, 4, nullptr));
  uint8_t tail[4] = {1, 2, 3, 4};
  putSig(a, 4096 + 508, tail);
  EXPECT_EQ(1, searchOne(tail, 4096, 4096 + 508, 4, nullptr));
  EXPECT_EQ(1, searchOne(sig16, 512, 32, 16, nullptr));
}

TEST(SignatureSearch, ImagesOnlyWhenAllowedFirstMatchWins) {
  TempRoot root;
  std::string a = root / "img/a", b = root / "img/b", c = root / "img/c";
  for (auto& p : {a, b, c}) makeImage(p, 1 << 16);
  putSig(b, 32, kSig);
  putSig(c, 32, kSig);
  writeFile(root / "opt/Brimvex/devices.txt", a + "\n" + b + "\n" + c + "\n");
  std::string found, err;
  EXPECT_EQ(0, searchOne(kSig, 512, 32, 4, &found, &err));
  EXPECT_NE(std::string::npos, err.find("not a disk device")) << err;
  ImageEnv images;
  EXPECT_EQ(1, searchOne(kSig, 512, 32, 4, &found));
  EXPECT_EQ(b, found);
  // A zero signature never matches: the search ends at the first readable disk.
  const uint8_t zero[4] = {};
  // Bytes 32 to 35 of a are zero, so a plain comparison would succeed on it.
  EXPECT_EQ(0, searchOne(zero, 512, 32, 4, &found));
}

TEST(OpenVolDisks, EmptyAndMetadataOnlyVolumes) {
  TempRoot root;
  Record rec;
  Vol none(0);
  EXPECT_EQ(0, disk_openVolDisks(none.v(), rec.get()));
  Vol meta(3);
  // This root offers no candidates, so success shows that metadata disks are not searched for;
  // their entries are still set to -1 and an empty name.
  for (int i = 0; i < 3; ++i) meta.disk(i).flags = FS_DISK_METADATA;
  EXPECT_EQ(0, disk_openVolDisks(meta.v(), rec.get()));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(-1, rec->fd[i]);
    EXPECT_STREQ("", rec->name[i]);
  }
}

namespace {
std::string g_unlinkOnOpen;
uint32_t g_unlinkIndex = 0;
std::string g_relinkTo;
// Called with a disk's index between its match and its open, it changes the link only for
// g_unlinkIndex. The hook has no context argument, so its targets are globals; an empty g_relinkTo
// just removes the link.
void unlinkBeforeOpen(uint32_t index, const char*) {
  if (index != g_unlinkIndex) return;
  unlink(g_unlinkOnOpen.c_str());
  if (!g_relinkTo.empty() && symlink(g_relinkTo.c_str(), g_unlinkOnOpen.c_str()) != 0) std::perror("symlink");
}
}  // namespace

// Two loop devices over one image carry the same signature: the candidate
// directory scanned first wins. A second disk that matched but cannot be
// opened fails the volume and closes the first.
TEST(OpenVolDisksLoops, FirstCandidateWinsAndFailureClosesTheOthers) {
  std::string why = loopUnavailable();
  if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
  TempRoot root;
  Loops loops;
  std::string img1 = root / "img/one", img2 = root / "img/two";
  makeImage(img1, 4 << 20);
  makeImage(img2, 4 << 20);
  const uint8_t sig2[4] = {9, 8, 7, 6};
  putSig(img1, 32, kSig);
  putSig(img2, 32, sig2);
  std::string l1 = loops.attach(img1), l1b = loops.attach(img1), l2 = loops.attach(img2);
  ASSERT_FALSE(l1.empty() || l1b.empty() || l2.empty());
  fs::create_directories(root / "dev/rdsk");
  fs::create_directories(root / "dev/BrimvexCDev");
  fs::create_symlink(l1, root / "dev/rdsk/c1t0d0s2");
  fs::create_symlink(l1b, root / "dev/BrimvexCDev/c5t0d0s2");
  fs::create_symlink(l2, root / "dev/rdsk/c2t0d0s2");
  // Not examined: not a whole-disk name.
  fs::create_symlink(l2, root / "dev/rdsk/c2t0d0s0");
  fs::create_symlink(l2, root / "dev/rdsk/c2t0d0s2none");

  char list[8192] = "";
  ASSERT_EQ(0, utils_getVolOwnerList(list, sizeof list));
  std::string text = list;
  EXPECT_EQ(0u, text.find("0;c5t0d0s2;")) << text;
  EXPECT_NE(std::string::npos, text.find(";c1t0d0s2;")) << text;
  EXPECT_NE(std::string::npos, text.find(";c2t0d0s2;")) << text;
  EXPECT_EQ(std::string::npos, text.find("c2t0d0s0")) << text;
  EXPECT_EQ(std::string::npos, text.find("none")) << text;

  // l1 and l1b show the same bytes, so only the device number tells which of them was opened.
  struct stat st1b, st2;
  ASSERT_EQ(0, stat(l1b.c_str(), &st1b));
  ASSERT_EQ(0, stat(l2.c_str(), &st2));
  Vol vol(3);
  std::memcpy(vol.disk(0).DiskID, kSig, 4);
  // A metadata disk in the middle: the found disks must keep indexes 0 and 2 in the record, not
  // move together.
  vol.disk(1).flags = FS_DISK_METADATA;
  std::memcpy(vol.disk(2).DiskID, sig2, 4);
  Record rec;
  ASSERT_EQ(0, disk_openVolDisks(vol.v(), rec.get()));
  EXPECT_EQ(root / "dev/BrimvexCDev/c5t0d0s2", std::string(rec->name[0]));
  EXPECT_EQ(static_cast<int32_t>(st1b.st_rdev), rec->rdev[0]);
  EXPECT_EQ(-1, rec->fd[1]);
  EXPECT_EQ(root / "dev/rdsk/c2t0d0s2", std::string(rec->name[2]));
  EXPECT_EQ(static_cast<int32_t>(st2.st_rdev), rec->rdev[2]);
  for (int i : {0, 2}) {
    struct stat fst;
    ASSERT_GE(rec->fd[i], 0);
    ASSERT_EQ(0, fstat(rec->fd[i], &fst));
    EXPECT_EQ(i == 0 ? st1b.st_rdev : st2.st_rdev, fst.st_rdev);
    EXPECT_EQ(O_RDWR, fcntl(rec->fd[i], F_GETFL) & O_ACCMODE);
    close(rec->fd[i]);
  }

  // The second disk's name comes to mean another device between its match
  // and its open: that device is not taken for it.
  const int before = openDescriptors();
  g_unlinkOnOpen = root / "dev/rdsk/c2t0d0s2";
  // Disk 0 is already open when disk 2 is reached, so the failure has a descriptor to close. The
  // new link leads to l1, which can be opened but has another device number than the matched l2.
  g_unlinkIndex = 2;
  g_relinkTo = l1;
  disk_setBeforeOpenForTest(unlinkBeforeOpen);
  EXPECT_EQ(-1, disk_openVolDisks(vol.v(), rec.get()));
  EXPECT_EQ(before, openDescriptors());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(-1, rec->fd[i]);
  // Puts the link to l2 back, so that the next round begins with a match; with g_relinkTo empty
  // the hook then only unlinks.
  unlink(g_unlinkOnOpen.c_str());
  fs::create_symlink(l2, g_unlinkOnOpen);
  g_relinkTo.clear();

  // The second disk goes away between its match and its open.
  g_unlinkOnOpen = root / "dev/rdsk/c2t0d0s2";
  g_unlinkIndex = 2;
  disk_setBeforeOpenForTest(unlinkBeforeOpen);
  EXPECT_EQ(-1, disk_openVolDisks(vol.v(), rec.get()));
  disk_setBeforeOpenForTest(nullptr);
  EXPECT_EQ(before, openDescriptors());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(-1, rec->fd[i]);

  // With the disk gone from the candidates its signature is not found.
  EXPECT_EQ(-1, disk_openVolDisks(vol.v(), rec.get()));
  EXPECT_EQ(before, openDescriptors());
}

TEST(OpenVolDisksLoops, UntrustedCandidateDirectoryPassedOver) {
  std::string why = loopUnavailable();
  if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
  TempRoot root;
  Loops loops;
  std::string img = root / "img/one";
  makeImage(img, 4 << 20);
  putSig(img, 32, kSig);
  std::string l = loops.attach(img);
  ASSERT_FALSE(l.empty());
  fs::create_directories(root / "dev/rdsk");
  fs::create_symlink(l, root / "dev/rdsk/c1t0d0s2");
  std::string found;
  EXPECT_EQ(1, searchOne(kSig, 512, 32, 4, &found));
  // Created by the scan, root-owned and 0755.
  struct stat st;
  ASSERT_EQ(0, stat((root / "dev/BrimvexBDev").c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 0777);
  EXPECT_EQ(0u, st.st_uid);
  chmod((root / "dev/rdsk").c_str(), 0777);
  EXPECT_EQ(0, searchOne(kSig, 512, 32, 4, &found));
  chmod((root / "dev/rdsk").c_str(), 0755);
  // The mode is back at 0755, so the owner is the only thing left that rules the directory out.
  ASSERT_EQ(0, chown((root / "dev/rdsk").c_str(), 1, 1));
  EXPECT_EQ(0, searchOne(kSig, 512, 32, 4, &found));
}
