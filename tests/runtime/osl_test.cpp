/*
 * Exercises semaphores, thread creation, the millisecond clock, sleeping and small process
 * helpers. Semaphores are either allocated by OSL_SemCreate or built in the caller's storage by
 * OSL_SemCreateM; for allocated ones, sanmem_stats is read before and after to show that the
 * memory came back. The clock and the sleep can be replaced for the whole process, so a test that
 * does so puts the real ones back with null.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "logfile.h"
#include "runtime/osl.h"
#include "runtime/osl_testing.h"
#include "runtime/sanmem.h"
#include "common/eventually.h"

namespace {

using namespace std::chrono_literals;

bool waitFor(const std::atomic<bool>& flag) {
  return testutil::eventually([&] { return flag.load(); });
}

struct Shared {
  OslSemaphore sem;
  std::atomic<bool> entered{false};
};

// The flag goes up while the semaphore is still held, so seeing it true does not mean the
// semaphore is free. The test therefore takes it once more before destroying it.
void* takeAndRelease(void* arg) {
  auto* s = static_cast<Shared*>(arg);
  OSL_SemDown(s->sem);
  s->entered = true;
  OSL_SemUp(s->sem);
  return nullptr;
}

TEST(OslSemaphore, SecondTakerWaitsForRelease) {
  uint32_t before = 0, unused = 0;
  sanmem_stats(&before, &unused);
  Shared s;
  s.sem = OSL_SemCreate(1);
  ASSERT_NE(s.sem, nullptr);
  char tag[5] = "";
  EXPECT_STREQ(sanmem_gettag(s.sem, tag), "SEMC");
  EXPECT_EQ(OSL_SemDown(s.sem), 0);
  // The answer is 0 although the only unit is taken, so a caller must not expect nonzero to mean
  // taken.
  EXPECT_EQ(OSL_SemIsTaken(s.sem), 0);
  ASSERT_EQ(OSL_CreateThread(takeAndRelease, &s), 0);
  // Gives the thread time to reach its wait. If it starts late, the check below is weaker but does
  // not fail wrongly.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(s.entered.load());
  EXPECT_EQ(OSL_SemUp(s.sem), 0);
  EXPECT_TRUE(waitFor(s.entered));
  EXPECT_EQ(OSL_SemDownInterruptible(s.sem), 0);  // released again by the thread
  EXPECT_EQ(OSL_SemUp(s.sem), 0);
  // Destroying an allocated semaphore returns its size, whereas OSL_SemDestroyM returns 0.
  EXPECT_EQ(OSL_SemDestroy(s.sem), OSL_SemSize());
  uint32_t after = 0;
  sanmem_stats(&after, &unused);
  EXPECT_EQ(after, before);
  EXPECT_EQ(OSL_SemSize(), 48);
}

// Threads racing to a semaphore made on first use all get the same one, and
// the spares of the losers are destroyed.
TEST(OslSemaphore, MadeOnceOnFirstUse) {
  uint32_t before = 0, unused = 0;
  sanmem_stats(&before, &unused);
  std::atomic<OslSemaphore> atomicSlot{nullptr};
  OslSemaphore plainSlot = nullptr;
  constexpr int kThreads = 8;
  std::vector<OslSemaphore> fromAtomic(kThreads), fromPlain(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // Each thread spins until all eight have arrived, so that their first calls overlap.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      fromAtomic[i] = OSL_SemOnce(atomicSlot);
      fromPlain[i] = OSL_SemOnce(plainSlot);
    });
  for (std::thread& t : threads) t.join();
  ASSERT_NE(atomicSlot.load(), nullptr);
  ASSERT_NE(plainSlot, nullptr);
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(fromAtomic[i], atomicSlot.load());
    EXPECT_EQ(fromPlain[i], plainSlot);
  }
  EXPECT_EQ(OSL_SemOnce(plainSlot), plainSlot);
  OSL_SemDestroy(atomicSlot.load());
  OSL_SemDestroy(plainSlot);
  uint32_t after = 0;
  sanmem_stats(&after, &unused);
  // Only the two published semaphores are destroyed here, so a spare left behind by a losing
  // thread would show as extra memory in use.
  EXPECT_EQ(after, before);
}

// An empty handler is enough: the default action of SIGUSR1 would end the process, while a handled
// signal merely interrupts the wait.
void onSignal(int) {}

TEST(OslSemaphore, SignalDoesNotEndTheWait) {
  struct sigaction sa {};
  sa.sa_handler = onSignal;  // no SA_RESTART: the wait itself must restart
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  // The size matches OSL_SemSize, and the storage must outlive the waiting thread, which is joined
  // before the semaphore is destroyed.
  alignas(16) unsigned char storage[48];
  ASSERT_EQ(OSL_SemCreateM(1, storage), 0);
  ASSERT_EQ(OSL_SemDown(storage), 0);
  std::atomic<bool> entered{false};
  // Starts at -2, which is neither success nor the -1 of a failure, so a result that was never set
  // cannot pass.
  std::atomic<int> rc{-2};
  std::thread waiter([&] {
    rc = OSL_SemDown(storage);
    entered = true;
  });
  std::this_thread::sleep_for(20ms);
  for (int i = 0; i < 3; ++i) {
    pthread_kill(waiter.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(entered.load());
  OSL_SemUp(storage);
  waiter.join();
  EXPECT_EQ(rc.load(), 0);
  EXPECT_EQ(OSL_SemDestroyM(storage), 0);
  sigaction(SIGUSR1, &old, nullptr);
}

TEST(OslSemaphore, CreationFailuresAreLogged) {
  LogCapture log(LOG_Error);
  EXPECT_EQ(OSL_SemCreateM(1, nullptr), -1);
  EXPECT_EQ(log.text().find("Error OSL_SemCreateM failed to create semaphore. ["), 0u) << log.text();
  EXPECT_EQ(OSL_SemDown(nullptr), -1);
  EXPECT_EQ(OSL_SemUp(nullptr), -1);
}

std::atomic<uint32_t> g_now{0};
uint32_t fakeClock() { return g_now.load(); }
std::atomic<uint64_t> g_slept{0};
// Advances the fake clock by the time asked for, so sleeping takes no real time yet still shows in
// OSL_MSeconds.
void fakeSleep(uint32_t ms) {
  g_slept += ms;
  g_now += ms;
}

TEST(OslTime, ReplaceableClockAndSleepAcrossTheWrap) {
  // Starts 0x1000 ms before the 32-bit wrap; adding 0x1800 gives 0x100000800, of which 0x800
  // remains.
  g_now = 0xFFFFF000u;
  g_slept = 0;
  OSL_SetClockForTest(fakeClock);
  OSL_SetSleepForTest(fakeSleep);
  uint32_t start = OSL_MSeconds();
  OSL_SleepMS(0x1800);
  uint32_t end = OSL_MSeconds();
  EXPECT_EQ(end, 0x800u);  // wrapped
  EXPECT_EQ(OSL_TimeDiff(end, start), 0x1800);
  EXPECT_EQ(OSL_TimeDiff(start, end), -0x1800);
  EXPECT_EQ(g_slept.load(), 0x1800u);
  OSL_SetClockForTest(nullptr);
  OSL_SetSleepForTest(nullptr);

  // The difference is taken modulo 2^32 and read as signed: 0x100 minus 0xFFFFFF00 is 0x200, not a
  // huge negative number. It holds while the two times are less than 2^31 ms apart, and INT32_MAX
  // is the largest positive result.
  struct Case {
    uint32_t a, b;
    int32_t diff;
  } cases[] = {{5000, 2000, 3000}, {2000, 5000, -3000}, {0x100, 0xFFFFFF00u, 0x200}, {0xFFFFFF00u, 0x100, -0x200},
               {7, 7, 0}, {0x7FFFFFFFu, 0, INT32_MAX}};
  for (const auto& c : cases) EXPECT_EQ(OSL_TimeDiff(c.a, c.b), c.diff) << c.a << " - " << c.b;

  // The real clock is the time of day in whole seconds times 1000, in 32 bits.
  uint32_t expect = static_cast<uint32_t>(time(nullptr)) * 1000u;
  uint32_t t1 = OSL_MSeconds();
  uint32_t t2 = OSL_MSeconds();
  // The second may change between two readings, so a step of exactly 1000 is accepted as well.
  EXPECT_TRUE(t1 == expect || t1 == expect + 1000u) << t1 << " " << expect;
  EXPECT_TRUE(t2 == t1 || t2 == t1 + 1000u) << t1 << " " << t2;

  auto s0 = std::chrono::steady_clock::now();
  OSL_SleepMS(30);
  EXPECT_GE(std::chrono::steady_clock::now() - s0, 30ms);
}

TEST(OslTime, LongSleepIsNotShortenedByAnOverflow) {
  // 4294968 ms is 4294968000 us: 704 us when computed in 32 bits.
  std::fflush(nullptr);
  // The full sleep lasts over 71 minutes, so it runs in a child that the parent can kill.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    OSL_SetSleepForTest(nullptr);
    OSL_SleepMS(4294968u);
    _exit(0);
  }
  std::this_thread::sleep_for(200ms);
  int status = 0;
  // With WNOHANG, 0 means the child is still running. A sleep of 704 us would have ended long
  // before the 200 ms were over, and the call would return the pid.
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the sleep ended early";
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

TEST(OslMisc, PathsEnvironmentMemoryAndProcess) {
  // Conversion works in place on whole units. 0x215C and 0x5C00 each contain the byte 0x5C without
  // being a backslash, so a bytewise replacement would damage them.
  struct Case {
    std::vector<FSUNI> in;
    std::vector<FSUNI> out;
  } cases[] = {
      {{'s', 'h', '\\', 'd', '\\', 'f', 0}, {'s', 'h', '/', 'd', '/', 'f', 0}},
      {{0}, {0}},
      {{'\\', '\\', 0, '\\'}, {'/', '/', 0, '\\'}},  // stops at the zero unit
      {{0x215C, 0x5C00, 0}, {0x215C, 0x5C00, 0}},
  };
  for (auto& c : cases) {
    OSL_TransPath(c.in.data());
    EXPECT_EQ(c.in, c.out);
  }
  // A null path must be accepted and ignored.
  OSL_TransPath(nullptr);

  setenv("BRIMVEX_RT_TEST_VAR", "v1", 1);
  EXPECT_STREQ(OSL_GetEnv("BRIMVEX_RT_TEST_VAR"), "v1");
  unsetenv("BRIMVEX_RT_TEST_VAR");
  EXPECT_EQ(OSL_GetEnv("BRIMVEX_RT_TEST_VAR"), nullptr);
  EXPECT_EQ(OSL_GetProcessId(), static_cast<int>(getpid()));

  void* p = OSL_getmem(64);
  ASSERT_NE(p, nullptr);
  OSL_freemem(p, 64);
}

}  // namespace
