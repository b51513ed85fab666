// Background lease renewal of open records, against the scripted controller.
#include <atomic>
#include <mutex>
#include <thread>

#include "../common/eventually.h"
#include "filter/renew.h"
#include "filterworld.h"
#include "runtime/osl_testing.h"

namespace {

std::atomic<uint32_t> g_now{1000};
uint32_t testClock() { return g_now.load(); }

struct Renew : FilterWorld {
  void SetUp() override {
    FilterWorld::SetUp();
    g_now = 1000;
    OSL_SetClockForTest(testClock);
    fuse("/mnt/a");
  }
  void TearDown() override {
    OSL_SetClockForTest(nullptr);
    FilterWorld::TearDown();
  }
  IR* openWith(uint64_t inode, uint32_t mode, uint32_t leaseMs) {
    mdc.lease = leaseMs;
    EXPECT_EQ(open("/mnt/a/f", inode, mode), 0);
    IR* ir = fsf_findIR(inode, 0);
    EXPECT_NE(ir, nullptr);
    return ir;
  }
};

// Which open records the walk renews, and when: RENEW before the end, or
// half the lease when that is shorter, with two walks to spare.
TEST_F(Renew, WalkRenewsOpenLeasesDueAndNoOthers) {
  struct Case {
    const char* what;
    uint32_t mode;
    uint32_t leaseMs;
    uint32_t elapsed;  // since the lease began
    void (*change)(IR*);
    bool renewed;
  } cases[] = {
      {"writer near its end", IR_MODE_WRITE, 60000, 50000, nullptr, true},
      {"reader near its end", IR_MODE_READ, 60000, 50000, nullptr, true},
      {"reader whose lease ran out here", IR_MODE_READ, 60000, 70000, nullptr, true},
      {"writer with time left", IR_MODE_WRITE, 60000, 40000, nullptr, false},
      {"short lease past its half", IR_MODE_READ, 5000, 2000, nullptr, true},
      {"short lease early", IR_MODE_READ, 5000, 1000, nullptr, false},
      {"lazy map", IR_MODE_WRITE, 60000, 55000, [](IR* ir) { ir->lazyMap = 1; }, false},
      {"ghost", IR_MODE_WRITE, 60000, 55000, [](IR* ir) { ir->ghost = 1; }, false},
      {"over NFS", IR_MODE_WRITE, 60000, 55000, [](IR* ir) { ir->forceLAN = 1; }, false},
      {"infinite lease", IR_MODE_WRITE, 60000, 55000,
       [](IR* ir) {
         ir->infiniteLease = 1;
         ir->leaseMs = FSF_INFINITE_LEASE_MS;
       },
       false},
  };
  uint64_t inode = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_now = 1000;
    IR* ir = openWith(++inode, c.mode, c.leaseMs);
    ASSERT_NE(ir, nullptr);
    if (c.change != nullptr) c.change(ir);
    const LeaseKey key = ir->leaseKey;
    g_now = 1000 + c.elapsed;
    const int before = mdc.count(LAN_FN_SetSize);
    fsf_renewLeases();
    ASSERT_EQ(mdc.count(LAN_FN_SetSize) - before, c.renewed ? 1 : 0);
    if (c.renewed) {
      EXPECT_EQ(FakeMdc::at<uint32_t>(mdc.last(LAN_FN_SetSize), 60), key);
      EXPECT_EQ(ir->leaseStart, g_now.load());
      EXPECT_EQ(ir->leaseMs, c.leaseMs);
    }
    ir->lazyMap = ir->ghost = ir->forceLAN = ir->infiniteLease = 0;
    ir->leaseMs = c.leaseMs;
    close(inode);
  }
}

// A record whose last open closed keeps its lease in the map cache only to
// let it run out: the walk leaves it alone.
TEST_F(Renew, ClosedRecordIsNotRenewed) {
  IR* ir = openWith(5, IR_MODE_READ, 60000);
  ASSERT_NE(ir, nullptr);
  close(5);
  g_now = 1000 + 55000;
  const int before = mdc.count(LAN_FN_SetSize);
  fsf_renewLeases();
  EXPECT_EQ(mdc.count(LAN_FN_SetSize), before);
}

// A renewal the controller refuses ends the lease here: the next transfer
// renews, is refused too, and asks for the map again.
TEST_F(Renew, RefusedRenewalMakesTheNextTransferAskAgain) {
  for (const int32_t refusal : {FS_E_LEASEGONE, FS_E_BADKEY}) {
    SCOPED_TRACE(refusal);
    g_now = 1000;
    IR* ir = openWith(7, IR_MODE_READ, 60000);
    ASSERT_NE(ir, nullptr);
    g_now = 1000 + 50000;
    mdc.statuses[LAN_FN_SetSize] = {refusal};
    // A 407 first tries a new lease: refused as well.
    if (refusal == FS_E_BADKEY) mdc.statuses[LAN_FN_GetInitialMap] = {FS_E_BADKEY};
    fsf_renewLeases();
    EXPECT_EQ(timeLeftMS(ir), 0u) << "the lease ended here";
    const int maps = mdc.count(LAN_FN_GetInitialMap);
    mdc.statuses[LAN_FN_SetSize] = {refusal};
    int askedAgain = 0;
    EXPECT_EQ(fsf_renewIfDue(ir, &askedAgain), 0);
    EXPECT_EQ(askedAgain, 1);
    EXPECT_EQ(mdc.count(LAN_FN_GetInitialMap), maps + 1) << "a new map";
    EXPECT_GT(timeLeftMS(ir), 0u);
    close(7);
  }
}

// The thread renews a lease with no transfer at all, and stops when told.
TEST_F(Renew, ThreadRenewsIdleOpenAndStops) {
  IR* ir = openWith(9, IR_MODE_WRITE, 60000);
  ASSERT_NE(ir, nullptr);
  const int before = mdc.count(LAN_FN_SetSize);
  // The controller is reached from the thread: count under a lock.
  static std::mutex lock;
  static std::atomic<int> renewals{0};
  // While set, a renewal waits inside its exchange (the stop must wait too).
  static std::atomic<bool> gate{false};
  renewals = 0;
  gate = true;
  mdc_setExchange([](const char* host, uint32_t a, const void* q, int32_t n, void* r, int32_t* len, int32_t t) {
    LanHeader h;
    std::memcpy(&h, q, sizeof(h));
    if (h.functionCode == LAN_FN_SetSize) {
      ++renewals;
      while (gate.load()) std::this_thread::yield();
    }
    std::lock_guard<std::mutex> l(lock);
    return FakeMdc::exchange(host, a, q, n, r, len, t);
  });
  g_now = 1000 + 55000;
  ASSERT_EQ(fsf_renewStart(), 0);
  EXPECT_EQ(fsf_renewStart(), 0) << "started once";
  EXPECT_TRUE(testutil::eventually([] { return renewals.load() >= 1; }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    fsf_renewStop();
    stopped = true;
  });
  // A stop that does not wait returns at once; one that waits never does
  // while the renewal is held, however long this looks.
  EXPECT_FALSE(testutil::eventually([&] { return stopped.load(); }, std::chrono::milliseconds(500)))
      << "the stop returned while its thread was still renewing";
  gate = false;
  stopper.join();
  EXPECT_TRUE(stopped.load());
  fsf_renewStop();
  EXPECT_EQ(mdc.count(LAN_FN_SetSize) - before, renewals.load()) << "nothing after the stop";
  EXPECT_EQ(ir->leaseStart, g_now.load());
  // Started again (a module loaded again), it renews once more.
  const int first = renewals.load();
  g_now += 55000;
  ASSERT_EQ(fsf_renewStart(), 0);
  EXPECT_TRUE(testutil::eventually([&] { return renewals.load() > first; }));
  fsf_renewStop();
  EXPECT_EQ(ir->leaseStart, g_now.load());
  mdc.install();
  close(9);
}

}  // namespace
