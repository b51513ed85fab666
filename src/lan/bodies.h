// Request and reply bodies of every LAN function, with their builders,
// byte-order translators, length rules and dumps. Offsets count from the start
// of the message (header included); bytes not named are zero.
//
// Translators work in place and do nothing but the size check and the FSUNI
// terminators when the message's marker reads 1. Every translator and dump is
// given the bytes received and refuses a message too short for its body, or
// whose record counts need more bytes than received (FS_E_INVALID_MAP); the
// replies that carry a record are the exception below.
#pragma once
#include <cstddef>
#include <cstdint>

#include "lan/header.h"
#include "lan/records.h"
#include "runtime/types.h"

constexpr int LAN_FSUNI_FIELD_BYTES = 2048;
constexpr int LAN_FSUNI_FIELD_UNITS = 1024;

struct LanGetVolumeMsg {  // function 1
  LanHeader header;
  uint8_t reserved48[36];
  VolCookie volCookie;  // used when the share name is empty
  uint8_t reserved116[64];
  FSUNI shareName[LAN_FSUNI_FIELD_UNITS];  // share name, or a mount point beginning with '/'
};

struct alignas(8) LanGetVolumeReply {  // function -1
  LanHeader header;
  FSLONG result;
  uint8_t reserved52[36];
  VolInfo volInfo;  // disks or error text follow
};

struct alignas(8) LanGetInitialMapMsg {  // function 2
  LanHeader header;
  FS64LONG fileSize;   // -1: not set
  FS64LONG allocSize;  // -1: no allocation wanted
  FSULONG lease;       // ms; 0: the daemon's default
  FSULONG intention;   // 1: opened for reading only
  FSULONG flags;       // FSMapFlags
  uint8_t reserved76[36];
  FSUNI names[LAN_FSUNI_FIELD_UNITS];  // share, zero unit, path below the share, zero unit
};

struct alignas(8) LanGetInitialMapReply {  // function -2
  LanHeader header;
  FSLONG result;  // 0 or FS_E_PARTIAL is success
  FSULONG lease;  // granted, ms
  LeaseKey leaseKey;
  uint8_t reserved60[36];
  FileCookie fileCookie;
  VolCookie volCookie;
  FSMapInfo mapInfo;  // extents follow
};

struct alignas(8) LanGetExtendedMapMsg {  // function 3
  LanHeader header;
  FS64LONG fileSize;   // -1: not given
  FS64LONG allocSize;  // -1: not given
  FS64LONG start;
  FS64LONG length;     // 0 or -1: to the end of the file
  FSULONG lease;
  LeaseKey leaseKey;
  FSULONG flags;       // FSMapFlags
  uint8_t reserved92[36];
};

struct alignas(8) LanGetExtendedMapReply {  // function -3
  LanHeader header;
  FSLONG result;
  FSULONG lease;  // 0 when the lease vanished
  uint8_t reserved56[32];
  FSMapInfo mapInfo;
};

struct alignas(8) LanSetSizeMsg {  // function 4
  LanHeader header;
  FS64LONG fileSize;  // -1: renew the lease only
  FSULONG lease;      // wanted; overwritten with the lease granted
  LeaseKey leaseKey;
  uint8_t reserved64[16];
};

struct LanSetSizeReply {  // function -4
  LanHeader header;
  FSLONG result;
  FSULONG lease;  // 0 when none was granted
  uint8_t reserved56[16];
};

struct alignas(8) LanCloseMsg {  // function 5
  LanHeader header;
  FS64LONG fileSize;  // -1: size unchanged
  LeaseKey leaseKey;
  uint8_t reserved60[36];
};

struct LanCloseReply {  // function -5
  LanHeader header;
  FSLONG result;
  uint8_t reserved52[36];
};

struct LanSendStringCmdMsg {  // function 7
  LanHeader header;
  uint8_t reserved48[32];
  FSUNI command[LAN_FSUNI_FIELD_UNITS];
};

struct LanSendStringCmdReply {  // function -7
  LanHeader header;
  FSLONG result;
  uint8_t reserved52[2080];
};

static_assert(sizeof(LanGetVolumeMsg) == 2228 && offsetof(LanGetVolumeMsg, volCookie) == 84 &&
              offsetof(LanGetVolumeMsg, shareName) == 180);
static_assert(sizeof(LanGetVolumeReply) == 192 && offsetof(LanGetVolumeReply, result) == 48 &&
              offsetof(LanGetVolumeReply, volInfo) == 88);
static_assert(sizeof(LanGetInitialMapMsg) == 2160 && offsetof(LanGetInitialMapMsg, fileSize) == 48 &&
              offsetof(LanGetInitialMapMsg, allocSize) == 56 && offsetof(LanGetInitialMapMsg, lease) == 64 &&
              offsetof(LanGetInitialMapMsg, intention) == 68 && offsetof(LanGetInitialMapMsg, flags) == 72 &&
              offsetof(LanGetInitialMapMsg, names) == 112);
static_assert(sizeof(LanGetInitialMapReply) == 224 && offsetof(LanGetInitialMapReply, result) == 48 &&
              offsetof(LanGetInitialMapReply, lease) == 52 && offsetof(LanGetInitialMapReply, leaseKey) == 56 &&
              offsetof(LanGetInitialMapReply, fileCookie) == 96 &&
              offsetof(LanGetInitialMapReply, volCookie) == 128 &&
              offsetof(LanGetInitialMapReply, mapInfo) == 160);
static_assert(sizeof(LanGetExtendedMapMsg) == 128 && offsetof(LanGetExtendedMapMsg, fileSize) == 48 &&
              offsetof(LanGetExtendedMapMsg, allocSize) == 56 && offsetof(LanGetExtendedMapMsg, start) == 64 &&
              offsetof(LanGetExtendedMapMsg, length) == 72 && offsetof(LanGetExtendedMapMsg, lease) == 80 &&
              offsetof(LanGetExtendedMapMsg, leaseKey) == 84 && offsetof(LanGetExtendedMapMsg, flags) == 88);
static_assert(sizeof(LanGetExtendedMapReply) == 152 && offsetof(LanGetExtendedMapReply, result) == 48 &&
              offsetof(LanGetExtendedMapReply, lease) == 52 && offsetof(LanGetExtendedMapReply, mapInfo) == 88);
static_assert(sizeof(LanSetSizeMsg) == 80 && offsetof(LanSetSizeMsg, fileSize) == 48 &&
              offsetof(LanSetSizeMsg, lease) == 56 && offsetof(LanSetSizeMsg, leaseKey) == 60);
static_assert(sizeof(LanSetSizeReply) == 72 && offsetof(LanSetSizeReply, result) == 48 &&
              offsetof(LanSetSizeReply, lease) == 52);
static_assert(sizeof(LanCloseMsg) == 96 && offsetof(LanCloseMsg, fileSize) == 48 &&
              offsetof(LanCloseMsg, leaseKey) == 56);
static_assert(sizeof(LanCloseReply) == 88 && offsetof(LanCloseReply, result) == 48);
static_assert(sizeof(LanSendStringCmdMsg) == 2128 && offsetof(LanSendStringCmdMsg, command) == 80);
static_assert(sizeof(LanSendStringCmdReply) == 2132 && offsetof(LanSendStringCmdReply, result) == 48);

// Fixed sizes of the messages (and the server's minimum request sizes).
constexpr FSULONG LAN_GETVOLUME_MSG_SIZE = sizeof(LanGetVolumeMsg);
constexpr FSULONG LAN_GETINITIALMAP_MSG_SIZE = sizeof(LanGetInitialMapMsg);
constexpr FSULONG LAN_GETEXTENDEDMAP_MSG_SIZE = sizeof(LanGetExtendedMapMsg);
constexpr FSULONG LAN_SETSIZE_MSG_SIZE = sizeof(LanSetSizeMsg);
constexpr FSULONG LAN_CLOSE_MSG_SIZE = sizeof(LanCloseMsg);
constexpr FSULONG LAN_SENDSTRINGCMD_MSG_SIZE = sizeof(LanSendStringCmdMsg);
constexpr FSULONG LAN_SETSIZE_REPLY_SIZE = sizeof(LanSetSizeReply);
constexpr FSULONG LAN_CLOSE_REPLY_SIZE = sizeof(LanCloseReply);
constexpr FSULONG LAN_SENDSTRINGCMD_REPLY_SIZE = sizeof(LanSendStringCmdReply);
constexpr FSULONG LAN_GETVOLUME_REPLY_EMPTY = 274;       // no description, empty text
constexpr FSULONG LAN_GETINITIALMAP_REPLY_FAILED = 256;  // map reply not built
constexpr FSULONG LAN_GETEXTENDEDMAP_REPLY_FAILED = 184;
// The shortest replies a client takes: the result and the fields before the
// record (a failure's reply may end there, or inside its record).
constexpr FSULONG LAN_GETVOLUME_REPLY_MIN = offsetof(LanGetVolumeReply, result) + 4;
constexpr FSULONG LAN_GETINITIALMAP_REPLY_MIN = offsetof(LanGetInitialMapReply, leaseKey) + 4;
constexpr FSULONG LAN_GETEXTENDEDMAP_REPLY_MIN = offsetof(LanGetExtendedMapReply, lease) + 4;

// Request builders: the whole message is zeroed, the header is a request
// header (LANSUP_InitRequestHeader) with the message's size. FSUNI texts are
// cut to fit their field; mb2fsuni_name semantics are not applied here.
void SPSUP_BuildGetVolumeMsg(LanGetVolumeMsg* m, const MsgCookie* id, const VolCookie* vol,
                             const FSUNI* shareName);
// -1 when share and path (each zero-terminated) do not fit the 2048-byte area.
int SPSUP_BuildGetInitialMapMsg(LanGetInitialMapMsg* m, const MsgCookie* id, const FSUNI* share,
                                const FSUNI* path, FS64LONG fileSize, FS64LONG allocSize,
                                FSULONG lease, FSULONG intention, FSULONG flags);
void SPSUP_BuildGetExtendedMapMsg(LanGetExtendedMapMsg* m, const MsgCookie* id, FS64LONG fileSize,
                                  FS64LONG allocSize, FS64LONG start, FS64LONG length,
                                  FSULONG lease, LeaseKey key, FSULONG flags);
void SPSUP_BuildSetSizeMsg(LanSetSizeMsg* m, const MsgCookie* id, FS64LONG fileSize, FSULONG lease,
                           LeaseKey key);
void SPSUP_BuildCloseMsg(LanCloseMsg* m, const MsgCookie* id, FS64LONG fileSize, LeaseKey key);
void SPSUP_BuildSendStringCmdMsg(LanSendStringCmdMsg* m, const MsgCookie* id, const FSUNI* command);
// The are-you-there probe: the 48-byte header alone.
void SPSUP_BuildAreYouThereMsg(LanHeader* m, const MsgCookie* id);

// Reply builder: zeroes bufferBytes of the reply buffer, writes a reply
// header for request (LANSUP_InitReplyHeader) stating length, and the result
// at 48. 0, or -1 (nothing written) when length is below 52 or above
// bufferBytes. request may lie in the reply buffer itself.
int SPSUP_BuildReply(void* reply, FSULONG bufferBytes, const LanHeader* request, FSULONG length,
                     FSULONG revision, FSLONG result);

// Reply lengths of the variable replies by the record in the buffer:
// GetVolume 192 + 80 x nDisks with disks, else 274 + 2 x the units of the
// error text at 192; the map replies the offset of the map + msgLen
// + 2 x (k + 1), k the units before the first zero unit after the map's
// header. Scans stay inside the buffer; the result (64 bits) may exceed
// bufferBytes (also when the buffer cannot hold the reply's fixed part), and
// such a reply must not be sent as it is.
uint64_t SPSUP_GetVolumeReplyLength(const LanGetVolumeReply* r, FSULONG bufferBytes);
uint64_t SPSUP_GetInitialMapReplyLength(const LanGetInitialMapReply* r, FSULONG bufferBytes);
uint64_t SPSUP_GetExtendedMapReplyLength(const LanGetExtendedMapReply* r, FSULONG bufferBytes);

// Request translators (handlers call them first thing). Each zeroes the last
// unit of its FSUNI field, also in native order. 0 or FS_E_INVALID_MAP.
FSLONG SPSUP_TransLanGetVolume(LanGetVolumeMsg* m, size_t received);
FSLONG SPSUP_TransLanGetInitialMap(LanGetInitialMapMsg* m, size_t received);
FSLONG SPSUP_TransLanGetExtendedMap(LanGetExtendedMapMsg* m, size_t received);
FSLONG SPSUP_TransLanSetSize(LanSetSizeMsg* m, size_t received);
FSLONG SPSUP_TransLanClose(LanCloseMsg* m, size_t received);
// The string command is read as sent: only the size check and the terminator.
FSLONG SPSUP_TransLanSendStringCmd(LanSendStringCmdMsg* m, size_t received);

// Reply translators (the client calls them after every receipt). A reply is
// taken (0) when it holds its result and the fields before its record (the
// *_REPLY_MIN sizes). Its record is translated, and in either order checked
// against the bytes received, only when they cover the record's fixed part.
// A success (GetVolume 0, the maps 0 or FS_E_PARTIAL) without a sound record
// is refused with FS_E_INVALID_MAP, nothing changed; a failure's record that
// is missing or fails its check is left as received. Cookies are not touched.
FSLONG SPSUP_TransLanGetVolumeResp(LanGetVolumeReply* r, size_t received);
FSLONG SPSUP_TransLanGetInitialMapResp(LanGetInitialMapReply* r, size_t received);
FSLONG SPSUP_TransLanGetExtendedMapResp(LanGetExtendedMapReply* r, size_t received);
FSLONG SPSUP_TransLanSetSizeResp(LanSetSizeReply* r, size_t received);
FSLONG SPSUP_TransLanCloseResp(LanCloseReply* r, size_t received);

// Dumps at level 4: title, header, body. 0 or FS_E_INVALID_MAP (too short).
// The reply dumps take the replies the translators take; a record is dumped
// when the bytes cover its fixed part.
FSLONG SPSUP_DumpGetVolumeMsg(const LanGetVolumeMsg* m, size_t received);
FSLONG SPSUP_DumpGetInitialMapMsg(const LanGetInitialMapMsg* m, size_t received);
FSLONG SPSUP_DumpGetExtendedMapMsg(const LanGetExtendedMapMsg* m, size_t received);
FSLONG SPSUP_DumpSetSizeMsg(const LanSetSizeMsg* m, size_t received);
FSLONG SPSUP_DumpCloseMsg(const LanCloseMsg* m, size_t received);
FSLONG SPSUP_DumpGetVolumeReply(const LanGetVolumeReply* r, size_t received);
FSLONG SPSUP_DumpGetInitialMapReply(const LanGetInitialMapReply* r, size_t received);
FSLONG SPSUP_DumpGetExtendedMapReply(const LanGetExtendedMapReply* r, size_t received);
FSLONG SPSUP_DumpSetSizeReply(const LanSetSizeReply* r, size_t received);
FSLONG SPSUP_DumpCloseReply(const LanCloseReply* r, size_t received);
// Chooses the dump by functionCode (1..5 requests, -1..-5 replies); other
// codes log nothing. The message must be in this host's order.
FSLONG SPSUP_DumpMessage(const void* message, size_t length);
