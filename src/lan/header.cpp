// LAN header: byte-order rule, builders and dumps.
#include "lan/header.h"

#include <cstring>

#include "lan/wire.h"
#include "runtime/log.h"
#include "runtime/text.h"

using namespace lanwire;

// Recognises a message's byte order by its marker, brings a received header into host order, and
// builds and logs headers. LANSUP_TransLanHeader must run exactly once before the numeric fields
// are used: it leaves the marker as it was, so a second call on a foreign header would reverse the
// fields back.
bool LANSUP_NativeOrder(const void* message) { return load32(message, 0) == LAN_ENDIAN_MARKER; }

FSLONG LANSUP_TransLanHeader(LanHeader* header, size_t received) {
  if (received < LAN_HEADER_SIZE) return LAN_STATUS_SHORT;
  if (LANSUP_NativeOrder(header)) return 0;
  swap4(header, 32);
  swap4(header, 24);
  swap4(header, 28);
  swap4(header, 36);
  swap4(header, 4);
  swap(header, 42, 2);
  return 0;
}

static void dumpHeaderLines(int32_t level, const LanHeader* header, size_t received) {
  if (received < LAN_HEADER_SIZE) {
    OSL_Log(level, "header too short: %u bytes\n", static_cast<unsigned>(received));
    return;
  }
  LanHeader h;
  // A local copy, so the caller's buffer needs no particular alignment.
  std::memcpy(&h, header, sizeof h);
  char id[3 * sizeof h.messageID + 1];
  OSL_Log(level, "functionCode %d\n", h.functionCode);
  OSL_Log(level, "length %d\n", static_cast<int>(h.length));
  OSL_Log(level, "messageID %s\n", bytesToString(&h.messageID, sizeof h.messageID, id));
  OSL_Log(level, "revision %d\n", static_cast<int>(h.revision));
  OSL_Log(level, "result %d\n", static_cast<int>(h.result));
}

void LANSUP_DumpLanHeader(const LanHeader* header, size_t received) {
  dumpHeaderLines(LOG_SP, header, received);
}

void LANSUP_PrintLanHeader(const LanHeader* header, size_t received) {
  OSL_Log(LOG_Print, "Header information for message\n");
  dumpHeaderLines(LOG_Print, header, received);
}

void LANSUP_InitRequestHeader(LanHeader* header, FSLONG functionCode, FSULONG length,
                              const MsgCookie* messageID, uint16_t pathSeparator) {
  LanHeader h;
  // Also leaves the message ID zero when the caller passes none.
  std::memset(&h, 0, sizeof h);
  h.endian = LAN_ENDIAN_MARKER;
  h.revision = LanRevision;
  if (messageID != nullptr) h.messageID = *messageID;
  h.functionCode = functionCode;
  h.length = length;
  h.flags = LAN_FLAG_TRACK;
  h.pathSeparator = pathSeparator;
  std::memcpy(header, &h, sizeof h);
}

void LANSUP_InitReplyHeader(LanHeader* reply, const LanHeader* request, FSULONG length,
                            FSULONG revision) {
  LanHeader h;
  // The request is copied whole before reply is written, so both may be the same buffer.
  std::memcpy(&h, request, sizeof h);
  // Negated without overflow for every code a request may carry.
  h.functionCode = static_cast<FSLONG>(0u - static_cast<FSULONG>(h.functionCode));
  // The copied marker may still be the foreign one, while the fields are now in this host's order.
  // Negating the code likewise needs a request already translated.
  h.endian = LAN_ENDIAN_MARKER;
  h.result = 0;
  h.length = length;
  h.revision = revision;
  std::memcpy(reply, &h, sizeof h);
}
