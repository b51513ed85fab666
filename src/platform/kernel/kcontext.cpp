// Thread contexts, callers, credentials, kernel threads and the signal test.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <poll.h>
#include <climits>
#include <ctime>
#include <pthread.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/kernel/khost.h"
#include "platform/kernel/khost_testing.h"
#include "platform/prefix.h"

namespace {

// The calling thread's context. thread_main sets it for kernel threads and kt_adopt for others; a
// thread with neither gets one for the host process on first use.
thread_local std::shared_ptr<kthread_t> t_self;

std::atomic<void (*)()> g_start_hook{nullptr};

struct ThreadStart {
  std::shared_ptr<kthread_t> kt;
  void (*fn)(void*);
  void* arg;
};

// Counts the thread in its module's calls from before it starts until its
// routine returns (or it leaves by thread_exit), so that the module is not
// unloaded under it.
void count_call(KModule* m) {
  if (!m) return;
  std::lock_guard lk(m->m);
  ++m->active;
}

// Gives back the count taken by count_call, on return and also when thread_exit unwinds the stack.
// The notification at zero wakes whoever waits for the module to fall idle.
class CountedCall {
 public:
  explicit CountedCall(KModule* m) : m_(m) {}
  ~CountedCall() {
    kt_current()->module = nullptr;
    if (!m_) return;
    std::lock_guard lk(m_->m);
    if (--m_->active == 0) m_->cv.notify_all();
  }
  CountedCall(const CountedCall&) = delete;
  CountedCall& operator=(const CountedCall&) = delete;

 private:
  KModule* m_;
};

void* thread_main(void* p) {
  // Owns the start record from here on, so it is freed on either way out.
  std::unique_ptr<ThreadStart> st(static_cast<ThreadStart*>(p));
  // Must come before the CountedCall, whose destructor reaches this context through kt_current.
  t_self = st->kt;
  {
    CountedCall call(st->kt->module);  // counted by thread_create
    if (auto hook = g_start_hook.load()) hook();
    st->fn(st->arg);
  }
  // Dropped only after the inner block has ended; otherwise the CountedCall destructor would make
  // a fresh context for the host process.
  t_self.reset();
  return nullptr;
}

}  // namespace

proc::~proc() {
  if (p_pidfd >= 0) close(p_pidfd);
}

std::shared_ptr<proc> kt_host_proc() {
  static std::shared_ptr<proc> host = [] {
    auto p = std::make_shared<proc>();
    p->p_pid = getpid();
    p->p_cred = {geteuid(), getuid(), getegid(), getgid()};
    p->p_pidfd = kt_pidfd_open(p->p_pid);
    return p;
  }();
  return host;
}

int kt_pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

namespace {

// The positive pid a line "key<n>" of the /proc file at path names, or -1.
pid_t proc_pid_field(const char* path, const char* key) {
  FILE* f = std::fopen(path, "re");
  if (!f) return -1;
  pid_t pid = -1;
  char line[128];
  const size_t klen = std::strlen(key);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, klen) == 0) {
      pid = static_cast<pid_t>(std::atoi(line + klen));
      break;
    }
  std::fclose(f);
  return pid > 0 ? pid : -1;
}

}  // namespace

pid_t kt_pidfd_pid(int pidfd) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", pidfd);
  return proc_pid_field(path, "Pid:");
}

bool kt_proc_alive(const proc* p) {
  if (!p || p->p_pidfd < 0) return false;
  // A pidfd reads as ready once its process has ended.
  pollfd pfd{p->p_pidfd, POLLIN, 0};
  int rc;
  while ((rc = poll(&pfd, 1, 0)) < 0 && errno == EINTR) {
  }
  // Zero ready descriptors means the process still runs; a poll error counts as ended.
  return rc == 0;
}

// Takes over pidfd: the record's destructor closes it, even when null is returned, so the caller
// must not close it again. Effective and real ids get the same value.
std::shared_ptr<proc> kt_make_proc(int pidfd, uid_t uid, gid_t gid) {
  auto p = std::make_shared<proc>();
  p->p_pidfd = pidfd;
  p->p_pid = pidfd >= 0 ? kt_pidfd_pid(pidfd) : -1;
  p->p_cred = {uid, uid, gid, gid};
  if (p->p_pid <= 0 || !kt_proc_alive(p.get())) return nullptr;
  return p;
}

namespace {

// A calling thread seen lately: its command-name file, whose reads fail once
// the thread has ended (even when its id names another thread by then), and
// its process, with the credentials of its last call.
struct CallerThread {
  int commfd = -1;
  std::shared_ptr<proc> p;
  CallerThread() = default;
  CallerThread(const CallerThread&) = delete;
  CallerThread& operator=(const CallerThread&) = delete;
  ~CallerThread() {
    if (commfd >= 0) close(commfd);
  }
};

constexpr size_t kCallerThreadsKept = 128;
std::mutex g_callers_m;
std::unordered_map<pid_t, std::shared_ptr<CallerThread>> g_callers;  // under g_callers_m

// The live thread's command name into comm (16 bytes); false once it ended.
bool read_comm(int fd, char* comm) {
  char buf[64];
  ssize_t n;
  while ((n = pread(fd, buf, sizeof buf - 1, 0)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return false;
  buf[n] = '\0';
  buf[std::min<size_t>(std::strcspn(buf, "\n"), 15)] = '\0';
  std::memcpy(comm, buf, std::strlen(buf) + 1);
  return true;
}

pid_t tgid_of(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(tid));
  return proc_pid_field(path, "Tgid:");
}

}  // namespace

std::shared_ptr<proc> kt_thread_caller(pid_t tid, uid_t uid, gid_t gid, char* comm) {
  comm[0] = '\0';
  if (tid <= 0) return nullptr;
  std::shared_ptr<CallerThread> known;
  {
    std::lock_guard lk(g_callers_m);
    if (auto it = g_callers.find(tid); it != g_callers.end()) known = it->second;
  }
  // The thread lives, so its process does too and the pidfd pins that one.
  if (known && read_comm(known->commfd, comm) && known->p->p_cred.cr_uid == uid &&
      known->p->p_cred.cr_gid == gid)
    return known->p;
  const pid_t tgid = tgid_of(tid);
  if (tgid <= 0) return nullptr;
  auto t = std::make_shared<CallerThread>();
  const std::string path = "/proc/" + std::to_string(tgid) + "/task/" + std::to_string(tid) + "/comm";
  t->commfd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (t->commfd < 0) return nullptr;
  t->p = kt_make_proc(kt_pidfd_open(tgid), uid, gid);
  // Read after the pidfd was taken: the thread still lived, so did its process.
  if (!t->p || !read_comm(t->commfd, comm)) return nullptr;
  std::lock_guard lk(g_callers_m);
  if (g_callers.size() >= kCallerThreadsKept) g_callers.clear();
  g_callers[tid] = t;
  return t->p;
}

std::shared_ptr<kthread_t> kt_current_shared() {
  if (!t_self) {
    t_self = std::make_shared<kthread_t>();
    t_self->caller = kt_host_proc();
  }
  return t_self;
}

kthread_t* kt_current() { return kt_current_shared().get(); }

void kt_adopt(std::shared_ptr<kthread_t> t) { t_self = std::move(t); }

int64_t kclock_boot_ms() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Sleeps until kt_wake, an interrupt (only if sig is set) or the absolute kclock_boot_ms deadline;
// a negative deadline means no limit. With deadline 5000 at time 4800 it waits 200 ms, then tests
// again. A wake sent before the park is remembered in woken and ends it at once. The reason for
// returning is not reported, so callers must test their own condition.
void kt_park(kthread_t* t, bool sig, int64_t deadline_ms) {
  std::unique_lock lk(t->park_m);
  while (!t->woken && !(sig && t->interrupted.load())) {
    if (deadline_ms < 0) {
      t->park_cv.wait(lk);
    } else {
      int64_t left = deadline_ms - (kclock_boot_ms() );
      if (left <= 0) break;
      t->park_cv.wait_for(lk, std::chrono::milliseconds(left));
    }
  }
  // Uses up the wake, so that the next park sleeps again.
  t->woken = false;
}

void kt_wake(kthread_t* t) {
  std::lock_guard lk(t->park_m);
  t->woken = true;
  t->park_cv.notify_all();
}

// Changes the flags under park_m, so a thread between its test and its wait cannot miss the
// interrupt. cursig is stored first, so whoever sees interrupted set also finds the signal. The
// state stays until kt_clear_interrupt.
void kt_interrupt(kthread_t* t, int sig) {
  std::lock_guard lk(t->park_m);
  t->cursig = sig;
  t->interrupted = true;
  t->park_cv.notify_all();
}

void kt_clear_interrupt(kthread_t* t) {
  std::lock_guard lk(t->park_m);
  t->interrupted = false;
  t->cursig = 0;
}

// Closes files still listed as held, newest first, with a warning for each. The entry is taken off
// the list before closef, so the loop always moves on.
void kt_release_held(kthread_t* t) {
  while (!t->held.empty()) {
    auto [fd, fp] = t->held.back();
    t->held.pop_back();
    cmn_err(CE_WARN, "kernelhost: descriptor %d held with getf was not released", fd);
    closef(fp);
  }
}

KModuleCall::KModuleCall(KModule* m) : mod_(m) {
  kthread_t* t = kt_current();
  // The previous module is kept so that nested calls restore it on the way out.
  saved_ = t->module;
  t->module = m;
  if (m) {
    std::lock_guard lk(m->m);
    ++m->active;
  }
}

KModuleCall::~KModuleCall() {
  kt_current()->module = saved_;
  if (mod_) {
    std::lock_guard lk(mod_->m);
    if (--mod_->active == 0) mod_->cv.notify_all();
  }
}

extern "C" {

cred_t* ddi_get_cred(void) { return &kt_current()->caller->p_cred; }
uid_t crgetuid(const cred_t* cr) { return cr ? cr->cr_uid : 0; }
uid_t crgetruid(const cred_t* cr) { return cr ? cr->cr_ruid : 0; }
gid_t crgetgid(const cred_t* cr) { return cr ? cr->cr_gid : 0; }
cred_t* crdup(const cred_t* cr) { return cr ? new (std::nothrow) cred_t(*cr) : nullptr; }
void crfree(cred_t* cr) { delete cr; }
pid_t ddi_get_pid(void) { return kt_current()->caller->p_pid; }

// getrandom may deliver fewer bytes than asked for, so the loop advances until the buffer is full.
int random_get_pseudo_bytes(uint8_t* ptr, size_t len) {
  while (len > 0) {
    ssize_t n = getrandom(ptr, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    ptr += n;
    len -= size_t(n);
  }
  return 0;
}
proc_t* ddi_curproc(void) { return kt_current()->caller.get(); }
kthread_t* ddi_curthread(void) { return kt_current(); }
pid_t proc_pid(const proc_t* p) { return p ? p->p_pid : 0; }

int ddi_proc_runs(pid_t pid, const char* exe) {
  if (pid <= 0 || !exe) return 0;
  char link[64];
  snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
  char running[PATH_MAX];
  const ssize_t n = readlink(link, running, sizeof running - 1);
  if (n <= 0) return 0;
  // readlink writes no terminator, which is why one byte of the buffer was held back.
  running[n] = 0;
  // An executable replaced since the start reads "... (deleted)" and matches nothing.
  char installed[PATH_MAX];
  if (!realpath(prefix_path(exe).c_str(), installed)) return 0;
  return std::strcmp(running, installed) == 0 ? 1 : 0;
}

kthread_t* thread_create(caddr_t, size_t, void (*fn)(void*), void* arg, size_t, proc_t* pp, int,
                         pri_t) {
  kthread_t* self = kt_current();
  auto kt = std::make_shared<kthread_t>();
  // A given pp must already be owned by a shared_ptr for shared_from_this to work; the thread then
  // keeps that process record alive.
  kt->caller = pp ? pp->shared_from_this() : self->caller;
  kt->module = self->module;
  auto* st = new ThreadStart{kt, fn, arg};
  // Counted before the thread exists, so the module cannot appear idle between creation and the
  // thread's first step.
  count_call(kt->module);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t th;
  int rc = pthread_create(&th, &attr, thread_main, st);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete st;
    // The thread never ran, so no CountedCall will give the count back; it is undone here.
    if (KModule* m = kt->module) {
      std::lock_guard lk(m->m);
      if (--m->active == 0) m->cv.notify_all();
    }
    return nullptr;
  }
  return kt.get();
}

void thread_exit(void) {
  // Unwinds the thread's stack, so the module-call count is kept.
  pthread_exit(nullptr);
}

// The argument is ignored: JUSTLOOKING and FORREAL give the same answer, and neither clears the
// interrupt.
int issig(int) { return kt_current()->interrupted.load() ? 1 : 0; }
int kthread_cursig(void) { return kt_current()->cursig.load(); }

}  // extern "C"

void kt_set_thread_start_hook(void (*fn)()) { g_start_hook = fn; }
