// A driver module carrying the direct I/O engine and its physical I/O, with
// test ioctls that run requests on disks the test process hands over.
#include <sys/stat.h>

#include <cstring>

#include "diotestmod.h"
#include "directio/align.h"
#include "directio/stripeio.h"
#include "filter/fsfcore.h"
#include "filter/maputils.h"
#include "platform/kernel/ddi.h"
#include "platform/kernel/kosl.h"
#include "runtime/sanmem.h"
#include "testdriver.h"

namespace {

using testdriver::g_state;
FsfConfig g_config;
FsfStats g_stats;
kmutex_t g_lock;
// Slot i belongs to disk i of the volume; null means no device. Each non-null entry owns a file
// reference that releaseAll() gives back.
void* g_handles[DIOT_MAX_DISKS];
int32_t g_nDisks = 0;

void countPhysIO(int64_t nBytes) { IncIOStats(nBytes, g_stats.physIO); }

// The caller holds g_lock. Slots are cleared as they are closed, so a repeated call closes nothing
// twice.
void releaseAll() {
  for (void*& h : g_handles) {
    if (h != nullptr) closef(static_cast<file_t*>(h));
    h = nullptr;
  }
  g_nDisks = 0;
}

// Replaces the held disks with files of the calling process. It is all or nothing: one bad
// descriptor releases those already taken and returns EBADF, and the earlier set is gone by then
// too.
int hold(intptr_t arg) {
  DiotHold h;
  if (copyin(reinterpret_cast<void*>(arg), &h, sizeof h) != 0) return EFAULT;
  if (h.n < 0 || h.n > DIOT_MAX_DISKS) return EINVAL;
  mutex_enter(&g_lock);
  releaseAll();
  int e = 0;
  for (int32_t i = 0; i < h.n && e == 0; ++i) {
    // A negative descriptor leaves its slot null without shifting the others: {5, -1, 7} fills
    // slots 0 and 2.
    if (h.fd[i] < 0) continue;
    file_t* fp = getf(h.fd[i]);
    if (fp == nullptr) {
      e = EBADF;
      break;
    }
    // getf() only pins the descriptor until releasef(). The extra reference has to be taken in
    // between, so that the file stays open after the process closes its descriptor.
    fhold(fp);
    releasef(h.fd[i]);
    g_handles[i] = fp;
  }
  g_nDisks = h.n;
  if (e != 0) releaseAll();
  mutex_exit(&g_lock);
  return e;
}

template <typename T>
T* copyRecord(uint64_t uaddr, uint32_t bytes, const char* tag) {
  // The lower bound makes the fixed part of T readable, the upper one limits the allocation to 1
  // MB. A bad size and a failed copy both give null; otherwise the caller owns the record and
  // frees it.
  if (bytes < sizeof(T) || bytes > (1u << 20)) return nullptr;
  auto* p = static_cast<T*>(sanmem_memalign(8, bytes, tag));
  if (p != nullptr && copyin(reinterpret_cast<void*>(static_cast<uintptr_t>(uaddr)), p, bytes) != 0) {
    sanmem_free(p);
    return nullptr;
  }
  return p;
}

int run(intptr_t arg, int cmd) {
  DiotRun r;
  if (copyin(reinterpret_cast<void*>(arg), &r, sizeof r) != 0) return EFAULT;
  auto* vol = copyRecord<VolInfo>(r.vol, r.volBytes, "test");
  auto* map = copyRecord<FSMapInfo>(r.map, r.mapBytes, "test");
  int e = 0;
  if (vol == nullptr || map == nullptr) e = EINVAL;
  void* kbuf = nullptr;
  if (e == 0 && r.kernel != 0) {
    kbuf = r.nBytes > 0 && r.nBytes < (64u << 20) ? sanmem_memalign(4096, static_cast<uint32_t>(r.nBytes), "test") : nullptr;
    if (kbuf == nullptr) e = EINVAL;
    else if (r.op == 1 && copyin(reinterpret_cast<void*>(static_cast<uintptr_t>(r.buffer)), kbuf, r.nBytes) != 0)
      e = EFAULT;
  }
  if (e == 0) {
    BlockIoRequest req;
    std::memset(&req, 0, sizeof req);
    req.flg = r.op;
    req.align = vol->BlockSize;
    req.vol = vol;
    req.map = map;
    req.offset = r.offset;
    req.addr.nBytes = r.nBytes;
    if (kbuf != nullptr) {
      req.addr.vaddr = reinterpret_cast<uintptr_t>(kbuf);
      req.addr.addrSpace = VMEM_ADDR_KERNEL;
    } else {
      req.addr.vaddr = r.buffer;
      req.addr.addrSpace = VMEM_ADDR_USER;
      req.addr.pid = r.noPid != 0 ? 0 : static_cast<uint64_t>(ddi_get_pid());
    }
    req.maxUnalignedXfer = r.maxUnaligned;
    g_config.pio = r.pio;
    g_config.pioThreads = r.pioThreads;
    req.disks = g_handles;
    req.parallel = g_config.pio;
    req.countfn = countPhysIO;
    if (cmd == DIOT_RUN) {
      r.result = directIO(&req);
    } else if (cmd == DIOT_DOIO) {
      r.result = blockio_doIO_cb(&req, map);
    } else {
      // A copy between the caller's buffer and kernel memory.
      void* k = sanmem_memalign(8, static_cast<uint32_t>(r.nBytes < (1u << 20) ? r.nBytes : (1u << 20)), "test");
      VmemDesc kd = req.addr;
      kd.vaddr = reinterpret_cast<uintptr_t>(k);
      kd.addrSpace = VMEM_ADDR_KERNEL;
      r.result = r.op == 1 ? vmem_memcpy_cb(&kd, &req.addr, static_cast<int32_t>(r.nBytes))
                           : vmem_memcpy_cb(&req.addr, &kd, static_cast<int32_t>(r.nBytes));
      sanmem_free(k);
    }
    if (kbuf != nullptr && r.op == 0 && r.result == 0 &&
        copyout(kbuf, reinterpret_cast<void*>(static_cast<uintptr_t>(r.buffer)), r.nBytes) != 0)
      e = EFAULT;
    r.physioCount = 0;
    for (uint32_t c : g_stats.physIO) r.physioCount += c;
  }
  if (kbuf != nullptr) sanmem_free(kbuf);
  if (vol != nullptr) sanmem_free(vol);
  if (map != nullptr) sanmem_free(map);
  if (e == 0 && copyout(&r, reinterpret_cast<void*>(arg), sizeof r) != 0) e = EFAULT;
  return e;
}

// Packs two numbers into one result: live pools of the calling process times 1000, plus the thread
// count of the first one found. Two pools, the first with 4 threads, give 2004.
int pools() {
  const uint64_t pid = static_cast<uint64_t>(ddi_get_pid());
  int live = 0, threads = 0;
  // The list is held shared during the walk so that the links stay valid, and each pool's own lock
  // is taken before its dying flag is read. The list is circular and ends at its head, which is
  // not a pool.
  SharedSemHold list(threadPoolSema, SHAREDSEM_SHARED);
  for (StripeThreadPool* p = threadPoolHead.next; p != &threadPoolHead; p = p->next) {
    if (p->pid != pid) continue;
    OslSemHold h(p->lock);
    if (p->dying != 0) continue;
    if (live++ == 0) threads = p->nThreads;
  }
  return live * 1000 + threads;
}

int diot_open(dev_t* devp, int, int otyp, cred_t*) {
  if (otyp != OTYP_CHR) return EINVAL;
  if (!ddi_get_soft_state(g_state, static_cast<int>(getminor(*devp)))) return ENXIO;
  return 0;
}

// Held disks outlive the descriptor; they go with DIOT_RELEASE, the next DIOT_HOLD or the
// unloading of the module.
int diot_close(dev_t, int, int, cred_t*) { return 0; }

int diot_ioctl(dev_t, int cmd, intptr_t arg, int, cred_t*, int* rval) {
  switch (cmd) {
    case DIOT_HOLD: return hold(arg);
    case DIOT_RELEASE:
      mutex_enter(&g_lock);
      releaseAll();
      mutex_exit(&g_lock);
      return 0;
    case DIOT_RUN:
    case DIOT_DOIO:
    case DIOT_COPY: return run(arg, cmd);
    case DIOT_OPEN:
      g_config.pio = 1;
      // Here arg is the thread count itself, not an address. It is set before stripeio_open() so
      // that the open runs with it.
      g_config.pioThreads = static_cast<uint32_t>(arg);
      stripeio_open(static_cast<uint64_t>(ddi_get_pid()));
      return 0;
    case DIOT_CLOSE:
      stripeio_close(static_cast<uint64_t>(ddi_get_pid()));
      return 0;
    case DIOT_POOLS:
      *rval = pools();
      return 0;
    default: return EINVAL;
  }
}

TestDriver g_driver{"direct I/O test", diot_open, diot_close, nullptr, nullptr, diot_ioctl};

}  // namespace

extern "C" {

// The lock and the core must be ready before install() makes the device reachable.
DDI_API int _init(void) {
  mutex_init(&g_lock, "diot", MUTEX_DRIVER, nullptr);
  if (fsf_initialize(&g_config, &g_stats) != 0) return ENOMEM;
  g_config.logLevel = LOG_Error;
  OSL_SetLog(&g_config.logLevel, nullptr, nullptr);
  return g_driver.install();
}

DDI_API int _fini(void) {
  int e = g_driver.remove();
  if (e == 0) {
    // Drops the file references still held, which would otherwise keep the disks open after the
    // module is gone. This waits for a successful removal, since a driver still in place may need
    // them.
    mutex_enter(&g_lock);
    releaseAll();
    mutex_exit(&g_lock);
  }
  return e;
}

DDI_API int _info(struct modinfo* modinfop) { return g_driver.info(modinfop); }

}  // extern "C"
