// Block I/O dispatch with the extent-state checks.
#include "directio/blockio.h"

#include "directio/canonmap.h"
#include "directio/stripeio.h"
#include "lan/header.h"
#include "runtime/log.h"
#include "runtime/sanmem.h"

namespace {

// A null logfn turns the line off, and its arguments are then not evaluated either. The do/while
// shell makes the macro one statement, so it can stand under an unbraced if. The macro expects a
// reference or an object, not a pointer.
#define BLOCKIO_LOG(req, ...)                         \
  do {                                                \
    if ((req).logfn != nullptr) (req).logfn(__VA_ARGS__); \
  } while (0)

// Only data extents reach a disk: holes and unwritten space read as zeros,
// and every other state is refused before a byte moves.
bool movesBytes(FSULONG validity) { return validity == FS_EXTENT_DATA; }

// Steps 4 and 5: the states every extent must pass before a byte moves.
int32_t checkStates(const BlockIoRequest& req, const FSMapInfo* canon) {
  // The write pass looks at the whole map before the general loop below starts. An offline extent
  // followed by a hole therefore gives a write BLKIO_WRITE_HOLE, not BLKIO_OFFLINE.
  if (req.flg == BLOCKIO_WRITE) {
    for (int32_t i = 0; i < canon->nExtents; ++i) {
      if (canonExtents(canon)[i].validity == FS_EXTENT_HOLE) return BLKIO_WRITE_HOLE;
      if (canonExtents(canon)[i].validity == FS_EXTENT_UNWRITTEN) return BLKIO_WRITE_UNWRITTEN;
    }
  }
  for (int32_t i = 0; i < canon->nExtents; ++i) {
    const VerboseExtent& e = canonExtents(canon)[i];
    if (req.countfn != nullptr) req.countfn(e.nBytes);
    switch (e.validity) {
      case FS_EXTENT_DATA: break;
      case FS_EXTENT_OFFLINE: return BLKIO_OFFLINE;
      case FS_EXTENT_UNWRITTEN:
        // A write has already returned BLKIO_WRITE_UNWRITTEN above, so this refuses a flg that is
        // neither read nor write.
        if (req.flg != BLOCKIO_READ) return BLKIO_BAD_STATE;
        break;
      case FS_EXTENT_HOLE:
        // A hole ends a read with its own result even when data extents come before it, and no
        // transfer has started by then.
        return req.flg == BLOCKIO_READ ? BLKIO_READ_HOLE : BLKIO_BAD_STATE;
      default: return BLKIO_BAD_STATE;
    }
  }
  return 0;
}

// Step 6: the map ends exactly at the request's length.
void trim(const BlockIoRequest& req, FSMapInfo* canon, int64_t length) {
  int64_t sum = 0;
  for (int32_t i = 0; i < canon->nExtents; ++i) {
    VerboseExtent& e = canonExtents(canon)[i];
    sum += e.nBytes;
    // Example: extents of 8192 and 8192 bytes for a length of 12288 reach 16384 at i = 1, so 4096
    // bytes come off the second extent and both stay. An exact fit takes away 0. If the sum stays
    // below length, the map is left as it is.
    if (sum >= length) {
      const int64_t excess = sum - length;
      BLOCKIO_LOG(req, "blockio: Trimming extent %d, taking away:%lld\n", static_cast<int>(i),
                  static_cast<long long>(excess));
      e.nBytes -= excess;
      canon->fileBytes -= excess;
      canon->nExtents = i + 1;
      canon->msgLen = static_cast<FSULONG>(sizeof(FSMapInfo) + sizeof(VerboseExtent) * (i + 1));
      return;
    }
  }
}

int32_t transfer(BlockIoRequest* req, FSMapInfo* canon) {
  const bool parallel = req->vol->nDisks > 1 && req->parallel != 0;
  if (parallel) {
    req->stripeError = 0;
    // A failed stripe run is not final: the same map goes through blockio_doIO_cb from its first
    // extent, so bytes the stripes had already moved are moved again. The stripe's error is
    // cleared first, and the result is that of the second attempt alone.
    if (stripeio_doIO(req, canon) == 0) return 0;
    req->stripeError = 0;
  }
  return blockio_doIO_cb(req, canon);
}

// Frees the map on each way out of a scope. This matters because GetCanonicalRegion hands over a
// buffer for failed conversions too.
struct CanonOwner {
  FSMapInfo* map = nullptr;
  ~CanonOwner() {
    if (map != nullptr) sanmem_free(map);
  }
  // Must run before the owner is filled a second time: GetCanonicalRegion sets its output to null
  // first, which would lose the old buffer.
  void reset() {
    if (map != nullptr) sanmem_free(map);
    map = nullptr;
  }
};

// The canonical map of one range, checked. rc 1 (output full) leaves the
// covered prefix in *covered.
int32_t checkedRegion(BlockIoRequest* req, int64_t offset, int64_t length, CanonOwner* out,
                      int64_t* covered) {
  *covered = 0;
  int32_t rc = GetCanonicalRegion(req->vol, req->map, offset, length, &out->map);
  if (rc == FS_E_PARTIAL && out->map != nullptr) *covered = out->map->fileBytes;
  if (rc != 0) return rc;
  BLOCKIO_LOG(*req, "blockIO: built Canonical map, nExtents:%d\n", static_cast<int>(out->map->nExtents));
  return directio_CheckHeldDisks(req, out->map);
}

// The whole request in sub-ranges that each fit one canonical map: every
// sub-range is checked before the first byte moves.
int32_t inPieces(BlockIoRequest* req, int64_t length) {
  // The caller has ruled out an align of 0, which would be a division by zero below.
  const int64_t A = req->align;
  // Pass 0 builds and checks the maps, pass 1 builds them again and transfers. A refused extent in
  // the last sub-range thus stops the request while the buffer and the disks are untouched.
  for (int pass = 0; pass < 2; ++pass) {
    int64_t done = 0;
    while (done < length) {
      CanonOwner canon;
      int64_t covered = 0;
      int64_t want = length - done;
      int32_t rc = checkedRegion(req, req->offset + done, want, &canon, &covered);
      if (rc == FS_E_PARTIAL) {
        // The piece must end on a block boundary to remain a valid block-aligned request: 10240
        // covered bytes with 4096-byte blocks give a piece of 8192. With less than one block
        // covered the loop could not advance, so it gives up.
        want = covered - covered % A;
        if (want <= 0) return FS_E_PARTIAL;
        canon.reset();
        rc = checkedRegion(req, req->offset + done, want, &canon, &covered);
      }
      if (rc != 0) return rc;
      if (pass == 0) {
        if ((rc = checkStates(*req, canon.map)) != 0) return rc;
      } else {
        trim(*req, canon.map, want);
        // Each piece is a shifted copy, so req keeps the original offset and address for the next
        // round. With done at 8192, both the file offset and the buffer address move on by 8192.
        BlockIoRequest piece = *req;
        piece.offset = req->offset + done;
        piece.addr.vaddr += static_cast<uint64_t>(done);
        piece.addr.nBytes = static_cast<uint64_t>(want);
        if ((rc = transfer(&piece, canon.map)) != 0) return rc;
      }
      done += want;
    }
  }
  return 0;
}

}  // namespace

int32_t directio_CheckHeldDisks(const BlockIoRequest* request, const FSMapInfo* canon) {
  void* const* disks = request->disks;
  for (int32_t i = 0; i < canon->nExtents; ++i) {
    const VerboseExtent& e = canonExtents(canon)[i];
    // Extents that move no bytes need no open disk. For the others the ordinal is compared with
    // nDisks before it indexes the disk table.
    if (!movesBytes(e.validity)) continue;
    if (disks == nullptr || e.VolumeOrdinal >= request->vol->nDisks || disks[e.VolumeOrdinal] == nullptr) {
      OSL_Log(LOG_Error, "blockio: extent %d names disk %u, which is not held\n", static_cast<int>(i),
              static_cast<unsigned>(e.VolumeOrdinal));
      return FS_E_INVALID_MAP;
    }
  }
  return 0;
}

int32_t blockio_parallelBlockIO(BlockIoRequest* request) {
  // Work happens on a copy, so changes such as stripeError do not reach the caller's request.
  BlockIoRequest req = *request;
  OSL_Log(LOG_PhysIO, "blockio: offset:%lld nBytes:%lld vaddr:%x\n", static_cast<long long>(req.offset),
          static_cast<long long>(req.addr.nBytes), static_cast<unsigned>(req.addr.vaddr));
  int32_t rc = 0;
  // A length above INT64_MAX would turn negative in the signed arithmetic that follows.
  if (req.addr.nBytes > static_cast<uint64_t>(INT64_MAX) || req.vol == nullptr || req.map == nullptr) {
    rc = CANONMAP_E_RANGE;
  } else {
    const int64_t length = static_cast<int64_t>(req.addr.nBytes);
    CanonOwner canon;
    int64_t covered = 0;
    rc = checkedRegion(&req, req.offset, length, &canon, &covered);
    // A full output buffer is no failure of the request: it is redone in pieces, each with its own
    // map. Without a block size there is nothing to round the pieces to, and the partial result is
    // returned.
    if (rc == FS_E_PARTIAL && req.align != 0) {
      canon.reset();
      rc = inPieces(&req, length);
    } else if (rc == 0) {
      rc = checkStates(req, canon.map);
      if (rc == 0) {
        trim(req, canon.map, length);
        rc = transfer(&req, canon.map);
      }
    }
  }
  BLOCKIO_LOG(req, "blockIO: Returning:%d\n", static_cast<int>(rc));
  return rc;
}
