#include "filter/ahead.h"

#include <atomic>
#include <cstring>

#include "filter/fsfconfig.h"
#include "filter/fsfcore.h"
#include "filter/mdcclient.h"
#include "filter/mount.h"
#include "lan/bodies.h"
#include "runtime/log.h"
#include "runtime/osl.h"
#include "runtime/sanmem.h"
#include "runtime/sharedsem.h"

constexpr int32_t AHEAD_REPLY_BYTES = 65536;

// One ask of a record: made by its writer, sent by a worker, taken off by
// the writer's next transfer.
struct AheadAsk {
  IR* ir;              // held by the worker until it has ended
  OslSemaphore done;   // taken until the exchange has ended
  uint32_t finished;   // the ahead lock
  uint32_t gen;        // fixed: the record's aheadGen when asked
  LeaseKey key;        // fixed
  char host[FSF_MOUNT_HOST_BYTES];  // fixed
  LanGetExtendedMapMsg req;         // fixed
  // Written by the worker before done is given.
  int32_t result;
  int32_t len;
  uint32_t leaseStart;
  LanGetExtendedMapReply* reply;
};

namespace {

// Leaf lock of every record's ahead slot: nothing is taken inside it.
OslSemaphore g_aheadLock = nullptr;
// Asks under way, plus one while asks are allowed; 0 once stopped, and no
// ask starts then. The stop waits for the last leaver's up (static storage,
// made once: a worker may still be leaving its up when the stop returns).
std::atomic<int> g_live{0};
alignas(16) unsigned char goneStorage[64];
OslSemaphore gone = nullptr;

OslSemaphore aheadLock() { return OSL_SemOnce(g_aheadLock); }

// Counts an ask in, unless asks are stopped.
bool enter() {
  int v = g_live.load();
  while (v > 0)
    if (g_live.compare_exchange_weak(v, v + 1)) return true;
  return false;
}

void leave() {
  if (g_live.fetch_sub(1) == 1) OSL_SemUp(gone);
}

void freeAsk(AheadAsk* a) {
  if (a == nullptr) return;
  if (a->done != nullptr) OSL_SemDestroy(a->done);
  if (a->reply != nullptr) sanmem_free(a->reply);
  sanmem_free(a);
}

AheadAsk* newAsk() {
  auto* a = static_cast<AheadAsk*>(sanmem_memalign(8, sizeof(AheadAsk), "AHD0"));
  if (a == nullptr) return nullptr;
  std::memset(a, 0, sizeof(AheadAsk));
  a->reply = static_cast<LanGetExtendedMapReply*>(sanmem_memalign(8, AHEAD_REPLY_BYTES, "AHD1"));
  a->done = OSL_SemCreate(1);
  if (a->reply == nullptr || a->done == nullptr) {
    freeAsk(a);
    return nullptr;
  }
  OSL_SemDown(a->done);  // taken: the worker's up is the one release
  return a;
}

void* askThread(void* arg) {
  auto* a = static_cast<AheadAsk*>(arg);
  IR* ir = a->ir;
  int32_t len = AHEAD_REPLY_BYTES;
  uint32_t start = 0;
  std::memset(a->reply, 0, AHEAD_REPLY_BYTES);
  a->result = fsfLAN_SendAndReceiveWithTimeout(a->host, &a->req, a->reply, &len, &start);
  a->len = len;
  a->leaseStart = start;
  {
    OslSemHold hold(aheadLock());
    a->finished = 1;
  }
  OSL_SemUp(a->done);
  fsf_putIR(ir);
  leave();
  return nullptr;
}

// The slot's pointer is written under the ahead lock, and read without it
// only to see that it is empty: only the record's own transfers fill it.
AheadAsk* slot(const IR* ir) { return __atomic_load_n(&ir->ahead, __ATOMIC_ACQUIRE); }
void setSlot(IR* ir, AheadAsk* a) { __atomic_store_n(&ir->ahead, a, __ATOMIC_RELEASE); }

bool writerMapped(const IR* ir) {
  return ir->ghost == 0 && ir->lazyMap == 0 && ir->forceLAN == 0 && ir->hyperOff == 0 && ir->mount != nullptr &&
         (ir->mode & IR_MODE_WRITE) != 0;
}

// Asks waited for in a row after which a writer asks no more ahead.
constexpr uint32_t kLateAsks = 2;

}  // namespace

AheadState fsf_aheadState(IR* ir) {
  if (slot(ir) == nullptr) return AheadState::None;
  OslSemHold hold(aheadLock());
  const AheadAsk* a = slot(ir);
  if (a == nullptr) return AheadState::None;
  return a->finished != 0 ? AheadState::Finished : AheadState::InFlight;
}

void fsf_forgetAhead(IR* ir) { __atomic_fetch_add(&ir->aheadGen, 1u, __ATOMIC_RELAXED); }

void fsf_askAhead(IR* ir, int64_t end, int64_t count) {
  if (g_live.load() == 0 || !writerMapped(ir) || fsf_aheadState(ir) != AheadState::None) return;
  // Twice in a row the writer caught up with its ask: the controller grants
  // more slowly than the writer writes (its zeros cost the disk what the
  // writer's own bytes do), and an ask would only compete with the writes
  // and leave an unused grant at the end. The writer asks as it needs.
  if (ir->aheadLate >= kLateAsks) return;
  {
    MapLockShared map(ir);
    if (ir->map == nullptr || ir->map->nExtents == 0) return;
    const int64_t left = ir->map->allocation - end;
    // Less than half the next extension left: it is asked now.
    if (left >= fsfsp_nextExtension(ir) / 2) return;
  }
  AheadAsk* a = newAsk();
  if (a == nullptr) return;
  {
    MapLockShared map(ir);
    if (ir->map == nullptr) {
      freeAsk(a);
      return;
    }
    a->gen = __atomic_load_n(&ir->aheadGen, __ATOMIC_RELAXED);
    a->key = ir->leaseKey;
    fsfsp_aheadRequest(ir, count, &a->req);
  }
  a->ir = ir;
  std::memcpy(a->host, ir->mount->host, sizeof a->host - 1);
  if (!enter()) {
    freeAsk(a);
    return;
  }
  fsf_holdIR(ir);
  {
    OslSemHold hold(aheadLock());
    setSlot(ir, a);
  }
  OSL_Log(LOG_FSF, "asking ahead for allocation %lld of [%s]\n", static_cast<long long>(a->req.allocSize),
          ir->path ? ir->path : "");
  if (OSL_CreateThread(askThread, a) != 0) {
    {
      OslSemHold hold(aheadLock());
      setSlot(ir, nullptr);
    }
    fsf_putIR(ir);
    leave();
    freeAsk(a);
    return;
  }
  g_BrimvexLive.aheadAsks.fetch_add(1, std::memory_order_relaxed);
}

bool fsf_takeAhead(IR* ir, AheadTake how) {
  if (slot(ir) == nullptr) return false;
  AheadAsk* a = nullptr;
  bool late = false;
  {
    OslSemHold hold(aheadLock());
    a = slot(ir);
    if (a == nullptr || (a->finished == 0 && how == AheadTake::Ready)) return false;
    late = how == AheadTake::Wait && a->finished == 0;
    setSlot(ir, nullptr);
  }
  OSL_SemDown(a->done);
  // The controller may have grown the file: the glue looks at it again.
  ++ir->mapRequests;
  const bool current = how != AheadTake::Drop && writerMapped(ir) && ir->map != nullptr && ir->leaseKey == a->key &&
                       __atomic_load_n(&ir->aheadGen, __ATOMIC_RELAXED) == a->gen;
  int32_t r = FS_E_FAILED;
  if (current) r = fsfsp_takeAheadReply(ir, a->reply, a->len, a->result, a->leaseStart);
  if (late) {
    ++ir->aheadLate;
  } else if (r == 0) {
    ir->aheadLate = 0;
  }
  OSL_Log(LOG_FSF, "ask ahead of [%s] %s (%d)\n", ir->path ? ir->path : "",
          r == 0 ? "installed" : "dropped", static_cast<int>(r));
  freeAsk(a);
  return true;
}

void fsf_discardAhead(IR* ir) {
  if (slot(ir) == nullptr) return;
  AheadAsk* a = nullptr;
  {
    OslSemHold hold(aheadLock());
    a = slot(ir);
    setSlot(ir, nullptr);
  }
  freeAsk(a);
}

int32_t fsf_aheadStart() {
  if (g_live.load() != 0) return 0;
  if (gone == nullptr) {
    if (OSL_SemSize() > static_cast<int>(sizeof goneStorage) || OSL_SemCreateM(1, goneStorage) != 0) {
      OSL_Log(LOG_Error, "no asks ahead: writers ask for room when they run out\n");
      return -1;
    }
    gone = goneStorage;
    OSL_SemDown(gone);  // taken: the last leaver's up is the one release
  }
  g_live.store(1);
  return 0;
}

void fsf_aheadStop() {
  if (g_live.load() == 0) return;
  if (g_live.fetch_sub(1) != 1) OSL_SemDown(gone);
}
