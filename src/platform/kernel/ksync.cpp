// Kernel mutexes, condition variables and counting semaphores. Waiters park
// on their own thread context, so a caller's interruption can end a wait.
#include <pthread.h>
#include <sched.h>

#include "platform/kernel/khost.h"

namespace {

// Builds mutexes on pthreads, and condition variables and semaphores on a first-come list of
// waiters kept in the object's own opaque words. A waiting thread links a Waiter from its stack
// under the object's Spin, then parks in wait_grant; cv_signal, cv_broadcast or sema_v unlinks it,
// marks it granted and wakes it. The granted flag, not the wakeup, decides the outcome, so each
// change to list, flag or semaphore count after initialisation happens under that Spin.
struct MutexImpl {
  pthread_mutex_t m;
  kthread_t* owner;
};
static_assert(sizeof(MutexImpl) <= sizeof(kmutex_t));

MutexImpl* impl(kmutex_t* mp) { return reinterpret_cast<MutexImpl*>(mp); }
const MutexImpl* impl(const kmutex_t* mp) { return reinterpret_cast<const MutexImpl*>(mp); }

// Short spin lock over a waiter list; held only to link, unlink and wake.
class Spin {
 public:
  // Uses the first four bytes of the object's word 0, where zero means free; the init functions
  // therefore clear that word.
  explicit Spin(uint64_t* word) : w_(reinterpret_cast<std::atomic<uint32_t>*>(word)) {
    // Yields the processor once 65 tries have failed, so that a preempted holder can run.
    for (int n = 0; w_->exchange(1, std::memory_order_acquire) != 0; ++n)
      if (n > 64) sched_yield();
  }
  ~Spin() { w_->store(0, std::memory_order_release); }
  Spin(const Spin&) = delete;
  Spin& operator=(const Spin&) = delete;

 private:
  std::atomic<uint32_t>* w_;
};
static_assert(sizeof(std::atomic<uint32_t>) == 4);

// Lives on the waiting thread's stack, so it must be off the list before the wait returns: a grant
// unlinks it, or wait_grant does.
struct Waiter {
  kthread_t* t;
  Waiter* next;
  bool granted;
};

// kcondvar_t: [0] lock, [1] head. ksema_t: [0] lock, [1] head, [2] count.
Waiter*& head(uint64_t* o) { return *reinterpret_cast<Waiter**>(&o[1]); }

// Adds at the tail, which makes grants first come, first served. The caller holds the Spin, as for
// unlink and grant_first.
void append(uint64_t* o, Waiter* w) {
  Waiter** pp = &head(o);
  while (*pp) pp = &(*pp)->next;
  *pp = w;
}

bool unlink(uint64_t* o, Waiter* w) {
  for (Waiter** pp = &head(o); *pp; pp = &(*pp)->next)
    if (*pp == w) {
      *pp = w->next;
      return true;
    }
  return false;
}

// Grants the first waiter; false when there is none.
bool grant_first(uint64_t* o) {
  Waiter* w = head(o);
  if (!w) return false;
  head(o) = w->next;
  w->granted = true;
  // Woken while the Spin is still held: the waiter must take it to see the grant, so w cannot
  // vanish from its stack during this call.
  kt_wake(w->t);
  return true;
}

bool granted(uint64_t* o, Waiter* w) {
  Spin s(o);
  return w->granted;
}

enum class WaitEnd { Granted, Interrupted, TimedOut };

// Parks until granted, or interrupted (sig), or past deadline (>= 0).
WaitEnd wait_grant(uint64_t* o, Waiter* w, bool sig, int64_t deadline) {
  kthread_t* t = w->t;
  for (;;) {
    if (granted(o, w)) return WaitEnd::Granted;
    bool intr = sig && t->interrupted.load();
    bool late = deadline >= 0 && kclock_boot_ms() >= deadline;
    if (intr || late) {
      Spin s(o);
      // A grant may have come since the check above. It must be honoured, or a signal or semaphore
      // unit would be lost with this waiter.
      if (w->granted) return WaitEnd::Granted;
      unlink(o, w);
      // Interruption wins when the deadline has passed as well.
      return intr ? WaitEnd::Interrupted : WaitEnd::TimedOut;
    }
    // Any return leads to a fresh check, so an early wakeup costs only another pass.
    kt_park(t, sig, deadline);
  }
}

WaitEnd cv_wait_common(kcondvar_t* cvp, kmutex_t* mp, bool sig, int64_t deadline) {
  uint64_t* o = cvp->_opaque;
  Waiter w{kt_current(), nullptr, false};
  // Returns with mp still held, never having released it.
  if (sig && w.t->interrupted.load()) return WaitEnd::Interrupted;
  {
    Spin s(o);
    // Queued before mp is released, so a signal sent by the next holder of mp finds this waiter.
    append(o, &w);
  }
  mutex_exit(mp);
  WaitEnd end = wait_grant(o, &w, sig, deadline);
  mutex_enter(mp);
  return end;
}

// The count lives in its own 64-bit slot (signed view of the unsigned word).
int64_t& sema_count(ksema_t* sp) { return *reinterpret_cast<int64_t*>(&sp->_opaque[2]); }

// A release counts and wakes the first waiter, which then takes the count
// unless a running thread took it first (then it waits again): the count
// never waits for a sleeper to be scheduled, so a short section under a
// busy semaphore forms no convoy.
int sema_take(ksema_t* sp, bool sig) {
  uint64_t* o = sp->_opaque;
  for (;;) {
    Waiter w{kt_current(), nullptr, false};
    {
      Spin s(o);
      if (sema_count(sp) > 0) {
        --sema_count(sp);
        return 0;
      }
      if (sig && w.t->interrupted.load()) return 1;
      append(o, &w);
    }
    if (wait_grant(o, &w, sig, -1) != WaitEnd::Granted) return 1;
  }
}

}  // namespace

extern "C" {

void mutex_init(kmutex_t* mp, const char*, kmutex_type_t, void*) {
  MutexImpl* m = impl(mp);
  pthread_mutex_init(&m->m, nullptr);
  m->owner = nullptr;
}

void mutex_destroy(kmutex_t* mp) { pthread_mutex_destroy(&impl(mp)->m); }

void mutex_enter(kmutex_t* mp) {
  MutexImpl* m = impl(mp);
  kthread_t* self = kt_current();
  // Tested before locking, because a default pthread mutex gives no dependable error when its
  // holder locks it again.
  if (m->owner == self) panic("mutex_enter: recursive enter of mutex %p", static_cast<void*>(mp));
  pthread_mutex_lock(&m->m);
  m->owner = self;
}

int mutex_tryenter(kmutex_t* mp) {
  MutexImpl* m = impl(mp);
  if (pthread_mutex_trylock(&m->m) != 0) return 0;
  m->owner = kt_current();
  return 1;
}

void mutex_exit(kmutex_t* mp) {
  MutexImpl* m = impl(mp);
  // Cleared while still locked; after the unlock it could erase the next holder's mark.
  m->owner = nullptr;
  pthread_mutex_unlock(&m->m);
}

int mutex_owned(const kmutex_t* mp) { return impl(mp)->owner == kt_current() ? 1 : 0; }

void cv_init(kcondvar_t* cvp, const char*, kcv_type_t, void*) {
  cvp->_opaque[0] = 0;
  cvp->_opaque[1] = 0;
}

void cv_destroy(kcondvar_t*) {}

void cv_wait(kcondvar_t* cvp, kmutex_t* mp) { cv_wait_common(cvp, mp, false, -1); }

int cv_wait_sig(kcondvar_t* cvp, kmutex_t* mp) {
  return cv_wait_common(cvp, mp, true, -1) == WaitEnd::Interrupted ? 0 : 1;
}

clock_t cv_timedwait(kcondvar_t* cvp, kmutex_t* mp, clock_t timeout) {
  // Moves the absolute lbolt timeout onto the boot clock used by wait_grant, one tick counting as
  // one millisecond. With lbolt 5000, boot clock 2000 and timeout 5300, the deadline is 5300 -
  // 3000 = 2300, still 300 ahead.
  int64_t deadline = timeout - (ddi_get_lbolt64() - kclock_boot_ms());
  return cv_wait_common(cvp, mp, false, deadline) == WaitEnd::TimedOut ? -1 : 1;
}

clock_t cv_timedwait_sig(kcondvar_t* cvp, kmutex_t* mp, clock_t timeout) {
  int64_t deadline = timeout - (ddi_get_lbolt64() - kclock_boot_ms());
  switch (cv_wait_common(cvp, mp, true, deadline)) {
    case WaitEnd::Interrupted: return 0;
    case WaitEnd::TimedOut: return -1;
    default: return 1;
  }
}

// With nobody waiting the signal is not remembered.
void cv_signal(kcondvar_t* cvp) {
  Spin s(cvp->_opaque);
  grant_first(cvp->_opaque);
}

void cv_broadcast(kcondvar_t* cvp) {
  Spin s(cvp->_opaque);
  while (grant_first(cvp->_opaque)) {
  }
}

void sema_init(ksema_t* sp, unsigned int count, const char*, ksema_type_t, void*) {
  sp->_opaque[0] = 0;
  sp->_opaque[1] = 0;
  sp->_opaque[2] = 0;
  sema_count(sp) = count;
}

void sema_destroy(ksema_t*) {}

void sema_p(ksema_t* sp) { sema_take(sp, false); }

int sema_p_sig(ksema_t* sp) { return sema_take(sp, true); }

int sema_tryp(ksema_t* sp) {
  Spin s(sp->_opaque);
  if (sema_count(sp) <= 0) return 0;
  --sema_count(sp);
  return 1;
}

void sema_v(ksema_t* sp) {
  Spin s(sp->_opaque);
  ++sema_count(sp);
  grant_first(sp->_opaque);
}

// The answer is a snapshot: another thread may change the count as soon as the Spin is released.
int sema_held(ksema_t* sp) {
  Spin s(sp->_opaque);
  return sema_count(sp) <= 0 ? 1 : 0;
}

}  // extern "C"
