// The alignment layer: partial first and last blocks through one-block
// bounce buffers (read-modify-write when writing), the whole-block middle
// directly or, for an unaligned buffer, in bounded bounce chunks.
#include "directio/align.h"

#include "runtime/log.h"
#include "runtime/sanmem.h"

namespace {

// Brings a transfer of arbitrary offset, length and buffer address down to whole blocks on the
// disk. directIO checks the request and picks the path by its offset: an unaligned head is handled
// first and the rest goes on as head-aligned, which splits it into whole blocks and a tail. These
// paths end in directIO_diskAligned, which calls the block layer and bounces the data if the
// buffer is unaligned. Each step works on its own copy of the request, so the caller's stays
// unchanged. A failure stops the sequence, but blocks already written stay written.
#define ALIGN_LOG(req, ...)                               \
  do {                                                    \
    if ((req).logfn != nullptr) (req).logfn(__VA_ARGS__); \
  } while (0)

// vmem_memcpy_cb is given its count as an int32_t, and 1 GiB fits in it.
constexpr int64_t COPY_PIECE = int64_t(1) << 30;  // largest count of one copy call
constexpr int64_t CHUNK_MAX = int64_t(1) << 30;   // largest bounce chunk

// A bounce buffer of the tagged allocator, aligned for the disks.
struct Bounce {
  void* p = nullptr;
  Bounce() = default;
  Bounce(const Bounce&) = delete;
  Bounce& operator=(const Bounce&) = delete;
  ~Bounce() {
    if (p != nullptr) sanmem_free(p);
  }
  // The alignment is held between 8 and 4096: 512 stays 512 and 65536 becomes 4096. Sizes that do
  // not fit the allocator's 32-bit argument are refused rather than cut.
  bool make(uint32_t align, int64_t size, const char* tag) {
    if (size <= 0 || size > UINT32_MAX) return false;
    int32_t a = align < 8 ? 8 : (align > 4096 ? 4096 : static_cast<int32_t>(align));
    p = sanmem_memalign(a, static_cast<uint32_t>(size), tag);
    return p != nullptr;
  }
  uint64_t addr() const { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }
};

// Keeps the other fields of the caller's descriptor and replaces address, length and space, since
// a bounce buffer is kernel memory even when the caller's is not.
VmemDesc kernelDesc(const BlockIoRequest& req, uint64_t vaddr, int64_t n) {
  VmemDesc d = req.addr;
  d.vaddr = vaddr;
  d.nBytes = static_cast<uint64_t>(n);
  d.addrSpace = VMEM_ADDR_KERNEL;
  return d;
}

// Copies n bytes in calls of at most COPY_PIECE; 0 or BLKIO_E_COPY.
int32_t copy(VmemDesc dst, VmemDesc src, int64_t n) {
  while (n > 0) {
    const int64_t piece = n < COPY_PIECE ? n : COPY_PIECE;
    dst.nBytes = src.nBytes = static_cast<uint64_t>(piece);
    if (vmem_memcpy_cb(&dst, &src, static_cast<int32_t>(piece)) != 0) {
      OSL_Log(LOG_Error, "directIO: copy of %lld bytes failed\n", static_cast<long long>(piece));
      return BLKIO_E_COPY;
    }
    dst.vaddr += static_cast<uint64_t>(piece);
    src.vaddr += static_cast<uint64_t>(piece);
    n -= piece;
  }
  return 0;
}

// The caller's buffer from position at on.
VmemDesc callerAt(const BlockIoRequest& req, int64_t at) {
  VmemDesc d = req.addr;
  d.vaddr += static_cast<uint64_t>(at);
  return d;
}

// The request for one block or chunk read into or written from a bounce.
BlockIoRequest bounceRequest(const BlockIoRequest& req, uint32_t flg, int64_t offset,
                             uint64_t vaddr, int64_t n) {
  // The rest, such as the map, volume and alignment, stays as in the caller's request, so the
  // bounce takes the same route to the disk.
  BlockIoRequest b = req;
  b.flg = flg;
  b.offset = offset;
  b.addr = kernelDesc(req, vaddr, n);
  return b;
}

// Moves offset and buffer together and shortens the length; n must not exceed nBytes, which is
// unsigned and would wrap.
void advance(BlockIoRequest* req, int64_t n) {
  req->offset += n;
  req->addr.vaddr += static_cast<uint64_t>(n);
  req->addr.nBytes -= static_cast<uint64_t>(n);
}

}  // namespace

int32_t directIO(BlockIoRequest* request) {
  const BlockIoRequest& r = *request;
  OSL_Log(LOG_Debug1, "directIO started blk:%x!\n", low32(reinterpret_cast<uintptr_t>(request)));
  ALIGN_LOG(r, "directIO ptr:%x flg:%d b:0x%x nbytes:%lld offset:%lld align:%d\n",
            low32(reinterpret_cast<uintptr_t>(r.ptr)), static_cast<int>(r.flg), low32(r.addr.vaddr),
            static_cast<long long>(r.addr.nBytes), static_cast<long long>(r.offset),
            static_cast<int>(r.align));
  if (r.align == 0 || (r.align & (r.align - 1)) != 0 || r.offset < 0 ||
      r.addr.nBytes > static_cast<uint64_t>(INT64_MAX)) {
    OSL_Log(LOG_Error, "directIO: alignment %u or range refused\n", static_cast<unsigned>(r.align));
    return ALIGN_E_NOT_WHOLE_BLOCKS;
  }
  if ((r.offset & (r.align - 1)) == 0) {
    OSL_Log(LOG_LogIO, "directio calling HeadAligned\n");
    return directIO_diskHeadAligned(request);
  }
  return directIO_diskHeadNotAligned(request);
}

// Handles the block in which the request starts, then passes on the rest. With blocks of 4096,
// offset 5000 and 10000 bytes, blockStart is 4096, pieceStart 904 and pieceBytes 3192; 6808 bytes
// remain from offset 8192.
int32_t directIO_diskHeadNotAligned(BlockIoRequest* request) {
  BlockIoRequest req = *request;
  const int64_t A = req.align;
  ALIGN_LOG(req, "directIO_diskHeadNotAligned flg:%d b:0x%x nbytes:%lld offset:%lld align:%d\n",
            static_cast<int>(req.flg), low32(req.addr.vaddr), static_cast<long long>(req.addr.nBytes),
            static_cast<long long>(req.offset), static_cast<int>(req.align));
  const int64_t length = static_cast<int64_t>(req.addr.nBytes);
  const int64_t blockStart = req.offset & ~(A - 1);
  const int64_t pieceStart = req.offset - blockStart;
  // A request that ends inside its first block is cut to its own length: 100 bytes at offset 5000
  // stay 100, and nothing is left to pass on.
  const int64_t pieceBytes = A - pieceStart < length ? A - pieceStart : length;
  int32_t rc = 0;
  {
    // The inner scope frees this buffer before the rest of the request, which may need bounce
    // buffers of its own, is started.
    Bounce bounce;
    if (!bounce.make(req.align, A, "dhna")) return DIRECTIO_E_NOMEM;
    BlockIoRequest block = bounceRequest(req, BLOCKIO_READ, blockStart, bounce.addr(), A);
    // A write first reads the block, so that the bytes around the caller's piece go back
    // unchanged.
    if (req.flg == BLOCKIO_WRITE) {
      rc = directIO_diskAligned(&block);
      if (rc == 0) rc = copy(kernelDesc(req, bounce.addr() + pieceStart, pieceBytes), callerAt(req, 0), pieceBytes);
    }
    if (rc == 0) {
      // For a write this sends the merged block back; for a read it is the first and single
      // transfer.
      block.flg = req.flg;
      rc = directIO_diskAligned(&block);
    }
    if (rc == 0 && req.flg == BLOCKIO_READ)
      rc = copy(callerAt(req, 0), kernelDesc(req, bounce.addr() + pieceStart, pieceBytes), pieceBytes);
  }
  if (rc == 0) {
    advance(&req, pieceBytes);
    OSL_Log(LOG_LogIO, "HeadNotAligned: nbytes:%lld fileSize:%lld pieceBytes:%lld pieceStart:%lld\n",
            static_cast<long long>(length), static_cast<long long>(req.map != nullptr ? req.map->fileSize : 0),
            static_cast<long long>(pieceBytes), static_cast<long long>(pieceStart));
    if (req.addr.nBytes > 0) {
      OSL_Log(LOG_LogIO, "HeadNotAligned about to call HeadAligned!!! nbytes:%lld\n",
              static_cast<long long>(req.addr.nBytes));
      rc = directIO_diskHeadAligned(&req);
    }
  }
  OSL_Log(LOG_LogIO, "HeadNotAligned returning:%d\n", static_cast<int>(rc));
  return rc;
}

int32_t directIO_diskHeadAligned(BlockIoRequest* request) {
  BlockIoRequest req = *request;
  const int64_t A = req.align;
  ALIGN_LOG(req, "directIO_diskHeadAligned flg:%d b:0x%x nbytes:%lld offset:%lld align:%d\n",
            static_cast<int>(req.flg), low32(req.addr.vaddr), static_cast<long long>(req.addr.nBytes),
            static_cast<long long>(req.offset), static_cast<int>(req.align));
  if (A == 0 || (req.offset & (A - 1)) != 0) {
    OSL_Log(LOG_Error, "diskHeadAligned  NOT! %lld align:%d nbytes:%lld\n", static_cast<long long>(req.offset),
            static_cast<int>(req.align), static_cast<long long>(req.addr.nBytes));
    return ALIGN_E_NOT_WHOLE_BLOCKS;
  }
  const int64_t length = static_cast<int64_t>(req.addr.nBytes);
  if (length == 0) return 0;
  const int64_t body = length & ~(A - 1);
  const int64_t tail = length - body;
  if (body > 0) {
    BlockIoRequest middle = req;
    middle.addr.nBytes = static_cast<uint64_t>(body);
    if (int32_t rc = directIO_diskAligned(&middle); rc != 0) return rc;
    advance(&req, body);
  }
  if (tail == 0) return 0;
  // The last block: read whole, then the caller's tail bytes out of it or
  // merged into it and the block written back.
  Bounce bounce;
  if (!bounce.make(req.align, A, "DHA_")) return DIRECTIO_E_NOMEM;
  BlockIoRequest block = bounceRequest(req, BLOCKIO_READ, req.offset, bounce.addr(), A);
  int32_t rc = directIO_diskAligned(&block);
  if (rc != 0) return rc;
  if (req.flg == BLOCKIO_READ) return copy(callerAt(req, 0), kernelDesc(req, bounce.addr(), tail), tail);
  if (copy(kernelDesc(req, bounce.addr(), tail), callerAt(req, 0), tail) != 0) return BLKIO_E_COPY;
  block.flg = BLOCKIO_WRITE;
  return directIO_diskAligned(&block);
}

int32_t directIO_diskAligned(BlockIoRequest* request) {
  BlockIoRequest req = *request;
  const int64_t A = req.align;
  ALIGN_LOG(req, "directIO_diskAligned flg:%d b:0x%x nbytes:%lld offset:%lld align:%d\n",
            static_cast<int>(req.flg), low32(req.addr.vaddr), static_cast<long long>(req.addr.nBytes),
            static_cast<long long>(req.offset), static_cast<int>(req.align));
  const int64_t length = static_cast<int64_t>(req.addr.nBytes);
  if (length <= 0) {
    OSL_Log(LOG_Error, "diskAligned: nbytes zero/neg:%lld\n", static_cast<long long>(length));
    return ALIGN_E_NOT_WHOLE_BLOCKS;
  }
  if (A == 0 || (length & (A - 1)) != 0) {
    OSL_Log(LOG_Error, "diskAligned: nbytes not! %lld\n", static_cast<long long>(length));
    return ALIGN_E_NOT_WHOLE_BLOCKS;
  }
  if ((req.offset & (A - 1)) != 0) {
    OSL_Log(LOG_Error, "diskAligned: offset not! 0x%llx\n", static_cast<unsigned long long>(req.offset));
    return ALIGN_E_NOT_WHOLE_BLOCKS;
  }
  // Chunk of an unaligned buffer: MAXUNALIGNEDXFER rounded up to whole blocks.
  int64_t C = (static_cast<int64_t>(req.maxUnalignedXfer) + A - 1) & ~(A - 1);
  if (C > CHUNK_MAX) C = CHUNK_MAX;
  Bounce bounce;
  int64_t remaining = length;
  int64_t at = 0;
  int32_t rc = 0;
  while (remaining > 0) {
    const uint64_t position = req.addr.vaddr + static_cast<uint64_t>(at);
    OSL_Log(LOG_Debug2, "directIO_diskAligned: origBuffer:%x  bytesRemaining:%lld orig_space:%s\n",
            low32(position), static_cast<long long>(remaining),
            req.addr.addrSpace == VMEM_ADDR_USER ? "VMEM_ADDR_USER" : "VMEM_ADDR_KERNEL");
    int64_t chunk = remaining;
    BlockIoRequest part = req;
    part.offset = req.offset + at;
    if ((position & static_cast<uint64_t>(A - 1)) == 0) {
      part.addr.vaddr = position;
      part.addr.nBytes = static_cast<uint64_t>(chunk);
      rc = blockio_parallelBlockIO(&part);
    } else {
      if (C != 0 && C < remaining) chunk = C;
      if (chunk > CHUNK_MAX) chunk = CHUNK_MAX;
      if (bounce.p == nullptr && !bounce.make(req.align, A + chunk, "DA__")) return DIRECTIO_E_NOMEM;
      if (req.flg == BLOCKIO_WRITE) {
        OSL_Log(LOG_Debug2, "directIO_diskAligned: 1 memcpy src:%x dst:%x  %lld bytes\n", low32(position),
                low32(bounce.addr()), static_cast<long long>(chunk));
        if (copy(kernelDesc(req, bounce.addr(), chunk), callerAt(req, at), chunk) != 0) return BLKIO_E_COPY;
      }
      part.addr = kernelDesc(req, bounce.addr(), chunk);
      rc = blockio_parallelBlockIO(&part);
      if (rc == 0 && req.flg == BLOCKIO_READ) {
        OSL_Log(LOG_Debug2, "directIO_diskAligned: 2 memcpy src:%x dst:%x  %lld bytes\n",
                low32(bounce.addr()), low32(position), static_cast<long long>(chunk));
        if (copy(callerAt(req, at), kernelDesc(req, bounce.addr(), chunk), chunk) != 0) return BLKIO_E_COPY;
      }
    }
    if (rc != 0) break;
    at += chunk;
    remaining -= chunk;
  }
  return rc;
}
