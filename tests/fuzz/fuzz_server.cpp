// Fuzz target of the message server with handlers registered.
//
// Input: one byte for the tracker maximum (0 .. 3), then frames of a 2-byte
// little-endian datagram length, one sender byte and the datagram. Each
// datagram is handed over in a buffer of exactly its size, so any read past
// the received bytes is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lan/bodies.h"
#include "lan/server.h"
#include "lan/server_testing.h"
#include "runtime/log.h"
#include "runtime/sanmem.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Reads every byte the request claims: the server promised them.
uint32_t touch(const LanHeader* req) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(req);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < req->length; ++i) sum += b[i];
  return sum;
}

LanHeader* makeReply(const LanHeader* req, uint32_t length) {
  auto* r = static_cast<LanHeader*>(sanmem_memalign(8, length, "fzrp"));
  if (r == nullptr) return nullptr;
  memset(r, 0, length);
  memcpy(r, req, LAN_HEADER_SIZE);
  r->endian = LAN_ENDIAN_MARKER;
  r->functionCode = -req->functionCode;
  r->length = length;
  r->result = 0;
  return r;
}

// A handler with a fixed reply, one that echoes, one without a reply.
LanHeader* fixedHandler(LanHeader* req, const CommCookie*) {
  uint32_t sum = touch(req);
  LanHeader* r = makeReply(req, 88);
  if (r != nullptr) memcpy(reinterpret_cast<uint8_t*>(r) + 52, &sum, 4);
  return r;
}

LanHeader* echoHandler(LanHeader* req, const CommCookie*) {
  touch(req);
  LanHeader* r = makeReply(req, req->length);
  if (r != nullptr)
    memcpy(reinterpret_cast<uint8_t*>(r) + LAN_HEADER_SIZE,
           reinterpret_cast<const uint8_t*>(req) + LAN_HEADER_SIZE,
           req->length - LAN_HEADER_SIZE);
  return r;
}

LanHeader* silentHandler(LanHeader* req, const CommCookie*) {
  touch(req);
  return nullptr;
}

// The string-command field stays inside the message.
LanHeader* textHandler(LanHeader* req, const CommCookie*) {
  const FSUNI* text = reinterpret_cast<LanSendStringCmdMsg*>(req)->command;
  int units = 0;
  while (units < LAN_FSUNI_FIELD_UNITS && text[units] != 0) ++units;
  LanHeader* r = makeReply(req, LAN_SENDSTRINGCMD_REPLY_SIZE);
  if (r != nullptr) memcpy(reinterpret_cast<uint8_t*>(r) + 52, &units, 4);
  return r;
}

int32_t g_logLevel = 1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    OSL_SetLog(&g_logLevel, "SCREEN", "fuzz_server");
    return true;
  }();
  (void)once;
  if (size < 1) return 0;
  int32_t maximum = data[0] % 4;
  LanServerInfo* server = nullptr;
  if (LAN_InitServer(&server, &maximum) != 0) return 0;
  LAN_RegisterMessageHandler(server, LAN_FN_GetVolume, fixedHandler, LAN_GETVOLUME_MSG_SIZE);
  LAN_RegisterMessageHandler(server, LAN_FN_GetInitialMap, echoHandler, LAN_GETINITIALMAP_MSG_SIZE);
  LAN_RegisterMessageHandler(server, LAN_FN_GetExtendedMap, silentHandler,
                             LAN_GETEXTENDEDMAP_MSG_SIZE);
  LAN_RegisterMessageHandler(server, LAN_FN_SetSize, echoHandler, LAN_SETSIZE_MSG_SIZE);
  LAN_RegisterMessageHandler(server, LAN_FN_Close, fixedHandler, LAN_CLOSE_MSG_SIZE);
  LAN_RegisterMessageHandler(server, LAN_FN_SendStringCmd, textHandler,
                             LAN_SENDSTRINGCMD_MSG_SIZE);
  LAN_RegisterMessageHandler(server, 0, echoHandler);

  size_t pos = 1;
  for (int n = 0; n < 16 && pos + 3 <= size; ++n) {
    size_t length = static_cast<size_t>(data[pos]) | static_cast<size_t>(data[pos + 1]) << 8;
    CommCookie sender{};
    sender.bytes[0] = 10;
    sender.bytes[3] = data[pos + 2] & 3;
    pos += 3;
    if (length > size - pos) length = size - pos;
    uint8_t* datagram = static_cast<uint8_t*>(malloc(length > 0 ? length : 1));
    if (datagram == nullptr) break;
    memcpy(datagram, data + pos, length);
    pos += length;

    LanHeader* reply =
        LAN_ProcessMessage(datagram, static_cast<int32_t>(length), server, &sender);
    if (reply != nullptr) {
      check(reply->length >= LAN_HEADER_SIZE && reply->length <= 65507);
      check(reply->endian == LAN_ENDIAN_MARKER);
      if (reply->result == LAN_STATUS_SHORT) check(reply->length == LAN_HEADER_SIZE);
      // Every reply byte is readable.
      touch(reply);
      sanmem_free(reply);
    }
    free(datagram);
  }
  uint32_t completed = 0, inProcess = 0;
  LAN_TrackerCounts(server, &completed, &inProcess);
  check(inProcess == 0);
  check(maximum == 0 ? completed == 0 : completed <= static_cast<uint32_t>(maximum));
  LAN_DestroyServer(server);
  return 0;
}
