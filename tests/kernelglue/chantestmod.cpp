// A driver module carrying the control device's work-item channel, with test
// ioctls that start requests as the filter core would.
#include <sys/stat.h>

#include <cstring>

#include "chantestmod.h"
#include "filter/fsfcore.h"
#include "filter/fvi.h"
#include "kernelglue/channel.h"
#include "platform/kernel/ddi.h"
#include "platform/kernel/kosl.h"
#include "runtime/sanmem.h"
#include "testdriver.h"

namespace {

using testdriver::g_state;
FsfConfig g_config;
FsfStats g_stats;

// Command handler given to channel_init(). At most 200 characters of the command are appended, so
// "VER" gives the 9 characters "reply:VER".
int32_t runCommand(char* command, char* reply) {
  std::strcpy(reply, "reply:");
  std::strncat(reply, command, 200);
  return 0;
}

int cht_open(dev_t* devp, int, int otyp, cred_t*) {
  if (otyp != OTYP_CHR) return EINVAL;
  if (!ddi_get_soft_state(g_state, static_cast<int>(getminor(*devp)))) return ENXIO;
  return 0;
}

// Reached also when a helper exits, since its descriptors are closed then; this is how the channel
// learns that the helper is gone.
int cht_close(dev_t, int, int, cred_t*) {
  channel_close();
  return 0;
}

int cht_read(dev_t, uio_t* uio, cred_t*) { return channel_read(uio); }
int cht_write(dev_t, uio_t* uio, cred_t*) { return channel_write(uio); }

// Sends a patterned datagram and blocks until it is answered or failed. The outcome travels in
// s.result; the return value only reports a bad argument or a failed copy.
int sendTest(intptr_t arg) {
  ChtSend s;
  if (copyin(reinterpret_cast<void*>(arg), &s, sizeof s) != 0) return EFAULT;
  if (s.requestLength < 0 || s.requestLength > (1 << 20) || s.capacity < 0 ||
      s.capacity > (1 << 20))
    return EINVAL;
  // The extra byte keeps the allocation above zero when the length or capacity is 0.
  auto* request = static_cast<uint8_t*>(sanmem_memalign(8, static_cast<uint32_t>(s.requestLength) + 1, "test"));
  auto* reply = static_cast<uint8_t*>(sanmem_memalign(8, static_cast<uint32_t>(s.capacity) + 1, "test"));
  for (int32_t i = 0; i < s.requestLength; ++i) request[i] = static_cast<uint8_t>(i);
  // Goes in as the room in reply and comes back as the length of the answer.
  int32_t length = s.capacity;
  // The port is given with a bit set above its low 16 bits, 0x10000 + 5501 = 71037; the helper is
  // expected to see 5501.
  s.result = DGRAM_SendAndReceive("mdchost", 0x10000 + 5501, request, s.requestLength, reply,
                                  &length, 15);
  s.replyLength = length;
  s.replySum = 0;
  for (int32_t i = 0; i < length; ++i) s.replySum += reply[i];
  sanmem_free(request);
  sanmem_free(reply);
  return copyout(&s, reinterpret_cast<void*>(arg), sizeof s) == 0 ? 0 : EFAULT;
}

// Builds a volume of nDisks entries, asks the helper for its disks and reports which handles came
// back. It must look at the handles before channel_releaseHandles() drops them, and the array must
// outlive that call.
int getFdsTest(intptr_t arg) {
  ChtGetFds g;
  if (copyin(reinterpret_cast<void*>(arg), &g, sizeof g) != 0) return EFAULT;
  if (g.nDisks < 0 || g.nDisks > 6000) return EINVAL;
  const uint32_t n = static_cast<uint32_t>(g.nDisks);
  auto* vol = static_cast<VolInfo*>(
      sanmem_memalign(-8, VOLINFO_FIXED_SIZE + FSDISK_SIZE * n, "test"));
  vol->msgLen = VOLINFO_FIXED_SIZE + FSDISK_SIZE * n;
  vol->nDisks = n;
  vol->BlockSize = 512;
  // One slot more than needed, so that zero disks still get an array.
  auto** handles = static_cast<void**>(sanmem_memalign(-8, sizeof(void*) * (n + 1), "test"));
  g.result = fsf_getFDs_cb(nullptr, vol, handles);
  g.held = 0;
  g.nullFirst = n > 0 && handles[0] == nullptr;
  int k = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (handles[i] == nullptr) continue;
    ++g.held;
    struct stat st {};
    // held counts all non-null handles, but only the first four whose fstat succeeds leave a
    // device number, packed without gaps.
    if (k < 4 && fstat(static_cast<file_t*>(handles[i])->f_hostfd, &st) == 0) g.rdev[k++] = st.st_rdev;
  }
  channel_releaseHandles(handles, n);
  sanmem_free(handles);
  sanmem_free(vol);
  return copyout(&g, reinterpret_cast<void*>(arg), sizeof g) == 0 ? 0 : EFAULT;
}

// The return value is an error number, while *rval becomes the result of a successful ioctl. A
// refused SETUPFDS therefore returns 0 here and hands its -1 over in *rval.
int cht_ioctl(dev_t, int cmd, intptr_t arg, int, cred_t*, int* rval) {
  switch (cmd) {
    case FSF_IOCTL_SETUPFDS:
      *rval = channel_ioctlSetupFDs(arg);
      return 0;
    case FSF_IOCTL_SEMCLEAR:
      sanq_kill(helperQ);
      return 0;
    case CHT_SEND: return sendTest(arg);
    case CHT_GETFDS: return getFdsTest(arg);
    case CHT_MODE:
      *rval = channel_mode();
      return 0;
    case CHT_READERS:
      // Readers come and go concurrently, so the count is read under the queue's mutex.
      OSL_SemDown(helperQ->mutex);
      *rval = static_cast<int>(helperQ->waitingReaders);
      OSL_SemUp(helperQ->mutex);
      return 0;
    case CHT_QUEUED: {
      OSL_SemDown(helperQ->mutex);
      int n = 0;
      // The list may be walked only with the mutex held, as a reader could otherwise unlink an
      // item under the loop. Items already taken by a helper are not counted.
      for (SanqItem* p = helperQ->waiting; p != nullptr; p = p->nextWaiting) ++n;
      OSL_SemUp(helperQ->mutex);
      *rval = n;
      return 0;
    }
    case CHT_ADDFUSED:
    case CHT_VOL: {
      // The record is 128 + 2048 + 4 = 2180 bytes, a lot for a kernel stack, so it is allocated
      // and freed on the single way out.
      auto* v = static_cast<ChtVol*>(sanmem_memalign(8, sizeof(ChtVol), "test"));
      int e = copyin(reinterpret_cast<void*>(arg), v, sizeof *v) == 0 ? 0 : EFAULT;
      // The name comes from user space and may lack its terminator.
      v->name[sizeof(v->name) - 1] = 0;
      if (e == 0 && cmd == CHT_ADDFUSED) fvi_addFusedVolInfo(v->name, nullptr);
      if (e == 0 && cmd == CHT_VOL) {
        v->rc = fvi_getFusedVolInfo(v->name, v->reply, sizeof(v->reply));
        e = copyout(v, reinterpret_cast<void*>(arg), sizeof *v) == 0 ? 0 : EFAULT;
      }
      sanmem_free(v);
      return e;
    }
    default: return EINVAL;
  }
}

TestDriver g_driver{"channel test", cht_open, cht_close, cht_read, cht_write, cht_ioctl};

}  // namespace

extern "C" {

// The driver is installed last, so no open can arrive before the core, the registry and the
// channel are set up.
DDI_API int _init(void) {
  fsf_initialize(&g_config, &g_stats);
  fvi_init();
  if (channel_init(runCommand) != 0) return ENOMEM;
  return g_driver.install();
}

// If the driver cannot be removed, the channel and registry stay up for it; they are torn down
// only after removal succeeded.
DDI_API int _fini(void) {
  int e = g_driver.remove();
  if (e == 0) {
    channel_fini();
    fvi_destroy();
  }
  return e;
}

DDI_API int _info(struct modinfo* modinfop) { return g_driver.info(modinfop); }

}  // extern "C"
