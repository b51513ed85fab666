// Lease list, lease lengths and the volume dispatch list, with an injected
// lease clock and key source.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <random>
#include <set>
#include <cstring>
#include <vector>

#include "common/eventually.h"
#include "mdc/leases.h"
#include "mdc/leases_testing.h"
#include "mdc/voldispatch.h"
#include "mdc/voldispatch_testing.h"

namespace {

// Fake clock in milliseconds. SetUp does not reset it, so a test that depends on elapsed time sets
// it before adding a lease.
uint32_t fakeNow = 0;
uint32_t fakeClock() { return fakeNow; }

// Keys handed out in order, starting over at the end. The list must be filled before scriptedKey
// is installed, because the index is taken modulo its size.
std::vector<uint32_t> scriptedKeys;
size_t keyIndex = 0;
uint32_t scriptedKey() { return scriptedKeys[keyIndex++ % scriptedKeys.size()]; }

int unlockCalls = 0;
FSLONG countUnlock(VolCookie*, FileCookie*) {
  ++unlockCalls;
  return 0;
}
FSULONG maxRead = 0, maxWrite = 0;
FSLONG maxResult = 0;
// Writes both maxima even when maxResult reports failure, so CalcLease has to judge them by the
// return value and not by what was stored.
FSLONG fakeMaxLeases(VolCookie*, FSULONG* r, FSULONG* w) {
  *r = maxRead;
  *w = maxWrite;
  return maxResult;
}

// Builds a cookie whose bytes all equal the fill: equal fills compare equal and different fills
// differ. The memset requires T to be a plain byte-copyable type.
template <typename T>
T cookie(uint8_t fill) {
  T c;
  std::memset(&c, fill, sizeof c);
  return c;
}

class LeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FSMDCSP_InitLists();
    Lease_ResetForTest();
    Dispatch_ResetForTest();
    Lease_SetClockForTest(fakeClock);
    Lease_SetKeySourceForTest(nullptr);
    Lease_SetCapForTest(LEASE_MAX_LEASE);
    unlockCalls = 0;
    lib = FSLibTable{};
    lib.FS_UnlockMap = countUnlock;
  }
  void TearDown() override {
    Lease_ResetForTest();
    Dispatch_ResetForTest();
    Lease_SetClockForTest(nullptr);
    Lease_SetKeySourceForTest(nullptr);
    Lease_SetCapForTest(0);
  }
  FSULONG add(uint8_t fileFill, uint8_t msgFill, uint64_t duration, uint8_t senderFill = 1) {
    VolCookie v = cookie<VolCookie>(7);
    FileCookie f = cookie<FileCookie>(fileFill);
    MsgCookie m = cookie<MsgCookie>(msgFill);
    CommCookie s = cookie<CommCookie>(senderFill);
    FSULONG key = 0;
    EXPECT_EQ(AddLeaseToList(&v, &f, &m, &s, 1, duration, &key, &lib, nullptr), 0);
    return key;
  }
  FSLibTable lib{};
  CommCookie sender = cookie<CommCookie>(1);
};

// A lease of 5000 ms is kept for 30000 ms more: at 34000 ms elapsed it stays, at 35000 ms it goes,
// and its file is unlocked with it.
TEST_F(LeaseTest, PurgeAfterDurationPlusGrace) {
  fakeNow = 1000000;
  FSULONG key = add(1, 1, 5000);
  fakeNow = 1034000;
  PurgeLeaseList();
  EXPECT_EQ(Lease_CountForTest(), 1);
  EXPECT_EQ(unlockCalls, 0);
  fakeNow = 1035000;
  PurgeLeaseList();
  EXPECT_EQ(Lease_CountForTest(), 0);
  EXPECT_EQ(unlockCalls, 1);
  LeaseRecord r;
  EXPECT_EQ(GetLeaseCopy(key, &sender, &r), 407);
}

// The clock has 1296 ms left before it wraps to 0, so 33703 means 1296 + 33703 = 34999 elapsed.
// This works only if age is an unsigned 32-bit difference; comparing against an absolute expiry
// time would fail here.
TEST_F(LeaseTest, PurgeAcrossClockWrap) {
  fakeNow = 4294966000u;
  add(1, 1, 5000);
  fakeNow = 33703;  // elapsed 34999
  PurgeLeaseList();
  EXPECT_EQ(Lease_CountForTest(), 1);
  fakeNow = 33704;  // elapsed 35000
  PurgeLeaseList();
  EXPECT_EQ(Lease_CountForTest(), 0);
}

TEST_F(LeaseTest, HugeDurationIsClampedAndStillExpires) {
  fakeNow = 4000000000u;
  // This duration needs more than 32 bits. Truncated instead of clamped, it would become a short
  // lease of LEASE_GRACE_MS - 1.
  FSULONG key = add(1, 1, uint64_t{0xFFFFFFFFu} + LEASE_GRACE_MS);
  LeaseRecord r;
  ASSERT_EQ(GetLeaseCopy(key, &sender, &r), 0);
  EXPECT_EQ(r.duration, LEASE_MAX_DURATION);
  fakeNow = 4000000000u + (LEASE_MAX_DURATION + LEASE_GRACE_MS - 1);  // wraps
  PurgeLeaseList();
  EXPECT_EQ(Lease_CountForTest(), 1);
  fakeNow += 1;
  PurgeLeaseList();
  EXPECT_EQ(Lease_CountForTest(), 0);

  // The purge runs every few seconds on a clock of whole seconds: the first
  // pass after the expiry may come well after it, and must still see it.
  fakeNow = 4000000000u;
  // This one fits 32 bits, but adding the grace would overflow. The clamp must also leave room
  // above duration plus grace, since a late pass whose elapsed time had wrapped would see a young
  // lease.
  add(1, 2, uint64_t{0xFFFFFFFFu});
  fakeNow = 4000000000u + (LEASE_MAX_DURATION + LEASE_GRACE_MS) / 1000 * 1000 + 1000 +
            10 * LEASE_PURGE_PERIOD_MS;
  PurgeLeaseList();
  EXPECT_EQ(Lease_CountForTest(), 0);
}

TEST_F(LeaseTest, RestartMovesCreation) {
  fakeNow = 100;
  FSULONG key = add(1, 1, 5000);
  fakeNow = 30000;
  ASSERT_EQ(ChangeLeaseEntry(key, &sender, 5000), 0);
  // The lease is 34999 ms old counted from the restart, but 64899 ms from its first creation, so
  // it survives only if the restart moved the creation time.
  fakeNow = 30000 + 34999;
  PurgeLeaseList();
  EXPECT_EQ(Lease_CountForTest(), 1);
}

// Two messages on one file give two leases. The file stays mapped while either remains, and a
// second removal of the same key returns 408 without another unlock.
TEST_F(LeaseTest, LastLeaseOfAFileUnlocksOnce) {
  FSULONG k1 = add(1, 1, 5000);
  FSULONG k2 = add(1, 2, 5000);
  EXPECT_NE(k1, k2);
  VolCookie v;
  FileCookie f;
  EXPECT_EQ(RemoveLeaseFromList(k1, &sender, &v, &f, &lib, "test"), 0);
  EXPECT_EQ(unlockCalls, 0);
  EXPECT_EQ(RemoveLeaseFromList(k2, &sender, &v, &f, &lib, "test"), 0);
  EXPECT_EQ(unlockCalls, 1);
  EXPECT_EQ(RemoveLeaseFromList(k2, &sender, &v, &f, &lib, "test"), 408);
  EXPECT_EQ(unlockCalls, 1);
}

// Volume, file, message and sender repeat, so the existing lease is refreshed with the new
// duration and creation time and keeps its key.
TEST_F(LeaseTest, RepeatedRequestReusesItsLease) {
  fakeNow = 10;
  FSULONG k1 = add(1, 1, 5000);
  fakeNow = 20;
  FSULONG k2 = add(1, 1, 9000);
  EXPECT_EQ(k1, k2);
  EXPECT_EQ(Lease_CountForTest(), 1);
  LeaseRecord r;
  ASSERT_EQ(GetLeaseCopy(k1, &sender, &r), 0);
  EXPECT_EQ(r.duration, 9000u);
  EXPECT_EQ(r.creation, 20u);
  // The same message ID from another host is another request.
  EXPECT_NE(add(1, 1, 5000, 2), k1);
  EXPECT_EQ(Lease_CountForTest(), 2);
}

TEST_F(LeaseTest, OtherSenderCannotUseTheKey) {
  FSULONG key = add(1, 1, 5000);
  CommCookie other = cookie<CommCookie>(9);
  LeaseRecord r;
  VolCookie v;
  FileCookie f;
  EXPECT_EQ(GetLeaseCopy(key, &other, &r), 407);
  EXPECT_EQ(GetCookiesFromList(key, &other, &v, &f), 407);
  EXPECT_EQ(ChangeLeaseEntry(key, &other, 1), -1);
  EXPECT_EQ(RemoveLeaseFromList(key, &other, &v, &f, &lib, "test"), 408);
  EXPECT_EQ(unlockCalls, 0);
  // The refused calls must leave the lease intact: its own sender can still read it.
  ASSERT_EQ(GetCookiesFromList(key, &sender, &v, &f), 0);
  EXPECT_EQ(f.bytes[0], 1);
}

TEST_F(LeaseTest, KeysAreUniqueAmongLiveLeasesAndNeverZero) {
  // The first lease takes 5. The second draws 5, 0 and 5, rejects each as in use or zero, and
  // settles on 7.
  scriptedKeys = {5, 5, 0, 5, 7};
  keyIndex = 0;
  Lease_SetKeySourceForTest(scriptedKey);
  EXPECT_EQ(add(1, 1, 5000), 5u);
  EXPECT_EQ(add(2, 2, 5000), 7u);
  // Random keys: distinct over many live leases.
  Lease_SetKeySourceForTest(nullptr);
  std::vector<FSULONG> keys;
  // Fills 10 to 209 stay within a byte, so each message is distinct. A repeated one would reuse
  // its lease and look like a duplicate key.
  for (int i = 0; i < 200; ++i) keys.push_back(add(3, static_cast<uint8_t>(i + 10), 5000));
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
  EXPECT_NE(keys.front(), 0u);
}

// Many live leases over many files: every key found, repeats recognised,
// keys unique, and each file unlocked exactly once, when its last lease goes.
TEST_F(LeaseTest, ManyLiveLeases) {
  constexpr uint32_t kFiles = 1000;
  constexpr uint32_t kPerFile = 100;
  VolCookie v = cookie<VolCookie>(7);
  std::vector<FSULONG> keys;
  auto fileOf = [](uint32_t n) {
    FileCookie f{};
    std::memcpy(f.bytes, &n, sizeof n);
    return f;
  };
  auto msgOf = [](uint32_t n) {
    MsgCookie m{};
    std::memcpy(m.bytes, &n, sizeof n);
    return m;
  };
  for (uint32_t i = 0; i < kFiles * kPerFile; ++i) {
    // Lease i belongs to file i % 1000, which gives each file 100 leases; lease 12345 is on file
    // 345.
    FileCookie f = fileOf(i % kFiles);
    MsgCookie m = msgOf(i);
    FSULONG key = 0;
    ASSERT_EQ(AddLeaseToList(&v, &f, &m, &sender, 1, 5000, &key, &lib, nullptr), 0);
    keys.push_back(key);
  }
  EXPECT_EQ(Lease_CountForTest(), static_cast<int>(kFiles * kPerFile));
  EXPECT_EQ(std::set<FSULONG>(keys.begin(), keys.end()).size(), keys.size());
  // A repeated request gets its own key back.
  for (uint32_t i : {0u, 12345u, kFiles * kPerFile - 1}) {
    FileCookie f = fileOf(i % kFiles);
    MsgCookie m = msgOf(i);
    FSULONG key = 0;
    ASSERT_EQ(AddLeaseToList(&v, &f, &m, &sender, 1, 5000, &key, &lib, nullptr), 0);
    EXPECT_EQ(key, keys[i]);
  }
  std::vector<uint32_t> order(keys.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // A fixed seed keeps a failing removal order repeatable.
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  std::vector<uint32_t> left(kFiles, kPerFile);
  int emptied = 0;
  for (uint32_t i : order) {
    VolCookie vo;
    FileCookie fo;
    ASSERT_EQ(GetCookiesFromList(keys[i], &sender, &vo, &fo), 0);
    ASSERT_EQ(RemoveLeaseFromList(keys[i], &sender, &vo, &fo, &lib, "test"), 0);
    // Counts down the leases left per file. Comparing after every removal catches an unlock that
    // comes too early, too late or twice.
    if (--left[i % kFiles] == 0) ++emptied;
    ASSERT_EQ(unlockCalls, emptied);
  }
  EXPECT_EQ(Lease_CountForTest(), 0);
  EXPECT_EQ(unlockCalls, static_cast<int>(kFiles));
}

// Returns 0 and leaves the map alone while a lease holds the file, 1 once it has unlocked it.
TEST_F(LeaseTest, UnlockWithoutLeaseOnlyWhenNoLeaseHoldsTheFile) {
  add(1, 1, 5000);
  VolCookie v = cookie<VolCookie>(7);
  FileCookie held = cookie<FileCookie>(1);
  FileCookie free = cookie<FileCookie>(2);
  EXPECT_EQ(UnlockMapIfNoLease(&lib, &v, &held), 0);
  EXPECT_EQ(UnlockMapIfNoLease(&lib, &v, &free), 1);
  EXPECT_EQ(unlockCalls, 1);
}

// A file named while its last lease's unlock runs is named again once the
// unlock has ended (the back end forgot the first cookies): the new lease
// holds the cookies named last.
std::atomic<bool> unlockMayEnd{false};
std::atomic<bool> unlockEnded{false};
FSLONG blockingUnlock(VolCookie*, FileCookie*) {
  while (!unlockMayEnd) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  unlockEnded = true;
  return 0;
}
std::atomic<int> namings{0};
FSLibTable* namingLib = nullptr;
FSLibTable* forgetfulNamer(void*, VolCookie* v, FileCookie* f, uint64_t* durationMs) {
  ++namings;
  *v = cookie<VolCookie>(7);
  *f = cookie<FileCookie>(unlockEnded ? 2 : 1);
  *durationMs = 5000;
  return namingLib;
}

TEST_F(LeaseTest, FileNamedDuringItsUnlockIsNamedAgain) {
  lib.FS_UnlockMap = blockingUnlock;
  unlockMayEnd = false;
  unlockEnded = false;
  namings = 0;
  namingLib = &lib;
  const FSULONG first = add(1, 1, 5000);
  std::thread closer([&] {
    VolCookie v;
    FileCookie f;
    EXPECT_EQ(RemoveLeaseFromList(first, &sender, &v, &f, &lib, "test"), 0);
  });
  FileCookie one = cookie<FileCookie>(1);
  bool unlocking = false;
  ASSERT_TRUE(testutil::eventually([&] {
    Lease_FileCountForTest(&one, &unlocking);
    return unlocking;
  }));
  FSULONG key = 0;
  VolCookie v{};
  FileCookie f{};
  FSLibTable* chosen = nullptr;
  MsgCookie m = cookie<MsgCookie>(2);
  std::thread opener([&] {
    EXPECT_EQ(AddNamedLeaseToList(forgetfulNamer, nullptr, &m, &sender, 1, &key, &v, &f, &chosen,
                                  nullptr),
              0);
  });
  ASSERT_TRUE(testutil::eventually([&] { return Lease_FileWaitersForTest(&one) == 1; }));
  unlockMayEnd = true;
  closer.join();
  opener.join();
  EXPECT_EQ(namings.load(), 2);
  EXPECT_EQ(chosen, &lib);
  const FileCookie two = cookie<FileCookie>(2);
  EXPECT_EQ(CompareFileCookies(&f, &two), 0) << "named again after the unlock";
  VolCookie lv;
  FileCookie lf;
  ASSERT_EQ(GetCookiesFromList(key, &sender, &lv, &lf), 0);
  EXPECT_EQ(CompareFileCookies(&lf, &two), 0);
  EXPECT_EQ(Lease_FileCountForTest(&one, nullptr), 0);
  EXPECT_EQ(Lease_CountForTest(), 1);
}

// No back end names the file: no lease, and no record is left behind.
FSLibTable* noNamer(void*, VolCookie*, FileCookie*, uint64_t*) { return nullptr; }

TEST_F(LeaseTest, NamedLeaseOfAnUnnamedFileIsNone) {
  FSULONG key = 0;
  VolCookie v{};
  FileCookie f{};
  FSLibTable* chosen = nullptr;
  MsgCookie m = cookie<MsgCookie>(2);
  EXPECT_EQ(AddNamedLeaseToList(noNamer, nullptr, &m, &sender, 1, &key, &v, &f, &chosen, nullptr), 1);
  EXPECT_EQ(chosen, nullptr);
  EXPECT_EQ(Lease_CountForTest(), 0);
}

TEST_F(LeaseTest, CalcLeaseTable) {
  VolCookie v = cookie<VolCookie>(7);
  FSLibTable bare{};
  EXPECT_EQ(CalcLease(0, 1, &bare, &v), 5000u);
  EXPECT_EQ(CalcLease(0, 0, &bare, &v), 3600000u);
  EXPECT_EQ(CalcLease(0, 1, nullptr, nullptr), 5000u);
  EXPECT_EQ(CalcLease(0xF0000000u, 0, nullptr, nullptr), LEASE_MAX_LEASE);

  FSLibTable withMax{};
  withMax.FS_GetMaxLeases = fakeMaxLeases;
  // Requests are in milliseconds, maxima in seconds. Intention 1 is checked against the read
  // maximum, 0 against the write maximum. With 5000000 s, a 32-bit product would wrap to 705032704
  // and let 90000000 through; the expected cap is 86400000.
  struct Case {
    FSULONG requested, intention, readMax, writeMax;
    FSLONG result;
    FSULONG expected;
  } cases[] = {
      {60000, 1, 10, 0, 0, 10000},
      {7200000, 0, 0, 0, 0, 7200000},
      {0, 1, 0, 0, 0, 5000},            // read maximum 0: 5000 s
      {0xF0000000u, 0, 0, 0, 0, 86400000},  // write maximum 0: one day
      {0x80000000u, 1, 10, 10, 0, 10000},   // compared unsigned
      {60000, 1, 5000000, 0, 0, 60000},     // 5e9 ms does not fit: a day
      {90000000, 1, 5000000, 0, 0, 86400000},
      {60000, 1, 10, 10, 1, 60000},         // maxima not valid
  };
  for (const Case& c : cases) {
    maxRead = c.readMax;
    maxWrite = c.writeMax;
    maxResult = c.result;
    EXPECT_EQ(CalcLease(c.requested, c.intention, &withMax, &v), c.expected)
        << c.requested << " " << c.intention << " " << c.readMax << " " << c.writeMax;
  }
  EXPECT_EQ(CalcLease(60000, 1, &withMax, nullptr), 60000u);  // no cookie: no maxima
}

// Whatever is asked for and whatever the back end allows, no lease is longer
// than the cap: it bounds how long a change waits on the file's leases.
TEST_F(LeaseTest, CalcLeaseKeepsToTheCap) {
  VolCookie v = cookie<VolCookie>(7);
  FSLibTable withMax{};
  withMax.FS_GetMaxLeases = fakeMaxLeases;
  maxRead = maxWrite = 86400;
  maxResult = 0;
  Lease_SetCapForTest(0);
  EXPECT_EQ(Lease_CapMs(), Lease_CapFromEnvironment());
  Lease_SetCapForTest(20000);
  struct Case {
    FSULONG requested, intention;
    FSLibTable* lib;
    FSULONG expected;
  } cases[] = {
      {0, 0, nullptr, 20000},          // default write lease: an hour asked
      {0, 1, nullptr, 5000},           // below the cap: as asked
      {3600000, 1, &withMax, 20000},   // back end allows a day
      {0xF0000000u, 0, nullptr, 20000},
      {19999, 0, &withMax, 19999},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CalcLease(c.requested, c.intention, c.lib, &v), c.expected) << c.requested;
  }
}

// LEASECAP and LEASEGRACE: whole seconds; anything else keeps the default.
TEST(LeaseSettings, SecondsFromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    uint32_t expected;
  } cases[] = {
      {nullptr, 777}, {"", 777},     {"abc", 777},    {"5x", 777},          {"-3", 777},
      {"0", 0},       {"5", 5000},   {"59", 59000},   {"99999999999", 90000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    if (c.value != nullptr) {
      setenv("BRIMVEX_TEST_SECONDS", c.value, 1);
    } else {
      unsetenv("BRIMVEX_TEST_SECONDS");
    }
    EXPECT_EQ(Lease_SecondsFromEnvironment("BRIMVEX_TEST_SECONDS", 777, 90000), c.expected);
  }
  unsetenv("BRIMVEX_TEST_SECONDS");
}

FSLONG changeWaitingAnswer = 0;
FSLONG changeWaiting(VolCookie*, FileCookie*) { return changeWaitingAnswer; }

// A lease whose file has a change waiting for the leases to end is not renewed;
// it runs out, and renews again once nothing waits.
TEST_F(LeaseTest, NoRenewalWhileAChangeWaits) {
  lib.FS_ChangeWaiting = changeWaiting;
  VolCookie v = cookie<VolCookie>(7);
  FileCookie f = cookie<FileCookie>(3);
  MsgCookie m = cookie<MsgCookie>(4);
  CommCookie s = cookie<CommCookie>(1);
  FSULONG key = 0;
  ASSERT_EQ(AddLeaseToList(&v, &f, &m, &s, 1, 1000, &key, &lib, nullptr), 0);
  changeWaitingAnswer = 1;
  EXPECT_EQ(ChangeLeaseEntry(key, &s, 50000), -1);
  LeaseRecord copy;
  ASSERT_EQ(GetLeaseCopy(key, &s, &copy), 0);
  EXPECT_EQ(copy.duration, 1000u);
  changeWaitingAnswer = 0;
  EXPECT_EQ(ChangeLeaseEntry(key, &s, 50000), 0);
  ASSERT_EQ(GetLeaseCopy(key, &s, &copy), 0);
  EXPECT_EQ(copy.duration, 50000u);
}

// While a change of the file waits, a lease past its duration ends without
// the grace (it is not renewed any more); otherwise it keeps the grace.
TEST_F(LeaseTest, PurgeEndsALeaseWithoutGraceWhileAChangeWaits) {
  lib.FS_ChangeWaiting = changeWaiting;
  struct Case {
    FSLONG waiting;
    uint32_t elapsed;
    bool purged;
  } cases[] = {
      {1, 999, false},
      {1, 1000, true},
      {0, 1000, false},
      {0, 1000 + LEASE_GRACE_MS - 1, false},
      {0, 1000 + LEASE_GRACE_MS, true},
  };
  uint8_t n = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.waiting << " " << c.elapsed);
    fakeNow = 500000;
    VolCookie v = cookie<VolCookie>(7);
    FileCookie f = cookie<FileCookie>(++n);
    MsgCookie m = cookie<MsgCookie>(n);
    CommCookie s = cookie<CommCookie>(1);
    FSULONG key = 0;
    ASSERT_EQ(AddLeaseToList(&v, &f, &m, &s, 1, 1000, &key, &lib, nullptr), 0);
    changeWaitingAnswer = c.waiting;
    fakeNow += c.elapsed;
    PurgeLeaseList();
    LeaseRecord copy;
    EXPECT_EQ(GetLeaseCopy(key, &s, &copy) != 0, c.purged);
    changeWaitingAnswer = 0;
    fakeNow += 2 * LEASE_GRACE_MS;
    PurgeLeaseList();
  }
}

TEST_F(LeaseTest, DispatchListKeepsOneEntryPerCookie) {
  VolCookie a = cookie<VolCookie>(1);
  VolCookie b = cookie<VolCookie>(2);
  FSLibTable l1{}, l2{};
  EXPECT_EQ(GetLibrary(&a), nullptr);
  EXPECT_EQ(AddVolumeDispatcherToList(&a, &l1), 0);
  EXPECT_EQ(AddVolumeDispatcherToList(&b, &l1), 0);
  // Adding a known cookie again replaces its library and leaves the count at 2; the entry for b is
  // untouched.
  EXPECT_EQ(AddVolumeDispatcherToList(&a, &l2), 0);
  EXPECT_EQ(Dispatch_CountForTest(), 2);
  EXPECT_EQ(GetLibrary(&a), &l2);
  EXPECT_EQ(GetLibrary(&b), &l1);
}

}  // namespace
