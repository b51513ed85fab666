// Dumps of the request and reply bodies.
#include <cstring>

#include "lan/bodies.h"
#include "lan/wire.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace {

// Writes messages to the log field by field and leaves them unchanged. SPSUP_DumpMessage picks the
// dump by function code; each dump first calls begin, which logs title and header and stops a
// message shorter than the size the dump needs. The fields are then printed from a local copy or
// by offset, and a volume or map record is handed to its own dump with the bytes that remain. No
// body field is swapped here, so a message from a host of the other order has to be translated
// first.
void logInt(const char* label, long long v) { OSL_Log(LOG_SP, "%s %d\n", label, static_cast<int>(v)); }
void logHex(const char* label, FSULONG v) { OSL_Log(LOG_SP, "%s %x\n", label, v); }
void log64(const char* label, FS64LONG v) { OSL_Log(LOG_SP, "%s %lld\n", label, static_cast<long long>(v)); }

// Title and header; false (after one line) when the message is too short.
bool begin(const char* title, const void* m, size_t received, size_t fixed) {
  // Logged before the size test, so a message that is refused still leaves a trace.
  OSL_Log(LOG_SP, "%s", title);
  LANSUP_DumpLanHeader(static_cast<const LanHeader*>(m), received);
  if (received >= fixed) return true;
  OSL_Log(LOG_SP, "message too short: %u of %u bytes\n", static_cast<unsigned>(received),
          static_cast<unsigned>(fixed));
  return false;
}

// A copy of the message's fixed part, whatever the buffer's alignment.
template <typename T>
T fixedPart(const T* m) {
  T copy;
  // Reads sizeof(T) bytes, so begin must have accepted that size first.
  std::memcpy(static_cast<void*>(&copy), m, sizeof copy);
  return copy;
}

// Collects non-zero bytes of the area from *pos until two zero bytes in a
// row (or the end of the area), at most 256 of them.
void collectBytes(const uint8_t* area, size_t size, size_t* pos, char* out) {
  // Dropping zero bytes makes plain ASCII units readable in either byte order. The bytes a 0 b 0 0
  // 0 give ab and stop after the fifth; the zero left over counts as a single one at the start of
  // the next text. 0 a 0 b 0 0 stops after the sixth.
  size_t n = 0, zeros = 0;
  while (*pos < size) {
    uint8_t b = area[(*pos)++];
    if (b == 0) {
      if (++zeros == 2) break;
      continue;
    }
    zeros = 0;
    // Bytes past the 256th are dropped but still scanned, so *pos ends behind the text and the
    // next call starts at the right place. out needs 257 bytes.
    if (n < 256) out[n++] = static_cast<char>(b);
  }
  out[n] = '\0';
}

}  // namespace

FSLONG SPSUP_DumpGetVolumeMsg(const LanGetVolumeMsg* msg, size_t received) {
  if (!begin("--- GetVolume Message ---\n", msg, received, sizeof *msg)) return FS_E_INVALID_MAP;
  LanGetVolumeMsg m = fixedPart(msg);
  // Counted within the field, so a name without a zero unit stops at its end. An empty name logs
  // an empty path, also when volCookie names the volume.
  size_t units = fsuni_strnlen(m.shareName, LAN_FSUNI_FIELD_UNITS);
  char path[1024], shown[4 * sizeof path];
  utf16array_to_utf8asciz(m.shareName, static_cast<int>(units), path, sizeof path);
  OSL_Log(LOG_SP, "%s %s\n", "path", log_escape(path, shown, sizeof shown));
  return 0;
}

FSLONG SPSUP_DumpGetInitialMapMsg(const LanGetInitialMapMsg* msg, size_t received) {
  if (!begin("--- GetInitialMap Message ---\n", msg, received, sizeof *msg)) return FS_E_INVALID_MAP;
  LanGetInitialMapMsg m = fixedPart(msg);
  const uint8_t* area = reinterpret_cast<const uint8_t*>(m.names);
  size_t pos = 0;
  char text[257], shown[4 * sizeof text];
  // pos carries over: this call leaves it behind the share and the second reads the path from
  // there, so their order matters.
  collectBytes(area, LAN_FSUNI_FIELD_BYTES, &pos, text);
  OSL_Log(LOG_SP, "share: [%s]\n", log_escape(text, shown, sizeof shown));
  collectBytes(area, LAN_FSUNI_FIELD_BYTES, &pos, text);
  OSL_Log(LOG_SP, "filename:[%s]\n", log_escape(text, shown, sizeof shown));
  // logInt narrows to int, so a lease of 4294967295 is logged as -1.
  logInt("lease", m.lease);
  logInt("intention", m.intention);
  logInt("flag", m.flags);
  log64("filesize", m.fileSize);
  log64("allocsize", m.allocSize);
  return 0;
}

FSLONG SPSUP_DumpGetExtendedMapMsg(const LanGetExtendedMapMsg* msg, size_t received) {
  if (!begin("--- GetExtendedMap Message ---\n", msg, received, sizeof *msg)) return FS_E_INVALID_MAP;
  LanGetExtendedMapMsg m = fixedPart(msg);
  logInt("lease", m.lease);
  logHex("key", m.leaseKey);
  log64("filesize", m.fileSize);
  log64("allocation", m.allocSize);
  log64("start", m.start);
  log64("length", m.length);
  logInt("flag", m.flags);
  return 0;
}

FSLONG SPSUP_DumpSetSizeMsg(const LanSetSizeMsg* msg, size_t received) {
  if (!begin("--- SetSize Message ---\n", msg, received, sizeof *msg)) return FS_E_INVALID_MAP;
  LanSetSizeMsg m = fixedPart(msg);
  logHex("key", m.leaseKey);
  logInt("lease", m.lease);
  log64("filesize", m.fileSize);
  return 0;
}

FSLONG SPSUP_DumpCloseMsg(const LanCloseMsg* msg, size_t received) {
  if (!begin("--- Close Message ---\n", msg, received, sizeof *msg)) return FS_E_INVALID_MAP;
  LanCloseMsg m = fixedPart(msg);
  logHex("key", m.leaseKey);
  log64("filesize", m.fileSize);
  return 0;
}

FSLONG SPSUP_DumpGetVolumeReply(const LanGetVolumeReply* reply, size_t received) {
  // Only the 52 bytes up to the result are required, as a failure may end there. The result is
  // therefore read by offset: fixedPart would copy past the end of a short reply.
  if (!begin("--- GetVolume Reply Message ---\n", reply, received, LAN_GETVOLUME_REPLY_MIN))
    return FS_E_INVALID_MAP;
  logInt("result", static_cast<FSLONG>(lanwire::load32(reply, offsetof(LanGetVolumeReply, result))));
  constexpr size_t vol = offsetof(LanGetVolumeReply, volInfo);
  if (received < vol + VOLINFO_FIXED_SIZE) return 0;
  return FSMDCSUP_DumpVolInfo(
      reinterpret_cast<const VolInfo*>(reinterpret_cast<const uint8_t*>(reply) + vol), received - vol);
}

FSLONG SPSUP_DumpGetInitialMapReply(const LanGetInitialMapReply* reply, size_t received) {
  if (!begin("--- GetInitalMap Reply Message ---\n", reply, received, LAN_GETINITIALMAP_REPLY_MIN))
    return FS_E_INVALID_MAP;
  // The fixed part as far as it came; the rest reads as zero.
  LanGetInitialMapReply r;
  std::memset(static_cast<void*>(&r), 0, sizeof r);
  // A reply of 100 bytes gives the first 4 bytes of fileCookie, which starts at 96; zeros in a
  // logged cookie may thus stand for bytes that did not arrive.
  std::memcpy(static_cast<void*>(&r), reply, received < sizeof r ? received : sizeof r);
  // Three characters for each byte and a terminator, 97 for 32 bytes. The buffer serves both
  // cookies in turn, so VolCookie must not be larger than FileCookie.
  char cookie[3 * sizeof(FileCookie) + 1];
  logInt("result", r.result);
  logInt("lease", r.lease);
  logHex("key", r.leaseKey);
  OSL_Log(LOG_SP, "%s %s\n", "fileCookie", bytesToString(&r.fileCookie, sizeof r.fileCookie, cookie));
  OSL_Log(LOG_SP, "%s %s\n", "volumeCookie", bytesToString(&r.volCookie, sizeof r.volCookie, cookie));
  constexpr size_t map = offsetof(LanGetInitialMapReply, mapInfo);
  if (received < map + FSMAPINFO_HEADER_SIZE) return 0;
  return FSMDCSUP_DumpFSMapInfo(
      reinterpret_cast<const FSMapInfo*>(reinterpret_cast<const uint8_t*>(reply) + map), received - map);
}

FSLONG SPSUP_DumpGetExtendedMapReply(const LanGetExtendedMapReply* reply, size_t received) {
  if (!begin("--- GetExtendedMap Reply Message ---\n", reply, received, LAN_GETEXTENDEDMAP_REPLY_MIN))
    return FS_E_INVALID_MAP;
  logInt("result", static_cast<FSLONG>(lanwire::load32(reply, offsetof(LanGetExtendedMapReply, result))));
  // Offsets 48 and 52 both lie within the 56 bytes begin has required.
  logInt("lease", lanwire::load32(reply, offsetof(LanGetExtendedMapReply, lease)));
  constexpr size_t map = offsetof(LanGetExtendedMapReply, mapInfo);
  if (received < map + FSMAPINFO_HEADER_SIZE) return 0;
  return FSMDCSUP_DumpFSMapInfo(
      reinterpret_cast<const FSMapInfo*>(reinterpret_cast<const uint8_t*>(reply) + map), received - map);
}

FSLONG SPSUP_DumpSetSizeReply(const LanSetSizeReply* reply, size_t received) {
  // There is no shorter form for a failure here: the reply must be whole.
  if (!begin("--- SetSize Reply Message ---\n", reply, received, sizeof *reply)) return FS_E_INVALID_MAP;
  LanSetSizeReply r = fixedPart(reply);
  logInt("result", r.result);
  logInt("lease", r.lease);
  return 0;
}

FSLONG SPSUP_DumpCloseReply(const LanCloseReply* reply, size_t received) {
  if (!begin("--- Close Reply Message ---\n", reply, received, sizeof *reply)) return FS_E_INVALID_MAP;
  LanCloseReply r = fixedPart(reply);
  logInt("result", r.result);
  return 0;
}

FSLONG SPSUP_DumpMessage(const void* message, size_t length) {
  if (length < LAN_HEADER_SIZE) return FS_E_INVALID_MAP;
  // Read in host order: function 1 in the other order would appear as 16777216 and match no case.
  FSLONG code = static_cast<FSLONG>(lanwire::load32(message, offsetof(LanHeader, functionCode)));
  switch (code) {
    case 1: return SPSUP_DumpGetVolumeMsg(static_cast<const LanGetVolumeMsg*>(message), length);
    case 2: return SPSUP_DumpGetInitialMapMsg(static_cast<const LanGetInitialMapMsg*>(message), length);
    case 3: return SPSUP_DumpGetExtendedMapMsg(static_cast<const LanGetExtendedMapMsg*>(message), length);
    case 4: return SPSUP_DumpSetSizeMsg(static_cast<const LanSetSizeMsg*>(message), length);
    case 5: return SPSUP_DumpCloseMsg(static_cast<const LanCloseMsg*>(message), length);
    case -1: return SPSUP_DumpGetVolumeReply(static_cast<const LanGetVolumeReply*>(message), length);
    case -2: return SPSUP_DumpGetInitialMapReply(static_cast<const LanGetInitialMapReply*>(message), length);
    case -3: return SPSUP_DumpGetExtendedMapReply(static_cast<const LanGetExtendedMapReply*>(message), length);
    case -4: return SPSUP_DumpSetSizeReply(static_cast<const LanSetSizeReply*>(message), length);
    case -5: return SPSUP_DumpCloseReply(static_cast<const LanCloseReply*>(message), length);
    // Codes 7 and -7, the string command, also end here and count as success.
    default: return 0;
  }
}
