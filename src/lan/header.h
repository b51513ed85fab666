// The 48-byte LAN message header, function codes, result-code families and
// the identity types that name volumes, files, senders, messages and leases.
//
// Every message is laid in its writer's byte order with the marker 1; a
// receiver that reads another marker reverses the numeric fields (never the
// opaque bytes) and leaves the marker as received.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/types.h"

// Identity types, compared byte for byte and never byte-swapped.
struct VolCookie {
  uint8_t bytes[32];
};
struct FileCookie {
  uint8_t bytes[32];
};
// The sender's IPv4 address as received, then 12 zero bytes.
struct CommCookie {
  uint8_t bytes[16];
};
// A request's message ID: the client's message counter and start time.
struct MsgCookie {
  uint8_t bytes[16];
};
typedef FSULONG LeaseKey;

static_assert(sizeof(VolCookie) == 32 && sizeof(FileCookie) == 32);
static_assert(sizeof(CommCookie) == 16 && sizeof(MsgCookie) == 16);

struct LanHeader {
  FSULONG endian;        // byte-order marker: the writer stores 1
  FSULONG revision;      // LanRevision in requests
  MsgCookie messageID;   // copied unchanged into the reply
  FSLONG functionCode;   // LanFunctionCode; negated in the reply
  FSULONG length;        // total bytes, header included
  FSULONG flags;         // LanHeaderFlags
  FSULONG result;        // LanStatus of the server's own replies, else 0
  uint16_t reserved40;   // copied from request to reply
  uint16_t pathSeparator;  // sender's FSUNI path separator, 0 when none
  uint8_t reserved44[4];   // copied from request to reply
};

static_assert(sizeof(LanHeader) == 48);
static_assert(offsetof(LanHeader, endian) == 0 && offsetof(LanHeader, revision) == 4);
static_assert(offsetof(LanHeader, messageID) == 8 && offsetof(LanHeader, functionCode) == 24);
static_assert(offsetof(LanHeader, length) == 28 && offsetof(LanHeader, flags) == 32);
static_assert(offsetof(LanHeader, result) == 36 && offsetof(LanHeader, reserved40) == 40);
static_assert(offsetof(LanHeader, pathSeparator) == 42 && offsetof(LanHeader, reserved44) == 44);

constexpr FSULONG LAN_HEADER_SIZE = 48;
constexpr FSULONG LAN_ENDIAN_MARKER = 1;
constexpr FSULONG LanRevision = 230;

// LanHeaderFlags
enum LanHeaderFlags : FSULONG {
  LAN_FLAG_TRACK = 1,  // the server tracks the request for duplicates
};

enum LanFunctionCode : FSLONG {
  LAN_FN_GetVolume = 1,
  LAN_FN_GetInitialMap = 2,
  LAN_FN_GetExtendedMap = 3,
  LAN_FN_SetSize = 4,
  LAN_FN_Close = 5,
  LAN_FN_Dump = 6,
  LAN_FN_SendStringCmd = 7,
  LAN_FN_AreYouThere = 99,
};
// Slots of the server's handler table: codes 0 .. 99.
constexpr FSLONG LAN_MAX_FUNCTION = 100;

// FS_E: results of the controller side (offset 48 of every handler reply)
// and of the back-end entry points.
constexpr FSLONG FS_E_OK = 0;
constexpr FSLONG FS_E_PARTIAL = 1;          // part of the range only; a success
constexpr FSLONG FS_E_NOTMINE = 2;          // not this back end's file system / volume
constexpr FSLONG FS_E_NOTRESOLVED = 3;      // share name or mount point unresolved
constexpr FSLONG FS_E_NOMEM = 5;            // out of memory for the reply
constexpr FSLONG FS_E_NOFILE = 101;         // file of the cookies unknown or not opened
constexpr FSLONG FS_E_NOSTAT = 201;         // the open file's status unreadable
constexpr FSLONG FS_E_IVPARAM = 203;        // invalid parameter
constexpr FSLONG FS_E_UNKNOWN_OFFSET = 204; // offset in no extent of the map
constexpr FSLONG FS_E_INVALID_MAP = 205;    // map or volume description fails the checks
constexpr FSLONG FS_E_NOCHANGE = 400;       // sizes recorded without change; a success
constexpr FSLONG FS_E_NOLIB = 405;          // no back end serves the volume
constexpr FSLONG FS_E_NONAME = 406;         // GetInitialMap names no file
constexpr FSLONG FS_E_BADKEY = 407;         // unknown LeaseKey
constexpr FSLONG FS_E_FAILED = 408;         // general failure
constexpr FSLONG FS_E_LEASEGONE = 409;      // lease vanished while serving
constexpr FSLONG FS_E_NOVOL = -1;           // VolCookie names no volume of the back end
constexpr FSLONG FS_E_NOGROWTH = -1;        // the back end could not grow the file (as FS_E_NOVOL)
constexpr FSLONG FS_E_NOKERNEL = -125;      // block-map interface not set up
constexpr FSLONG FS_E_REDOVOL = -380;       // describe the volume again
constexpr FSLONG FS_E_SANQ_QKILLED = -391;  // client module only, never on the wire

// LanStatus: header result of the server's own 48-byte replies.
enum LanStatus : FSULONG {
  LAN_STATUS_OK = 0,
  LAN_STATUS_SHORT = 6,      // message shorter than its header or body needs
  LAN_STATUS_NOHANDLER = 8,  // no handler for the function code
};

// DgramError: results of the datagram layer.
constexpr int32_t DGRAM_E_OK = 0;
constexpr int32_t DGRAM_E_TOOLONG = 6;      // reply longer than the receive buffer
constexpr int32_t DGRAM_E_NOLENGTH = 9;     // no reply-length pointer
constexpr int32_t DGRAM_E_NOBUFFER = 408;   // listener thread without receive buffer
constexpr int32_t DGRAM_E_SOCKET = 1100;
constexpr int32_t DGRAM_E_HOST = 1101;
constexpr int32_t DGRAM_E_SEND = 1102;
constexpr int32_t DGRAM_E_RECEIVE = 1103;
constexpr int32_t DGRAM_E_BIND = 1104;
constexpr int32_t DGRAM_E_REPLY = 1105;     // reply not sent whole
constexpr int32_t DGRAM_E_TIMEOUT = 1106;

// True when the header's marker reads 1 in this host's order (no swapping).
bool LANSUP_NativeOrder(const void* message);

// Reverses the header's numeric fields (not the marker, message ID or the
// uninterpreted bytes) when its marker does not read 1. received: bytes of the
// message; 0, or LAN_STATUS_SHORT (nothing changed) below 48.
FSLONG LANSUP_TransLanHeader(LanHeader* header, size_t received);

// Header dump: five lines at level 4; Print adds a title, at level 1.
void LANSUP_DumpLanHeader(const LanHeader* header, size_t received);
void LANSUP_PrintLanHeader(const LanHeader* header, size_t received);

// Request header: marker 1, LanRevision, flags LAN_FLAG_TRACK, the rest zero.
void LANSUP_InitRequestHeader(LanHeader* header, FSLONG functionCode, FSULONG length,
                              const MsgCookie* messageID, uint16_t pathSeparator);
// Reply header: a copy of the request's with the code negated, marker 1,
// result 0, the given length and revision.
void LANSUP_InitReplyHeader(LanHeader* reply, const LanHeader* request, FSULONG length,
                            FSULONG revision);
