/*
 * Caches file data per open handle in lines of lineSize bytes and writes changed lines back later
 * through cache_io_cb. cache_io sends each transfer either straight to the back end, after
 * flushing the lines in its way, or through lines that newLine creates and processLine copies to
 * and from. A handle's lines form a list with the newest first, guarded by the handle's lock,
 * while the memory count is shared by all handles. A write-back that fails during trimming is kept
 * in cp->error and reported by the next cache_io or by cache_close.
 */
#include "filter/linecache.h"

#include <atomic>
#include <cstdint>
#include <cstring>

#include "directio/blockio.h"
#include "kernelglue/unixio.h"
#include "runtime/log.h"
#include "runtime/osl.h"
#include "runtime/sanmem.h"

namespace {

CacheConfig* g_CacheConfig = nullptr;
CacheStats* g_CacheStats = nullptr;

constexpr int32_t LINE_ALIGN = 8192;

// Allows use before anyone called cache_init, by falling back to the global configuration and
// statistics.
void bind() {
  if (g_CacheConfig == nullptr) cache_init(&g_BrimvexConfig->cache, &g_BrimvexStats->cache);
}

int64_t lineSize() { return static_cast<int32_t>(g_CacheConfig->lineSize); }
int64_t maxMemory() { return static_cast<int64_t>(g_CacheConfig->maxMemory); }
int64_t memInUse() {
  return static_cast<int64_t>(g_BrimvexLive.cacheMemoryInUse.load(std::memory_order_relaxed));
}

bool usable() { return cache_settingsValid(lineSize(), maxMemory()); }

// The bytes counted here must be given back unchanged to cacheFree, or the shared memory count
// drifts and cache_io judges the budget wrongly.
void* cacheAlloc(int32_t alignment, uint32_t bytes, const char* tag) {
  void* p = sanmem_memalign(-alignment, bytes, tag);
  if (p != nullptr) g_BrimvexLive.cacheMemoryInUse.fetch_add(bytes, std::memory_order_relaxed);
  return p;
}

void cacheFree(void* p, uint32_t bytes) {
  if (p == nullptr) return;
  sanmem_free(p);
  g_BrimvexLive.cacheMemoryInUse.fetch_sub(bytes, std::memory_order_relaxed);
}

VmemDesc kernelDesc(const uint8_t* p, int64_t n) {
  return VmemDesc{reinterpret_cast<uintptr_t>(p), static_cast<uint64_t>(n), VMEM_ADDR_KERNEL, 0};
}

// One back-end transfer of a line's bytes; a short transfer is a failure,
// except for reads, where the count says what arrived.
[[nodiscard]] int32_t lineIO(CacheHandle* cp, int32_t op, uint8_t* at, int64_t offset, int64_t n, int64_t* got) {
  VmemDesc d = kernelDesc(at, n);
  int64_t count = n;
  int32_t r = cache_io_cb(cp->backend, op, &d, offset, &count);
  // op 1 is a write and 0 a read. A write that moved 3000 of 4096 bytes becomes -1, so the line
  // stays dirty.
  if (r == 0 && op == 1 && count != n) r = -1;
  if (r == 0 && (count < 0 || count > n)) r = -1;
  if (got) *got = r == 0 ? count : 0;
  return r;
}

// Writes the line from its start through nbytes in one piece, so those bytes must all be valid,
// with no gap inside. dirty is cleared only on success, which leaves a failed line ready for
// another try.
[[nodiscard]] int32_t writeBack(CacheLine* cl) {
  if (!cl->dirty || cl->nbytes <= 0) {
    cl->dirty = 0;
    return 0;
  }
  OSL_Log(LOG_Cache, "cache_flush: cp:%x flushing line:%x offset:%lld n:%d\n", low32(cl->owner), low32(cl),
          ll(cl->offset), static_cast<int>(cl->nbytes));
  const int32_t r = lineIO(cl->owner, 1, cl->data, cl->offset, cl->nbytes, nullptr);
  if (r == 0) cl->dirty = 0;
  return r;
}

// Frees the line without writing it: a caller that wants dirty data kept must call writeBack
// first. The caller holds the lock exclusively.
void removeLine(CacheHandle* cp, CacheLine* cl) {
  OSL_Log(LOG_Cache, "removeLine: cp:%x cl:%x\n", low32(cp), low32(cl));
  fsf_count(g_CacheStats->bytesBenefited, static_cast<uint64_t>(cl->benefited > 0 ? cl->benefited : 0));
  for (CacheLine** p = &cp->lines; *p != nullptr; p = &(*p)->next) {
    if (*p == cl) {
      *p = cl->next;
      break;
    }
  }
  --cp->count;
  cacheFree(cl->data, static_cast<uint32_t>(cl->size));
  cacheFree(cl, sizeof(CacheLine));
}

// Compares half-open ranges using the line's full size, not its valid bytes. A line at 0 of size
// 4096 does not overlap a range that starts at 4096.
bool overlaps(const CacheLine* cl, int64_t o, int64_t k) { return cl->offset < o + k && o < cl->offset + cl->size; }

// The flush walk, lock held by the caller.
[[nodiscard]] int32_t flushLocked(CacheHandle* cp, int64_t offset, int64_t count, int32_t mode) {
  int32_t result = 0;
  CacheLine* cl = cp->lines;
  while (cl != nullptr) {
    // Read before removeLine can free cl.
    CacheLine* next = cl->next;
    if (count == -1 || overlaps(cl, offset, count)) {
      bool keep = false;
      if (mode != CACHE_FLUSH_DROP) {
        const int32_t r = writeBack(cl);
        if (r != 0) {
          // The walk goes on after a failure, so the other lines still get written.
          result = fsf_firstError(result, r);
          keep = true;  // still dirty: its data is not lost
        }
      }
      if ((mode == CACHE_FLUSH_DROP || mode == CACHE_FLUSH_WRITE_DROP) && !keep) removeLine(cp, cl);
    }
    cl = next;
  }
  return result;
}

// Matches on the line's full size, so o may lie past the valid bytes. processLine deals with that.
CacheLine* lineAt(CacheHandle* cp, int64_t o) {
  for (CacheLine* cl = cp->lines; cl != nullptr; cl = cl->next)
    if (cl->offset <= o && o < cl->offset + cl->size) return cl;
  return nullptr;
}

// Drops the oldest of three contiguous newest lines; a failed write-back
// keeps it and is reported later.
void sequentialTrim(CacheHandle* cp) {
  if (cp->count <= 2) return;
  CacheLine* n0 = cp->lines;
  CacheLine* n1 = n0 ? n0->next : nullptr;
  CacheLine* n2 = n1 ? n1->next : nullptr;
  // With full lines of 65536 bytes at 0, 65536 and 131072, the one at 0 is dropped. Ends are taken
  // from nbytes, so a partly filled older line breaks the run and nothing is trimmed.
  if (!n2 || n2->offset + n2->nbytes != n1->offset || n1->offset + n1->nbytes != n0->offset) return;
  OSL_Log(LOG_Cache, "Cache sequential optimization detected, cl:%x\n", low32(n2));
  const int32_t r = writeBack(n2);
  if (r != 0) {
    OSL_Log(LOG_Cache, "cp->error is getting set in cache_io_k to %d\n", r);
    // The first error is kept until it has been reported. The line stays dirty, so its data can
    // still be written later.
    if (cp->error == 0) cp->error = r;
    return;
  }
  removeLine(cp, n2);
}

// A new line holding o, primed from the back end unless a write starts at
// its start; 0 and the line, or the error.
int32_t newLine(CacheHandle* cp, int32_t op, int64_t o, CacheLine** out) {
  *out = nullptr;
  OSL_Log(LOG_Cache, "newLine; cp:%x\n", low32(cp));
  if (cp->lines != nullptr) {
    if (o == cp->lines->offset + cp->lines->nbytes) fsf_count(g_CacheStats->timesSequential);
    else fsf_count(g_CacheStats->timesNotSequential);
  }
  const int64_t ls = lineSize();
  auto* cl = static_cast<CacheLine*>(cacheAlloc(8, sizeof(CacheLine), "CL__"));
  if (cl == nullptr) return CACHE_E_NOMEM;
  cl->data = static_cast<uint8_t*>(cacheAlloc(LINE_ALIGN, static_cast<uint32_t>(ls), "CLD_"));
  if (cl->data == nullptr) {
    cacheFree(cl, sizeof(CacheLine));
    return CACHE_E_NOMEM;
  }
  cl->owner = cp;
  cl->size = ls;
  // Rounds down to a multiple of the line size: with 65536, an o of 70000 gives a line at 65536.
  cl->offset = o / ls * ls;
  OSL_Log(LOG_Cache, "newline: cp:%x cl:%x offset:%lld linesize:%d %lld\n", low32(cp), low32(cl), ll(o),
          static_cast<int>(ls), ll(o / ls));
  OSL_Log(LOG_Cache, "priming, offset:%lld n:%d\n", ll(cl->offset), static_cast<int>(ls));
  // A write at the line's start leaves no earlier bytes to fetch. nbytes stays 0 from the zeroed
  // allocation, and notPrimed tells processLine that the file may hold more.
  if (op == 1 && o == cl->offset) {
    cl->notPrimed = 1;
  } else {
    int64_t got = 0;
    const int32_t r = lineIO(cp, 0, cl->data, cl->offset, ls, &got);
    if (r != 0) {
      cacheFree(cl->data, static_cast<uint32_t>(ls));
      cacheFree(cl, sizeof(CacheLine));
      return r;
    }
    // Fewer than ls bytes arrive when the file ends inside the line.
    cl->nbytes = got;
  }
  // Linked in only once primed, so a failed read leaves no half-made line in the list.
  cl->next = cp->lines;
  cp->lines = cl;
  ++cp->count;
  *out = cl;
  return 0;
}

// Moves the start of what remains between the line and the caller's buffer;
// o, v and r advance, the bytes really copied are returned in moved.
[[nodiscard]] int32_t processLine(CacheLine* cl, int32_t op, VmemDesc* data, int64_t* o, int64_t* v, int64_t* r,
                    int64_t* moved) {
  *moved = 0;
  OSL_Log(LOG_Cache, "ProcessLine: cp:%x cl:%x offset:%lld nbytes:%d vaddr:%x\n", low32(cl->owner), low32(cl),
          ll(cl->offset), static_cast<int>(cl->nbytes), static_cast<unsigned>(data->vaddr + *v));
  const int64_t shift = *o - cl->offset;
  const int64_t want = cl->offset + cl->size - *o < *r ? cl->offset + cl->size - *o : *r;
  const int64_t validEnd = cl->offset + cl->nbytes;
  // The file's bytes after the valid part are read before the line is used
  // past it; a failure leaves the line as it was.
  if (cl->notPrimed && cl->nbytes < cl->size && (validEnd < *o || (op == 0 && validEnd < *o + want))) {
    int64_t got = 0;
    const int32_t e = lineIO(cl->owner, 0, cl->data + cl->nbytes, validEnd, cl->size - cl->nbytes, &got);
    if (e != 0) return e;
    cl->nbytes += got;
    cl->notPrimed = 0;
  }
  // Taken after the read above and before nbytes grows, so a failed copy can undo just the growth.
  const int64_t validBefore = cl->nbytes;
  if (op == 1 && cl->nbytes < cl->size) {
    // With 100 valid bytes, a write of 50 at shift 300 zeroes 100 to 299 and raises nbytes to 350.
    int64_t grown = shift + *r < cl->size ? shift + *r : cl->size;
    if (grown > cl->nbytes) {
      // Bytes between the valid end and the write read as zeros.
      if (shift > cl->nbytes) std::memset(cl->data + cl->nbytes, 0, static_cast<size_t>(shift - cl->nbytes));
      cl->nbytes = grown;
    }
  }
  int64_t move = want;
  // A read gets only valid bytes: with nbytes 1000, shift 900 and want 400 it moves 100. At shift
  // 1200 the result is -200, which becomes 0. Writes have already grown nbytes to cover want.
  if (shift + want > cl->nbytes) move = cl->nbytes - shift;
  if (move < 0) move = 0;
  OSL_Log(LOG_Cache, "ProcessLine: cp:%x cl:%x providing left-side, moving:%d\n", low32(cl->owner), low32(cl),
          static_cast<int>(move));
  if (move > 0) {
    VmemDesc user = *data;
    user.vaddr += static_cast<uint64_t>(*v);
    user.nBytes = static_cast<uint64_t>(move);
    VmemDesc line = kernelDesc(cl->data + shift, move);
    if (op == 0) {
      if (vmem_memcpy_cb(&user, &line, static_cast<int32_t>(move)) != 0) return BLKIO_E_COPY;
      fsf_count(g_CacheStats->bytesRead, static_cast<uint64_t>(move));
    } else {
      if (vmem_memcpy_cb(&line, &user, static_cast<int32_t>(move)) != 0) {
        // Part of the caller's bytes may have landed: a clean line is read
        // again from the file before it is used.
        cl->nbytes = validBefore;
        if (!cl->dirty) {
          cl->nbytes = 0;
          cl->notPrimed = 1;
        }
        return BLKIO_E_COPY;
      }
      fsf_count(g_CacheStats->bytesWritten, static_cast<uint64_t>(move));
      cl->dirty = 1;
    }
  }
  *r -= move;
  *o += move;
  *v += move;
  *moved = move;
  OSL_Log(LOG_Cache, "moved:%d wanted to move:%d bytesleft:%d\n", static_cast<int>(move), static_cast<int>(want),
          static_cast<int>(*r));
  return 0;
}

[[nodiscard]] int32_t direct(CacheHandle* cp, int32_t op, VmemDesc* data, int64_t offset, int64_t* count) {
  return cache_io_cb(cp->backend, op, data, offset, count);
}

}  // namespace

// A line must be smaller than the whole budget, and its size must fit an int32 because copy
// lengths are passed as one.
int cache_settingsValid(int64_t lineSize, int64_t maxMemory) {
  return lineSize > 0 && lineSize <= INT32_MAX && maxMemory > 0 && lineSize < maxMemory;
}

// Keeps the pointers, not copies, so both objects must outlive the cache's use. Defaults are
// filled in only for a configuration not yet initialised.
void cache_init(CacheConfig* config, CacheStats* stats) {
  g_CacheConfig = config;
  g_CacheStats = stats;
  if (config->initialised == 0) fsf_fillCacheDefaults(config);
}

// The new handle depends on zeroed memory for its empty list, line count and error. On failure
// *out is null and nothing stays allocated.
int32_t cache_open(CacheHandle** out, UnixOpenHandle* backend) {
  bind();
  if (g_CacheConfig->initialised == 0) fsf_fillCacheDefaults(g_CacheConfig);
  *out = nullptr;
  auto* cp = static_cast<CacheHandle*>(cacheAlloc(8, sizeof(CacheHandle), "COPN"));
  if (cp == nullptr) return CACHE_E_NOMEM;
  cp->lock = sharedsem_CreateWithTag(1, "cach");
  if (cp->lock == nullptr) {
    cacheFree(cp, sizeof(CacheHandle));
    return CACHE_E_NOMEM;
  }
  cp->backend = backend;
  cp->nextOffset = 0;
  g_BrimvexLive.cacheFilesInUse.fetch_add(1, std::memory_order_relaxed);
  OSL_Log(LOG_Cache, "cache_open, handle:%x\n", low32(cp));
  *out = cp;
  return 0;
}

// The handle is gone afterwards whatever the result, so a caller cannot retry on an error.
int32_t cache_close(CacheHandle* cp) {
  if (cp == nullptr) return 0;
  OSL_Log(LOG_Cache, "cache_close, cp:%x\n", low32(cp));
  int32_t r;
  {
    SharedSemHold hold(cp->lock, SHAREDSEM_EXCLUSIVE);
    r = flushLocked(cp, 0, -1, CACHE_FLUSH_WRITE_DROP);
    // Lines that could not be written back go with the handle; the close
    // reports it.
    while (cp->lines != nullptr) removeLine(cp, cp->lines);
  }
  // An error left by an earlier trim takes precedence over the one from this flush.
  if (cp->error != 0) r = cp->error;
  // The hold's scope has ended, so the lock is released before it is destroyed.
  sharedsem_Destroy(cp->lock);
  cacheFree(cp, sizeof(CacheHandle));
  g_BrimvexLive.cacheFilesInUse.fetch_sub(1, std::memory_order_relaxed);
  return r;
}

int32_t cache_flush(CacheHandle* cp, int64_t offset, int64_t count, int32_t mode) {
  // CACHE_FLUSH_KEEP leaves the list as it is, while the other modes can unlink lines and take the
  // lock exclusively.
  SharedSemHold hold(cp->lock, mode == CACHE_FLUSH_KEEP ? SHAREDSEM_SHARED : SHAREDSEM_EXCLUSIVE);
  return flushLocked(cp, offset, count, mode);
}

// Only shortens lines: a size at or past a line's valid end leaves it alone. For a line at 65536
// with 1000 valid bytes, a size of 65636 keeps 100, and a size of 60000 keeps none.
int32_t cache_setSize(CacheHandle* cp, int64_t size) {
  SharedSemHold hold(cp->lock, SHAREDSEM_EXCLUSIVE);
  for (CacheLine* cl = cp->lines; cl != nullptr; cl = cl->next) {
    if (size >= cl->offset + cl->nbytes) continue;
    OSL_Log(LOG_Cache, "cache_setSize hit cl:%x siz:%lld  line nbytes:%d\n", low32(cl), ll(size),
            static_cast<int>(cl->nbytes));
    const int64_t n = size - cl->offset < 1 ? 0 : size - cl->offset;
    // The cut bytes must not come back when a later write extends the line.
    std::memset(cl->data + n, 0, static_cast<size_t>(cl->nbytes - n));
    cl->nbytes = n;
    OSL_Log(LOG_Cache, "  adjusted down to nbytes:%d\n", static_cast<int>(n));
  }
  return 0;
}

int32_t cache_io(CacheHandle* cp, int32_t op, VmemDesc* data, int64_t offset, int64_t* count) {
  bind();
  // Reports a write-back that failed after an earlier call had returned. This call moves nothing,
  // and clearing the error lets the next one proceed.
  if (cp->error != 0) {
    const int32_t e = cp->error;
    OSL_Log(LOG_Cache, "fresult in cache_io is getting set to cp->error %d\n", e);
    cp->error = 0;
    *count = 0;
    return e;
  }
  OSL_Log(LOG_Cache, "cache_io: cp:%x op:%d data:%x offset:%lld nbytes:%d\n", low32(cp), op,
          static_cast<unsigned>(data->vaddr), ll(offset), static_cast<int>(*count));
  if (!usable() || offset < 0) {
    // No line can be made with these settings; the file's lines go first.
    const int32_t r = cache_flush(cp, 0, -1, CACHE_FLUSH_WRITE_DROP);
    // Going on would let the direct transfer pass by changed bytes that are still held in a line.
    if (r != 0) {
      *count = 0;
      return r;
    }
    return direct(cp, op, data, offset, count);
  }
  // 100/110 of the budget, without overflowing for any budget.
  const int64_t mm = maxMemory();
  // For a budget of 1000: 90 * 10 + 10 * 10 / 11 = 909.
  const int64_t threshold = mm / 11 * 10 + mm % 11 * 10 / 11;
  if (threshold < memInUse()) {
    fsf_count(g_CacheStats->timesPunted);
    const int32_t r = cache_flush(cp, 0, -1, CACHE_FLUSH_WRITE_DROP);
    if (r != 0) {
      *count = 0;
      return r;
    }
    // The count covers all handles, so dropping this one's lines may not bring it down far enough.
    if (threshold < memInUse()) return direct(cp, op, data, offset, count);
  }
  const int64_t ls = lineSize();
  bool bypass;
  {
    // Lines pay for a transfer that continues the previous one, or that a
    // line already holds; any other moves exactly its own range.
    SharedSemHold hold(cp->lock, SHAREDSEM_EXCLUSIVE);
    // nextOffset starts at 0, so a small first transfer at offset 0 uses lines, while one at 50000
    // goes direct unless a line holds it.
    bypass = *count >= ls || maxMemory() < memInUse() ||
             (offset != cp->nextOffset && lineAt(cp, offset) == nullptr);
    if (bypass) {
      OSL_Log(LOG_Cache, "cache_io: by-passing ls:%lld init'd:%d\n", ll(maxMemory()),
              static_cast<int>(g_CacheConfig->initialised));
      // Overlapping lines are written and dropped first, so a direct read sees their changes and a
      // direct write leaves no stale copy behind.
      const int32_t r = flushLocked(cp, offset, *count, CACHE_FLUSH_WRITE_DROP);
      if (r != 0) {
        *count = 0;
        return r;
      }
      // Set for bypassed transfers too, so a small one that follows on directly can start using
      // lines.
      cp->nextOffset = offset + *count;
    }
  }
  if (bypass) return direct(cp, op, data, offset, count);
  SharedSemHold hold(cp->lock, SHAREDSEM_EXCLUSIVE);
  // Lines made with another line size go before lines of the new size.
  for (CacheLine* cl = cp->lines; cl != nullptr; cl = cl->next) {
    // Lines of different sizes could overlap, and lineAt would then return whichever is newer.
    // After the flush cl is freed, so the loop has to end.
    if (cl->size != ls) {
      const int32_t r = flushLocked(cp, 0, -1, CACHE_FLUSH_WRITE_DROP);
      if (r != 0) {
        *count = 0;
        return r;
      }
      break;
    }
  }
  int64_t o = offset, v = 0, r = *count, m = 0;
  int32_t result = 0;
  int made = 0;
  while (r > 0) {
    CacheLine* cl = lineAt(cp, o);
    const bool existed = cl != nullptr;
    if (!existed) {
      // count is below the line size here, so a transfer touches at most two lines. With 65536,
      // 10000 bytes at 60000 split into 5536 and 4464.
      if (made++ == 2) break;
      result = newLine(cp, op, o, &cl);
      // The new line heads the list and the trim can remove only the third, so cl stays valid.
      sequentialTrim(cp);
      if (result != 0) break;
    }
    const int64_t want = cl->offset + cl->size - o < r ? cl->offset + cl->size - o : r;
    int64_t moved = 0;
    result = processLine(cl, op, data, &o, &v, &r, &moved);
    if (result != 0) break;
    // Counts only bytes served by a line that was already there, which is what removeLine adds to
    // bytesBenefited.
    if (existed) cl->benefited += moved;
    m += moved;
    if (moved < want) break;  // a read ended at the line's valid data
  }
  // Based on the bytes really moved, so after a short read the continuation point is where the
  // data ended. An error part way still reports what moved before it.
  cp->nextOffset = offset + m;
  *count = m;
  return result;
}
