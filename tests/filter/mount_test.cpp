// Fusing, replacing and removing mounts, and the lookups of the mount table.
#include "filterworld.h"

namespace {

struct Mounts : FilterWorld {};

TEST_F(Mounts, FuseAsksTheControllerHoldsTheDisksAndEntersOneMount) {
  mdc.nDisks = 2;
  // Two disks are set up on the controller before the fuse, so the new mount must carry two
  // handles.
  FsfMount* m = fuse("/mnt/a");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(mdc.count(LAN_FN_AreYouThere), 1);
  EXPECT_EQ(mdc.count(LAN_FN_GetVolume), 1);
  EXPECT_STREQ(m->name, "/mnt/a");
  EXPECT_STREQ(m->host, "mdc");
  EXPECT_STREQ(m->share, "/export/vol");
  EXPECT_EQ(m->refCount, 0);
  ASSERT_EQ(m->vol->nDisks, 2u);
  // The volume description begins directly behind the mount header, sizeof(FsfMount) bytes in. The
  // casts to char* make this a byte comparison.
  EXPECT_EQ(reinterpret_cast<char*>(m->vol), reinterpret_cast<char*>(m) + sizeof(FsfMount));
  EXPECT_TRUE(fakeDiskHeld(m->handles[0]));
  EXPECT_TRUE(fakeDiskHeld(m->handles[1]));
  EXPECT_EQ(mountCount(), 1);

  // Fused again with nothing open: replaced, the old disks let go.
  void* old0 = m->handles[0];
  FsfMount* again = fuse("/mnt/a");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(mountCount(), 1);
  EXPECT_FALSE(fakeDiskHeld(old0));
  // The replacement holds two disks. A count of four would mean that the old pair was never let
  // go.
  EXPECT_EQ(g_fakeGlue.heldDisks, 2);
}

// Each row makes a different step of the fuse fail. The error must come back unchanged, with no
// mount entered and no disk held.
TEST_F(Mounts, FailuresBeforeEntryLeaveNothingHeld) {
  struct Case {
    const char* what;
    int32_t probe, getVolume, getFDs, expected;
  } cases[] = {
      {"probe unanswered", DGRAM_E_TIMEOUT, 0, 0, DGRAM_E_TIMEOUT},
      {"volume without disks", 0, -125, 0, -125},
      {"disk missing", 0, 0, 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mdc.down = c.probe;
    if (c.getVolume != 0) mdc.nDisks = 0;
    if (c.getVolume != 0) mdc.statuses[LAN_FN_GetVolume].push_back(c.getVolume);
    g_fakeGlue.getFDsResult = c.getFDs;
    config.lanTries = 1;
    FuseRecord f = fuseRecord("/mnt/a");
    EXPECT_EQ(fsf_GetAndAddMount(&f, nullptr, nullptr), c.expected);
    EXPECT_EQ(mountCount(), 0);
    EXPECT_EQ(g_fakeGlue.heldDisks, 0);
    mdc.down = 0;
    // The volume row sets nDisks to 0 and no other line in the loop raises it again. Without this
    // reset the 0 would carry over into the disk missing row, which is meant to fail later with
    // 10.
    mdc.nDisks = 1;
    mdc.statuses.clear();
    g_fakeGlue.getFDsResult = 0;
  }
}

TEST_F(Mounts, RefuseWhileAFileIsOpenKeepsTheOldMount) {
  FsfMount* m = fuse("/mnt/a");
  ASSERT_EQ(open("/mnt/a/f", 7, IR_MODE_READ), 0);
  EXPECT_EQ(m->refCount, 1);
  FuseRecord f = fuseRecord("/mnt/a");
  EXPECT_EQ(fsf_GetAndAddMount(&f, nullptr, nullptr), -1);
  EXPECT_EQ(mountCount(), 1);
  // Slot 0 still gives the same pointer, so the refused fuse has not swapped the mount.
  EXPECT_EQ(fsf_volGet_cb(0), m);
  EXPECT_TRUE(fakeDiskHeld(m->handles[0]));
  EXPECT_EQ(fsf_RemoveMount("/mnt/a", nullptr), -1);
  // Counts cleared by the administrator: the open record still keeps it.
  fsf_unrefAllMounts();
  EXPECT_EQ(fsf_RemoveMount("/mnt/a", nullptr), -1);
  EXPECT_TRUE(fakeDiskHeld(m->handles[0]));
  // Puts back the reference that fsf_unrefAllMounts cleared, so that the close takes the count
  // from 1 to 0.
  ++m->refCount;
  close(7);
  EXPECT_EQ(m->refCount, 0);
  EXPECT_EQ(fsf_RemoveMount("/mnt/a", nullptr), 0);
  EXPECT_EQ(mountCount(), 0);
  EXPECT_EQ(g_fakeGlue.heldDisks, 0);
}

TEST_F(Mounts, UnnamedFusesGetUnknownNamesAndBothStay) {
  FuseRecord f = fuseRecord("");
  FsfMount* a = nullptr;
  FsfMount* b = nullptr;
  ASSERT_EQ(fsf_GetAndAddMount(&f, nullptr, &a), 0);
  // The tag becomes the first byte of the volume cookie, so the second fuse brings a different
  // volume.
  mdc.volTag = 2;
  ASSERT_EQ(fsf_GetAndAddMount(&f, nullptr, &b), 0);
  EXPECT_STREQ(a->name, "[UNKNOWN0]");
  EXPECT_STREQ(b->name, "[UNKNOWN1]");
  EXPECT_EQ(mountCount(), 2);
}

TEST_F(Mounts, LookupsByPathAndCookie) {
  FsfMount* a = fuse("/mnt/a");
  mdc.volTag = 9;
  FsfMount* b = fuse("/mnt/b/");
  EXPECT_EQ(fsf_FindMountByPath("/mnt/a", 0), a);
  EXPECT_EQ(fsf_FindMountByPath("/mnt/a/x/y", 0), a);
  // A match must end at a path separator: "/mnt/ab" begins with "/mnt/a", but the next character
  // is 'b', not '/'.
  EXPECT_EQ(fsf_FindMountByPath("/mnt/ab", 0), nullptr);
  // A second argument of 1 takes a reference on the mount found, while the lookups above pass 0
  // and leave the count of a at 0. The mount was fused with a trailing slash and is still found.
  EXPECT_EQ(fsf_FindMountByPath("/mnt/b/z", 1), b);
  EXPECT_EQ(b->refCount, 1);
  EXPECT_EQ(a->refCount, 0);
  VolCookie none{};
  none.bytes[0] = 77;
  EXPECT_EQ(fsf_FindMountByCookie(&none), nullptr);
  EXPECT_EQ(a->refCount, 0);
  VolCookie nine{};
  nine.bytes[0] = 9;
  // A lookup by cookie takes a reference without being asked, so b goes from 1 to 2.
  EXPECT_EQ(fsf_FindMountByCookie(&nine), b);
  EXPECT_EQ(b->refCount, 2);
  fsf_unrefAllMounts();
  EXPECT_EQ(b->refCount, 0);
}

TEST_F(Mounts, RemoveAllEmptiesTheTableOfUnreferencedMounts) {
  fuse("/mnt/a");
  fuse("/mnt/b");
  fuse("/mnt/c");
  // The three mounts share one volume tag but have different names, so they stay side by side with
  // one disk each.
  EXPECT_EQ(g_fakeGlue.heldDisks, 3);
  EXPECT_EQ(fsf_RemoveAllMounts(), 0);
  EXPECT_EQ(mountCount(), 0);
  EXPECT_EQ(g_fakeGlue.heldDisks, 0);
}

// No record is in the table yet while an open fetches its map: the mount's
// count must not be taken for stale then, nor its disks let go.
TEST_F(Mounts, AnOpenInProgressKeepsItsMountAndDisks) {
  FsfMount* m = fuse("/mnt/a");
  // Marks an open as in progress on the mount until fsf_OpenDone. No file record is made here, so
  // the refusals below can't come from one.
  FsfMount* opening = fsf_FindMountForOpen("/mnt/a/f");
  ASSERT_EQ(opening, m);
  EXPECT_EQ(fsf_RemoveMount("/mnt/a", nullptr), -1);
  EXPECT_EQ(fsf_RemoveAllMounts(), -1);
  FuseRecord f = fuseRecord("/mnt/a");
  EXPECT_EQ(fsf_GetAndAddMount(&f, nullptr, nullptr), -1);
  EXPECT_EQ(fsf_volGet_cb(0), m);
  EXPECT_TRUE(fakeDiskHeld(m->handles[0]));
  // Counts cleared by the administrator do not free it under the open.
  fsf_unrefAllMounts();
  // The counts are cleared and there is no record, so only the open in progress still protects the
  // mount.
  EXPECT_EQ(fsf_RemoveMount("/mnt/a", nullptr), -1);
  EXPECT_EQ(fsf_RemoveAllMounts(), -1);
  EXPECT_TRUE(fakeDiskHeld(m->handles[0]));
  fsf_OpenDone(m);
  // Done, with its reference still counted but no record: stale now.
  EXPECT_EQ(fsf_RemoveMount("/mnt/a", nullptr), 0);
  EXPECT_EQ(g_fakeGlue.heldDisks, 0);
}

TEST(MountTable, DenseSlotsOf4096) {
  std::vector<FsfMount*> made;
  for (int i = 0; i < 4096; ++i) {
    FsfMount* m = fsf_volNew_cb(sizeof(FsfMount));
    ASSERT_NE(m, nullptr);
    made.push_back(m);
  }
  EXPECT_EQ(fsf_volNew_cb(sizeof(FsfMount)), nullptr);
  EXPECT_EQ(fsf_volFree_cb(made[0]), 0);
  // Freeing slot 0 moves the later entries down by one: made[1] is now at 0, made[4095] at 4094,
  // and slot 4095 is empty.
  EXPECT_EQ(fsf_volGet_cb(0), made[1]);
  EXPECT_EQ(fsf_volGet_cb(4094), made[4095]);
  EXPECT_EQ(fsf_volGet_cb(4095), nullptr);
  EXPECT_EQ(fsf_volGet_cb(-1), nullptr);
  EXPECT_EQ(fsf_volGet_cb(4096), nullptr);
  FsfMount stranger{};
  // A mount that was never entered also gives 0, and the table stays as it was.
  EXPECT_EQ(fsf_volFree_cb(&stranger), 0);
  EXPECT_EQ(fsf_volGet_cb(0), made[1]);
  // fsf_volFree_cb only takes the mount out of the table. The memory stays with the caller, who
  // frees it separately.
  sanmem_free(made[0]);
  for (int i = 1; i < 4096; ++i) {
    fsf_volFree_cb(made[i]);
    sanmem_free(made[i]);
  }
  EXPECT_EQ(fsf_volGet_cb(0), nullptr);
}

}  // namespace
