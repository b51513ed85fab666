// Kernel locks, waits, threads and the clock of the host, called in-process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/kernel/khost.h"
#include "platform/kernel/khost_testing.h"

namespace {

using namespace std::chrono_literals;

TEST(KernelSync, SemaphoreCountsEveryRelease) {
  // The count starts at 1 and sema_p takes it to 0. Three releases with nobody waiting raise it to
  // 3, so three sema_tryp calls return 1 each and the fourth returns 0, leaving the count at 0 for
  // the waiter below.
  ksema_t s{};
  sema_init(&s, 1, nullptr, SEMA_DRIVER, nullptr);
  sema_p(&s);
  EXPECT_EQ(sema_held(&s), 1);
  for (int i = 0; i < 3; ++i) sema_v(&s);
  EXPECT_EQ(sema_tryp(&s) + sema_tryp(&s) + sema_tryp(&s), 3);
  EXPECT_EQ(sema_tryp(&s), 0);

  // A release wakes the waiter, which takes it.
  std::atomic<bool> got{false};
  std::thread t([&] {
    sema_p(&s);
    got = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got);
  sema_v(&s);
  t.join();
  EXPECT_TRUE(got);
  EXPECT_EQ(sema_held(&s), 1);
}

TEST(KernelSync, InterruptEndsOnlyInterruptibleWaits) {
  ksema_t s{};
  sema_init(&s, 0, nullptr, SEMA_DRIVER, nullptr);
  std::shared_ptr<kthread_t> waiter;
  std::atomic<bool> ready{false};
  std::atomic<int> result{-1};
  std::thread t([&] {
    // The shared pointer keeps the waiter's kthread_t alive for the interrupt from the main
    // thread. It is stored before ready is set, so the main thread reads it only once it is valid.
    waiter = kt_current_shared();
    ready = true;
    result = sema_p_sig(&s);
  });
  while (!ready) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);
  kt_interrupt(waiter.get(), SIGINT);
  t.join();
  EXPECT_EQ(result, 1);
  // Not taken: a release stays in the count.
  sema_v(&s);
  EXPECT_EQ(sema_tryp(&s), 1);

  // cv_wait_sig on an already interrupted call returns at once.
  kmutex_t m{};
  kcondvar_t cv{};
  mutex_init(&m, nullptr, MUTEX_DRIVER, nullptr);
  cv_init(&cv, nullptr, CV_DRIVER, nullptr);
  kthread_t* self = kt_current();
  kt_interrupt(self, SIGINT);
  mutex_enter(&m);
  EXPECT_EQ(cv_wait_sig(&cv, &m), 0);
  EXPECT_EQ(issig(JUSTLOOKING), 1);
  // An interrupted wait still returns with the mutex held, so the caller must leave it with
  // mutex_exit as after any other wait.
  EXPECT_EQ(mutex_owned(&m), 1);
  mutex_exit(&m);
  kt_clear_interrupt(self);
  EXPECT_EQ(issig(JUSTLOOKING), 0);
}

TEST(KernelSync, TimedWaitAndSignal) {
  kmutex_t m{};  // zero-filled locks are usable
  kcondvar_t cv{};
  mutex_enter(&m);
  // The deadline is an absolute tick count, not a duration. With 50000 microseconds the wait must
  // last at least 50 ticks, and -1 reports that the time ran out.
  clock_t t0 = ddi_get_lbolt();
  EXPECT_EQ(cv_timedwait(&cv, &m, t0 + drv_usectohz(50000)), -1);
  EXPECT_GE(ddi_get_lbolt() - t0, 50);

  bool flag = false;
  // The main thread still holds m here, so this thread can enter only while cv_timedwait has let
  // go of it. That also guards the plain bool flag.
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    mutex_enter(&m);
    flag = true;
    cv_signal(&cv);
    mutex_exit(&m);
  });
  while (!flag) EXPECT_GT(cv_timedwait(&cv, &m, ddi_get_lbolt() + 5000), 0);
  mutex_exit(&m);
  t.join();
}

TEST(KernelSync, ClockOffsetWraps) {
  kclock_set_offset_ms(0);
  uint32_t now = kclock_ms();
  // Places the 32-bit clock about 100 ms before its wrap, at 4294967196. After a sleep of 150 ms
  // it reads about 50, and the unsigned difference taken as signed is still 150.
  kclock_set_offset_ms(int64_t(0x100000000) - int64_t(now) - 100);
  uint32_t before = kclock_ms();
  std::this_thread::sleep_for(150ms);
  uint32_t after = kclock_ms();
  EXPECT_GT(before, 0xffff0000u);
  EXPECT_LT(after, 1000u);
  EXPECT_GE(int32_t(after - before), 150);
  kclock_set_offset_ms(0);
}

std::atomic<bool> g_released{false};

void hold_start() {
  while (!g_released) std::this_thread::sleep_for(1ms);
}

TEST(KernelThreads, ThreadNotYetRunningCountsForUnload) {
  KModule m;
  m.name = "fake";
  std::atomic<bool> ran{false};
  kt_set_thread_start_hook(hold_start);
  {
    // The call object ends with this block, so the count of 1 seen afterwards belongs to the
    // created thread, which the start hook is still holding.
    KModuleCall call(&m);  // module code creating a thread
    auto fn = [](void* p) { *static_cast<std::atomic<bool>*>(p) = true; };
    ASSERT_NE(thread_create(nullptr, 0, fn, &ran, 0, nullptr, TS_RUN, 0), nullptr);
  }
  {
    std::lock_guard lk(m.m);
    EXPECT_EQ(m.active, 1) << "a thread that has not started is not counted";
  }
  g_released = true;
  {
    // What unloading waits for before dlclose.
    std::unique_lock lk(m.m);
    m.cv.wait(lk, [&] { return m.active == 0; });
  }
  EXPECT_TRUE(ran) << "the wait ended before the thread ran";
  kt_set_thread_start_hook(nullptr);
}

}  // namespace
