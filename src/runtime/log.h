// The leveled log shared by all code in a process, and the log-level file.
#pragma once
#include <cstdint>

enum LogLevel : int32_t {
  LOG_Panic = 0,
  LOG_Print = 1,
  LOG_Error = 2,
  LOG_Info = 3,
  LOG_SP = 4,
  LOG_Hook = 5,
  LOG_FSF = 6,
  LOG_Cache = 7,
  LOG_LogIO = 8,
  LOG_PhysIO = 9,
  LOG_Debug1 = 10,
  LOG_Debug2 = 11,
  LOG_High = 12,
};

// Log arguments: the low 32 bits of a pointer or an address for "%x", a
// 64-bit value for "%lld".
inline unsigned low32(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }
inline unsigned low32(uint64_t v) { return static_cast<unsigned>(v); }
inline long long ll(int64_t v) { return static_cast<long long>(v); }

// Name written in front of file and screen lines ("Panic" ... "High").
const char* logLevelName(int32_t level);

void OSL_SetLog(int32_t* threshold, const char* destination, const char* ident);
void OSL_Log(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int32_t GetLogLevel();
bool syslogfile();
void san_setLogLevel();

// Escapes control characters of outside text for a log line ("\n" -> "\\n",
// others as "\\xNN"); returns dst, always terminated.
char* log_escape(const char* src, char* dst, int dstBytes);
