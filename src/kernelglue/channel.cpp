/*
 * Carries requests from kernel threads to helper processes through one control device. A requester
 * fills an item, queues it on helperQ and sleeps; a helper's read copies the item out, and its
 * write names the item by address, brings the answer and wakes the requester. The first read or
 * write fixes whether the device carries work items or text commands. Lists of handed-out items
 * and of reading connections let a close fail what its helper left and mark the queue unserved
 * after the last reader. channel_init has to run first, as it makes the locks and the queue.
 */
#include "kernelglue/channel.h"
#include "kernelglue/unixio.h"

#include <atomic>
#include <cstring>

#include "filter/callbacks.h"
#include "filter/fsfconfig.h"
#include "filter/mount.h"
#include "filter/fvi.h"
#include "lan/dgram.h"
#include "platform/kernel/ddi.h"
#include "runtime/log.h"
#include "runtime/sanmem.h"

// Made by channel_init. channel_fini kills the queue but keeps the pointer, so a late request is
// refused by the dead queue.
SanqQueue* helperQ = nullptr;

namespace {

constexpr int32_t COMMAND_BYTES = 4096;
constexpr int32_t COMMAND_MAX = 127;

// Leaves NONE once, for queue or command mode, and then stays until channel_init sets it again.
std::atomic<int32_t> g_mode{DEVICE_MODE_NONE};
// 0 once a helper said it stopped, until one says it started.
std::atomic<int32_t> g_helperRunning{1};
FsfCommandRunner g_runner = nullptr;
// Guards g_command and ghostBuffer, and is held while the runner works, so commands run one at a
// time.
kmutex_t g_commandLock;
char g_command[COMMAND_BYTES];
// The last command's answer, kept until a read fetches it or the next command clears it.
char ghostBuffer[COMMAND_BYTES];

// Items handed to a reader and not yet written back, with who read them.
struct Handout {
  // The requester owns the item and may have freed it, so this address is used only after
  // sanq_claim confirms it.
  SanqItem* item;
  kthread_t* reader;
  Handout* next;
};
// Taken before the queue mutex where both are held, as when a reader list change calls
// sanq_setServed; keep that order.
kmutex_t g_handoutLock;
Handout* g_handouts = nullptr;

// The connections that read work items (under g_handoutLock): once the last
// of them is closed, no helper serves the queue.
struct ReaderConnection {
  kthread_t* reader;
  ReaderConnection* next;
};
ReaderConnection* g_readers = nullptr;

// The disk hand-over in progress (fusing is serialised).
struct HandOver {
  SanqItem* item;
  // The requester's own array. It may be written only under g_handOverLock while item is set, as
  // the requester clears the record before it returns.
  void** handles;
  uint32_t nDisks;
  // 0 until a helper reads the item; then the one process allowed to hand over the disks.
  pid_t reader;
  bool taken;  // the disks were handed over; another hand-over would leak holds
};
kmutex_t g_handOverLock;
HandOver g_handOver{};

int32_t fixMode(int32_t wanted) {
  int32_t expected = DEVICE_MODE_NONE;
  // The first caller wins and later ones get its choice. After a first read chose the queue, a
  // write that asks for command mode is told queue and brings back an item.
  g_mode.compare_exchange_strong(expected, wanted);
  return g_mode.load();
}

void addHandout(SanqItem* item) {
  auto* h = static_cast<Handout*>(sanmem_memalign(-8, sizeof(Handout), "sqho"));
  if (h == nullptr) return;
  h->item = item;
  h->reader = curthread;
  mutex_enter(&g_handoutLock);
  h->next = g_handouts;
  g_handouts = h;
  mutex_exit(&g_handoutLock);
}

void dropHandout(SanqItem* item) {
  mutex_enter(&g_handoutLock);
  for (Handout** p = &g_handouts; *p != nullptr; p = &(*p)->next) {
    // Finding no entry is fine: an item too large for its reader is answered before it was ever
    // noted.
    if ((*p)->item == item) {
      Handout* h = *p;
      *p = h->next;
      sanmem_free(h);
      break;
    }
  }
  mutex_exit(&g_handoutLock);
}

// Answers an item that was claimed from the processing list.
void answer(SanqItem* item, int32_t error) {
  // The note goes before the wake: afterwards the requester may free the item, and a new item at
  // the same address could lose its own note.
  dropHandout(item);
  // 0 keeps the error already in the item, which may be the one a helper wrote back.
  if (error != 0) item->error = error;
  sanq_finish(item);
}

void noteReader(SanqItem* item) {
  mutex_enter(&g_handOverLock);
  if (g_handOver.item == item) g_handOver.reader = ddi_get_pid();
  mutex_exit(&g_handOverLock);
}

// Fails the items handed to reader and not written back.
void failItemsOf(kthread_t* reader) {
  for (;;) {
    SanqItem* item = nullptr;
    mutex_enter(&g_handoutLock);
    for (Handout* h = g_handouts; h != nullptr; h = h->next) {
      if (h->reader == reader) {
        item = h->item;
        break;
      }
    }
    // The lock is let go before the item is answered, because answer takes it again in
    // dropHandout. The search therefore starts from the head each round, and each round removes
    // the note it found.
    mutex_exit(&g_handoutLock);
    if (item == nullptr) return;
    // Losing the claim means the item was answered or killed elsewhere, so only its note remains
    // to be dropped.
    if (sanq_claim(helperQ, item)) {
      OSL_Log(LOG_Error, "driver_close: failing an item its helper left\n");
      answer(item, FS_E_SANQ_QKILLED);
    } else {
      dropHandout(item);
    }
  }
}

void noteReaderConnection() {
  kthread_t* self = curthread;
  mutex_enter(&g_handoutLock);
  bool known = false;
  // A connection reads many items but is listed once, so that a single close takes it off.
  for (ReaderConnection* r = g_readers; r != nullptr && !known; r = r->next) known = r->reader == self;
  if (!known) {
    auto* r = static_cast<ReaderConnection*>(sanmem_memalign(-8, sizeof(ReaderConnection), "sqrc"));
    if (r != nullptr) {
      r->reader = self;
      r->next = g_readers;
      g_readers = r;
      // Called with g_handoutLock held, so that a last reader closing at the same moment cannot
      // mark the queue unserved after this reader joined.
      sanq_setServed(helperQ, true);
    }
  }
  mutex_exit(&g_handoutLock);
}

// The connection closes: when it was the last reader, the queue is unserved.
void dropReaderConnection(kthread_t* self) {
  mutex_enter(&g_handoutLock);
  bool dropped = false;
  for (ReaderConnection** p = &g_readers; *p != nullptr; p = &(*p)->next) {
    if ((*p)->reader == self) {
      ReaderConnection* r = *p;
      *p = r->next;
      sanmem_free(r);
      dropped = true;
      break;
    }
  }
  // A connection that did not read work items is not in the list, and its close leaves the queue
  // as it is.
  if (dropped && g_readers == nullptr) {
    OSL_Log(LOG_Error, "driver_close: no helper reads work items now\n");
    sanq_setServed(helperQ, false);
  }
  mutex_exit(&g_handoutLock);
}

int32_t queueRead(char* buffer, int32_t count) {
  noteReaderConnection();
  SanqItem* item = nullptr;
  int32_t rc = sanq_getNext(helperQ, &item);
  // A count left by items failed while unserved: wait for the next one.
  while (rc == SANQ_E_EMPTY) rc = sanq_getNext(helperQ, &item);
  if (rc == SANQ_E_INTERRUPTED) {
    // A reader that waits again has given up whatever it held.
    failItemsOf(curthread);
    return CHANNEL_E_INTERRUPTED;
  }
  if (rc != 0) return rc;
  // Header, payload and 3 bytes more: 100 payload bytes make 179 on x86_64, the length the helper
  // checks against nvalid.
  const uint32_t n = item->nvalid + SANQ_OVERHEAD;
  if (count < 0 || n > static_cast<uint32_t>(count)) {
    OSL_Log(LOG_Error, "driver_read: User-buffer size:%d not big enough for %d bytes\n",
            static_cast<int>(count), static_cast<int>(n));
    // What fits, for the reader's log; it is told too small either way.
    if (count > 0) (void)copyout(item, buffer, static_cast<size_t>(count));
    // Only the winner of the claim may touch the item; a kill may already have woken its
    // requester.
    if (sanq_claim(helperQ, item)) answer(item, FSF_E_READER_TOO_SMALL);
    return FSF_E_READER_TOO_SMALL;
  }
  OSL_Log(LOG_SP, "driver_read, awaken. Will send %d bytes to daemon.\n", static_cast<int>(n));
  // The reader is recorded before the item reaches it, so its set-up call is recognised as soon as
  // it comes.
  if (item->function == FSF_COMMAND_GETFDS) noteReader(item);
  addHandout(item);
  if (copyout(item, buffer, n) != 0) {
    // The reader's buffer is not there: the item fails rather than hangs.
    if (sanq_claim(helperQ, item)) answer(item, FS_E_SANQ_QKILLED);
    return -1;
  }
  return static_cast<int32_t>(n);
}

int32_t commandRead(char* buffer, int32_t count) {
  mutex_enter(&g_commandLock);
  int32_t n = static_cast<int32_t>(strnlen(ghostBuffer, COMMAND_BYTES));
  // A short buffer gets the first count bytes. The rest is lost, because the answer is cleared
  // below whatever was copied.
  if (n > count) n = count < 0 ? 0 : count;
  int32_t rc = n;
  if (n > 0 && copyout(ghostBuffer, buffer, static_cast<size_t>(n)) != 0) rc = -1;
  ghostBuffer[0] = 0;
  mutex_exit(&g_commandLock);
  return rc;
}

int32_t commandWrite(const char* buffer, int32_t count) {
  // A write of 500 bytes stores 127 and returns 127; the terminating NUL then has its place at
  // index 127.
  if (count < 0 || count > COMMAND_MAX) count = COMMAND_MAX;
  mutex_enter(&g_commandLock);
  int32_t rc = count;
  if (copyin(buffer, g_command, static_cast<size_t>(count)) != 0) {
    rc = -1;
  } else {
    g_command[count] = 0;
    // Cleared first, so a command that prints nothing does not show the previous answer.
    ghostBuffer[0] = 0;
    if (g_runner != nullptr) g_runner(g_command, ghostBuffer);
  }
  mutex_exit(&g_commandLock);
  return rc;
}

void refuse(const SanqItem* named) {
  if (named == nullptr) {
    OSL_Log(LOG_Error,
            "driver_write: WARNING item does not match up! item:%p (Likely sanq is being "
            "dismanteled)\n",
            static_cast<const void*>(named));
  } else {
    OSL_Log(LOG_Error,
            "driver_write: WARNING item does not match up! item:%p self:%p (Likely sanq is "
            "being dismanteled)\n",
            static_cast<const void*>(named), static_cast<const void*>(named));
  }
}

int32_t queueWrite(const char* buffer, int32_t count) {
  // Below this size the item's address and lengths would not all be there.
  if (count < static_cast<int32_t>(SANQ_HEADER)) {
    refuse(nullptr);
    return FSF_E_NO_SUCH_ITEM;
  }
  // Zeroed, because a write of 76 to 79 bytes is accepted on x86_64 and fills the 80 bytes only in
  // part.
  alignas(8) char raw[SANQ_WRITEBACK_HEADER] = {};
  const size_t headerBytes = count < static_cast<int32_t>(SANQ_WRITEBACK_HEADER)
                                 ? static_cast<size_t>(count)
                                 : SANQ_WRITEBACK_HEADER;
  if (copyin(buffer, raw, headerBytes) != 0) return -1;
  SanqItem header;
  std::memcpy(&header, raw, sizeof(header));
  SanqItem* item = header.self;
  OSL_Log(LOG_SP, "driver_write: queueitem:%p nvalid:%d\n", static_cast<void*>(item),
          static_cast<int>(header.nvalid));
  // The address comes from user space. The claim looks it up in the processing list before
  // anything reads through it, and also lets only one write answer an item.
  if (item == nullptr || !sanq_claim(helperQ, item)) {
    refuse(item);
    return FSF_E_NO_SUCH_ITEM;
  }
  // Widened to 64 bits so that a huge nvalid cannot wrap to a small sum.
  const uint64_t stated = static_cast<uint64_t>(header.nvalid) + SANQ_OVERHEAD;
  // Only logged here. With nvalid 100 on x86_64, 179 bytes match, 200 are accepted with 179 taken,
  // and 150 are turned into a bad write-back below.
  if (stated != static_cast<uint64_t>(count)) {
    OSL_Log(LOG_Error, "driver_write: count:%d does not match nvalid:%d + overhead:%d\n",
            static_cast<int>(count), static_cast<int>(header.nvalid),
            static_cast<int>(SANQ_OVERHEAD));
  }
  int32_t taken = static_cast<int32_t>(stated);
  // The payload has room for nalloc bytes, so a longer answer is dropped whole. The requester
  // still wakes and sees the bad result with nvalid 0.
  if (header.nvalid > item->nalloc) {
    OSL_Log(LOG_Error, "driver_write: nvalid %d > nalloc %d\n", static_cast<int>(header.nvalid),
            static_cast<int>(item->nalloc));
    item->result = FSF_E_BAD_WRITEBACK;
    item->nvalid = 0;
    taken = count;
  } else if (stated > static_cast<uint64_t>(count)) {
    item->result = FSF_E_BAD_WRITEBACK;  // shorter than it says: no payload
    item->nvalid = 0;
    taken = count;
  } else {
    // The module keeps its own nalloc.
    item->nvalid = header.nvalid;
    item->function = header.function;
    item->result = header.result;
    item->error = header.error;
    // The 3 bytes past nvalid fit too, because sanq_alloc adds the whole overhead to nalloc.
    if (copyin(buffer + SANQ_HEADER, item->payload, header.nvalid + (SANQ_OVERHEAD - SANQ_HEADER)) !=
        0) {
      item->result = FSF_E_BAD_WRITEBACK;
      item->nvalid = 0;
    }
  }
  // The requester may free the item from here on, so it must not be touched again.
  answer(item, 0);
  return taken;
}

}  // namespace

int32_t channel_init(FsfCommandRunner runner) {
  mutex_init(&g_commandLock, "fsfcmd", MUTEX_DRIVER, nullptr);
  mutex_init(&g_handoutLock, "fsfhand", MUTEX_DRIVER, nullptr);
  mutex_init(&g_handOverLock, "fsffds", MUTEX_DRIVER, nullptr);
  g_runner = runner;
  g_mode = DEVICE_MODE_NONE;
  helperQ = sanq_newQueue("DaemonHelper");
  return helperQ == nullptr ? -1 : 0;
}

void channel_fini() {
  // Killed first, so that sleeping requesters and readers wake. The loops below free only the
  // notes; the items belong to their requesters.
  if (helperQ != nullptr) sanq_kill(helperQ);
  mutex_enter(&g_handoutLock);
  while (g_handouts != nullptr) {
    Handout* h = g_handouts;
    g_handouts = h->next;
    sanmem_free(h);
  }
  while (g_readers != nullptr) {
    ReaderConnection* r = g_readers;
    g_readers = r->next;
    sanmem_free(r);
  }
  mutex_exit(&g_handoutLock);
}

int32_t channel_mode() { return g_mode.load(); }

int32_t unix_driver_read(char* buffer, int32_t count) {
  OSL_Log(LOG_Debug1, "driver_read  buf:%x count:%d. Sleeping...\n",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(buffer)), static_cast<int>(count));
  // A read as first use picks the queue, a write as first use picks commands.
  if (fixMode(DEVICE_MODE_QUEUE) == DEVICE_MODE_COMMAND) return commandRead(buffer, count);
  return queueRead(buffer, count);
}

int32_t unix_driver_write(const char* buffer, int32_t count) {
  if (fixMode(DEVICE_MODE_COMMAND) == DEVICE_MODE_COMMAND) return commandWrite(buffer, count);
  return queueWrite(buffer, count);
}

namespace {
// The device entry points take only the first segment.
int transfer(uio_t* uio, bool reading) {
  if (uio->uio_iovcnt < 1) return 0;
  char* base = static_cast<char*>(uio->uio_iov[0].iov_base);
  const size_t len = uio->uio_iov[0].iov_len;
  // Lengths are signed 32-bit from here on, so a larger segment is cut to the largest positive
  // value.
  const int32_t count = len > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(len);
  const int32_t n = reading ? unix_driver_read(base, count) : unix_driver_write(base, count);
  if (n == CHANNEL_E_INTERRUPTED) return EINTR;
  // Zero and negative values go back as they are, and the offset and the remaining count stay
  // unmoved.
  if (n < 1) return n;
  uio->uio_loffset += n;
  uio->uio_resid = uio->uio_resid > n ? uio->uio_resid - n : 0;
  return 0;
}
}  // namespace

int channel_read(uio_t* uio) { return transfer(uio, true); }
int channel_write(uio_t* uio) { return transfer(uio, false); }

void channel_close() {
  // Items and readers are both found by curthread, so the close has to run on the thread that did
  // the reads.
  failItemsOf(curthread);
  dropReaderConnection(curthread);
}

// A helper started: the queue is served again, and one a stop killed takes
// work again.
void channel_helperStarted() {
  // Cleared again only by channel_helperHalted.
  g_helperRunning = 1;
  mutex_enter(&g_handoutLock);
  sanq_setServed(helperQ, true);
  mutex_exit(&g_handoutLock);
  if (helperQ != nullptr) sanq_revive(helperQ);
}

// Only notes the report. The queue stays open, since other helpers may still be reading it;
// unix_helperServes_cb weighs the two.
void channel_helperHalted() { g_helperRunning = 0; }

// A helper serves while the queue lives and a connection reads it, unless
// every helper said it stopped and none waits for work.
int32_t unix_helperServes_cb() {
  // Read without the queue mutex, so the answer can be out of date at once; sanq_addAndWait tests
  // dead and unserved again under it.
  if (g_mode.load() == DEVICE_MODE_COMMAND || helperQ == nullptr || helperQ->dead != 0 || helperQ->unserved != 0)
    return 0;
  // One of three helpers may report a stop while the other two sleep in a read; waitingReaders is
  // then 2 and the queue still counts as served.
  return g_helperRunning.load() != 0 || helperQ->waitingReaders > 0 ? 1 : 0;
}

int32_t channel_addAndWait(SanqItem* item) {
  if (g_mode.load() == DEVICE_MODE_COMMAND) {
    OSL_Log(LOG_Error, "sanq: no helper can take work in command mode\n");
    return FS_E_SANQ_QKILLED;
  }
  // Nobody would ever take the item.
  if (unix_helperServes_cb() == 0 && helperQ != nullptr && helperQ->dead == 0) {
    OSL_Log(LOG_Error, "sanq: no helper serves\n");
    return FS_E_SANQ_QKILLED;
  }
  // A dead queue is let through to here and refused by sanq_addAndWait with the same code.
  return sanq_addAndWait(helperQ, item);
}


// The kernel has no datagram layer of its own to set up.
int32_t DGRAM_Init() { return 0; }

int32_t DGRAM_SendAndReceive(const char* host, uint32_t port, const void* request,
                             int32_t requestLength, void* reply, int32_t* replyLength,
                             int32_t timeoutSeconds) {
  const uint32_t reqLen = static_cast<uint32_t>(requestLength);
  // replyLength is the room for the reply on entry and the length of the reply on return.
  const uint32_t capacity = static_cast<uint32_t>(*replyLength);
  // Request and reply share one payload, so it is sized for the longer: a request of 200 with room
  // for 1000 gets 1000 and the offset.
  const uint32_t n = reqLen > capacity ? reqLen : capacity;
  if (n > UINT32_MAX - SP_MESSAGE_OFFSET - 64) return FSF_E_BAD_WRITEBACK;
  SanqItem* item = sanq_alloc(n + SP_MESSAGE_OFFSET);
  if (item == nullptr) return 5;
  // The helper takes its log level from this field before it overwrites it with the result.
  item->result = g_BrimvexConfig->logLevel;
  item->function = FSF_COMMAND_SP;
  item->nvalid = reqLen + SP_MESSAGE_OFFSET;
  std::memcpy(item->payload + SP_MESSAGE_OFFSET, request, reqLen);
  const uint32_t port16 = port & 0xFFFF;
  std::memcpy(item->payload + SP_PORT_OFFSET, &port16, 4);
  // A longer host name is cut, leaving a byte for the NUL.
  const size_t hostLen = strnlen(host, SP_HOST_BYTES - 1);
  std::memcpy(item->payload, host, hostLen);
  item->payload[hostLen] = 0;
  const auto timeout = static_cast<uint32_t>(timeoutSeconds);
  std::memcpy(item->payload + SP_TIMEOUT_OFFSET, &timeout, 4);
  OSL_Log(LOG_SP, "DGRAM SendAndReceive sending item:%x nvalid:%d nalloc:%d bytes Queue:%x\n",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(item)), static_cast<int>(item->nvalid),
          static_cast<int>(item->nalloc),
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(helperQ)));
  const int32_t rc = channel_addAndWait(item);
  if (rc != 0) {
    OSL_Log(LOG_Error, "sanq_addAndWait returning FS_E_SANQ_QKILLED\n");
    // The wait has ended and no list hands the item out again, so the requester frees it on
    // failure as well.
    sanq_free(item);
    return rc;
  }
  OSL_Log(LOG_SP, "DGRAM SendAndReceive continue, result:%d nvalid:%d overhead:%d\n",
          static_cast<int>(item->result), static_cast<int>(item->nvalid),
          static_cast<int>(SP_MESSAGE_OFFSET));
  if (item->nvalid < SP_MESSAGE_OFFSET) {
    // No reply came back whole.
    sanq_free(item);
    *replyLength = 0;
    return FSF_E_BAD_WRITEBACK;
  }
  uint32_t length = item->nvalid - SP_MESSAGE_OFFSET;
  if (length > capacity) {
    int32_t code = 0;
    // The code is the 4 bytes at offset 24 of the reply, read only when at least 28 bytes came; it
    // serves the log alone.
    if (length >= 28) std::memcpy(&code, item->payload + SP_MESSAGE_OFFSET + 24, 4);
    OSL_Log(LOG_Error, "DGRAM not enough space %d vs %d opcode:%d\n", static_cast<int>(length),
            static_cast<int>(capacity), static_cast<int>(code));
    // A reply too long is cut to the caller's room and the item's result is still returned.
    length = capacity;
  }
  *replyLength = static_cast<int32_t>(length);
  if (reply != nullptr && length > 0) std::memcpy(reply, item->payload + SP_MESSAGE_OFFSET, length);
  // Taken out before the item is freed.
  const int32_t result = item->result;
  sanq_free(item);
  return result;
}

int32_t fsf_getFDs_cb(FsfMount* /*mount*/, VolInfo* vol, void** handles) {
  OSL_Log(LOG_SP, "sys: get_FDs()\n");
  const uint32_t size = VOLINFO_FIXED_SIZE + FSDISK_SIZE * vol->nDisks;
  SanqItem* item = sanq_alloc(size);
  if (item == nullptr) return 5;
  item->result = g_BrimvexConfig->logLevel;
  item->function = FSF_COMMAND_GETFDS;
  item->nvalid = size;
  std::memcpy(item->payload, vol, size);
  mutex_enter(&g_handOverLock);
  // Recorded before the item is queued, because a helper may read it at once and noteReader must
  // find it here.
  g_handOver = HandOver{item, handles, vol->nDisks, 0, false};
  mutex_exit(&g_handOverLock);
  OSL_Log(LOG_SP, "fsf_getFDs_cb: waiting demon\n");
  int32_t rc = channel_addAndWait(item);
  if (rc == 0) {
    rc = item->result;
    OSL_Log(LOG_SP, "fsf_GetFDs_cb: response is:%d\n", static_cast<int>(rc));
  }
  mutex_enter(&g_handOverLock);
  // Cleared under the lock after success and failure alike: once this returns, the caller may free
  // handles, and a late setupFDs must find no hand-over.
  g_handOver = HandOver{};
  mutex_exit(&g_handOverLock);
  sanq_free(item);
  return rc;
}

namespace {
// True when a hand-over waits and the caller is the helper that took it
// (g_handOverLock is held).
bool fromHandOverHelperLocked(const HandOver& h) {
  // A reader of 0 means that no helper has taken the item yet, so no process matches.
  return h.item != nullptr && h.handles != nullptr && !h.taken && h.reader != 0 &&
         h.reader == ddi_get_pid();
}

bool fromHandOverHelper() {
  mutex_enter(&g_handOverLock);
  const bool r = fromHandOverHelperLocked(g_handOver);
  mutex_exit(&g_handOverLock);
  return r;
}

// Fills the hand-over's handles; the lock is held throughout, so that a
// requester whose wait ended meanwhile (and who frees the handles) is never
// written to.
int32_t setupFDsLocked(const RawDiskRecord* record) {
  // Checked again although the caller did, because the record was copied in without the lock and
  // the wait may have ended since.
  if (!fromHandOverHelperLocked(g_handOver)) return -1;
  void** const handles = g_handOver.handles;
  const int32_t count = record->count;
  // The helper's count must fit both the record's arrays and the requester's handles.
  if (count < 0 || count > RAWDISK_MAX || static_cast<uint32_t>(count) > g_handOver.nDisks) return -1;
  for (int32_t i = 0; i < count; ++i) {
    const int fd = record->fd[i];
    // A negative descriptor marks a disk without a device; its slot stays null and the others keep
    // their index.
    if (fd < 0) {
      handles[i] = nullptr;
      continue;
    }
    file_t* fp = getf(fd);
    if (fp == nullptr) {
      OSL_Log(LOG_Error, "sys:setupFD could not getf\n");
      // Gives back the files held so far: a failure at i = 2 releases slots 0 and 1.
      channel_releaseHandles(handles, static_cast<uint32_t>(i));
      return -2;
    }
    char name[RAWDISK_NAME_BYTES];
    // The name comes from the helper and may lack its NUL, so the last byte is forced before it is
    // logged.
    std::memcpy(name, record->name[i], sizeof(name));
    name[sizeof(name) - 1] = 0;
    OSL_Log(LOG_SP, "sys i:%d fd:%d file_t:%p [%s]\n", static_cast<int>(i), fd,
            static_cast<void*>(fp), name);
    handles[i] = fp;
    // The file's own hold is taken before the descriptor is released, so that the file stays open
    // after the helper closes its descriptor. channel_releaseHandles drops this hold.
    fhold(fp);
    releasef(fd);
  }
  // Set only once all slots are filled, so a hand-over that failed may be tried again.
  g_handOver.taken = true;
  return 0;
}
}  // namespace

int32_t setupFDs(const RawDiskRecord* record) {
  mutex_enter(&g_handOverLock);
  const int32_t rc = setupFDsLocked(record);
  mutex_exit(&g_handOverLock);
  return rc;
}

int32_t channel_ioctlSetupFDs(intptr_t arg) {
  auto* record = static_cast<RawDiskRecord*>(sanmem_memalign(8, sizeof(RawDiskRecord), "rawd"));
  if (record == nullptr) return -1;
  int32_t rc = -1;
  // A caller that is not the hand-over's helper changes nothing.
  if (fromHandOverHelper() &&
      copyin(reinterpret_cast<const void*>(arg), record, sizeof(RawDiskRecord)) == 0) {
    rc = setupFDs(record);
    // The devices complete the pending registry entry; a refusal drops it.
    if (rc == 0) {
      fvi_addFusedVolInfo(nullptr, record);
    } else {
      fvi_removeFusedVolInfo(nullptr);
    }
  }
  sanmem_free(record);
  return rc;
}

void channel_releaseHandles(void** handles, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (handles[i] == nullptr) continue;
    closef(static_cast<file_t*>(handles[i]));
    // Cleared so that a second call on the same array does not drop a hold twice.
    handles[i] = nullptr;
  }
}

int32_t fsf_releaseRaw_cb(FsfMount* mount) {
  if (mount == nullptr || mount->vol == nullptr) return 0;
  // The disks are released even for a retired mount; only the registry entry depends on retired.
  if (mount->handles != nullptr) channel_releaseHandles(mount->handles, mount->vol->nDisks);
  // A retired mount's name now belongs to its successor.
  if (mount->retired == 0) fvi_removeFusedVolInfo(mount->name);
  return 0;
}
