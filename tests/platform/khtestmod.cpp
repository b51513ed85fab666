// A small driver module for testing the kernel host: copies, open files,
// interruptible waits, error values, the symbol table and the kernel OSL.
#include <unistd.h>

#include "platform/kernel/ddi.h"
#include "platform/kernel/kosl.h"
#include "khtestmod.h"

namespace {

// Holds one soft-state entry per attached instance, keyed by instance number. _init sets it up,
// kh_attach adds an entry, kh_open only tests that the entry exists, and kh_detach frees it.
void* g_state;
// Taken for every change to g_postedLen, g_havePost and g_interrupted, and it is the mutex that
// g_cv waits with. D_MP in kh_cb_ops lets entry points run concurrently, so these need it.
kmutex_t g_lock;
kcondvar_t g_cv;
char g_posted[256];
size_t g_postedLen;
bool g_havePost;
// Counts signal-broken waits in kh_read and KHT_SEMA only; the OSL waits do not add to it.
int g_interrupted;
int32_t g_level = 2;

int kh_open(dev_t* devp, int, int otyp, cred_t*) {
  if (otyp != OTYP_CHR) return EINVAL;
  // The minor number equals the instance number because kh_attach creates the node that way.
  if (!ddi_get_soft_state(g_state, static_cast<int>(getminor(*devp)))) return ENXIO;
  return 0;
}

int kh_close(dev_t, int, int, cred_t*) { return 0; }

// Blocks until a writer posts, then hands the posted bytes over.
int kh_read(dev_t, uio_t* uio, cred_t*) {
  mutex_enter(&g_lock);
  // The flag is tested again after each wakeup: a broadcast wakes all readers, but the first to
  // retake the lock clears it and the others wait on.
  while (!g_havePost) {
    // Zero means a signal ended the wait. The lock is held again at that point, so this path must
    // release it too.
    if (cv_wait_sig(&g_cv, &g_lock) == 0) {
      ++g_interrupted;
      mutex_exit(&g_lock);
      return EINTR;
    }
  }
  // Clearing the flag consumes the whole post, even if the reader's buffer is shorter than it.
  g_havePost = false;
  size_t n = g_postedLen;
  mutex_exit(&g_lock);
  return uiomove(g_posted, n, UIO_READ, uio);
}

int kh_write(dev_t, uio_t* uio, cred_t*) {
  char buf[256];
  // One write takes at most 256 bytes: a 300-byte request moves 256 and leaves 44 in uio_resid. A
  // zero-length write still counts as a post and wakes a reader with n = 0.
  size_t n = uio->uio_resid < static_cast<ssize_t>(sizeof buf) ? uio->uio_resid : sizeof buf;
  // Copying to a local buffer first keeps the user copy outside the lock, and a failed copy leaves
  // the earlier post intact.
  int rc = uiomove(buf, n, UIO_WRITE, uio);
  if (rc != 0) return rc;
  mutex_enter(&g_lock);
  for (size_t i = 0; i < n; ++i) g_posted[i] = buf[i];
  g_postedLen = n;
  g_havePost = true;
  cv_broadcast(&g_cv);
  mutex_exit(&g_lock);
  return 0;
}

// Lives on the stack of the KHT_THREAD call, which must not return before thread_job has released
// done.
struct ThreadJob {
  OslSemaphore done;
};

void* thread_job(void* p) {
  OSL_SleepMS(100);
  OSL_SemUp(static_cast<ThreadJob*>(p)->done);
  return nullptr;
}

void* late_thread(void*) {
  OSL_SleepMS(300);
  cmn_err(CE_NOTE, "khtestmod: late thread done");
  return nullptr;
}

int kh_ioctl(dev_t, int cmd, intptr_t arg, int, cred_t* cr, int* rvalp) {
  void* uarg = reinterpret_cast<void*>(arg);
  switch (cmd) {
    case KHT_ECHO: {
      KhEcho e;
      if (copyin(uarg, &e, sizeof e)) return EFAULT;
      // For example, 2147483647 doubles to 4294967294 unsigned, which comes back as -2.
      e.out = static_cast<int32_t>(static_cast<uint32_t>(e.in) * 2u);  // wraps, never overflows
      return copyout(&e, uarg, sizeof e) ? EFAULT : 0;
    }
    case KHT_ERR:
      // Returns the argument unchanged, so the caller can pick any error value to send through the
      // host.
      return static_cast<int>(arg);
    case KHT_GETF: {
      KhGetf g;
      if (copyin(uarg, &g, sizeof g)) return EFAULT;
      file_t* fp = getf(g.fd);
      if (!fp) return EBADF;
      g.flags = fp->f_flag;
      g.ino = fp->f_vnode->v_nodeid;
      // Reading at offset 0 with pread leaves the file's own offset alone. A failed read yields an
      // empty head rather than an error.
      if (pread(fp->f_hostfd, g.head, sizeof g.head, 0) < 0) g.head[0] = 0;
      // Pairs with getf; fp must not be used after this.
      releasef(g.fd);
      return copyout(&g, uarg, sizeof g) ? EFAULT : 0;
    }
    case KHT_SEMA: {
      ksema_t s;
      sema_init(&s, 0, nullptr, SEMA_DRIVER, nullptr);
      // The count starts at zero and nothing posts this local semaphore, so only a signal ends the
      // wait.
      int r = sema_p_sig(&s);
      sema_destroy(&s);
      if (r) {
        mutex_enter(&g_lock);
        ++g_interrupted;
        mutex_exit(&g_lock);
      }
      return r ? EINTR : 0;
    }
    case KHT_CRED: {
      KhCred c{static_cast<int32_t>(crgetuid(cr)), static_cast<int32_t>(ddi_get_pid())};
      return copyout(&c, uarg, sizeof c) ? EFAULT : 0;
    }
    case KHT_LOG:
      OSL_Log(static_cast<int32_t>(arg), "khtestmod level %d\nsecond line", static_cast<int>(arg));
      return 0;
    case KHT_SYM: {
      KhSym s;
      if (copyin(uarg, &s, sizeof s)) return EFAULT;
      // The name comes from the caller and may lack a terminator; a name filling the array loses
      // its last character.
      s.name[sizeof s.name - 1] = 0;
      s.value = kobj_getsymvalue(s.name, 0);
      return copyout(&s, uarg, sizeof s) ? EFAULT : 0;
    }
    case KHT_OSLSEM: {
      OslSemaphore s = OSL_SemCreate(0);
      // A new semaphore can be taken once without blocking.
      OSL_SemDown(s);
      int bad = OSL_SemIsTaken(s) ? 0 : 1;
      // Releases must accumulate: three ups allow exactly three downs, after which it reads as
      // taken again. If they collapsed into one, the second down would block.
      for (int i = 0; i < 3; ++i) OSL_SemUp(s);
      for (int i = 0; i < 3; ++i) OSL_SemDown(s);
      bad |= OSL_SemIsTaken(s) ? 0 : 2;
      OSL_SemDestroy(s);
      bad |= OSL_GetEnv("PATH") == nullptr ? 0 : 4;
      return bad ? EIO : 0;
    }
    case KHT_THREAD: {
      ThreadJob job{OSL_SemCreate(0)};
      // Uses up the initial availability, so the second down really waits for thread_job, and the
      // time returned is about 100 ms.
      OSL_SemDown(job.done);
      if (OSL_CreateThread(thread_job, &job) != 0) return EAGAIN;
      uint32_t t0 = OSL_MSeconds();
      OSL_SemDown(job.done);
      *rvalp = static_cast<int>(OSL_MSeconds() - t0);
      OSL_SemDestroy(job.done);
      return 0;
    }
    case KHT_SPIN: {
      // Polls for a signal before each 10 ms sleep, giving up with ETIME after roughly 10 seconds.
      for (int i = 0; i < 1000; ++i) {
        if (OSL_CheckSignal()) return EINTR;
        OSL_SleepMS(10);
      }
      return ETIME;
    }
    case KHT_SUM: {
      KhSum s;
      if (copyin(uarg, &s, sizeof s)) return EFAULT;
      auto* buf = static_cast<unsigned char*>(kmem_alloc(s.len, KM_SLEEP));
      int rc = copyin(reinterpret_cast<void*>(s.addr), buf, s.len);
      s.sum = 0;
      for (uint64_t i = 0; i < s.len; ++i) s.sum += buf[i];
      // The size must match the allocation. Freeing before rc is tested releases the buffer on a
      // failed copyin as well.
      kmem_free(buf, s.len);
      if (rc) return rc;
      return copyout(&s, uarg, sizeof s) ? EFAULT : 0;
    }
    case KHT_SETLOG:
      g_level = static_cast<int32_t>(arg);
      // Hands over the address of g_level, which KHT_LEVEL later changes without registering
      // again.
      OSL_SetLog(&g_level, "SYSTEM", "khtestmod");
      *rvalp = g_level;
      return 0;
    case KHT_LEVEL:
      g_level = static_cast<int32_t>(arg);
      return 0;
    case KHT_LOGLONG: {
      char text[2001];
      for (int i = 0; i < 2000; ++i) text[i] = 'x';
      text[2000] = 0;
      OSL_Log(LOG_Print, "%s", text);
      return 0;
    }
    case KHT_OSLSEMINTR: {
      OslSemaphore s = OSL_SemCreate(0);
      OSL_SemDown(s);
      int r = OSL_SemDownInterruptible(s);
      int rc = 0;
      if (r == 0) {
        rc = EIO;  // taken though nobody released it
      } else {
        // Left untaken: one release makes it free for exactly one take.
        OSL_SemUp(s);
        // EINTR is the passing result here; EIO means the interrupted wait disturbed the count.
        rc = OSL_SemIsTaken(s) ? EIO : EINTR;
        OSL_SemDown(s);
      }
      OSL_SemDestroy(s);
      return rc;
    }
    case KHT_LATETHREAD:
      return OSL_CreateThread(late_thread, nullptr) == 0 ? 0 : EAGAIN;
    case KHT_INTRCOUNT:
      mutex_enter(&g_lock);
      *rvalp = g_interrupted;
      mutex_exit(&g_lock);
      return 0;
    default:
      cmn_err(CE_CONT, "khtestmod: invalid ioctl %d\n", cmd);
      return -4;
  }
}

int kh_attach(dev_info_t* dip, ddi_attach_cmd_t cmd) {
  if (cmd != DDI_ATTACH) return DDI_FAILURE;
  int inst = ddi_get_instance(dip);
  if (ddi_create_minor_node(dip, "character", S_IFCHR, static_cast<minor_t>(inst), DDI_PSEUDO,
                            0) != DDI_SUCCESS)
    cmn_err(CE_NOTE, "khtestmod: no minor node\n");
  if (ddi_soft_state_zalloc(g_state, inst) != DDI_SUCCESS) return DDI_FAILURE;
  ddi_report_dev(dip);
  return DDI_SUCCESS;
}

int kh_detach(dev_info_t* dip, ddi_detach_cmd_t) {
  ddi_soft_state_free(g_state, ddi_get_instance(dip));
  return DDI_SUCCESS;
}

int kh_getinfo(dev_info_t*, ddi_info_cmd_t, void*, void**) { return DDI_FAILURE; }

struct cb_ops kh_cb_ops = {kh_open,  kh_close, nodev,  nodev,    nodev,       kh_read,
                           kh_write, kh_ioctl, nodev,  nodev,    nodev,       nochpoll,
                           ddi_prop_op, nullptr, D_MP, CB_REV, nodev, nodev};
struct dev_ops kh_ops = {DEVO_REV, 0,        kh_getinfo,  nulldev, nulldev, kh_attach,
                         kh_detach, nodev,   &kh_cb_ops,  nullptr, nulldev};
struct modldrv kh_modldrv = {&mod_driverops, "kernel host test driver", &kh_ops};
struct modlinkage kh_modlinkage = {MODREV_1, {&kh_modldrv, nullptr}};

}  // namespace

int _init(void) {
  // The soft state, lock and condition variable must exist before mod_install, since the driver's
  // entry points can be called from then on.
  int rc = ddi_soft_state_init(&g_state, 16, 0);
  if (rc != 0) return rc;
  mutex_init(&g_lock, nullptr, MUTEX_DRIVER, nullptr);
  cv_init(&g_cv, nullptr, CV_DRIVER, nullptr);
  rc = mod_install(&kh_modlinkage);
  if (rc != 0) ddi_soft_state_fini(&g_state);
  return rc;
}

int _fini(void) {
  int rc = mod_remove(&kh_modlinkage);
  // Freed only once removal succeeds; if mod_remove refuses, the driver stays in use and still
  // needs its state.
  if (rc == 0) ddi_soft_state_fini(&g_state);
  return rc;
}

int _info(struct modinfo* mi) { return mod_info(&kh_modlinkage, mi); }
