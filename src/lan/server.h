// LAN message server: header checks, dispatch by function code and the
// duplicate tracker that answers a repeated request from a stored reply.
#pragma once
#include <cstdint>

#include "lan/header.h"

struct LanServerInfo;

// A request handler. The request's header is in host order and the whole
// message (header->length bytes, at least the registered minimum) was
// received. Returns a reply allocated with sanmem_memalign whose header
// length is its size, or null for no reply.
typedef LanHeader* (*LanMessageHandler)(LanHeader* request, const CommCookie* sender);
// Compares two senders' addresses: 0 when equal.
typedef int32_t (*LanAddressCompare)(const void* a, const void* b);

// Entries kept while their handler runs; beyond this a request is not tracked.
constexpr uint32_t LAN_MaxInProcess = 256;

// Creates the server into *place; tracking is on when *maximum >= 1, and
// *maximum (read again at every purge) bounds the stored replies. 0, or 5
// when the record or its semaphore cannot be made (*place is then null).
int32_t LAN_InitServer(LanServerInfo** place, const int32_t* maximum);
// Frees the server, its entries and its semaphore.
void LAN_DestroyServer(LanServerInfo* server);
void LAN_SetAddressCompare(LanServerInfo* server, LanAddressCompare compare);

// Handler for a code 0 .. 99 (1 when outside, nothing stored). minLength is
// the smallest message, header included, the handler may be given; shorter
// requests get a LAN_STATUS_SHORT reply without reaching it.
int32_t LAN_RegisterMessageHandler(LanServerInfo* server, FSLONG functionCode,
                                   LanMessageHandler handler,
                                   FSULONG minLength = LAN_HEADER_SIZE);

// One received datagram (received bytes at request, 8-byte aligned) to at
// most one reply, which the caller sends (its length bytes) and frees. The
// header is translated in place.
LanHeader* LAN_ProcessMessage(uint8_t* request, int32_t received, LanServerInfo* server,
                              const CommCookie* sender);

// A 48-byte reply: the request header with code negated, length 48, the
// status as result and marker 1; null when memory runs out.
LanHeader* BuildReply(const LanHeader* request, FSULONG status);
// Copies of a header (48 bytes) and of a whole message (its length bytes,
// 48 .. 65507); null for a null message, a bad length or no memory.
LanHeader* LAN_MakeHeaderCopy(const LanHeader* message);
LanHeader* LAN_MakeMessageCopy(const LanHeader* message);

// 0 when equal, else 1.
int32_t LAN_CompareMessageCookies(const MsgCookie* a, const MsgCookie* b);
int32_t LAN_CompareCommCookies(const CommCookie* a, const CommCookie* b);

void LAN_DumpInfo();
void DumpTrackerList(LanServerInfo* server);
