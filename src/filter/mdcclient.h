// The client's requests to the metadata controller: message IDs and headers,
// the exchange with its tries and checks, and the volume, map, size and close
// requests with the installation of their replies.
#pragma once
#include <cstdint>

#include "filter/mount.h"
#include "lan/header.h"
#include "lan/records.h"
#include "lan/results.h"

struct IR;

int32_t LAN_InitClient();
struct FsfStats;
// stats: the record whose ID-mismatch and communication-error counters the
// tries add to (null: none).
int32_t LAN_SendAndReceiveWithTimeout(const char* host, uint32_t port, const void* request,
                                      void* reply, int32_t* replyLength, int32_t seconds,
                                      int32_t tries, uint32_t* startTime, FsfStats* stats);
int32_t LAN_SendAndReceive(const char* host, uint32_t port, const void* request, void* reply,
                           int32_t* replyLength);

void fsfsp_InitMsgHeader(void* request, FSULONG length, FSLONG functionCode, FSULONG flags);
void OSL_MultiByte2Uni(FSUNI* destination, const char* text, int32_t capacityUnits);

// The exchange with the LAN setting, counted in the live statistics;
// replyLength in: capacity, out: received.
int32_t fsfLAN_SendAndReceiveWithTimeout(const char* host, void* request, void* reply,
                                         int32_t* replyLength, uint32_t* startTime);
int32_t fsf_ruThere(const char* host);

int32_t fsfsp_GetVol(const FuseRecord* fuse, VolInfo** out, const VolCookie* cookie);
int32_t fsfsp_GetInitialMap(IR* ir, int quiet, int64_t minAllocation);
// Map request flags: 2 extends the map, 6 also allocates the holes of the range.
constexpr FSULONG MAP_FLAGS_EXTEND = 2;
constexpr FSULONG MAP_FLAGS_ALLOCATE = 6;
int32_t fsfsp_GetExtendedMap(IR* ir, int64_t minAllocation, int64_t start, FSULONG flags);
[[nodiscard]] int32_t fsfsp_setSize(IR* ir, int64_t size);
int32_t fsfsp_renewLease(IR* ir);
int32_t fsfsp_CloseKey(LeaseKey key, int64_t size, const char* host);
[[nodiscard]] int32_t fsfsp_Close(IR* ir);
// The GetExtendedMap asked ahead of a writer's need, under its transfer's
// locks: the allocation the next extension would ask for when a transfer of
// this size found the allocation used up, from the map's end.
struct LanGetExtendedMapMsg;
struct LanGetExtendedMapReply;
void fsfsp_aheadRequest(IR* ir, int64_t transfer, LanGetExtendedMapMsg* req);
// Room the record's next extension asks for beyond what it needs.
int64_t fsfsp_nextExtension(const IR* ir);
// Installs the received reply of an ahead request (r and len as the exchange
// left them); its failure, and then nothing changed.
int32_t fsfsp_takeAheadReply(IR* ir, LanGetExtendedMapReply* rep, int32_t len, int32_t r, uint32_t leaseStart);
int32_t handleNewMap(IR* ir, FSMapInfo* map, int64_t minAllocation, FSULONG flags);
// bytes: bytes of the map received.
int32_t adjust_map(const VolInfo* vol, int32_t bytes, FSMapInfo* map);
int32_t adjustVol(IR* ir, const VolCookie* cookie, int byVolume);
