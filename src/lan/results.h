// The client's results, one name per meaning. A result is a signed 32-bit
// integer: 0 is success, the controller's FS_E codes (lan/header.h) pass
// through as they came, and the negative codes below are the client's own;
// none of those goes on the wire. Two meanings share a number only where no
// path carries both, or where every caller treats them alike (-1: the
// alignment layer's refusals and a failed physical transfer are one I/O
// error to the retry policy); where one number has two names below, they
// mean the same. fsf_errno is the one mapping to a system error number.
#pragma once
#include <cerrno>
#include <cstdint>

#include "lan/header.h"

// ---- Direct I/O engine ------------------------------------------------------
// Block I/O dispatch, and what it passes on from the canonical conversion.
enum BlockIoResult : int32_t {
  BLKIO_OK = 0,
  BLKIO_PHYSIO_ERROR = -1,
  BLKIO_BAD_STATE = -2,
  BLKIO_WRITE_HOLE = -3,
  BLKIO_WRITE_UNWRITTEN = -4,
  BLKIO_OFFLINE = -5,
  BLKIO_E_INTERNAL = -6,
  BLKIO_E_INTERNAL2 = -7,
  BLKIO_PROCESS_TERM_ERROR = -8,
  BLKIO_READ_HOLE = -9,
  BLKIO_E_COPY = -14,       // a caller's buffer could not be copied
  BLKIO_E_NO_EXTENT = -54,  // the AIX LVM converter made no extent
  BLKIO_E_RANGE = -61,
  BLKIO_E_NOMEM = -62,
  BLKIO_E_LAYOUT = -63,     // a volume layout the engine does not know
};

// Canonical conversion (GetCanonicalRegion).
constexpr int32_t CANONMAP_E_RANGE = BLKIO_E_RANGE;    // range not inside the map
constexpr int32_t CANONMAP_E_NOMEM = BLKIO_E_NOMEM;    // no memory for the buffer
constexpr int32_t CANONMAP_E_LAYOUT = BLKIO_E_LAYOUT;  // layout unknown or its parameters unusable

// AIX LVM converter.
constexpr int32_t AIXLVM_E_NOEXTENT = BLKIO_E_NO_EXTENT;

// Alignment layer (directIO).
// A request refused: length or offset not whole blocks where they must be,
// or no usable alignment.
constexpr int32_t ALIGN_E_NOT_WHOLE_BLOCKS = -1;
constexpr int32_t DIRECTIO_E_NOMEM = FS_E_NOMEM;  // no bounce buffer

// Parallel stripe I/O: no pool serves the request (the dispatch goes serial).
constexpr int32_t STRIPEIO_E_NO_POOL = -1;

// ---- Filter core --------------------------------------------------------------
// Map helpers (joining a map piece to a record's map).
constexpr int32_t MAPUTILS_E_NOT_AT_ZERO = -52;      // a replacing piece must start at 0
constexpr int32_t MAPUTILS_E_TYPES = -53;            // extent types differ
constexpr int32_t MAPUTILS_E_OLD_NOT_AT_ZERO = -55;  // the map joined to does not start at 0
constexpr int32_t MAPUTILS_E_ARGUMENT = -56;         // missing or malformed map (-54 is the engine's)

// The direct transfer's retry policy (fsf_directIO).
constexpr int32_t FSF_E_NOEXTEND = -358;   // the MDC could not cover the transfer
constexpr int32_t FSF_E_READHOLES = -393;  // a read kept meeting holes
constexpr int32_t FSF_E_VOLFULL = -332;    // the volume may be full (ENOSPC)
constexpr int32_t FSF_E_QUOTA = 411;       // the quota is exceeded (EDQUOT)

// Requests to the controller.
constexpr int32_t MDC_E_BADID = -600;        // reply with another message ID
constexpr int32_t MDC_E_BADFUNC = -601;      // reply with another function code
constexpr int32_t MDC_E_OVERFLOW = -602;     // reply longer than what arrived
constexpr int32_t MDC_E_NOEXTENTS = FSF_E_VOLFULL;  // no extents and the minimum allocation not reached
constexpr int32_t MDC_E_NOMOUNT = -334;      // a re-fuse produced no mount
constexpr int32_t MDC_E_NORECORD = -335;     // GetInitialMap without record
constexpr int32_t MDC_E_RECNOMOUNT = -356;   // ... without mount
constexpr int32_t MDC_E_RECNOPATH = -357;    // ... without path
constexpr int32_t MDC_E_NAMETOOLONG = -336;  // share and path do not fit the request
constexpr int32_t MDC_E_NOVOLDISKS = -124;   // GetVolume described no disks

// Work queue to the helper daemon (with FS_E_SANQ_QKILLED).
constexpr int32_t SANQ_E_INTERRUPTED = -1;  // a reader's wait was interrupted by a signal
constexpr int32_t SANQ_E_EMPTY = -392;      // no item was queued

// The control device's answers to the helper daemon (its errno).
constexpr int32_t FSF_E_BAD_WRITEBACK = -1554;   // a write-back the module cannot take whole
constexpr int32_t FSF_E_READER_TOO_SMALL = -390; // a reader's buffer too small for the item
constexpr int32_t FSF_E_NO_SUCH_ITEM = -334;     // a write-back naming no item in processing

// Line cache.
constexpr int32_t CACHE_E_NOMEM = FS_E_NOMEM;

// The control device: a command the module does not serve; a helper's read
// whose wait a signal interrupted (the kernel's -EINTR; the device answers
// EINTR).
constexpr int32_t FSF_IOCTL_E_INVALID = -5;
constexpr int32_t CHANNEL_E_INTERRUPTED = -EINTR;

// ---- Unix I/O layer -------------------------------------------------------------
constexpr int32_t UNIX_E_EXCLUDED = -370;    // the path is excluded from fusing
constexpr int32_t UNIX_E_FORCED_LAN = -359;  // the file is forced onto NFS
// A transfer over NFS that failed with error number e gives UNIX_E_NFS - e
// (e from 1 to 4095); the vnode boundary gives e back to the application.
constexpr int32_t UNIX_E_NFS = -2000;
constexpr int32_t unix_nfsResult(int err) { return err >= 1 && err <= 4095 ? UNIX_E_NFS - err : -1; }

// ---- Results as system error numbers ---------------------------------------------
// 0 → 0; the quota → EDQUOT; the volume may be full → ENOSPC; a caller's
// buffer not copied → EFAULT; an NFS transfer's own error number as it was;
// every other result → EIO.
constexpr int fsf_errno(int32_t res) {
  switch (res) {
    case 0:
      return 0;
    case FSF_E_QUOTA:
      return EDQUOT;
    case FSF_E_VOLFULL:
      return ENOSPC;
    case BLKIO_E_COPY:
      return EFAULT;
    default:
      break;
  }
  if (res < UNIX_E_NFS && res >= UNIX_E_NFS - 4095) return UNIX_E_NFS - res;
  return EIO;
}

// Where results are combined, the first error wins.
constexpr int32_t fsf_firstError(int32_t first, int32_t next) { return first != 0 ? first : next; }
