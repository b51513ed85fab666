// Kernel operating-system layer and console log for module code.
#include "platform/kernel/kosl.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/kernel/ddi.h"
#include "runtime/sanmem.h"

// Carries a module's logging, semaphore, thread, time and memory calls onto kernel services. Log
// text goes through OSL_Log, which compares its level with the integer that g_threshold points at,
// formats into a stack buffer and sends one line to the console; thread, semaphore and signal
// functions report through it too. Semaphores are ksema_t objects laid in storage of a fixed size,
// either allocated here or supplied by the caller. When set, the two test hooks stand in for the
// clock and the delay.
const char* const LogLevel2Str[13] = {"Panic ", "Print ", "Error ", "Info  ", "SP    ",
                                      "Hook  ", "FSF   ", "Cache ", "LogIO ", "PhysIO",
                                      "Debug1", "Debug2", "High  "};

namespace {

int32_t g_privateLevel = LOG_Error;
int32_t* g_threshold = &g_privateLevel;

OslClockFn g_clockFn = nullptr;
OslSleepFn g_sleepFn = nullptr;

struct ThreadArg {
  OslThreadProc proc;
  void* arg;
};

void thread_tramp(void* p) {
  // Copied and freed before proc runs, so the block is returned even if proc never comes back.
  ThreadArg ta = *static_cast<ThreadArg*>(p);
  kmem_free(p, sizeof(ThreadArg));
  ta.proc(ta.arg);
}

}  // namespace

// ---- Log --------------------------------------------------------------------

const char* logLevelName(int32_t level) {
  static const char* const names[13] = {"Panic", "Print", "Error",  "Info",   "SP",
                                        "Hook",  "FSF",   "Cache",  "LogIO",  "PhysIO",
                                        "Debug1", "Debug2", "High"};
  return level >= 0 && level <= 12 ? names[level] : "High";
}

void OSL_SetLog(int32_t* threshold, const char*, const char*) {
  if (!threshold) return;
  // The clamp is written into the caller's own variable. Its address is then kept, so the variable
  // must outlive all logging, and later changes to it take effect without another call.
  if (*threshold > LOG_Debug2) *threshold = LOG_Debug2;
  g_threshold = threshold;
}

void OSL_Log(int32_t level, const char* format, ...) {
  char buf[1024];
  bool write = level <= *g_threshold;
  // A panic message is formatted even when the threshold hides it, because panic() below still
  // needs the text.
  if (write || level == LOG_Panic) {
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // One call gives one line: text from the first newline on is dropped.
    for (char* p = buf; *p; ++p)
      if (*p == '\n') {
        *p = '\0';
        break;
      }
  }
  if (write) {
    if (level >= 0 && level <= LOG_Debug2) cmn_err(CE_NOTE, "Log: %s %s", LogLevel2Str[level], buf);
    else cmn_err(CE_NOTE, "Log: %d %s", level, buf);
  }
  if (level == LOG_Panic) panic("%s", buf);
}

int32_t GetLogLevel() { return *g_threshold; }

// The kernel writes only to the console, which is the system log.
bool syslogfile() { return true; }

// No log-level file in the kernel.
void san_setLogLevel() {}

// Makes src printable in dst, always terminated; a null src gives an empty string. Bytes from 0x80
// up and backslashes pass unchanged.
char* log_escape(const char* src, char* dst, int dstBytes) {
  if (!dst || dstBytes <= 0) return dst;
  int o = 0;
  for (const unsigned char* s = reinterpret_cast<const unsigned char*>(src ? src : ""); *s; ++s) {
    char tmp[5];
    int n;
    if (*s == '\n') n = snprintf(tmp, sizeof tmp, "\\n");
    else if (*s < 0x20 || *s == 0x7f) n = snprintf(tmp, sizeof tmp, "\\x%02X", *s);
    else n = snprintf(tmp, sizeof tmp, "%c", *s);
    // Stops before an escape that would not fit whole with the terminator. With dstBytes 5, "a"
    // then byte 0x01 needs 1 + 4 characters, and 5 >= 5 leaves just "a"; with 6 both fit.
    if (o + n >= dstBytes) break;
    for (int i = 0; i < n; ++i) dst[o++] = tmp[i];
  }
  dst[o] = '\0';
  return dst;
}

// ---- Semaphores -------------------------------------------------------------
static_assert(sizeof(ksema_t) <= KOSL_SEM_BYTES);

OslSemaphore OSL_SemCreate(int count) {
  void* s = sanmem_memalign(8, KOSL_SEM_BYTES, "SEMC");
  memset(s, 0, KOSL_SEM_BYTES);
  OSL_SemCreateM(count, s);
  return s;
}

// Always the count 1: callers count releases on top of one take.
int OSL_SemCreateM(int, void* storage) {
  sema_init(static_cast<ksema_t*>(storage), 1, nullptr, SEMA_DRIVER, nullptr);
  return 0;
}

// The storage belongs to the caller, so nothing is released here.
int OSL_SemDestroyM(void*) { return 0; }

// Frees the block itself, so it suits only semaphores from OSL_SemCreate, not those set up in
// caller storage by OSL_SemCreateM.
int32_t OSL_SemDestroy(OslSemaphore s) { return sanmem_free(s); }

int OSL_SemSize() { return KOSL_SEM_BYTES; }

int OSL_SemUp(OslSemaphore s) {
  sema_v(static_cast<ksema_t*>(s));
  return 0;
}

int OSL_SemDown(OslSemaphore s) {
  sema_p(static_cast<ksema_t*>(s));
  return 0;
}

int OSL_SemDownInterruptible(OslSemaphore s) {
  int res = sema_p_sig(static_cast<ksema_t*>(s));
  // A nonzero result means the semaphore was not taken, so the caller must not release it.
  if (res != 0) OSL_Log(LOG_Print, "OSL_SemDownInterruptible: sema_p_sig caught a signal. res:%d", res);
  return res;
}

int OSL_SemIsTaken(OslSemaphore s) { return sema_held(static_cast<ksema_t*>(s)); }

int OSL_SemTryDown(OslSemaphore s) { return s != nullptr && sema_tryp(static_cast<ksema_t*>(s)) != 0 ? 1 : 0; }

// ---- Threads, process, time -------------------------------------------------

int OSL_CreateThread(OslThreadProc proc, void* arg) {
  pid_t pid = ddi_get_pid();
  proc_t* pp = ddi_curproc();
  if (!pp) {
    OSL_Log(LOG_Error, "kernel OSL_CreateThread failed to get proc pointer for pid:%d", pid);
    return -1;
  }
  // On the heap because this function may return before the new thread reads it. Once
  // thread_create succeeds the block belongs to thread_tramp and must not be touched here; on
  // failure it is freed below.
  auto* ta = static_cast<ThreadArg*>(kmem_alloc(sizeof(ThreadArg), KM_SLEEP));
  ta->proc = proc;
  ta->arg = arg;
  kthread_t* kt = thread_create(nullptr, 0, thread_tramp, ta, 0, pp, TS_RUN, 0);
  if (!kt) {
    kmem_free(ta, sizeof(ThreadArg));
    OSL_Log(LOG_Error, "kernel OSL_CreateThread failed. pid:%d", pid);
    return -1;
  }
  OSL_Log(LOG_Debug1, "kernel OSL_CreateThread parent pid:%d param:%p kthread:%p", pid, arg,
          static_cast<void*>(kt));
  return 0;
}

int OSL_GetProcessId() { return ddi_get_pid(); }

int OSL_RandomBytes(void* buf, uint32_t len) {
  return random_get_pseudo_bytes(static_cast<uint8_t*>(buf), len) == 0 ? 0 : -1;
}

uint32_t OSL_MSeconds() { return g_clockFn ? g_clockFn() : kclock_ms(); }

void OSL_SleepMS(uint32_t ms) {
  int32_t n = static_cast<int32_t>(ms);  // a signed count in the kernel
  // A value of 0x80000000 or more turns negative and returns at once, as 0 does, without reaching
  // the test hook.
  if (n <= 0) return;
  if (g_sleepFn) {
    g_sleepFn(ms);
    return;
  }
  // Widened before multiplying: 3,000,000 ms is 3,000,000,000 microseconds, more than a 32-bit int
  // holds.
  delay(drv_usectohz(static_cast<clock_t>(n) * 1000));
}

int OSL_CheckSignal() {
  if (!issig(JUSTLOOKING)) return 0;
  OSL_Log(LOG_Print, "osl_solaris_kernel: OSL_CheckSignal: signal %d caught.\n", kthread_cursig());
  return 1;
}

const char* OSL_GetEnv(const char*) { return nullptr; }

void* OSL_getmem(uint32_t size) { return kmem_alloc(size, KM_SLEEP); }

// The size must be the one given to OSL_getmem, since kmem_free relies on it.
void OSL_freemem(void* p, uint32_t size) { kmem_free(p, size); }

// Turns backslashes (0x5C) into slashes (0x2F) in place, up to the terminating zero.
void OSL_TransPath(FSUNI* path) {
  if (!path) return;
  for (; *path; ++path)
    if (*path == 0x5C) *path = 0x2F;
}

void OSL_SetClockForTest(OslClockFn fn) { g_clockFn = fn; }
void OSL_SetSleepForTest(OslSleepFn fn) { g_sleepFn = fn; }
