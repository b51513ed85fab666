// perf: the settings of a run, read by every test and thread.
#pragma once
#include <cstdint>

enum class TestType : int32_t {
  READ = 0,
  WRITE = 1,
  WRITE_READ = 2,
  APPEND = 3,
  TRUNCATE = 4,
  READ_EOF_TEST = 5,
};

// The test's name in banners and loop lines.
const char* TestType2Str(TestType t);

constexpr int kFileNameMax = 1023;

struct PerfConfig {
  char fileName[kFileNameMax + 1];  // threads append their number
  char validate;                    // 0 none, '-' letter ramp, else that byte
  int32_t appendCount;              // nonzero: write tests append
  int32_t direct;                   // 1: direct-I/O advice on each file
  int32_t aligned;                  // nonzero: buffer on an 8192 boundary
  int32_t header;                   // nonzero: records begin with a header
  int32_t removeBefore;             // 1 remove before writing; nonzero: no truncation
  int32_t removeAfter;              // 1: remove after each pass
  int32_t loopsPerThread;
  TestType testType;
  int32_t threaded;
  int32_t closeDelay;  // seconds before closing after a write or read
  int64_t recordSize;  // bytes per call
  int64_t ioSize;      // bytes per pass
};

// What a run is given besides the record.
struct PerfRun {
  PerfConfig cfg;
  int32_t loops;    // 0 or 1 one pass, n > 1 n passes, -1 without end
  int32_t threads;  // 0 to kMaxThreads
};

constexpr int32_t kMaxThreads = 1999;

// Exit statuses.
constexpr int kExitUsage = 1;       // -?, an unknown option, a missing argument
constexpr int kExitBadValue = 2;    // a value an option refuses
constexpr int kExitNoFile = 3;      // no usable file name
constexpr int kExitPassFailed = 4;  // some pass failed

void perf_defaults(PerfRun* run);
