// A driver module named as the filter module, carrying the control device's
// real work-item channel, the ioctls the configuration tool and the helper
// daemon use (served by a small stand-in) and test ioctls that start work.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "filter/fsfcore.h"
#include "filter/fvi.h"
#include "helpertestmod.h"
#include "kernelglue/channel.h"
#include "kernelglue/ioctl.h"
#include "platform/kernel/ddi.h"
#include "platform/kernel/kosl.h"
#include "runtime/sanmem.h"
#include "testdriver.h"

namespace {

using testdriver::g_state;
// Serves the control device's ioctls, with the work-item channel real and the mount bookkeeping a
// small table. An ioctl that needs the helper builds a request, passes it to the channel and
// copies the outcome back to the caller. A fuse request also opens the disks of a volume preset by
// a test, and its handles stay with the mount until it is removed. Counters and last-seen values
// gather in one state record that tests read back. The lock, the core and the channel must be set
// up before the driver is installed.
FsfConfig g_config;
FsfStats g_stats;

constexpr int kMounts = 8;
// A used slot owns its handle array until removeFused releases it; handles is null when no volume
// was set at the time of the fuse.
struct Mount {
  bool used;
  FuseRecord rec;
  void** handles;
  uint32_t n;
};

// Guards g_ht, g_mounts, g_block, g_vol and g_volLength. It is not held while disks are opened
// through the helper.
kmutex_t g_lock;
kcondvar_t g_cv;
HtState g_ht;
Mount g_mounts[kMounts];
bool g_block = false;
char* g_vol = nullptr;
uint32_t g_volLength = 0;

int cht_open(dev_t* devp, int, int otyp, cred_t*) {
  if (otyp != OTYP_CHR) return EINVAL;
  if (!ddi_get_soft_state(g_state, static_cast<int>(getminor(*devp)))) return ENXIO;
  return 0;
}

int cht_close(dev_t, int, int, cred_t*) {
  channel_close();
  return 0;
}

int cht_read(dev_t, uio_t* uio, cred_t*) { return channel_read(uio); }
int cht_write(dev_t, uio_t* uio, cred_t*) { return channel_write(uio); }

// The echo is cut at 200 characters, so a reply is at most 206 characters plus the terminator. The
// channel gets this same function as its interpreter.
int32_t runCommand(char* command, char* reply) {
  std::strcpy(reply, "reply:");
  std::strncat(reply, command, 200);
  return 0;
}

// Opens the volume's disks through the helper; the handles' devices noted.
int32_t openDisks(const char* volBytes, uint32_t length, void*** handlesOut, uint32_t* nOut,
                  HtGetFds* seen) {
  auto* vol = static_cast<VolInfo*>(sanmem_memalign(-8, length, "test"));
  std::memcpy(vol, volBytes, length);
  const uint32_t n = vol->nDisks;
  // The extra element keeps the allocation above zero bytes when the volume states no disks.
  auto** handles = static_cast<void**>(sanmem_memalign(-8, sizeof(void*) * (n + 1), "test"));
  const int32_t rc = fsf_getFDs_cb(nullptr, vol, handles);
  seen->held = 0;
  int k = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // A successful hand-over can leave an entry null, as for a metadata-only disk, so held may be
    // lower than n.
    if (handles[i] == nullptr) continue;
    ++seen->held;
    struct stat st {};
    // k advances only when fstat succeeds, so the device numbers are packed from index 0 and need
    // not line up with disk numbers; at most four are noted, while held counts all handles.
    if (k < 4 && fstat(static_cast<file_t*>(handles[i])->f_hostfd, &st) == 0) seen->rdev[k++] = st.st_rdev;
  }
  sanmem_free(vol);
  // The caller owns the handles only on success and only if it asked for them. Otherwise they are
  // released here, and seen still tells how many had arrived.
  if (rc != 0 || handlesOut == nullptr) {
    channel_releaseHandles(handles, n);
    sanmem_free(handles);
    if (handlesOut) *handlesOut = nullptr;
    return rc;
  }
  *handlesOut = handles;
  *nOut = n;
  return rc;
}

int hook(intptr_t arg) {
  int32_t fd;
  if (copyin(reinterpret_cast<void*>(arg), &fd, sizeof fd) != 0) return EFAULT;
  file_t* fp = getf(fd);
  if (fp == nullptr) return EINVAL;
  struct stat st {};
  const bool dir = fstat(fp->f_hostfd, &st) == 0 && S_ISDIR(st.st_mode);
  // Pairs with getf and comes before the directory check, so the file is let go on the refusing
  // path too.
  releasef(fd);
  if (!dir) return EINVAL;
  mutex_enter(&g_lock);
  ++g_ht.hooks;
  mutex_exit(&g_lock);
  return 0;
}

int addFused(intptr_t arg) {
  FuseRecord rec;
  if (copyin(reinterpret_cast<void*>(arg), &rec, sizeof rec) != 0) return EFAULT;
  // The strings come from the caller's memory, and strcpy and strcmp below rely on a terminator
  // within each array.
  rec.name[sizeof rec.name - 1] = rec.host[sizeof rec.host - 1] = rec.share[sizeof rec.share - 1] = 0;
  mutex_enter(&g_lock);
  // Counts adds in progress, including those held back by g_block, so a test can see that one has
  // got this far. It drops again whether the add succeeds or fails.
  ++g_ht.addActive;
  std::strcpy(g_ht.lastMount, rec.name);
  std::strcpy(g_ht.lastHost, rec.host);
  std::strcpy(g_ht.lastShare, rec.share);
  bool interrupted = false;
  while (g_block && !interrupted) interrupted = cv_wait_sig(&g_cv, &g_lock) == 0;
  char* vol = nullptr;
  const uint32_t length = g_volLength;
  // The volume is copied under the lock because setVol may free g_vol as soon as the lock is
  // dropped. Opening the disks waits for the helper, and holding the lock that long would stall
  // the state, list and command ioctls.
  if (g_vol) {
    vol = static_cast<char*>(sanmem_memalign(8, length, "test"));
    std::memcpy(vol, g_vol, length);
  }
  mutex_exit(&g_lock);
  // With no volume set, rc stays 0 and the mount is recorded without handles.
  int rc = interrupted ? EINTR : 0;
  void** handles = nullptr;
  uint32_t n = 0;
  HtGetFds seen{};
  if (rc == 0 && vol) {
    fvi_addFusedVolInfo(rec.name, nullptr);
    rc = openDisks(vol, length, &handles, &n, &seen);
  }
  if (vol) sanmem_free(vol);
  mutex_enter(&g_lock);
  --g_ht.addActive;
  // A failed or interrupted add leaves the table and the added count alone; only the last-seen
  // names show that it was tried.
  if (rc == 0) {
    ++g_ht.added;
    g_ht.held = seen.held;
    std::memcpy(g_ht.rdev, seen.rdev, sizeof seen.rdev);
    for (Mount& m : g_mounts) {
      if (m.used) continue;
      m = Mount{true, rec, handles, n};
      ++g_ht.fused;
      break;
    }
  }
  mutex_exit(&g_lock);
  return rc;
}

// Removes the first used slot with exactly this name and gives its handles back; returns -1 when
// no mount matches.
int removeFused(intptr_t arg) {
  char name[FSF_IOCTL_PATH_BYTES];
  if (copyin(reinterpret_cast<void*>(arg), name, sizeof name) != 0) return EFAULT;
  name[sizeof name - 1] = 0;
  mutex_enter(&g_lock);
  int rc = -1;
  for (Mount& m : g_mounts) {
    if (!m.used || std::strcmp(m.rec.name, name) != 0) continue;
    if (m.handles) {
      channel_releaseHandles(m.handles, m.n);
      sanmem_free(m.handles);
    }
    m.used = false;
    --g_ht.fused;
    ++g_ht.removed;
    rc = 0;
    break;
  }
  mutex_exit(&g_lock);
  return rc;
}

int listFused(intptr_t arg) {
  FuseRecord rec;
  if (copyin(reinterpret_cast<void*>(arg), &rec, sizeof rec) != 0) return EFAULT;
  int seen = 0;
  mutex_enter(&g_lock);
  for (const Mount& m : g_mounts) {
    if (!m.used) continue;
    // The index counts used slots, not table positions: with slots 0 and 2 in use, index 1 passes
    // over slot 0 and returns slot 2. An index past the last mount gives -1, which ends a listing.
    if (seen++ != rec.index) continue;
    std::strcpy(rec.name, m.rec.name);
    std::strcpy(rec.host, m.rec.host);
    std::strcpy(rec.share, m.rec.share);
    // The answer is already in the local record, so the copy to the caller can run without the
    // lock.
    mutex_exit(&g_lock);
    return copyout(&rec, reinterpret_cast<void*>(arg), sizeof rec) == 0 ? 0 : EFAULT;
  }
  mutex_exit(&g_lock);
  return -1;
}

int command(intptr_t arg) {
  auto* text = static_cast<char*>(sanmem_memalign(-8, FSF_IOCTL_REPLY_BYTES + 1, "test"));
  if (copyin(reinterpret_cast<void*>(arg), text, FSF_IOCTL_COMMAND_BYTES) != 0) {
    sanmem_free(text);
    return EFAULT;
  }
  text[FSF_IOCTL_COMMAND_BYTES - 1] = 0;
  mutex_enter(&g_lock);
  ++g_ht.commands;
  // strncpy adds no terminator to a longer command; the last byte is never written and stays zero
  // from static initialisation.
  std::strncpy(g_ht.lastCommand, text, sizeof g_ht.lastCommand - 1);
  mutex_exit(&g_lock);
  int rc = 0;
  // Lets a test choose the ioctl's return value: "RESULT 5" returns 5, and the reply is still
  // copied out.
  if (std::strncmp(text, "RESULT ", 7) == 0) rc = std::atoi(text + 7);
  auto* reply = static_cast<char*>(sanmem_memalign(-8, FSF_IOCTL_REPLY_BYTES, "test"));
  runCommand(text, reply);
  const int e = copyout(reply, reinterpret_cast<void*>(arg), FSF_IOCTL_REPLY_BYTES);
  sanmem_free(reply);
  sanmem_free(text);
  return e != 0 ? EFAULT : rc;
}

int item(intptr_t arg) {
  HtItem h;
  if (copyin(reinterpret_cast<void*>(arg), &h, sizeof h) != 0) return EFAULT;
  // Bounds the allocation to 1 MiB and keeps the copied payload inside it.
  if (h.nalloc > (1u << 20) || h.nvalid > h.nalloc) return EINVAL;
  SanqItem* it = sanq_alloc(h.nalloc);
  if (h.nvalid > 0 && copyin(reinterpret_cast<void*>(h.payload), it->payload, h.nvalid) != 0) {
    sanq_free(it);
    return EFAULT;
  }
  it->function = h.function;
  // The result field carries the log level to the helper and the helper's result back, so an item
  // the helper does not know returns with the level still in it.
  it->result = h.level;
  it->nvalid = h.nvalid;
  h.rc = channel_addAndWait(it);
  h.result = it->result;
  h.nvalidOut = it->nvalid;
  h.functionOut = it->function;
  // The length now comes from the answered item, while the caller's buffer is known to hold only
  // nalloc bytes.
  const uint32_t out = it->nvalid < h.nalloc ? it->nvalid : h.nalloc;
  int e = 0;
  if (h.rc == 0 && out > 0) e = copyout(it->payload, reinterpret_cast<void*>(h.payload), out);
  sanq_free(it);
  // A channel failure is reported in h.rc, with the ioctl itself succeeding; the payload is then
  // not copied.
  if (e == 0) e = copyout(&h, reinterpret_cast<void*>(arg), sizeof h);
  return e != 0 ? EFAULT : 0;
}

int getFds(intptr_t arg) {
  HtGetFds g;
  if (copyin(reinterpret_cast<void*>(arg), &g, sizeof g) != 0) return EFAULT;
  if (g.length < VOLINFO_FIXED_SIZE || g.length > (1u << 20)) return EINVAL;
  auto* bytes = static_cast<char*>(sanmem_memalign(8, g.length, "test"));
  if (copyin(reinterpret_cast<void*>(g.address), bytes, g.length) != 0) {
    sanmem_free(bytes);
    return EFAULT;
  }
  // The same structure is input and output. A failed hand-over shows in g.result while the ioctl
  // returns 0, and rdev entries that are not filled keep the caller's values.
  g.result = openDisks(bytes, g.length, nullptr, nullptr, &g);
  sanmem_free(bytes);
  return copyout(&g, reinterpret_cast<void*>(arg), sizeof g) == 0 ? 0 : EFAULT;
}

int setVol(intptr_t arg) {
  HtBytes b;
  if (copyin(reinterpret_cast<void*>(arg), &b, sizeof b) != 0) return EFAULT;
  if (b.length > (1u << 20)) return EINVAL;
  char* bytes = nullptr;
  if (b.length > 0) {
    bytes = static_cast<char*>(sanmem_memalign(8, b.length, "test"));
    if (copyin(reinterpret_cast<void*>(b.address), bytes, b.length) != 0) {
      sanmem_free(bytes);
      return EFAULT;
    }
  }
  // The new bytes are complete before the swap, so a failed copy leaves the old volume in place. A
  // length of 0 clears it, and later fuses open no disks.
  mutex_enter(&g_lock);
  if (g_vol) sanmem_free(g_vol);
  g_vol = bytes;
  g_volLength = b.length;
  mutex_exit(&g_lock);
  return 0;
}

int send(intptr_t arg) {
  HtSend s;
  if (copyin(reinterpret_cast<void*>(arg), &s, sizeof s) != 0) return EFAULT;
  if (s.requestLength < 0 || s.requestLength > 65536 || s.capacity < 0 || s.capacity > 65536) return EINVAL;
  auto* request = static_cast<char*>(sanmem_memalign(8, static_cast<uint32_t>(s.requestLength) + 1, "test"));
  auto* reply = static_cast<char*>(sanmem_memalign(8, static_cast<uint32_t>(s.capacity) + 1, "test"));
  int e = copyin(reinterpret_cast<void*>(s.request), request, static_cast<size_t>(s.requestLength));
  if (e == 0) {
    s.host[sizeof s.host - 1] = 0;
    // Holds the reply buffer's capacity going in and the reply's length coming out.
    int32_t length = s.capacity;
    s.result = DGRAM_SendAndReceive(s.host, s.port, request, s.requestLength, reply, &length, s.timeout);
    s.replyLength = length;
    if (length > 0) e = copyout(reply, reinterpret_cast<void*>(s.reply), static_cast<size_t>(length));
  }
  sanmem_free(request);
  sanmem_free(reply);
  if (e == 0) e = copyout(&s, reinterpret_cast<void*>(arg), sizeof s);
  return e != 0 ? EFAULT : 0;
}

// The field must be a member of g_ht, since g_lock is what protects the increment.
int count(int32_t* field) {
  mutex_enter(&g_lock);
  ++*field;
  mutex_exit(&g_lock);
  return 0;
}

int cht_ioctl(dev_t, int cmd, intptr_t arg, int, cred_t*, int* rval) {
  switch (cmd) {
    case FSF_IOCTL_HOOK: return hook(arg);
    case FSF_IOCTL_ADDFUSED: return addFused(arg);
    case FSF_IOCTL_REMOVEFUSED: return removeFused(arg);
    // The channel's result travels through rval as the value of a successful ioctl, whereas most
    // other cases return theirs as the error code.
    case FSF_IOCTL_SETUPFDS:
      *rval = channel_ioctlSetupFDs(arg);
      return 0;
    case FSF_IOCTL_SEMCLEAR: return count(&g_ht.semclear);
    case FSF_IOCTL_LISTFUSED: return listFused(arg);
    case FSF_IOCTL_COMMAND: return command(arg);
    case FSF_IOCTL_DAEMONHALTED: return count(&g_ht.halted);
    case FSF_IOCTL_DAEMONSTARTED: return count(&g_ht.started);
    case HT_STATE: {
      mutex_enter(&g_lock);
      HtState s = g_ht;
      mutex_exit(&g_lock);
      return copyout(&s, reinterpret_cast<void*>(arg), sizeof s) == 0 ? 0 : EFAULT;
    }
    case HT_SETVOL: return setVol(arg);
    case HT_BLOCK:
      mutex_enter(&g_lock);
      g_block = arg != 0;
      // Waiting adds test g_block again after waking, so waking them when the block is being
      // switched on does no harm.
      cv_broadcast(&g_cv);
      mutex_exit(&g_lock);
      return 0;
    case HT_ITEM: return item(arg);
    case HT_GETFDS: return getFds(arg);
    case HT_SEND: return send(arg);
    case HT_READERS:
      // The reader count belongs to the queue and is read under the queue's own mutex, not g_lock.
      OSL_SemDown(helperQ->mutex);
      *rval = static_cast<int>(helperQ->waitingReaders);
      OSL_SemUp(helperQ->mutex);
      return 0;
    default: return -5;
  }
}

TestDriver g_driver{"helper test", cht_open, cht_close, cht_read, cht_write, cht_ioctl};

}  // namespace

extern "C" {

DDI_API int _init(void) {
  mutex_init(&g_lock, "htest", MUTEX_DRIVER, nullptr);
  cv_init(&g_cv, "htest", CV_DRIVER, nullptr);
  fsf_initialize(&g_config, &g_stats);
  fvi_init();
  if (channel_init(runCommand) != 0) return ENOMEM;
  // Installed last, because opens and ioctls can arrive from here on and use the lock, the core
  // and the channel.
  return g_driver.install();
}

DDI_API int _fini(void) {
  int e = g_driver.remove();
  // If the driver cannot be removed, the device may still be in use, so the channel and the
  // fused-volume records stay up.
  if (e == 0) {
    channel_fini();
    fvi_destroy();
  }
  return e;
}

DDI_API int _info(struct modinfo* modinfop) { return g_driver.info(modinfop); }

}  // extern "C"
