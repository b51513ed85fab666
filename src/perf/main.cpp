// perf: sequential write and read throughput of a file.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "perf/config.h"
#include "perf/filetests.h"
#include "perf/options.h"

namespace {

// Threads need little stack: their buffers are on the heap. A small one
// lets the largest thread count fit a 32-bit address space.
constexpr size_t kThreadStack = 256 * 1024;

// Set by a failed pass or a failed thread start and never cleared, so one failure decides the exit
// status. It is atomic because several threads may store to it at once.
std::atomic<bool> gPassFailed{false};
// Written by main before it starts a thread and only read afterwards, so a plain int is enough.
int gPid;

// t in the form of asctime, ending in a newline.
const char* timeText(time_t t, char (&buf)[64]) {
  struct tm tm;
  // The _r forms are needed because threads call this at the same time. The fallback text keeps
  // the newline that the callers' printf lines rely on.
  if (!localtime_r(&t, &tm) || !asctime_r(&tm, buf)) snprintf(buf, sizeof buf, "?\n");
  return buf;
}

int runPass(const PerfConfig& c, const char* path) {
  switch (c.testType) {
    case TestType::READ:
      return readTest(c, path);
    case TestType::WRITE:
      return writeTest(c, path);
    case TestType::WRITE_READ:
      // A failed write skips the read.
      return writeTest(c, path) == -1 ? -1 : readTest(c, path);
    case TestType::APPEND: {
      int w = writeTest(c, path);
      // The truncate test runs even after a failed write, and the pass succeeds only when both do.
      int t = truncTest(c);
      return w == -1 || t == -1 ? -1 : 0;
    }
    case TestType::TRUNCATE:
      return truncTest(c);
    case TestType::READ_EOF_TEST:
      return readEOFTest(c);
  }
  return -1;
}

// After a pass: false when the loop ends (a failed pass, or the count ran out).
bool nextPass(int result, int32_t* loops) {
  if (result == -1) {
    gPassFailed.store(true);
    return false;
  }
  // Only a positive count goes down: 3 becomes 2, 1, 0 and gives three passes. A count of 0 ends
  // after one pass, and -1 is left alone and goes on until a pass fails.
  if (*loops > 0) --*loops;
  return *loops > 0 || *loops == -1;
}

// What one thread gets: the configuration shared by all threads, which it only reads, and its own
// number, counted from 1.
struct ThreadArg {
  const PerfConfig* cfg;
  int number;
};

void* thrdFunc(void* p) {
  const ThreadArg& arg = *static_cast<const ThreadArg*>(p);
  const PerfConfig& c = *arg.cfg;
  char path[kFileNameMax + 16];
  // Thread 3 on "/tmp/f" works on "/tmp/f3". The 16 extra bytes hold the digits of any int and the
  // terminator.
  snprintf(path, sizeof path, "%s%d", c.fileName, arg.number);
  // The other tests would have all threads work on the one shared file, so for them a thread only
  // prints its start line.
  bool acts = c.testType == TestType::READ || c.testType == TestType::WRITE ||
              c.testType == TestType::WRITE_READ;
  int32_t loops = c.loopsPerThread;
  for (int pass = 1;; ++pass) {
    char now[64];
    printf("%d-%d Loop %d starting %s at %s", gPid, arg.number, pass, TestType2Str(c.testType),
           timeText(time(nullptr), now));
    int result = acts ? runPass(c, path) : 0;
    if (!nextPass(result, &loops)) break;
  }
  return nullptr;
}

void runThreads(PerfConfig* c, int32_t threads, int32_t loops) {
  c->threaded = 1;
  c->loopsPerThread = loops;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  // Sized once and never grown: the threads hold pointers to the elements, which must not move
  // before the joins.
  std::vector<ThreadArg> args(static_cast<size_t>(threads));
  std::vector<pthread_t> ids;
  ids.reserve(args.size());
  for (int32_t i = 0; i < threads; ++i) {
    args[static_cast<size_t>(i)] = {c, i + 1};
    pthread_t id;
    int rc = pthread_create(&id, &attr, thrdFunc, &args[static_cast<size_t>(i)]);
    if (rc != 0) {
      // The pthread calls return the error number, while perror reads errno.
      errno = rc;
      perror("pthread create failed");
      gPassFailed.store(true);
      // The threads that did start still run; ids holds only those, so only they are joined.
      continue;
    }
    ids.push_back(id);
  }
  pthread_attr_destroy(&attr);
  for (pthread_t id : ids) {
    int rc = pthread_join(id, nullptr);
    if (rc != 0) {
      errno = rc;
      perror("pthread join failed");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Whole lines reach a pipe as they are printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  PerfRun run;
  perf_defaults(&run);
  PerfConfig& c = run.cfg;
  gPid = static_cast<int>(getpid());

  int status = argc <= 1 ? perf_interactive(&run) : perf_options(argc, argv, &run);
  // Both set-up functions return -1 to go on, so 0 is an exit status too, as after "q".
  if (status >= 0) return status;
  if (!c.fileName[0]) {
    fputs(" No file name specified.\n", stderr);
    perf_usage(stdout);
    return kExitNoFile;
  }
  // setMode counts the choices of "a". A single one overrides the remove setting before the banner
  // prints it.
  if (c.appendCount == 1) c.removeBefore = 0;

  printf("%d Perf \n\tfile:\"%s\" mode:%s \n\trecordSize:%lld ioSize:%lld \n"
         "\tvalidate:%s direct:%s align:%s \n\tremove:%s loops:%d threads:%d\n",
         gPid, c.fileName, TestType2Str(c.testType), static_cast<long long>(c.recordSize),
         static_cast<long long>(c.ioSize), c.validate ? "ON" : "OFF", c.direct == 1 ? "ON" : "OFF",
         c.aligned ? "ON" : "OFF", c.removeBefore ? "ON" : "OFF", run.loops, run.threads);
  time_t started = time(nullptr);

  if (run.threads == 0) {
    int32_t loops = run.loops;
    for (int pass = 1;; ++pass) {
      char t0[64], now[64];
      printf("%d Perf started at %s", gPid, timeText(started, t0));
      printf("Loop %d starting %s at %s", pass, TestType2Str(c.testType), timeText(time(nullptr), now));
      if (!nextPass(runPass(c, c.fileName), &loops)) break;
    }
  } else {
    runThreads(&c, run.threads, run.loops);
  }
  return gPassFailed.load() ? kExitPassFailed : 0;
}
