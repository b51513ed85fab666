// Tagged allocator: guarded blocks in one global list with a byte count.
#include "runtime/sanmem.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "runtime/log.h"
#include "runtime/osl.h"

namespace {

constexpr uint32_t kFrontGuard = 0xAABBCCDD;
constexpr uint32_t kRearGuard = 0xABCDDCBA;
constexpr uint32_t kTrailerGuard = 0xFEABBAEF;
constexpr uint32_t kMinAlign = 8;
constexpr uint32_t kMaxAlign = 8192;

// Header fields; the rear guard lies directly in front of the user bytes.
struct BlockHeader {
  BlockHeader* next;
  BlockHeader* prev;
  // Address OSL_getmem returned and the one to give back; it differs from the header's address
  // when alignment has moved the user bytes.
  void* raw;
  uint32_t frontGuard;
  uint32_t requested;
  // Everything obtained for the block: header room, rounded user bytes, trailer guard and
  // alignment slack. g_inUse sums these values, not the requested sizes.
  uint32_t total;
  // Zero-padded, but without a terminator when the tag has four characters; tagText supplies one.
  char tag[4];
  uint32_t align;
  uint32_t rearGuard;
};

// Header room in front of the user bytes, kept a multiple of 16 so that an
// 8-aligned block stays 8-aligned in both builds.
constexpr uint32_t kHeaderSize = (sizeof(BlockHeader) + 15) & ~uint32_t{15};

BlockHeader g_head;  // sentinel of the circular list, newest first
uint32_t g_inUse = 0;
bool g_listReady = false;

alignas(16) unsigned char g_semStorage[48];
std::once_flag g_semOnce;
std::atomic<int> g_holders{0};

uint32_t round8(uint32_t n) { return (n + 7u) & ~7u; }

BlockHeader* headerOf(void* user) {
  return reinterpret_cast<BlockHeader*>(static_cast<unsigned char*>(user) - sizeof(BlockHeader));
}
void* userOf(BlockHeader* h) { return reinterpret_cast<unsigned char*>(h) + sizeof(BlockHeader); }

uint32_t load32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void store32(void* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

// Guard word in front of a user address (read bytewise: the address may be foreign).
uint32_t rearGuardOf(void* user) { return load32(static_cast<unsigned char*>(user) - 4); }
// The trailer sits at the first multiple of 8 at or after the requested end: for 13 bytes round8
// gives (13 + 7) & ~7 = 16, so the guard occupies offsets 16 to 19. h->requested must be set
// before this is called.
unsigned char* trailerOf(BlockHeader* h) {
  return static_cast<unsigned char*>(userOf(h)) + round8(h->requested);
}

void tagText(const BlockHeader* h, char out[5]) {
  std::memcpy(out, h->tag, 4);
  out[4] = '\0';
}

// The allocator's semaphore, made on first use.
OslSemaphore allocatorSem() {
  std::call_once(g_semOnce, [] {
    if (OSL_SemCreateM(1, g_semStorage) != 0) OSL_Log(LOG_Panic, "sanmem:Failed to create semaphore!\n");
  });
  return g_semStorage;
}

// Holds the allocator's semaphore; nobody else may be inside meanwhile.
struct Locked {
  // As a member, hold takes the semaphore before the constructor body runs and releases it after
  // the destructor body, so g_holders changes under the lock. The semaphore starts at 1 and is not
  // recursive: a thread that opened a second Locked scope inside its first would block for ever.
  OslSemHold hold{allocatorSem()};
  Locked() {
    if (g_holders.fetch_add(1) > 0) OSL_Log(LOG_Panic, "inh_sem lock entered twice!!!");
  }
  ~Locked() { g_holders.fetch_sub(1); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
};

void ensureList() {
  if (!g_listReady) {
    g_head.next = g_head.prev = &g_head;
    g_listReady = true;
  }
}

void unlink(BlockHeader* h) {
  h->prev->next = h->next;
  h->next->prev = h->prev;
  h->next = h->prev = nullptr;
}

// What release needs, copied out so that it does not read the header once the block is off the
// list.
struct Freed {
  void* raw;
  uint32_t total;
  uint32_t requested;
  void* user;
};

// Checks and unlinks a block; the caller holds the lock. False when the
// address carries no valid header.
bool detach(void* user, Freed* out) {
  if (rearGuardOf(user) != kRearGuard) {
    OSL_Log(LOG_Error, "sanmem_free could not locate the proper memory: 0x%x\n",
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(user)));
    return false;
  }
  BlockHeader* h = headerOf(user);
  char tag[5];
  tagText(h, tag);
  unsigned char* trailer = trailerOf(h);
  // A damaged trailer is logged but does not stop the release; a wrong rear guard does.
  if (load32(trailer) != kTrailerGuard)
    OSL_Log(LOG_Error, "Memory Corruption: End of memory was over written!! tag:%s\n", tag);
  // With its guards cleared the old header no longer counts as valid, so a stale address is
  // refused while these bytes stay unchanged.
  h->rearGuard = 0;
  store32(trailer, 0);
  OSL_Log(LOG_Debug1, "sanmem_free\tp:%p size:%d tag:%s used:%d orig:%p\n", user,
          static_cast<int>(h->total), tag, static_cast<int>(g_inUse), h->raw);
  g_inUse -= h->total;
  unlink(h);
  *out = Freed{h->raw, h->total, h->requested, user};
  return true;
}

int32_t release(const Freed& f) {
  // Overwrites the requested bytes, so data read through a stale pointer tends to show as a run of
  // 'A'. sanmem_free gets here after dropping the lock, which works because detach has already
  // unlinked the block.
  std::memset(f.user, 'A', f.requested);
  OSL_freemem(f.raw, f.total);
  return static_cast<int32_t>(f.requested);
}

}  // namespace

void* sanmem_memalign(int32_t alignment, uint32_t size, const char* tag) {
  char tagCopy[5] = {};
  if (tag) std::memcpy(tagCopy, tag, strnlen(tag, 4));

  bool zero = alignment < 0;
  // Negating in unsigned arithmetic keeps INT32_MIN defined: it becomes 0x80000000 and fails the
  // range test.
  uint32_t align = zero ? 0u - static_cast<uint32_t>(alignment) : static_cast<uint32_t>(alignment);
  if (align < kMinAlign || align > kMaxAlign || (align & (align - 1)) != 0) {
    OSL_Log(LOG_Error, "sanmem_memalign bad alignment:%d tag:%s\n", static_cast<int>(alignment),
            tagCopy);
    return nullptr;
  }
  // Summed in 64 bits so that a huge size is caught instead of wrapping. With 48 bytes of header
  // room, 100 bytes at alignment 8 need 48 + 104 + 4 = 156; alignment 64 adds 64, giving 220,
  // because moving the address up can cost as much as 63 bytes.
  uint64_t total64 = uint64_t{kHeaderSize} + ((uint64_t{size} + 7) & ~uint64_t{7}) + 4 +
                     (align == kMinAlign ? 0 : align);
  if (total64 > UINT32_MAX) {
    OSL_Log(LOG_Error, "sol_sanmem malloc failed size:%d tag:%s\n", static_cast<int>(size), tagCopy);
    return nullptr;
  }
  uint32_t total = static_cast<uint32_t>(total64);
  void* raw = OSL_getmem(total);
  if (!raw) {
    OSL_Log(LOG_Error, "sol_sanmem malloc failed size:%d tag:%s\n", static_cast<int>(total), tagCopy);
    return nullptr;
  }
  if (zero) std::memset(raw, 0, total);
  uintptr_t user = reinterpret_cast<uintptr_t>(raw) + kHeaderSize;
  // Rounds up to the alignment. In a 64-bit build raw 0x1000 plus 48 is 0x1030, which becomes
  // 0x1040 for alignment 64, with the header directly below it at 0x1010.
  if (align != kMinAlign) user = (user + align - 1) & ~static_cast<uintptr_t>(align - 1);
  void* userPtr = reinterpret_cast<void*>(user);
  BlockHeader* h = headerOf(userPtr);
  h->raw = raw;
  h->frontGuard = kFrontGuard;
  h->requested = size;
  h->total = total;
  std::memcpy(h->tag, tagCopy, 4);
  h->align = align;
  h->rearGuard = kRearGuard;
  store32(trailerOf(h), kTrailerGuard);

  uint32_t used;
  {
    // The header and guards are complete before the block is linked, so a walk under the lock
    // cannot meet a half-written one.
    Locked hold;
    ensureList();
    g_inUse += total;
    used = g_inUse;
    h->next = g_head.next;
    h->prev = &g_head;
    g_head.next->prev = h;
    g_head.next = h;
  }
  OSL_Log(LOG_Debug1, "sanmem_memalign\tp:%p size:%d tag:%s used:%d sizeofMem:%d orig:%p\n", userPtr,
          static_cast<int>(total), tagCopy, static_cast<int>(used), static_cast<int>(kHeaderSize), raw);
  return userPtr;
}

// Returns the bytes originally requested, 0 for null, or -1 when the rear guard does not match and
// nothing was freed.
int32_t sanmem_free(void* p) {
  if (!p) return 0;
  Freed f;
  {
    Locked hold;
    if (!detach(p, &f)) return -1;
  }
  return release(f);
}

void sanmem_walk() {
  OSL_Log(LOG_Print, "**************** sanmem_walk Start ****************\n");
  {
    Locked hold;
    ensureList();
    OSL_Log(LOG_Print, "sanmem_walk total memory:%d\n", static_cast<int>(g_inUse));
    for (BlockHeader* h = g_head.next; h != &g_head; h = h->next) {
      char tag[5];
      tagText(h, tag);
      OSL_Log(LOG_Print, "current:%p size:%d tag:%s align:%d request:%d\n", static_cast<void*>(h),
              static_cast<int>(h->total), tag, static_cast<int>(h->align),
              static_cast<int>(h->requested));
    }
  }
  OSL_Log(LOG_Print, "**************** sanmem_walk Complete ****************\n");
}

void sanmem_destroy() {
  OSL_Log(LOG_Info, "MEM_destroy Start\n");
  {
    Locked hold;
    ensureList();
    OSL_Log(LOG_Info, "MEM_destroy total memory:%d\n", static_cast<int>(g_inUse));
    // detach or unlink removes the first block on each pass, so the loop starts again from
    // g_head.next. sanmem_free cannot be used here, as it would wait for the lock already held.
    while (g_head.next != &g_head) {
      BlockHeader* h = g_head.next;
      char tag[5];
      tagText(h, tag);
      void* user = userOf(h);
      OSL_Log(LOG_Info, "sanmem_destroy\tp:%p size:%d tag:%s used:%d orig:%p\n", user,
              static_cast<int>(h->total), tag, static_cast<int>(g_inUse), h->raw);
      Freed f;
      if (!detach(user, &f)) {
        // Damaged rear guard: the block is still ours, release it all the same.
        g_inUse -= h->total;
        unlink(h);
        OSL_freemem(h->raw, h->total);
        continue;
      }
      release(f);
    }
  }
  OSL_Log(LOG_Info, "MEM_destroy Complete\n");
}

void sanmem_stats(uint32_t* inUse, uint32_t* second) {
  uint32_t used;
  {
    Locked hold;
    used = g_inUse;
  }
  if (inUse) *inUse = used;
  if (second) *second = 0;
}

// dst needs room for five bytes, the tag and its terminator. It is left untouched when p is null
// or has no valid rear guard, so the caller should give it a value beforehand.
char* sanmem_gettag(void* p, char* dst) {
  if (!p || !dst) return dst;
  Locked hold;
  if (rearGuardOf(p) != kRearGuard) return dst;
  BlockHeader* h = headerOf(p);
  char tag[5];
  tagText(h, tag);
  OSL_Log(LOG_Debug1, "sanmem_gettag\tp:%p size:%d tag:%s used:%d orig:%p\n", static_cast<void*>(h),
          static_cast<int>(h->total), tag, static_cast<int>(g_inUse), h->raw);
  std::memcpy(dst, tag, 5);
  return dst;
}

void* sanmem_realloc(void*, ...) { return nullptr; }
int sanmem_check() { return 0; }
void sanmem_setDbg(int) {}
void sanmem_addmemory(void*, uint32_t) {}
