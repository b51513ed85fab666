// Physical I/O: the extents of a canonical map moved between the caller's
// buffer and the held disks, through each disk file's own read and write.
#include <cstring>

#include "directio/blockio.h"
#include "filter/fsfcore.h"
#include "filter/mount.h"
#include "platform/kernel/vfs.h"
#include "runtime/log.h"

namespace {

constexpr int32_t PHYSIO_RETRIES = 3;
// The cap keeps each count within int32_t, which physTransfer takes and returns.
constexpr int64_t PHYSIO_PIECE = int64_t(1) << 30;  // largest count of one transfer
constexpr size_t ZERO_BYTES = 65536;
// Source for copyout when zeros go to user memory. Its size also bounds each piece in zeroFill, so
// a copy never reads past the array.
alignas(4096) const char g_zeros[ZERO_BYTES] = {};

const VerboseExtent* extents(const FSMapInfo* m) {
  return reinterpret_cast<const VerboseExtent*>(FSMapInfoExtents(m));
}

const char* spaceName(uint32_t space) { return space == VMEM_ADDR_USER ? "USR" : "KERNEL"; }

// One attempt; 0 when every byte moved.
[[nodiscard]] int attempt(uint32_t op, file_t* fp, uio_t* uio, int* res) {
  *res = op == BLOCKIO_READ ? VOP_READ(fp->f_vnode, uio, 2, fp->f_cred, nullptr)
                            : VOP_WRITE(fp->f_vnode, uio, 0, fp->f_cred, nullptr);
  return *res == 0 && uio->uio_resid == 0 ? 0 : -1;
}

// One physical transfer of count bytes at the disk byte offset; the count,
// or -1 after four failed attempts.
[[nodiscard]] int32_t physTransfer(uint32_t op, int64_t offset, int32_t count, uint64_t vaddr, file_t* fp,
                                   uint32_t space) {
  if (count == 0) return 0;
  const char* opName = op == BLOCKIO_READ ? "READ" : "WRITE";
  int res = 0;
  ssize_t resid = 0;
  for (int32_t tries = 0; tries <= PHYSIO_RETRIES; ++tries) {
    iovec_t iov{vmem_ptr(vaddr), static_cast<size_t>(count)};
    uio_t uio{};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_loffset = offset;
    uio.uio_segflg = space == VMEM_ADDR_USER ? UIO_USERSPACE : UIO_SYSSPACE;
    uio.uio_fmode = op == BLOCKIO_READ ? FREAD : FWRITE;
    uio.uio_resid = count;
    OSL_Log(LOG_PhysIO, "physIO %s res:%d off:%lld n:%d file:%p uio.uio_resid:%d buf:%p type:%s\n", opName, 0,
            static_cast<long long>(offset), static_cast<int>(count), static_cast<void*>(fp),
            static_cast<int>(uio.uio_resid), vmem_ptr(vaddr), spaceName(space));
    const int ok = attempt(op, fp, &uio, &res);
    resid = uio.uio_resid;
    OSL_Log(LOG_PhysIO, "physIO %s res:%d off:%lld n:%d file:%p uio.uio_resid:%d buf:%p type:%s\n", opName, res,
            static_cast<long long>(offset), static_cast<int>(count), static_cast<void*>(fp), static_cast<int>(resid),
            vmem_ptr(vaddr), spaceName(space));
    if (ok == 0) return count;
    if (tries < PHYSIO_RETRIES)
      OSL_Log(LOG_Error, "retry %d physIO %s failed res:%d off:%lld n:%d file:%p uio_resid:%d buf:%p type:%s\n",
              static_cast<int>(tries), opName, res, static_cast<long long>(offset), static_cast<int>(count),
              static_cast<void*>(fp), static_cast<int>(resid), vmem_ptr(vaddr), spaceName(space));
  }
  OSL_Log(LOG_Error, "physIO %s failed res:%d off:%lld n:%d file:%p uio_resid:%d buf:%p type:%s\n", opName, res,
          static_cast<long long>(offset), static_cast<int>(count), static_cast<void*>(fp), static_cast<int>(resid),
          vmem_ptr(vaddr), spaceName(space));
  return -1;
}

// The caller's bytes of a hole or unwritten extent set to zero.
[[nodiscard]] int32_t zeroFill(const VmemDesc& addr, uint64_t at, int64_t n) {
  while (n > 0) {
    const size_t piece = n < static_cast<int64_t>(ZERO_BYTES) ? static_cast<size_t>(n) : ZERO_BYTES;
    void* p = vmem_ptr(addr.vaddr + at);
    if (addr.addrSpace == VMEM_ADDR_USER) {
      if (copyout(g_zeros, p, piece) != 0) return -1;
    } else {
      std::memset(p, 0, piece);
    }
    at += piece;
    n -= static_cast<int64_t>(piece);
  }
  return 0;
}

}  // namespace

// Walks the extents in order while p tracks how much of the caller's buffer they have covered. The
// first failure ends the walk with -1; bytes moved by earlier extents stay where they are.
int32_t blockio_doIO_cb(BlockIoRequest* request, FSMapInfo* canon) {
  OSL_Log(LOG_PhysIO, "solaris_doio: blk->addr.vaddr:%p ptr(IR):%p blk:%p\n", vmem_ptr(request->addr.vaddr),
          static_cast<void*>(request->ptr), static_cast<void*>(request));
  const VolInfo* vol = request->vol;
  const FsfMount* mount = request->ptr != nullptr ? request->ptr->mount : nullptr;
  int32_t result = 0;
  uint64_t p = 0;
  for (int32_t i = 0; i < canon->nExtents && result == 0; ++i) {
    const VerboseExtent& e = extents(canon)[i];
    OSL_Log(LOG_PhysIO, "doSyncAIO op:%d i:%d volOrd:%d total:%lld\n", static_cast<int>(request->flg),
            static_cast<int>(i), static_cast<int>(e.VolumeOrdinal), static_cast<long long>(request->addr.nBytes));
    // The extents together may not cover more than the request's nBytes. The check comes before
    // the extent is touched, so nothing is moved past the end of the caller's buffer.
    if (e.nBytes < 0 || p + static_cast<uint64_t>(e.nBytes) > request->addr.nBytes) {
      result = -1;
      break;
    }
    // Only reads are answered with zeros here. A write to such an extent goes on to the disk like
    // any other.
    if (request->flg == BLOCKIO_READ && (e.validity == FS_EXTENT_HOLE || e.validity == FS_EXTENT_UNWRITTEN)) {
      if (zeroFill(request->addr, p, e.nBytes) != 0) {
        OSL_Log(LOG_Error, "solaris_doio: Failed io:%d\n", -1);
        result = -1;
      }
      // The buffer position moves on over zeroed bytes too, so the next extent lands at its own
      // place.
      p += static_cast<uint64_t>(e.nBytes);
      continue;
    }
    file_t* fp = nullptr;
    // The ordinal is checked against nDisks before it indexes the handles. If anything on the way
    // is absent, fp stays null and the extent is refused below.
    if (vol != nullptr && mount != nullptr && mount->handles != nullptr && e.VolumeOrdinal < vol->nDisks)
      fp = static_cast<file_t*>(mount->handles[e.VolumeOrdinal]);
    int64_t base = 0;
    // The null test must stay first: it stops the evaluation before vol is dereferenced. The disk
    // address is BlockOffset * BlockSize + PhysicalByteAddr, with overflow refused: block offset
    // 10, block size 262144 and address 4096 give 2621440 + 4096 = 2625536.
    if (fp == nullptr || __builtin_mul_overflow(VolInfoDisks(vol)[e.VolumeOrdinal].BlockOffset,
                                                static_cast<int64_t>(vol->BlockSize), &base) ||
        __builtin_add_overflow(base, e.PhysicalByteAddr, &base)) {
      OSL_Log(LOG_Error, "solaris_doio: no disk for extent %d (ordinal %u)\n", static_cast<int>(i),
              static_cast<unsigned>(e.VolumeOrdinal));
      result = -1;
      break;
    }
    for (int64_t done = 0; done < e.nBytes;) {
      const int64_t left = e.nBytes - done;
      // An extent of 2.5 GiB is moved as 1 GiB, 1 GiB and 0.5 GiB.
      const int32_t count = static_cast<int32_t>(left < PHYSIO_PIECE ? left : PHYSIO_PIECE);
      // The disk offset and the buffer address both advance by done; p adds the bytes of the
      // earlier extents to the buffer side only.
      const int32_t rc = physTransfer(request->flg, base + done, count, request->addr.vaddr + p + done, fp,
                                      request->addr.addrSpace);
      // This break leaves only the inner loop; the nonzero result then stops the outer one.
      if (rc < 0) {
        OSL_Log(LOG_Error, "solaris_doio: Failed io:%d\n", static_cast<int>(rc));
        result = -1;
        break;
      }
      done += rc;
    }
    p += static_cast<uint64_t>(e.nBytes);
  }
  OSL_Log(LOG_PhysIO, "solaris_doio: result:%d\n", static_cast<int>(result));
  return result;
}
