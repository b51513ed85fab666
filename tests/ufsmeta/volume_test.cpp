// Volume descriptions over a prefix root whose device nodes carry the device
// numbers of the temporary directory's own file system, with the whole disks
// as image files: nothing but the images is ever written.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "runtime/text.h"
#include "ufsmeta/tables.h"
#include "ufsmeta/ufsmeta.h"
#include "ufsmeta/ufsmeta_testing.h"

namespace {

// At 512 bytes a sector this makes a disk of 64 MiB.
constexpr uint32_t kSectors = 131072;
constexpr FSULONG kRoom = 65536 - 272;

std::vector<FSUNI> uni(const std::string& s) {
  std::vector<FSUNI> u(s.size() * 2 + 2);
  mb2fsuni(u.data(), s.c_str(), static_cast<int>(u.size() * sizeof(FSUNI)));
  return u;
}

std::string text(const FSUNI* u) {
  char out[2048];
  fsuni2mb(out, u, sizeof out);
  return out;
}

class Volume : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make device nodes";
    mdcfslib_initLists();
    ufs_resetForTest();
    ufs_setConnectedForTest();
    root_.mkdirs("/vol");
    struct stat st;
    ASSERT_EQ(stat(root_.path("/vol").c_str(), &st), 0);
    dev_ = st.st_dev;
    buf_.assign((VOLINFO_FIXED_SIZE + FSDISK_SIZE + kRoom) / 8 + 1, 0);
  }
  void TearDown() override {
    mdcfslib_freeVolumes();
    mdcfslib_initLists();
    ufs_resetForTest();
  }
  void node(const std::string& rel) {
    root_.mkdirs(rel.substr(0, rel.rfind('/')));
    ASSERT_EQ(mknod(root_.path(rel).c_str(), S_IFBLK | 0600, dev_), 0);
  }
  void image(const std::string& rel) { writeImage(root_.path(rel), makeVtoc(kSectors), kSectors); }
  VolInfo* info() { return reinterpret_cast<VolInfo*>(buf_.data()); }
  FSLONG describe(VolCookie* vc, FSULONG room = kRoom) {
    std::fill(buf_.begin(), buf_.end(), 0);
    room_ = room;
    return FS_GetVolByCookie(vc, info(), &room_);
  }
  VolCookie cookie() {
    VolCookie vc;
    EXPECT_EQ(mdcfslib_name2Cookie(uni(root_.path("/vol")).data(), vc.bytes, nullptr), 0);
    return vc;
  }

  TempRoot root_;
  dev_t dev_ = 0;
  std::vector<uint64_t> buf_;
  FSULONG room_ = 0;
};

}  // namespace

TEST_F(Volume, SingleDisk) {
  // The node is the mounted slice; the label is read and signed through slice 2 of the same disk,
  // which stands for the whole disk.
  node("/dev/rdsk/c1t0d0s0");
  image("/dev/rdsk/c1t0d0s2");
  VolCookie vc = cookie();
  ASSERT_EQ(describe(&vc), 0) << text(VolInfoError(info()));
  VolInfo* v = info();
  // 104 fixed bytes and 80 for the disk. Two disks give 264 in the stripe test.
  EXPECT_EQ(v->msgLen, 184u);
  EXPECT_EQ(v->vendorStatus, 0u);
  EXPECT_EQ(v->FStype, 1u);
  EXPECT_EQ(v->nDisks, 1u);
  EXPECT_EQ(v->GlomType, 0u);
  EXPECT_EQ(v->GlomInfo, 0u);
  EXPECT_EQ(v->BlockSize, 512u);
  EXPECT_EQ(v->Cookie.bytes[0], 1);
  EXPECT_EQ(v->System.endian, 1);
  EXPECT_EQ(v->System.cpu, 1);
  EXPECT_EQ(v->System.pathSeparator[0], '/');
  EXPECT_EQ(v->System.os, 3);
  EXPECT_EQ(v->System.fs, 4);
  const FSDisk& d = VolInfoDisks(v)[0];
  EXPECT_EQ(d.IDoffset, 32);
  EXPECT_EQ(d.IDlength, 4u);
  EXPECT_EQ(d.BlockOffset, 2048);
  // Slice 0 starts at sector 2048 and takes the rest: 131072 - 2048 = 129024 sectors.
  EXPECT_EQ(d.nBlocks, static_cast<int64_t>(kSectors - 2048));
  std::vector<uint8_t> s0 = readSector0(root_.path("/dev/rdsk/c1t0d0s2"));
  // The ID reported is what now stands in the label at IDoffset; whoever reads the disk can
  // compare the two.
  EXPECT_EQ(std::memcmp(d.DiskID, &s0[32], 4), 0);
  EXPECT_EQ(std::vector<uint8_t>(d.DiskID + 4, d.DiskID + 8), std::vector<uint8_t>(4, 0));
  // The signature changed four bytes, so the checksum had to follow for the label to stay valid.
  EXPECT_EQ(xorWords(s0.data()), 0);
  VOLNODE* vn = nullptr;
  // The name is not wanted here and may be null. Describing the volume stored the device path in
  // its node.
  ASSERT_EQ(mdcfslib_cookie2Name(nullptr, vc.bytes, &vn), 0);
  EXPECT_EQ(std::string(vn->devPath), root_.path("/dev/rdsk/c1t0d0s0"));

  uint8_t first[4];
  std::memcpy(first, d.DiskID, 4);
  ASSERT_EQ(describe(&vc), 0);
  // Each description signs the disk anew, even within the same second.
  EXPECT_NE(std::memcmp(first, VolInfoDisks(info())[0].DiskID, 4), 0);

  // The file side: a file under the volume gets cookies, one outside does not.
  root_.write("/vol/f", "data");
  root_.write("/other/g", "data");
  VolCookie fv;
  FileCookie fc, fc2;
  ASSERT_EQ(FS_GetCookies(uni(root_.path("/vol/f")).data(), &fv, &fc), 0);
  // The volume was found from the path, and its cookie is the one the volume already had.
  EXPECT_EQ(std::memcmp(&fv, &vc, sizeof vc), 0);
  ASSERT_EQ(FS_GetCookies(uni(root_.path("/vol/f")).data(), &fv, &fc2), 0);
  // The file is unchanged, so its record is found again and no new cookie is made.
  EXPECT_EQ(std::memcmp(&fc, &fc2, sizeof fc), 0);
  EXPECT_EQ(FS_GetCookies(uni(root_.path("/other/g")).data(), &fv, &fc2), 2);
  EXPECT_EQ(FS_GetCookies(uni(root_.path("/vol/missing")).data(), &fv, &fc2), 408);
  // A second, never described volume is passed over.
  VolCookie other;
  ASSERT_EQ(mdcfslib_name2Cookie(uni(root_.path("/other")).data(), other.bytes, nullptr), 0);
  root_.write("/vol/h", "data");
  EXPECT_EQ(FS_GetCookies(uni(root_.path("/vol/h")).data(), &fv, &fc2), 0);
  // fc2 now belongs to /vol/h and fc still to /vol/f, so these end two different records.
  EXPECT_EQ(FS_UnlockMap(&fv, &fc2), 0);
  EXPECT_EQ(FS_UnlockMap(&fv, &fc), 0);
}

TEST_F(Volume, LabelMissingIsNeverOverwritten) {
  node("/dev/rdsk/c1t0d0s0");
  std::vector<uint8_t> junk(512, 0x53);  // say, a file system's first sector
  writeImage(root_.path("/dev/rdsk/c1t0d0s2"), junk, kSectors);
  VolCookie vc = cookie();
  EXPECT_EQ(describe(&vc), -1);
  EXPECT_EQ(info()->vendorStatus, 408u);
  EXPECT_EQ(info()->nDisks, 0u);
  EXPECT_EQ(text(VolInfoError(info())),
            "vol_setDeviceSignature failed for " + root_.path("/dev/rdsk/c1t0d0s0"));
  // Signing would have replaced four bytes at offset 32 of someone's data, so the label has to be
  // checked before the write.
  EXPECT_EQ(readSector0(root_.path("/dev/rdsk/c1t0d0s2")), junk);
}

TEST_F(Volume, Stripe) {
  node("/dev/md/rdsk/d10");
  image("/dev/rdsk/c1t1d0s2");
  image("/dev/rdsk/c1t2d0s2");
  // One stripe of two slices with an interlace of 32 blocks. 32 * 512 bytes are 16 KiB, the 16
  // expected in GlomInfo.
  root_.write("/etc/lvm/md.cf", "d10 1 2 c1t1d0s0 c1t2d0s0 -i 32b\n");
  VolCookie vc = cookie();

  // Too little room: nothing is written to any disk.
  std::vector<uint8_t> before = readSector0(root_.path("/dev/rdsk/c1t1d0s2"));
  // The disks are counted before the room is checked, so the caller learns both the count and the
  // room to come back with.
  EXPECT_EQ(describe(&vc, 0), -1);
  EXPECT_EQ(info()->vendorStatus, 1u);
  EXPECT_EQ(room_, 84u);
  EXPECT_EQ(info()->nDisks, 2u);
  EXPECT_EQ(readSector0(root_.path("/dev/rdsk/c1t1d0s2")), before);

  ASSERT_EQ(describe(&vc), 0) << text(VolInfoError(info()));
  VolInfo* v = info();
  EXPECT_EQ(v->msgLen, 264u);
  EXPECT_EQ(v->nDisks, 2u);
  EXPECT_EQ(v->GlomType, 4u);
  EXPECT_EQ(v->GlomInfo, 16u);
  uint32_t a, b;
  // The subtraction below is unsigned, so it also holds if the signature wraps past its largest
  // value.
  std::memcpy(&a, VolInfoDisks(v)[0].DiskID, 4);
  std::memcpy(&b, VolInfoDisks(v)[1].DiskID, 4);
  EXPECT_TRUE(b - a == 1 || b - a == 2) << a << " " << b;  // same second, or the next
  for (const char* disk : {"/dev/rdsk/c1t1d0s2", "/dev/rdsk/c1t2d0s2"}) {
    EXPECT_EQ(xorWords(readSector0(root_.path(disk)).data()), 0);
  }
}

TEST_F(Volume, UnsupportedStripeAndBoundedText) {
  node("/dev/md/rdsk/d10");
  image("/dev/rdsk/c1t1d0s2");
  image("/dev/rdsk/c1t2d0s2");
  // 33 blocks are 16896 bytes, not a whole number of KiB, and the layout is refused.
  root_.write("/etc/lvm/md.cf", "d10 1 2 c1t1d0s0 c1t2d0s0 -i 33b\n");
  VolCookie vc = cookie();
  ASSERT_EQ(describe(&vc), -1);
  EXPECT_EQ(info()->vendorStatus, 408u);
  EXPECT_EQ(info()->nDisks, 0u);
  EXPECT_EQ(text(VolInfoError(info())),
            root_.path("/vol") + " is probably not mounted, or an unsupported device configuration.");

  // With no room beyond one disk the text stays within the 80 bytes there.
  std::fill(buf_.begin(), buf_.end(), 0xEEEEEEEEEEEEEEEEull);
  FSULONG room = 0;
  // Called directly, since describe would clear the 0xEE pattern that shows stray writes.
  ASSERT_EQ(FS_GetVolByCookie(&vc, info(), &room), -1);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(buf_.data());
  for (size_t i = VOLINFO_FIXED_SIZE + FSDISK_SIZE; i < VOLINFO_FIXED_SIZE + FSDISK_SIZE + 64; ++i) {
    ASSERT_EQ(bytes[i], 0xEE) << i;
  }
  // The 80 bytes hold 40 units of two bytes, one of them the terminator, so the message is cut to
  // 39 characters.
  EXPECT_EQ(text(VolInfoError(info())).size(), 39u);
}

TEST_F(Volume, NoModuleNoDescription) {
  // Undoes the connected state SetUp made.
  ufs_resetForTest();  // not connected, and no symbol table under this root
  node("/dev/rdsk/c1t0d0s0");
  image("/dev/rdsk/c1t0d0s2");
  std::vector<uint8_t> before = readSector0(root_.path("/dev/rdsk/c1t0d0s2"));
  VolCookie vc = cookie();
  EXPECT_EQ(describe(&vc), -125);
  EXPECT_EQ(info()->vendorStatus, static_cast<FSULONG>(-125));
  EXPECT_EQ(text(VolInfoError(info())), "Failed to initialize brimvex UFS driver. Unsupported OS level.");
  // The driver is checked before any disk is signed.
  EXPECT_EQ(readSector0(root_.path("/dev/rdsk/c1t0d0s2")), before);
}

// File records follow the file, not only its name; the map reports the
// recorded logical size.
TEST_F(Volume, FileRecordsAndMapFailures) {
  node("/dev/rdsk/c1t0d0s0");
  image("/dev/rdsk/c1t0d0s2");
  VolCookie vc = cookie();
  ASSERT_EQ(describe(&vc), 0) << text(VolInfoError(info()));
  const std::string path = root_.path("/vol/f");
  root_.write("/vol/f", "first");
  VolCookie fv;
  FileCookie first, again, second;
  ASSERT_EQ(FS_GetCookies(uni(path).data(), &fv, &first), 0);

  // 1024 * 8 = 8192 bytes, aligned for FSMapInfo.
  std::vector<uint64_t> mbuf(1024, 0);
  FSMapInfo* map = reinterpret_cast<FSMapInfo*>(mbuf.data());
  FSULONG room = static_cast<FSULONG>(mbuf.size() * 8);
  auto mapOf = [&](FileCookie* fc) {
    // Cleared for each request, so a fileSize seen afterwards was set by that request, even one
    // that failed.
    std::fill(mbuf.begin(), mbuf.end(), 0);
    return FS_GetLockedMap(&fv, fc, 0, -1, 0, map, &room);
  };
  // On failure the text stands where the extents would begin.
  auto mapText = [&] { return text(reinterpret_cast<const FSUNI*>(FSMapInfoExtents(map))); };

  // No module device here: the request itself fails, but the size is learned.
  EXPECT_EQ(mapOf(&first), 408);
  EXPECT_EQ(map->fileSize, 5);
  ASSERT_EQ(FS_SetFileSizes(&fv, &first, 0, 100, -1, -1), 0);
  EXPECT_EQ(mapOf(&first), 408);
  // The recorded logical size goes before the 5 bytes the file really has.
  EXPECT_EQ(map->fileSize, 100);

  // Removed: the path keeps its record and cookies, but the map fails.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(FS_GetCookies(uni(path).data(), &fv, &again), 0);
  EXPECT_EQ(std::memcmp(&first, &again, sizeof first), 0);
  EXPECT_EQ(mapOf(&first), 101);
  EXPECT_EQ(map->vendorStatus, 101u);
  EXPECT_EQ(mapText(), "ERROR|file does not exist and can not be created. " + path);

  // Made again: another file, another record; the old cookies do not reach it.
  root_.write("/vol/f", "second file");
  ASSERT_EQ(FS_GetCookies(uni(path).data(), &fv, &second), 0);
  EXPECT_NE(std::memcmp(&first, &second, sizeof first), 0);
  EXPECT_EQ(mapOf(&first), 101);
  EXPECT_EQ(mapOf(&second), 408);
  // The length of "second file". The 100 recorded earlier stays with the old record and is not
  // taken over.
  EXPECT_EQ(map->fileSize, 11);
  // The old record's end leaves the new file alone.
  EXPECT_EQ(FS_UnlockMap(&fv, &first), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 11);

  FileCookie unknown{};
  // Same code as for a file that is gone; only the text tells the two apart.
  EXPECT_EQ(mapOf(&unknown), 101);
  EXPECT_EQ(map->vendorStatus, 101u);
  EXPECT_EQ(mapText(), "getFileInfo failed to find file info in list.\n");
  EXPECT_EQ(FS_UnlockMap(&fv, &second), 0);
}

// The mount-table and file-system tests of a volume name.
TEST_F(Volume, VolumeCookieOfMountedName) {
  const std::string vol = root_.path("/vol");
  root_.write("/etc/mnttab", "/dev/loop9 " + vol + " ext4 rw 0 0\n");
  // The call edits the name in place, so it needs a buffer of its own. Its 1024 units of two bytes
  // are the 2048 passed below.
  std::vector<FSUNI> name(1024, 0);
  mb2fsuni(name.data(), (vol + "/").c_str(), 2048);
  VolCookie vc;
  if (FS_GetVolCookie(name.data(), &vc) == 2) GTEST_SKIP() << "the temporary directory is not on ext4";
  EXPECT_EQ(text(name.data()), vol);  // the trailing '/' is gone
  EXPECT_EQ(vc.bytes[0], 1);
  // This directory lies above the one mount in the table, so no entry covers it.
  mb2fsuni(name.data(), root_.path("").c_str(), 2048);
  EXPECT_EQ(FS_GetVolCookie(name.data(), &vc), 3);  // no mount point at or above it
  const std::string deep = vol + "/" + std::string(1100, 'd');
  std::vector<FSUNI> longName(2048, 0);
  mb2fsuni(longName.data(), deep.c_str(), 4096);
  EXPECT_EQ(FS_GetVolCookie(longName.data(), &vc), 408);  // does not fit the name buffer
  // Only the first call added a volume; the two that failed left the table as it was.
  EXPECT_EQ(mdcfslib_volumeCount(), 1);
}
