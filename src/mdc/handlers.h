// Request handlers of brimvexd: GetVolume (1), GetInitialMap (2),
// GetExtendedMap (3), SetSize (4), Close (5) and the string command (7).
// Each takes the request (header in host order, at least its fixed size)
// and the sender's CommCookie, and returns a reply allocated with the tagged
// allocator ("hnal"), or null when not even a short reply could be made.
#pragma once
#include <cstdint>

#include "lan/header.h"
#include "mdc/backend.h"
#include "runtime/cmdtext.h"
#include "runtime/types.h"

struct LanServerInfo;

// Registers the six handlers with the server, each with its function's fixed
// request size. Returns 0, or the first nonzero registration result.
int SP_RegisterHandlers(LanServerInfo* server);

LanHeader* SP_LanGetVolume(LanHeader* request, const CommCookie* sender);
LanHeader* SP_LanGetInitialMap(LanHeader* request, const CommCookie* sender);
LanHeader* SP_LanGetExtendedMap(LanHeader* request, const CommCookie* sender);
LanHeader* SP_LanSetSize(LanHeader* request, const CommCookie* sender);
LanHeader* SP_LanClose(LanHeader* request, const CommCookie* sender);
// Served only to senders in 127.0.0.0/8; others get result 408.
LanHeader* SP_LanSendStringCmd(LanHeader* request, const CommCookie* sender);

// Zero-filled reply of size bytes with the request's header: marker 1, code
// negated, length size, result 0, revision FS_GetVersion() of backend when
// given. Null when memory runs out.
LanHeader* SP_InitReply(const LanHeader* request, FSULONG size, FSLibTable* backend);

// A reply never states more bytes than its buffer holds. When length (what
// the record in the reply asks for) fits bufferBytes it becomes the reply's
// length and the reply is returned; otherwise the reply is freed and a short
// reply of shortBytes (with backend) takes its place, *replaced set. Null
// when memory runs out.
LanHeader* SP_FitReply(LanHeader* reply, const LanHeader* request, uint64_t length,
                       FSULONG bufferBytes, FSULONG shortBytes, FSLibTable* backend,
                       bool* replaced);

// Size in bytes of a full reply buffer: MAXDGRAM from the environment, read
// once; 65507 when missing or outside 1024..65507.
FSULONG maxDgramSize();

// The FSUNI string after the first zero unit of the field (fieldBytes bytes),
// or null when the field has no zero unit before its last unit.
FSUNI* GetNextString(FSUNI* field, int fieldBytes);

// Joins mount point and file name into out (outBytes bytes); separator 0
// appends the name directly. Returns out.
FSUNI* ConcatFilenameToPath(const FSUNI* fileName, const FSUNI* mountPoint, FSUNI separator,
                            FSUNI* out, int outBytes);

// True when path converts strictly to UTF-8, has no "." or ".." component
// and names something strictly below mountPoint.
bool PathLiesUnder(const FSUNI* path, const FSUNI* mountPoint);

