/*
 * Holds what the library's entry points share: a process-wide lock and condition variable, error
 * texts written into the caller's buffers, the zero-fill switch, and the logging of escaped
 * exceptions.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "runtime/log.h"

#include "runtime/text.h"
#include "ufsmeta/tables.h"
#include "ufsmeta/ufsmeta.h"
#include "ufsmeta/ufsmeta_testing.h"

int32_t g_libLogLevel = 2;

UfsFd::~UfsFd() {
  if (fd >= 0) close(fd);
}

// A function-local static is built on first use, even when that comes from another file's static
// initialisation.
std::mutex& ufs_entryLock() {
  static std::mutex m;
  return m;
}

std::condition_variable& ufs_fileReleased() {
  static std::condition_variable c;
  return c;
}

namespace {
// FSUNI text into at most room bytes (nothing when there is no room for a unit and a terminator).
void putText(FSUNI* dst, uint64_t room, const char* text) {
  // The cap also keeps the later cast to int in range.
  uint64_t bytes = std::min<uint64_t>(room, 2048);
  if (bytes < 2 * sizeof(FSUNI)) {
    if (bytes >= sizeof(FSUNI)) dst[0] = 0;
    return;
  }
  mb2fsuni(dst, text, static_cast<int>(bytes));
}
}  // namespace

void ufs_volError(VolInfo* info, uint64_t textRoom, const char* text) {
  putText(VolInfoError(info), textRoom, text);
}

void ufs_mapError(FSMapInfo* map, uint64_t textRoom, const char* text) {
  putText(reinterpret_cast<FSUNI*>(FSMapInfoExtents(map)), textRoom, text);
}

namespace {
int g_writeZerosOverride = -1;
}

int writeZeros() {
  // The environment is read once, at the first call; later changes to it have no effect.
  static const int present = std::getenv("WRITEFILL") != nullptr ? 1 : 0;
  return g_writeZerosOverride >= 0 ? g_writeZerosOverride : present;
}

void ufs_setWriteZerosForTest(int on) { g_writeZerosOverride = on; }

// Call only from inside a catch handler: the bare rethrow terminates the process when no exception
// is active.
FSLONG ufs_entryFailed(const char* entry, FSLONG failure) {
  try {
    throw;
  } catch (const std::exception& e) {
    OSL_Log(LOG_Error, "%s failed: %s\n", entry, e.what());
  } catch (...) {
    OSL_Log(LOG_Error, "%s failed\n", entry);
  }
  return failure;
}
