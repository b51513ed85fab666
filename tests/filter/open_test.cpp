// Opening files of a fused mount: the fuse decision, collapsed opens, the
// ghost file, lazy maps, the map cache and the re-fuse of a forgotten volume.
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "common/eventually.h"
#include "filterworld.h"

namespace {

struct Open : FilterWorld {
  FsfMount* m = nullptr;
  void SetUp() override {
    FilterWorld::SetUp();
    m = fuse("/mnt/a");
  }
};

TEST_F(Open, SmallReadOnlyFilesStayOnNfsWritersGetARecord) {
  config.minRead = 4096;
  EXPECT_EQ(open("/mnt/a/small", 1, IR_MODE_READ, 100), 0);
  EXPECT_EQ(fsf_findIR(1, 0), nullptr);
  EXPECT_EQ(m->refCount, 0) << "a declined open gives its reference back";
  EXPECT_EQ(g_fakeGlue.stripeOpens, g_fakeGlue.stripeCloses);
  EXPECT_EQ(mdc.count(LAN_FN_GetInitialMap), 0);

  EXPECT_EQ(open("/mnt/a/small", 1, IR_MODE_WRITE, 100), 0);
  IR* ir = fsf_findIR(1, 0);
  ASSERT_NE(ir, nullptr);
  EXPECT_EQ(ir->lazyMap, 0u);
  EXPECT_EQ(ir->map->fileSize, 8192);
  EXPECT_EQ(ir->fileSize, 8192);
  EXPECT_EQ(ir->leaseKey, 0x100u);
  EXPECT_EQ(m->refCount, 1);
  EXPECT_EQ(mdc.count(LAN_FN_GetInitialMap), 1);
  close(1);
  EXPECT_EQ(m->refCount, 0);
  EXPECT_EQ(mdc.count(LAN_FN_Close), 1);
}

// Every open that took a stripe-pool reference gives back exactly one, and a
// close gives back its own process's when that process opened the file (a
// close may come from another process than the open).
TEST_F(Open, EachCloseGivesBackAnOpenersPoolReference) {
  IR ir{};
  fsf_addOpener(&ir, 100);
  fsf_addOpener(&ir, 200);
  fsf_addOpener(&ir, 100);
  EXPECT_EQ(g_fakeGlue.stripeOpens, 3);
  fsf_dropOpener(&ir, 200);
  fsf_dropOpener(&ir, 999);
  fsf_dropOpener(&ir, 999);
  fsf_dropOpener(&ir, 999);
  EXPECT_EQ(g_fakeGlue.stripeClosePids, (std::vector<uint64_t>{200, 100, 100}));

  // Opens beyond what the record can remember take no reference at all.
  for (int i = 0; i < 20; ++i) fsf_addOpener(&ir, 7);
  for (int i = 0; i < 20; ++i) fsf_dropOpener(&ir, 7);
  EXPECT_EQ(g_fakeGlue.stripeOpens, g_fakeGlue.stripeCloses);
  EXPECT_EQ(g_fakeGlue.stripeOpens, 3 + 16);
}

TEST_F(Open, LazyMapWhenTheSettingsSaySo) {
  struct Case {
    const char* what;
    uint32_t getMapOnOpen, minWrite, minAccum, mode;
    bool lazy;
    int64_t size = 5;
  } cases[] = {
      {"map at open", 1, 0, 0, IR_MODE_READ, false},
      {"no map at open", 0, 0, 0, IR_MODE_READ, true},
      {"MIN write, writer", 1, 65536, 0, IR_MODE_WRITE, true},
      {"MIN write, reader", 1, 65536, 0, IR_MODE_READ, false},
      {"MIN accum, reader", 1, 0, 8192, IR_MODE_READ, true},
      {"MIN accum, writer", 1, 0, 8192, IR_MODE_WRITE, false},
      // An empty file's writer asks at its first write, with what it needs.
      {"empty file, writer", 1, 0, 0, IR_MODE_WRITE, true, 0},
      {"empty file, reader", 1, 0, 0, IR_MODE_READ, false, 0},
      {"size unknown, writer", 1, 0, 0, IR_MODE_WRITE, false, -1},
  };
  uint64_t inode = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    config.getMapOnOpen = c.getMapOnOpen;
    config.minWrite = c.minWrite;
    config.minAccum = c.minAccum;
    const int before = mdc.count(LAN_FN_GetInitialMap);
    ASSERT_EQ(open("/mnt/a/f", inode, c.mode, c.size), 0);
    IR* ir = fsf_findIR(inode, 0);
    ASSERT_NE(ir, nullptr);
    EXPECT_EQ(ir->lazyMap, c.lazy ? 1u : 0u);
    ASSERT_NE(ir->map, nullptr);
    EXPECT_EQ(mdc.count(LAN_FN_GetInitialMap) - before, c.lazy ? 0 : 1);
    if (c.lazy) {
      EXPECT_EQ(ir->mdcSize, c.size);
      // The placeholder is an empty map, which the first real one replaces.
      EXPECT_EQ(fsf_GetMap(ir, 0, -1), 0);
      EXPECT_EQ(ir->lazyMap, 0u);
      EXPECT_EQ(mdc.count(LAN_FN_GetInitialMap) - before, 1);
    }
    close(inode);
    ++inode;
  }
  EXPECT_EQ(m->refCount, 0);
}

TEST_F(Open, SecondOpenCollapsesAndAWriterRaisesTheMode) {
  ASSERT_EQ(open("/mnt/a/f", 3, IR_MODE_READ, 100), 0);
  IR* ir = fsf_findIR(3, 0);
  ASSERT_NE(ir, nullptr);
  const int64_t controller = ir->mdcSize;
  ASSERT_EQ(open("/mnt/a/f", 3, IR_MODE_WRITE, 5000), 0);
  EXPECT_EQ(fsf_findIR(3, 0), ir);
  EXPECT_EQ(ir->openCount, 2);
  EXPECT_EQ(ir->mdcSize, controller) << "only the controller's replies set what it knows";
  EXPECT_EQ(ir->mode, IR_MODE_WRITE);
  EXPECT_EQ(m->refCount, 2);
  EXPECT_EQ(mdc.count(LAN_FN_GetInitialMap), 1);
  // The writer's size reaches the controller at the last close.
  fsf_setFileSize(ir, 6000);
  close(3);
  EXPECT_EQ(mdc.count(LAN_FN_Close), 0);
  close(3);
  ASSERT_EQ(mdc.count(LAN_FN_Close), 1);
  EXPECT_EQ(FakeMdc::at<int64_t>(mdc.last(LAN_FN_Close), 48), 6000);
  EXPECT_EQ(m->refCount, 0);
}

// Readers opening a file while it is written pass the size NFS shows, older
// than the writer's: the writer's size stays, and reaches the controller.
TEST_F(Open, AnotherOpenNeverLowersTheWritersSize) {
  mdc.fileSize = 0;
  ASSERT_EQ(open("/mnt/a/f", 4, IR_MODE_WRITE, -1), 0);
  IR* ir = fsf_findIR(4, 0);
  ASSERT_NE(ir, nullptr);
  const int64_t controller = ir->mdcSize;
  fsf_noteWritten(ir, 6000);
  for (int64_t seen : {int64_t{-1}, int64_t{0}, int64_t{4096}, int64_t{6000}}) {
    SCOPED_TRACE(seen);
    ASSERT_EQ(open("/mnt/a/f", 4, IR_MODE_READ, seen), 0);
    EXPECT_EQ(ir->fileSize, 6000);
    EXPECT_EQ(ir->mdcSize, controller);
    close(4);
  }
  // A larger size seen elsewhere raises it.
  ASSERT_EQ(open("/mnt/a/f", 4, IR_MODE_READ, 7000), 0);
  EXPECT_EQ(ir->fileSize, 7000);
  close(4);
  EXPECT_EQ(mdc.count(LAN_FN_Close), 0);
  close(4);
  ASSERT_EQ(mdc.count(LAN_FN_Close), 1);
  EXPECT_EQ(FakeMdc::at<int64_t>(mdc.last(LAN_FN_Close), 48), 7000);
}

TEST_F(Open, GhostFileOnlyByItsNamesAndOnlyForRoot) {
  struct Case {
    const char* path;
    int32_t root;
    bool ghost, record;
  } cases[] = {
      {"/mnt/a/BrimvexConfig.ghost", 1, true, true},
      {"/mnt/a/d/VelmorantClient.ghost.x", 1, true, true},
      {"/mnt/a/BrimvexConfig.ghos", 1, false, true},
      {"/mnt/a/brimvexconfig.ghost", 1, false, true},
      {"/mnt/a/BrimvexConfig.ghost", 0, false, false},
  };
  uint64_t inode = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    g_fakeGlue.callerIsRoot = c.root;
    const int before = mdc.count(LAN_FN_GetInitialMap);
    ASSERT_EQ(open(c.path, inode, IR_MODE_WRITE), 0);
    IR* ir = fsf_findIR(inode, 0);
    EXPECT_EQ(ir != nullptr, c.record);
    if (ir != nullptr) {
      EXPECT_EQ(ir->ghost, c.ghost ? 1u : 0u);
      EXPECT_EQ(ir->map == nullptr, c.ghost);
      EXPECT_EQ(ir->mapLock == nullptr, c.ghost);
      EXPECT_EQ(mdc.count(LAN_FN_GetInitialMap) - before, c.ghost ? 0 : 1);
      close(inode);
    } else {
      EXPECT_EQ(mdc.count(LAN_FN_GetInitialMap), before);
    }
    ++inode;
  }
  EXPECT_EQ(m->refCount, 0);
}

struct MapCache : Open {
  void SetUp() override {
    Open::SetUp();
    config.mapsCount = 10;
    config.mapsTime = 30000;
  }
};

TEST_F(MapCache, ReadOnlyReopenTakesTheCachedMapAndLease) {
  ASSERT_EQ(open("/mnt/a/f", 5, IR_MODE_READ), 0);
  IR* ir = fsf_findIR(5, 0);
  const uint32_t key = ir->leaseKey;
  close(5);
  EXPECT_EQ(g_BrimvexLive.mapsInCache.load(), 1u);
  EXPECT_EQ(mdc.count(LAN_FN_Close), 0) << "the cached lease stays open";
  ASSERT_EQ(open("/mnt/a/f", 5, IR_MODE_READ), 0);
  ir = fsf_findIR(5, 0);
  EXPECT_EQ(ir->leaseKey, key);
  EXPECT_EQ(stats.mapCacheHits, 1u);
  EXPECT_EQ(mdc.count(LAN_FN_GetInitialMap), 1);
  EXPECT_EQ(g_BrimvexLive.mapsInCache.load(), 0u);
  close(5);
}

TEST_F(MapCache, TakingAMapClearsTheRecordsPointer) {
  ASSERT_EQ(open("/mnt/a/f", 5, IR_MODE_READ), 0);
  IR* ir = fsf_findIR(5, 0);
  EXPECT_EQ(AddToMapCache(ir), 1);
  EXPECT_EQ(ir->map, nullptr);
  // The record no longer owns the map: its disposal neither frees nor
  // caches it a second time.
  close(5);
  EXPECT_EQ(g_BrimvexLive.mapsInCache.load(), 1u);
}

TEST_F(MapCache, ShortLeasesAreNotCachedAndOldestGoesFirst) {
  mdc.lease = 2000;
  ASSERT_EQ(open("/mnt/a/short", 6, IR_MODE_READ), 0);
  close(6);
  EXPECT_EQ(g_BrimvexLive.mapsInCache.load(), 0u);
  const int closesOfTheShort = mdc.count(LAN_FN_Close);
  mdc.lease = 3600000;
  config.mapsCount = 1;
  ASSERT_EQ(open("/mnt/a/one", 7, IR_MODE_READ), 0);
  const uint32_t firstKey = fsf_findIR(7, 0)->leaseKey;
  close(7);
  ASSERT_EQ(open("/mnt/a/two", 8, IR_MODE_READ), 0);
  close(8);
  EXPECT_EQ(g_BrimvexLive.mapsInCache.load(), 1u);
  ASSERT_EQ(mdc.count(LAN_FN_Close), closesOfTheShort + 1) << "the oldest entry goes";
  EXPECT_EQ(FakeMdc::at<uint32_t>(mdc.last(LAN_FN_Close), 56), firstKey);
  EXPECT_EQ(FakeMdc::at<int64_t>(mdc.last(LAN_FN_Close), 48), -1);
}

// A writer never takes a cached read lease: the entry's lease is closed and
// the writer works and closes under a lease of its own.
TEST_F(MapCache, WriterMeetingACachedEntryClosesItAndKeepsItsOwnLease) {
  ASSERT_EQ(open("/mnt/a/f", 5, IR_MODE_READ), 0);
  const uint32_t cachedKey = fsf_findIR(5, 0)->leaseKey;
  close(5);
  ASSERT_EQ(g_BrimvexLive.mapsInCache.load(), 1u);
  ASSERT_EQ(open("/mnt/a/f", 5, IR_MODE_WRITE), 0);
  IR* ir = fsf_findIR(5, 0);
  EXPECT_EQ(g_BrimvexLive.mapsInCache.load(), 0u);
  ASSERT_EQ(mdc.count(LAN_FN_Close), 1);
  EXPECT_EQ(FakeMdc::at<uint32_t>(mdc.last(LAN_FN_Close), 56), cachedKey);
  EXPECT_EQ(FakeMdc::at<int64_t>(mdc.last(LAN_FN_Close), 48), -1);
  EXPECT_EQ(mdc.count(LAN_FN_GetInitialMap), 2);
  const uint32_t ownKey = ir->leaseKey;
  EXPECT_NE(ownKey, cachedKey);
  EXPECT_EQ(stats.mapCacheHits, 0u);
  fsf_setFileSize(ir, 100);
  close(5);
  ASSERT_EQ(mdc.count(LAN_FN_Close), 2);
  EXPECT_EQ(FakeMdc::at<uint32_t>(mdc.last(LAN_FN_Close), 56), ownKey);
  EXPECT_EQ(g_BrimvexLive.mapsInCache.load(), 0u);
}

// At its last close a writer finds an entry cached meanwhile by a reader of
// another vnode: that entry is stale and its lease ends; the writer's lease
// key is still its own when its Close goes out.
TEST_F(MapCache, WriterClosingDropsAStaleEntryAndClosesUnderItsOwnKey) {
  ASSERT_EQ(open("/mnt/a/f", 5, IR_MODE_WRITE), 0);
  IR* writer = fsf_findIR(5, 0);
  const uint32_t ownKey = writer->leaseKey;
  // A reader of the same file (same path and node id) cached its map.
  IR* reader = nullptr;
  {
    FsfMount* mm = fsf_FindMountForOpen("/mnt/a/f");
    ASSERT_EQ(fsf_open(mm, "/mnt/a/f", 6, 0, IR_MODE_READ, -1, 5, 0), 0);
    fsf_OpenDone(mm);
    reader = fsf_findIR(6, 0);
  }
  const uint32_t readerKey = reader->leaseKey;
  close(6);
  ASSERT_EQ(g_BrimvexLive.mapsInCache.load(), 1u);
  EXPECT_EQ(AddToMapCache(writer), 0);
  EXPECT_EQ(writer->leaseKey, ownKey);
  EXPECT_NE(writer->map, nullptr);
  ASSERT_EQ(mdc.count(LAN_FN_Close), 1);
  EXPECT_EQ(FakeMdc::at<uint32_t>(mdc.last(LAN_FN_Close), 56), readerKey);
  close(5);
  ASSERT_EQ(mdc.count(LAN_FN_Close), 2);
  EXPECT_EQ(FakeMdc::at<uint32_t>(mdc.last(LAN_FN_Close), 56), ownKey);
}

// A controller that holds back its answers to the function codes in held
// until they leave it, the scripted controller behind it; callable from
// several threads.
struct HoldingMdc {
  std::mutex m;
  std::condition_variable cv;
  std::set<int32_t> held;
  std::map<int32_t, int> waiting;
  std::mutex scripted;

  static HoldingMdc*& current() {
    static HoldingMdc* p = nullptr;
    return p;
  }
  static int32_t exchange(const char* host, uint32_t port, const void* request, int32_t requestLength,
                          void* reply, int32_t* replyLength, int32_t seconds) {
    HoldingMdc* self = current();
    LanHeader h;
    std::memcpy(&h, request, sizeof(h));
    {
      std::unique_lock<std::mutex> l(self->m);
      if (self->held.count(h.functionCode) != 0) {
        ++self->waiting[h.functionCode];
        self->cv.notify_all();
        self->cv.wait(l, [&] { return self->held.count(h.functionCode) == 0; });
        --self->waiting[h.functionCode];
      }
    }
    std::lock_guard<std::mutex> l(self->scripted);
    return FakeMdc::exchange(host, port, request, requestLength, reply, replyLength, seconds);
  }
  void hold(int32_t function) {
    std::lock_guard<std::mutex> l(m);
    held.insert(function);
  }
  void release(int32_t function) {
    std::lock_guard<std::mutex> l(m);
    held.erase(function);
    cv.notify_all();
  }
  bool someoneWaits(int32_t function) {
    return testutil::eventually([&] {
      std::lock_guard<std::mutex> l(m);
      return waiting[function] > 0;
    });
  }
};

// While a Close of an expired cache entry waits for the controller, an open
// of another file goes on: no lock of the table or the cache is held across
// the exchange.
struct HeldClose : MapCache {
  HoldingMdc holding;
  void SetUp() override {
    MapCache::SetUp();
    HoldingMdc::current() = &holding;
    mdc_setExchange(HoldingMdc::exchange);
    ASSERT_EQ(open("/mnt/a/old", 7, IR_MODE_READ), 0);
    oldKey = fsf_findIR(7, 0)->leaseKey;
    close(7);
    ASSERT_EQ(g_BrimvexLive.mapsInCache.load(), 1u);
  }
  void TearDown() override {
    holding.release(LAN_FN_Close);
    holding.release(LAN_FN_GetInitialMap);
    for (std::thread& t : threads) t.join();
    mdc_setExchange(FakeMdc::exchange);
    HoldingMdc::current() = nullptr;
    MapCache::TearDown();
  }
  // The next cache operation finds the cached entry expired, and its Close
  // waits.
  void expireTheEntry() {
    holding.hold(LAN_FN_Close);
    config.tacitClose = 2 * 3600000;
  }
  // Another file opens while the Close waits.
  void anotherOpenGoesOn(uint64_t inode) {
    ASSERT_TRUE(holding.someoneWaits(LAN_FN_Close));
    std::atomic<bool> opened{false};
    threads.emplace_back([&, inode] {
      EXPECT_EQ(open("/mnt/a/other", inode, IR_MODE_READ), 0);
      opened = true;
    });
    EXPECT_TRUE(testutil::eventually([&] { return opened.load(); }, std::chrono::seconds(30)))
        << "the open waited for the Close";
    holding.release(LAN_FN_Close);
    for (std::thread& t : threads) t.join();
    threads.clear();
    EXPECT_EQ(mdc.count(LAN_FN_Close), 1);
    EXPECT_EQ(FakeMdc::at<uint32_t>(mdc.last(LAN_FN_Close), 56), oldKey);
  }
  uint32_t oldKey = 0;
  std::vector<std::thread> threads;
};

TEST_F(HeldClose, OpeningAFileThatLooksInTheCache) {
  expireTheEntry();
  threads.emplace_back([this] { EXPECT_EQ(open("/mnt/a/new", 8, IR_MODE_READ), 0); });
  anotherOpenGoesOn(9);
  close(8);
  close(9);
}

// Two opens of one vnode build a record each; the second one to reach the
// table counts its open on the first one's record and disposes of its own,
// whose map goes to the cache.
TEST_F(HeldClose, DisposingOfADuplicateRecord) {
  holding.hold(LAN_FN_GetInitialMap);
  threads.emplace_back([this] { EXPECT_EQ(open("/mnt/a/dup", 10, IR_MODE_READ), 0); });
  ASSERT_TRUE(holding.someoneWaits(LAN_FN_GetInitialMap));
  // The first open of the vnode, and the other file, take no map at open.
  config.getMapOnOpen = 0;
  ASSERT_EQ(open("/mnt/a/dup", 10, IR_MODE_READ), 0);
  expireTheEntry();
  holding.release(LAN_FN_GetInitialMap);
  anotherOpenGoesOn(11);
  IR* ir = fsf_findIR(10, 0);
  ASSERT_NE(ir, nullptr);
  EXPECT_EQ(ir->openCount, 2);
  close(10);
  close(10);
  close(11);
}

// The controller forgot the volume: the mount is fused again and the open
// goes on under the new mount; the old one, still held by the opener, goes
// with its disks once the last reference is gone.
TEST_F(Open, ForgottenVolumeIsRefusedAndReferencesFollowTheRecord) {
  mdc.statuses[LAN_FN_GetInitialMap].push_back(FS_E_REDOVOL);
  void* oldDisk = m->handles[0];
  ASSERT_EQ(open("/mnt/a/f", 9, IR_MODE_READ), 0);
  EXPECT_EQ(mdc.count(LAN_FN_GetVolume), 2);
  EXPECT_EQ(mdc.count(LAN_FN_GetInitialMap), 2);
  IR* ir = fsf_findIR(9, 0);
  ASSERT_NE(ir, nullptr);
  FsfMount* now = fsf_volGet_cb(0);
  EXPECT_EQ(ir->mount, now);
  EXPECT_EQ(mountCount(), 1);
  EXPECT_EQ(now->refCount, 1);
  EXPECT_FALSE(fakeDiskHeld(oldDisk)) << "the retired mount went with the opener's reference";
  EXPECT_TRUE(fakeDiskHeld(now->handles[0]));
  close(9);
  EXPECT_EQ(now->refCount, 0);
  EXPECT_EQ(fsf_RemoveMount("/mnt/a", nullptr), 0);
}

TEST_F(Open, ForgottenVolumeWhileAnotherFileIsOpenRetiresTheOldMount) {
  ASSERT_EQ(open("/mnt/a/first", 1, IR_MODE_READ), 0);
  FsfMount* old = m;
  void* oldDisk = old->handles[0];
  mdc.statuses[LAN_FN_GetInitialMap].push_back(FS_E_REDOVOL);
  ASSERT_EQ(open("/mnt/a/second", 2, IR_MODE_READ), 0);
  FsfMount* now = fsf_volGet_cb(0);
  EXPECT_NE(now, old);
  EXPECT_EQ(fsf_findIR(2, 0)->mount, now);
  EXPECT_EQ(fsf_findIR(1, 0)->mount, old);
  EXPECT_TRUE(fakeDiskHeld(oldDisk)) << "the first file still reads through the old disks";
  close(1);
  EXPECT_FALSE(fakeDiskHeld(oldDisk));
  close(2);
  EXPECT_EQ(now->refCount, 0);
}

TEST_F(Open, ForgottenTwiceFailsTheOpenAndGivesBackTheReference) {
  mdc.statuses[LAN_FN_GetInitialMap] = {FS_E_REDOVOL, FS_E_REDOVOL};
  EXPECT_EQ(open("/mnt/a/f", 9, IR_MODE_READ), FS_E_REDOVOL);
  EXPECT_EQ(fsf_findIR(9, 0), nullptr);
  EXPECT_EQ(mdc.count(LAN_FN_GetVolume), 3);
  FsfMount* now = fsf_volGet_cb(0);
  EXPECT_EQ(mountCount(), 1);
  EXPECT_EQ(now->refCount, 0);
  EXPECT_EQ(g_fakeGlue.heldDisks, 1);
  EXPECT_EQ(g_fakeGlue.stripeOpens, g_fakeGlue.stripeCloses);
}

}  // namespace
