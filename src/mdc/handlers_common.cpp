// Shared parts of the request handlers: reply buffers, MAXDGRAM, path
// joining and checking, registration.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "lan/bodies.h"
#include "lan/dgram.h"
#include "lan/server.h"
#include "mdc/handlers.h"
#include "mdc/handlers_testing.h"
#include "runtime/log.h"
#include "runtime/osl.h"
#include "runtime/sanmem.h"
#include "runtime/text.h"

namespace {

// Provides the steps the request handlers share: sizing and filling reply buffers, checking a
// reply's length, and building and checking file paths. A handler gets its buffer from
// SP_InitReply and passes the finished reply through SP_FitReply. For paths, GetNextString finds
// the file name, ConcatFilenameToPath joins it to the mount point and PathLiesUnder judges the
// result. The join reports no error, so its result must go through that check.
constexpr FSULONG MAXDGRAM_MIN = 1024;
constexpr FSULONG MAXDGRAM_DEFAULT = 65536;

std::atomic<FSULONG> maxDgramCached{0};

// Returns maxUnits when no zero unit is found, which callers use to detect an unterminated string.
int units(const FSUNI* s, int maxUnits) {
  return static_cast<int>(fsuni_strnlen(s, static_cast<size_t>(maxUnits)));
}

}  // namespace

FSULONG maxDgramSize() {
  // Zero means not read yet. Threads racing through the first call work out the same value, so
  // relaxed ordering is enough.
  FSULONG v = maxDgramCached.load(std::memory_order_relaxed);
  if (v != 0) return v;
  long long wanted = MAXDGRAM_DEFAULT;
  // Text that is not a number gives 0, which is below the minimum and so ends up as the largest
  // payload, as does the default of 65536.
  if (const char* env = OSL_GetEnv("MAXDGRAM")) wanted = std::strtoll(env, nullptr, 10);
  // A reply buffer must hold every fixed part and fit one datagram.
  if (wanted < MAXDGRAM_MIN || wanted > DGRAM_MaxPayload) wanted = DGRAM_MaxPayload;
  v = static_cast<FSULONG>(wanted);
  maxDgramCached.store(v, std::memory_order_relaxed);
  return v;
}

void maxDgramSize_ResetForTest() { maxDgramCached.store(0); }

LanHeader* SP_InitReply(const LanHeader* request, FSULONG size, FSLibTable* backend) {
  auto* reply = static_cast<LanHeader*>(sanmem_memalign(8, size, "hnal"));
  if (reply == nullptr) {
    OSL_Log(LOG_Error, "SP_InitReply failed to malloc reply of %d bytes\n", static_cast<int>(size));
    return nullptr;
  }
  // Fields a handler never sets go out as zero, not as old heap contents.
  std::memset(reply, 0, size);
  const FSULONG revision =
      backend != nullptr ? static_cast<FSULONG>(backend->FS_GetVersion()) : request->revision;
  LANSUP_InitReplyHeader(reply, request, size, revision);
  return reply;
}

LanHeader* SP_FitReply(LanHeader* reply, const LanHeader* request, uint64_t length,
                       FSULONG bufferBytes, FSULONG shortBytes, FSLibTable* backend,
                       bool* replaced) {
  *replaced = false;
  // Compared in 64 bits, so the narrowing cast below cannot lose anything.
  if (length <= bufferBytes) {
    reply->length = static_cast<FSULONG>(length);
    return reply;
  }
  OSL_Log(LOG_Error, "reply of function %d states %llu bytes in a buffer of %u, not sent\n",
          static_cast<int>(request->functionCode), static_cast<unsigned long long>(length),
          static_cast<unsigned>(bufferBytes));
  // The old buffer and all it held are gone from here on, so callers must continue with the
  // returned pointer and write their result into it afterwards.
  sanmem_free(reply);
  *replaced = true;
  return SP_InitReply(request, shortBytes, backend);
}

FSUNI* GetNextString(FSUNI* field, int fieldBytes) {
  const int n = fieldBytes / 2;
  for (int i = 0; i < n - 1; ++i) {
    // With 8 units, "ab", zero, "cd", zero returns the address of "cd"; "ab", zero, "cdefg" has no
    // second zero in the field and returns null.
    if (field[i] == 0) {
      // The next string must end inside the field as well.
      if (units(field + i + 1, n - i - 1) == n - i - 1) return nullptr;
      return field + i + 1;
    }
  }
  return nullptr;
}

// Copies part by part and terminates out after each one. A part that does not fit is left out
// whole, never cut, so an overlong name leaves just the mount point, which PathLiesUnder refuses.
FSUNI* ConcatFilenameToPath(const FSUNI* fileName, const FSUNI* mountPoint, FSUNI separator,
                            FSUNI* out, int outBytes) {
  const int outUnits = outBytes / 2;
  if (outUnits < 1) return out;
  out[0] = 0;
  int m = units(mountPoint, outUnits);
  int n = fsunilength(fileName);
  if (separator == 0) {
    if (2 * (m + 1) > outBytes) return out;
    std::memcpy(out, mountPoint, 2 * m);
    out[m] = 0;
    if (2 * (m + n + 1) > outBytes) return out;
    std::memcpy(out + m, fileName, 2 * n);
    out[m + n] = 0;
    return out;
  }
  if (2 * m + 1 >= outBytes) return out;
  std::memcpy(out, mountPoint, 2 * m);
  out[m] = 0;
  // Avoids a doubled separator: "/mnt/a" and "/b" become "/mnt/a/b", and so do "/mnt/a/" and "b".
  if (m == 0 || out[m - 1] != separator) {
    if (2 * (m + 1) >= outBytes) return out;
    out[m++] = separator;
    out[m] = 0;
  }
  if (n > 1 && fileName[0] == separator) {
    ++fileName;
    --n;
  }
  const int bytesLeft = outBytes - 2 * m;
  if (2 * (n + 1) < bytesLeft) {
    std::memcpy(out + m, fileName, 2 * n);
    out[m + n] = 0;
  }
  return out;
}

bool PathLiesUnder(const FSUNI* path, const FSUNI* mountPoint) {
  char p[4 * LAN_FSUNI_FIELD_UNITS];
  char mp[4 * LAN_FSUNI_FIELD_UNITS];
  // A path that cannot be converted is refused, not compared in part.
  if (fsuni2mb_name(p, path, sizeof(p)) != 0 || fsuni2mb_name(mp, mountPoint, sizeof(mp)) != 0) {
    return false;
  }
  // Trailing slashes are dropped from the mount point so that "/mnt/a/" and "/mnt/a" act alike;
  // "/" shrinks to length 0 and matches every absolute path.
  size_t base = std::strlen(mp);
  while (base > 0 && mp[base - 1] == '/') --base;
  // The slash after the prefix keeps "/mnt/ab" from passing as a path under "/mnt/a".
  if (std::strncmp(p, mp, base) != 0 || p[base] != '/') return false;
  const char* rest = p + base;
  while (*rest == '/') ++rest;
  if (*rest == 0) return false;
  // No "." or ".." component anywhere in the joined path.
  for (const char* c = p; *c != 0;) {
    while (*c == '/') ++c;
    const char* e = c;
    while (*e != 0 && *e != '/') ++e;
    const size_t len = static_cast<size_t>(e - c);
    // Whole components are compared, so "..x" is accepted while "a/../b" is refused.
    if ((len == 1 && c[0] == '.') || (len == 2 && c[0] == '.' && c[1] == '.')) return false;
    c = e;
  }
  return true;
}

int SP_RegisterHandlers(LanServerInfo* server) {
  struct Entry {
    FSLONG code;
    LanMessageHandler handler;
    FSULONG size;
  };
  const Entry table[] = {
      {LAN_FN_GetVolume, SP_LanGetVolume, LAN_GETVOLUME_MSG_SIZE},
      {LAN_FN_GetInitialMap, SP_LanGetInitialMap, LAN_GETINITIALMAP_MSG_SIZE},
      {LAN_FN_GetExtendedMap, SP_LanGetExtendedMap, LAN_GETEXTENDEDMAP_MSG_SIZE},
      {LAN_FN_SetSize, SP_LanSetSize, LAN_SETSIZE_MSG_SIZE},
      {LAN_FN_Close, SP_LanClose, LAN_CLOSE_MSG_SIZE},
      {LAN_FN_SendStringCmd, SP_LanSendStringCmd, LAN_SENDSTRINGCMD_MSG_SIZE},
  };
  int result = 0;
  for (const Entry& e : table) {
    const int r = LAN_RegisterMessageHandler(server, e.code, e.handler, e.size);
    // A failed registration does not stop the loop; the remaining handlers are still registered
    // and the first error is kept.
    if (r != 0 && result == 0) result = r;
  }
  return result;
}
