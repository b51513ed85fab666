/*
 * Keeps an open file's block map as one contiguous block, a header followed directly by its
 * extents, and joins newly received pieces to it. maputils_ResetMap is the entry for a new piece:
 * under the record's map lock it normalises the piece, checks its lengths, then builds the result
 * in a fresh block and swaps that in. The extent type in the header selects the stride and layout
 * wherever extents are measured. The rest is stateless: I/O-size histograms over counters the
 * caller owns, and 64-bit division helpers.
 */
#include "filter/ahead.h"
#include "filter/maputils.h"

#include <cstdio>
#include <cstring>

#include "filter/callbacks.h"
#include "filter/fsfcore.h"
#include "runtime/log.h"
#include "runtime/sanmem.h"

// Label b names the bucket that starts at 2^b bytes, so the order must match the shift in
// IncIOStats.
const char* const headers[IOSTATS_BUCKETS] = {
    "1b",  "2b",  "4b",  "8b",   "16b",  "32b",  "64b", "128b", "256b", "512b", "1k", "2k",
    "4k",  "8k",  "16k", "32k",  "64k",  "128k", "256k", "512k", "1m", "2m",   "4+m"};

namespace {

// 2^22, the start of the open-ended last bucket.
constexpr int64_t HIST_TOP = 4194304;

char* extents(FSMapInfo* m) { return reinterpret_cast<char*>(m) + FSMAPINFO_HEADER_SIZE; }
const char* extents(const FSMapInfo* m) {
  return reinterpret_cast<const char*>(m) + FSMAPINFO_HEADER_SIZE;
}

// True when msgLen holds the header and the stated extents.
bool wellFormed(const FSMapInfo* m) {
  if (m->nExtents < 0 || m->msgLen < FSMAPINFO_HEADER_SIZE) return false;
  // Worked out in 64 bits, so a huge extent count cannot wrap to a small need and pass the check.
  const uint64_t need = FSMAPINFO_HEADER_SIZE + static_cast<uint64_t>(m->nExtents) *
                                                    static_cast<uint64_t>(maputils_getExtentSize(m));
  return need <= m->msgLen;
}

}  // namespace

int32_t maputils_getExtentSize(const FSMapInfo* map) {
  switch (map->extentType) {
    case FS_EXTENT_COMPACT: return sizeof(CompactExtent);
    case FS_EXTENT_SIMPLE: return sizeof(SimpleExtent);
    // Unknown types count as verbose here and in maputils_getLength; the two must stay in step.
    default: return sizeof(VerboseExtent);
  }
}

// Changes the caller's map in place. An allocation of 0 clears the offset too, so the piece then
// passes as one starting at 0. A map at offset 0 without a byte count gets its allocation rounded
// up to 512: 1000 becomes 1024.
int32_t maputils_FixupMap(FSMapInfo* map) {
  if (map->allocation == 0) {
    map->nExtents = 0;
    map->fileOffset = 0;
    map->fileBytes = 0;
    map->msgLen = FSMAPINFO_HEADER_SIZE;
  }
  if (map->nExtents == 0) map->fileBytes = 0;
  // A piece without extents further on (an allocation the map already
  // covered) adds no bytes: it would claim blocks no extent gives.
  if (map->fileBytes == 0 && map->allocation != 0 && map->fileOffset == 0)
    map->fileBytes = (map->allocation + 511) & ~511LL;
  return 0;
}

int32_t maputils_ConcatMaps(FSMapInfo* out, const FSMapInfo* old, const FSMapInfo* piece) {
  if (out == nullptr || old == nullptr || piece == nullptr) return MAPUTILS_E_ARGUMENT;
  if (!wellFormed(old) || !wellFormed(piece)) return MAPUTILS_E_ARGUMENT;
  // Only a piece starting exactly where old ends is joined: old covering 0 to 8192 takes a piece
  // at 8192. Otherwise a piece at 0 replaces old, and one at 12288 is refused because it would
  // leave a gap.
  if (old->nExtents > 0 && old->fileOffset + old->fileBytes == piece->fileOffset) {
    if (old->fileOffset != 0) return MAPUTILS_E_OLD_NOT_AT_ZERO;
    if (old->extentType != piece->extentType) return MAPUTILS_E_TYPES;
    const uint32_t size = static_cast<uint32_t>(maputils_getExtentSize(old));
    const uint32_t oldBytes = static_cast<uint32_t>(old->nExtents) * size;
    const uint32_t newBytes = static_cast<uint32_t>(piece->nExtents) * size;
    // The new header is built aside and written last, so old's fields can still be read if out is
    // the same block as old.
    FSMapInfo head = *old;
    std::memmove(extents(out), extents(old), oldBytes);
    std::memmove(extents(out) + oldBytes, extents(piece), newBytes);
    head.msgLen = FSMAPINFO_HEADER_SIZE + oldBytes + newBytes;
    head.fileBytes = old->fileBytes + piece->fileBytes;
    head.fileOffset = 0;
    head.nExtents = old->nExtents + piece->nExtents;
    // Allocation and file size describe the whole file, so the larger value is taken, not the sum.
    head.allocation = old->allocation > piece->allocation ? old->allocation : piece->allocation;
    head.fileSize = old->fileSize > piece->fileSize ? old->fileSize : piece->fileSize;
    std::memcpy(out, &head, sizeof(head));
    return 0;
  }
  if (piece->fileOffset != 0) return MAPUTILS_E_NOT_AT_ZERO;
  std::memmove(out, piece, piece->msgLen);
  return 0;
}

int32_t maputils_ResetMap(IR* ir, FSMapInfo* piece) {
  if (ir == nullptr || piece == nullptr) return MAPUTILS_E_ARGUMENT;
  SharedSem* lock = ir->mapLock;
  if (lock != nullptr) sharedsem_Down(lock, SHAREDSEM_EXCLUSIVE);
  maputils_FixupMap(piece);
  // Runs before the piece is checked, so it happens even when the piece is then refused.
  fsf_forgetAhead(ir);
  int32_t result = 0;
  if (!wellFormed(piece)) {
    result = MAPUTILS_E_ARGUMENT;
  } else if (ir->map != nullptr) {
    // Room for both maps covers a join as well as a replacement.
    auto* block = static_cast<FSMapInfo*>(
        sanmem_memalign(8, ir->map->msgLen + piece->msgLen, "RM2_"));
    if (block == nullptr) {
      result = 5;
    } else if ((result = maputils_ConcatMaps(block, ir->map, piece)) != 0) {
      sanmem_free(block);
      OSL_Log(LOG_Error, "fsf: resetMap error:%d\n", static_cast<int>(result));
    } else {
      // The old map is freed only after the join has succeeded, so a failure leaves the record as
      // it was.
      sanmem_free(ir->map);
      ir->map = block;
      // The open's own size may be ahead of the map's. It is taken over, but never beyond the
      // allocation: with 8192 allocated, a size of 10000 is stored as 8192.
      const int64_t glueSize = fsf_getFileSize_cb(ir);
      if (glueSize > block->fileSize) {
        const int64_t before = block->fileSize;
        if (glueSize <= block->allocation) {
          block->fileSize = glueSize;
          OSL_Log(LOG_Debug1, "extending filesize after from %lld to %lld\n",
                  static_cast<long long>(before), static_cast<long long>(glueSize));
        } else {
          block->fileSize = block->allocation;
          OSL_Log(LOG_Debug1, "extending(2) filesize after from %lld to %lld\n",
                  static_cast<long long>(before), static_cast<long long>(block->allocation));
        }
      } else {
        OSL_Log(LOG_Debug1, "no extending fsize:%lld  alloc:%lld\n",
                static_cast<long long>(glueSize), static_cast<long long>(block->fileSize));
      }
    }
  } else {
    auto* copy = static_cast<FSMapInfo*>(sanmem_memalign(8, piece->msgLen, "RM__"));
    if (copy == nullptr) {
      result = 5;
    } else {
      std::memcpy(copy, piece, piece->msgLen);
      ir->map = copy;
    }
  }
  // Every path after the lock was taken must come through here.
  if (lock != nullptr) sharedsem_Up(lock, SHAREDSEM_EXCLUSIVE);
  return result;
}

// Length in bytes. The index is not checked against nExtents, and vol is read only for the compact
// and simple types, which count blocks. Extents are copied out, so they need no alignment.
int64_t maputils_getLength(const VolInfo* vol, const FSMapInfo* map, int32_t index) {
  const char* e = extents(map) + static_cast<size_t>(index) * maputils_getExtentSize(map);
  switch (map->extentType) {
    case FS_EXTENT_COMPACT: {
      CompactExtent c;
      std::memcpy(&c, e, sizeof(c));
      return c.nBlocks * vol->BlockSize;
    }
    case FS_EXTENT_SIMPLE: {
      SimpleExtent s;
      std::memcpy(&s, e, sizeof(s));
      return s.NBlocks * vol->BlockSize;
    }
    default: {
      VerboseExtent v;
      std::memcpy(&v, e, sizeof(v));
      return v.nBytes;
    }
  }
}

void IncIOStats(int64_t n, uint32_t* histogram) {
  if (n <= 0) return;
  int bucket = IOSTATS_BUCKETS - 1;
  if (n < HIST_TOP) {
    // Steps down to the largest power of two not above n: 5000 ends at bucket 12, "4k". It stops
    // at bucket 0 at the latest, as n is at least 1.
    bucket = IOSTATS_BUCKETS - 2;
    while ((1LL << bucket) > n) --bucket;
  }
  fsf_count(histogram[bucket]);
}

void PrintIOStats(char* buffer, const uint32_t* histogram, int32_t size) {
  if (buffer == nullptr || size <= 0) return;
  buffer[0] = 0;
  int32_t used = 0;
  for (int b = 0; b < IOSTATS_BUCKETS; ++b) {
    if (histogram[b] == 0) continue;
    const int n = std::snprintf(buffer + used, static_cast<size_t>(size - used), " %s:%d ",
                                headers[b], static_cast<int>(histogram[b]));
    // snprintf returns the length it wanted, so n reaching the remaining room means the entry was
    // cut. Printing ends there, and used stays below size.
    if (n < 0 || n >= size - used) {
      buffer[used] = 0;  // an entry that does not fit is left out whole
      return;
    }
    used += n;
  }
}

// Truncates toward zero, -7 / 2 giving -3; the divisor must not be 0.
int64_t l_div_ll_l(int64_t dividend, int64_t divisor) { return dividend / divisor; }

int64_t l_mod_ll_l(int64_t dividend, int64_t divisor) {
  // A power of two shares no bit with its predecessor: 4096 & 4095 is 0, while 6 & 5 is 4. The 0
  // returned for a refused divisor looks the same as an exact multiple.
  if (divisor < 1 || divisor > 65536 || (divisor & (divisor - 1)) != 0) {
    OSL_Log(LOG_Error, "blockio: bad mod:%d\n", static_cast<int>(divisor));
    return 0;
  }
  return dividend % divisor;
}
