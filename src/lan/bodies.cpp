// Request and reply bodies: builders, reply lengths and translators.
#include "lan/bodies.h"

#include <cstring>

#include "lan/wire.h"
#include "runtime/text.h"

using namespace lanwire;

namespace {

// Fills outgoing messages and makes received ones readable on this host. A builder zeroes the
// message, writes the header and stores the fields in host order; the receiver's translator swaps
// them in place when the header's marker shows the other order. For replies, SPSUP_BuildReply lays
// down header and result, and the length functions derive the bytes to send from the record in the
// buffer. Translators check the size before they read the marker and never change it, so a second
// run on a foreign-order message would swap its fields back.
template <typename Msg>
void initRequest(Msg* m, const MsgCookie* id, FSLONG function) {
  // The header is written after the zeroing, which would wipe it. id is read only afterwards too,
  // so it must not point into m.
  std::memset(static_cast<void*>(m), 0, sizeof *m);
  LANSUP_InitRequestHeader(&m->header, function, sizeof *m, id, 0);
}

// Copies the zero-terminated src into dst (units), cut to room - 1 units,
// with its zero unit; returns the units written, terminator included.
size_t putText(FSUNI* dst, const FSUNI* src, size_t room) {
  if (room == 0) return 0;
  // With room 3, the text abc gives n = 2: two units and the zero unit are written and 3 is
  // returned.
  size_t n = fsuni_strnlen(src, room - 1);
  if (n > 0) std::memcpy(dst, src, n * sizeof(FSUNI));
  dst[n] = 0;
  return n + 1;
}

// Units of s, counted no further than a field holds.
size_t unitsOf(const FSUNI* s) { return fsuni_strnlen(s, LAN_FSUNI_FIELD_UNITS); }

bool swapped(const void* m) { return !LANSUP_NativeOrder(m); }

}  // namespace

void SPSUP_BuildGetVolumeMsg(LanGetVolumeMsg* m, const MsgCookie* id, const VolCookie* vol,
                             const FSUNI* shareName) {
  initRequest(m, id, LAN_FN_GetVolume);
  if (vol != nullptr) m->volCookie = *vol;
  putText(m->shareName, shareName, LAN_FSUNI_FIELD_UNITS);
}

int SPSUP_BuildGetInitialMapMsg(LanGetInitialMapMsg* m, const MsgCookie* id, const FSUNI* share,
                                const FSUNI* path, FS64LONG fileSize, FS64LONG allocSize,
                                FSULONG lease, FSULONG intention, FSULONG flags) {
  initRequest(m, id, LAN_FN_GetInitialMap);
  // Both zero units count: texts of 3 and 10 units need 15, and together the texts may have at
  // most 1022. unitsOf stops at 1024, so an overlong text fails here too. On -1 the header already
  // stands over a zeroed body.
  if (unitsOf(share) + 1 + unitsOf(path) + 1 > size_t{LAN_FSUNI_FIELD_UNITS}) return -1;
  m->fileSize = fileSize;
  m->allocSize = allocSize;
  m->lease = lease;
  m->intention = intention;
  m->flags = flags;
  size_t used = putText(m->names, share, LAN_FSUNI_FIELD_UNITS);
  putText(m->names + used, path, LAN_FSUNI_FIELD_UNITS - used);
  return 0;
}

void SPSUP_BuildGetExtendedMapMsg(LanGetExtendedMapMsg* m, const MsgCookie* id, FS64LONG fileSize,
                                  FS64LONG allocSize, FS64LONG start, FS64LONG length,
                                  FSULONG lease, LeaseKey key, FSULONG flags) {
  initRequest(m, id, LAN_FN_GetExtendedMap);
  m->fileSize = fileSize;
  m->allocSize = allocSize;
  m->start = start;
  m->length = length;
  m->lease = lease;
  m->leaseKey = key;
  m->flags = flags;
}

void SPSUP_BuildSetSizeMsg(LanSetSizeMsg* m, const MsgCookie* id, FS64LONG fileSize, FSULONG lease,
                           LeaseKey key) {
  initRequest(m, id, LAN_FN_SetSize);
  m->fileSize = fileSize;
  m->lease = lease;
  m->leaseKey = key;
}

void SPSUP_BuildCloseMsg(LanCloseMsg* m, const MsgCookie* id, FS64LONG fileSize, LeaseKey key) {
  initRequest(m, id, LAN_FN_Close);
  m->fileSize = fileSize;
  m->leaseKey = key;
}

void SPSUP_BuildSendStringCmdMsg(LanSendStringCmdMsg* m, const MsgCookie* id, const FSUNI* command) {
  initRequest(m, id, LAN_FN_SendStringCmd);
  putText(m->command, command, LAN_FSUNI_FIELD_UNITS);
}

void SPSUP_BuildAreYouThereMsg(LanHeader* m, const MsgCookie* id) {
  LANSUP_InitRequestHeader(m, LAN_FN_AreYouThere, LAN_HEADER_SIZE, id, 0);
}

int SPSUP_BuildReply(void* reply, FSULONG bufferBytes, const LanHeader* request, FSULONG length,
                     FSULONG revision, FSLONG result) {
  // 52 is the shortest reply: the 48-byte header and the result, which sits at 48 in each reply
  // body.
  if (length < LAN_HEADER_SIZE + 4 || length > bufferBytes) return -1;
  // Copied out before the memset, which would erase a request lying in the reply buffer.
  LanHeader req;
  std::memcpy(&req, request, sizeof req);
  // Clears the whole buffer, not just length bytes, so the length functions find a zero unit right
  // after a text placed later.
  std::memset(reply, 0, bufferBytes);
  LANSUP_InitReplyHeader(static_cast<LanHeader*>(reply), &req, length, revision);
  store32(reply, LAN_HEADER_SIZE, static_cast<FSULONG>(result));
  return 0;
}

// Units of the text at off before its first zero unit, inside the buffer.
static uint64_t textUnits(const void* reply, size_t off, FSULONG bufferBytes) {
  if (off >= bufferBytes) return 0;
  return fsuni_strnlen(reinterpret_cast<const FSUNI*>(static_cast<const uint8_t*>(reply) + off),
                       (bufferBytes - off) / 2);
}

uint64_t SPSUP_GetVolumeReplyLength(const LanGetVolumeReply* r, FSULONG bufferBytes) {
  // One more than the buffer holds marks a reply that does not fit; the sum is made in 64 bits so
  // it cannot wrap to 0.
  if (bufferBytes < sizeof *r) return uint64_t{bufferBytes} + 1;
  constexpr size_t vol = offsetof(LanGetVolumeReply, volInfo);
  FSULONG vendorStatus = load32(r, vol + offsetof(VolInfo, vendorStatus));
  FSULONG nDisks = load32(r, vol + offsetof(VolInfo, nDisks));
  if (vendorStatus == 0 && nDisks > 0) return vol + FSMDCSUP_VolInfoSize(nDisks);
  // An error text of 5 units gives 274 + 10 = 284 bytes; two disks in the branch above give 192 +
  // 160 = 352.
  return LAN_GETVOLUME_REPLY_EMPTY + 2 * textUnits(r, sizeof *r, bufferBytes);
}

static uint64_t mapReplyLength(const void* r, size_t mapOff, FSULONG bufferBytes) {
  if (bufferBytes < mapOff + FSMAPINFO_HEADER_SIZE) return uint64_t{bufferBytes} + 1;
  FSULONG msgLen = load32(r, mapOff + offsetof(FSMapInfo, msgLen));
  uint64_t k = textUnits(r, mapOff + FSMAPINFO_HEADER_SIZE, bufferBytes);
  // For a map at 160 with msgLen 100 and a text of 4 units: 160 + 100 + 10 = 270. msgLen is
  // widened first, so a value near the 32-bit limit cannot wrap.
  return mapOff + uint64_t{msgLen} + 2 * (k + 1);
}

uint64_t SPSUP_GetInitialMapReplyLength(const LanGetInitialMapReply* r, FSULONG bufferBytes) {
  return mapReplyLength(r, offsetof(LanGetInitialMapReply, mapInfo), bufferBytes);
}

uint64_t SPSUP_GetExtendedMapReplyLength(const LanGetExtendedMapReply* r, FSULONG bufferBytes) {
  return mapReplyLength(r, offsetof(LanGetExtendedMapReply, mapInfo), bufferBytes);
}

// Request translators.

FSLONG SPSUP_TransLanGetVolume(LanGetVolumeMsg* m, size_t received) {
  if (received < sizeof *m) return FS_E_INVALID_MAP;
  constexpr size_t name = offsetof(LanGetVolumeMsg, shareName);
  if (swapped(m)) endianizeFsUniArray(reinterpret_cast<uint8_t*>(m) + name, LAN_FSUNI_FIELD_BYTES);
  terminateField(m, name, LAN_FSUNI_FIELD_BYTES);
  return 0;
}

FSLONG SPSUP_TransLanGetInitialMap(LanGetInitialMapMsg* m, size_t received) {
  if (received < sizeof *m) return FS_E_INVALID_MAP;
  constexpr size_t names = offsetof(LanGetInitialMapMsg, names);
  if (swapped(m)) {
    // These offsets repeat the layout asserted in the header file, so a moved field must be
    // changed here too: 48 and 56 are the sizes, 64 the lease, 68 the intention, 72 the flags.
    swap8(m, 56);
    swap8(m, 48);
    swap4(m, 68);
    swap4(m, 64);
    swap4(m, 72);
    endianizeFsUniArray(reinterpret_cast<uint8_t*>(m) + names, LAN_FSUNI_FIELD_BYTES);
  }
  // Bounds the last text only: a share that runs up to this unit leaves no path behind it.
  terminateField(m, names, LAN_FSUNI_FIELD_BYTES);
  return 0;
}

FSLONG SPSUP_TransLanGetExtendedMap(LanGetExtendedMapMsg* m, size_t received) {
  if (received < sizeof *m) return FS_E_INVALID_MAP;
  if (swapped(m)) {
    swap8(m, 56);
    swap8(m, 48);
    swap4(m, 80);
    swap4(m, 88);
    // The key is swapped as a number, here and in the map reply that grants it, so it survives the
    // round trip between hosts of different order.
    swap4(m, 84);
    swap8(m, 72);
    swap8(m, 64);
  }
  return 0;
}

FSLONG SPSUP_TransLanSetSize(LanSetSizeMsg* m, size_t received) {
  if (received < sizeof *m) return FS_E_INVALID_MAP;
  if (swapped(m)) {
    swap8(m, 48);
    swap4(m, 60);
    swap4(m, 56);
  }
  return 0;
}

FSLONG SPSUP_TransLanClose(LanCloseMsg* m, size_t received) {
  if (received < sizeof *m) return FS_E_INVALID_MAP;
  if (swapped(m)) {
    swap8(m, 48);
    swap4(m, 56);
  }
  return 0;
}

FSLONG SPSUP_TransLanSendStringCmd(LanSendStringCmdMsg* m, size_t received) {
  if (received < sizeof *m) return FS_E_INVALID_MAP;
  // The marker is not consulted, so a command from a host of the other order keeps that host's
  // unit order.
  terminateField(m, offsetof(LanSendStringCmdMsg, command), LAN_FSUNI_FIELD_BYTES);
  return 0;
}

// Reply translators. A reply is taken when it holds its result and the
// fields before its record; the record is checked (and translated) only when
// the bytes received cover its fixed part. A success needs a sound record; a
// failure's record that fails its check is left as received, since the
// result is what the reply reports. The record goes first (it refuses
// without changing anything), then the fixed fields.

namespace {

// Reads the result in the sender's order without changing it, because success must be known before
// the record is judged, and the fixed fields are swapped last.
FSLONG resultField(const void* r) {
  return static_cast<FSLONG>(swapped(r) ? load32swapped(r, 48) : load32(r, 48));
}

// 0 when the record may stand as received (or translated), else its refusal.
template <typename Record>
FSLONG takeRecord(void* r, size_t received, size_t recordOff, size_t recordFixed, bool success,
                  FSLONG (*check)(const Record*, size_t), FSLONG (*translate)(Record*, size_t)) {
  // A GetVolume reply of 52 bytes ends before its record at 88: with result 0 it is refused, with
  // an error result it is taken.
  if (received < recordOff + recordFixed) return success ? FS_E_INVALID_MAP : 0;
  auto* rec = reinterpret_cast<Record*>(static_cast<uint8_t*>(r) + recordOff);
  size_t bytes = received - recordOff;
  FSLONG rc = swapped(r) ? translate(rec, bytes) : check(rec, bytes);
  return success ? rc : 0;
}

// A partial map must be as sound as a full one. GetVolume does not use this: there only FS_E_OK is
// success.
bool mapSuccess(FSLONG result) { return result == FS_E_OK || result == FS_E_PARTIAL; }

}  // namespace

FSLONG SPSUP_TransLanGetVolumeResp(LanGetVolumeReply* r, size_t received) {
  if (received < LAN_GETVOLUME_REPLY_MIN) return FS_E_INVALID_MAP;
  FSLONG rc = takeRecord<VolInfo>(r, received, offsetof(LanGetVolumeReply, volInfo),
                                  VOLINFO_FIXED_SIZE, resultField(r) == FS_E_OK,
                                  FSMDCSUP_CheckVolInfo, FSMDCSUP_TransVolInfo);
  // A refusal returns before the result is swapped, so the reply stays wholly as received.
  if (rc != 0 || !swapped(r)) return rc;
  swap4(r, 48);
  return 0;
}

FSLONG SPSUP_TransLanGetInitialMapResp(LanGetInitialMapReply* r, size_t received) {
  if (received < LAN_GETINITIALMAP_REPLY_MIN) return FS_E_INVALID_MAP;
  FSLONG rc = takeRecord<FSMapInfo>(r, received, offsetof(LanGetInitialMapReply, mapInfo),
                                    FSMAPINFO_HEADER_SIZE, mapSuccess(resultField(r)),
                                    FSMDCSUP_CheckMapInfo, FSMDCSUP_TransMapInfo);
  if (rc != 0 || !swapped(r)) return rc;
  // The minimum size of 60 covers these three fields, so they can be swapped even when a failure
  // ends before its record.
  swap4(r, 56);
  swap4(r, 52);
  swap4(r, 48);
  return 0;
}

FSLONG SPSUP_TransLanGetExtendedMapResp(LanGetExtendedMapReply* r, size_t received) {
  if (received < LAN_GETEXTENDEDMAP_REPLY_MIN) return FS_E_INVALID_MAP;
  FSLONG rc = takeRecord<FSMapInfo>(r, received, offsetof(LanGetExtendedMapReply, mapInfo),
                                    FSMAPINFO_HEADER_SIZE, mapSuccess(resultField(r)),
                                    FSMDCSUP_CheckMapInfo, FSMDCSUP_TransMapInfo);
  if (rc != 0 || !swapped(r)) return rc;
  swap4(r, 48);
  swap4(r, 52);
  return 0;
}

FSLONG SPSUP_TransLanSetSizeResp(LanSetSizeReply* r, size_t received) {
  // No record follows, so unlike the replies above even a failure must arrive whole, all 72 bytes.
  if (received < sizeof *r) return FS_E_INVALID_MAP;
  if (swapped(r)) {
    swap4(r, 48);
    swap4(r, 52);
  }
  return 0;
}

FSLONG SPSUP_TransLanCloseResp(LanCloseReply* r, size_t received) {
  if (received < sizeof *r) return FS_E_INVALID_MAP;
  if (swapped(r)) swap4(r, 48);
  return 0;
}
