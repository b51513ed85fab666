#include "filter/renew.h"

#include <atomic>

#include "filter/fsfconfig.h"
#include "filter/fsfcore.h"
#include "filter/mdcclient.h"
#include "runtime/log.h"
#include "runtime/osl.h"

namespace {

std::atomic<int> running{0};
// Up once the thread has left its loop; in static storage, never freed, as
// the thread may still be leaving its up when the stop returns.
alignas(16) unsigned char goneStorage[64];
OslSemaphore gone = nullptr;

// Under the table lock: the record is open.
bool inUse(const IR* ir) REQUIRES(g_tableLock) { return ir->retired == 0 && ir->disposed == 0 && ir->openCount > 0; }

// The open record in slot i with a reference, or null.
IR* heldOpenRecord(int i) {
  FsfTableHold hold;
  IR* ir = IRs[i];
  if (ir == nullptr || !inUse(ir)) return nullptr;
  ++ir->users;
  return ir;
}

// Under the record's file lock, as a transfer's own renewal.
void renewOne(IR* ir) {
  // A transfer under way renews the lease itself when it is due: a busy
  // record is never waited for, so one slow transfer holds up no other lease.
  if (ir->fileSem == nullptr) return;
  OslSemHold file(ir->fileSem, std::try_to_lock);
  if (!file.held()) return;
  if (!fsf_renewalDue(ir)) return;
  const LeaseKey key = ir->leaseKey;
  const int32_t r = fsfsp_renewLease(ir);
  if (r != FS_E_BADKEY && r != FS_E_LEASEGONE) return;
  // The map may name blocks the file gave up: the next transfer asks again.
  OSL_Log(LOG_FSF, "lease 0x%x not renewed (%d): the next transfer asks again\n", key, static_cast<int>(r));
  if (ir->leaseKey == key) ir->leaseMs = 0;
}

void* renewThread(void*) {
  while (running.load() != 0) {
    fsf_renewLeases();
    OSL_SleepMS(FSF_RENEW_PERIOD_MS);
  }
  OSL_SemUp(gone);
  return nullptr;
}

}  // namespace

bool fsf_renewalDue(IR* ir) {
  if (ir->ghost != 0 || ir->lazyMap != 0 || ir->infiniteLease != 0 || ir->forceLAN != 0 || ir->mount == nullptr ||
      ir->map == nullptr || ir->leaseMs == 0 || ir->leaseMs >= FSF_INFINITE_LEASE_MS) {
    return false;
  }
  const FsfConfig* c = g_BrimvexConfig;
  const uint64_t half = ir->leaseMs / 2;
  const uint64_t before = (c != nullptr && c->renew < half ? c->renew : half) + 2 * FSF_RENEW_PERIOD_MS;
  return timeLeftMS(ir) < before;
}

void fsf_renewLeases() {
  for (int i = 0; i < FSF_MAX_IRS; ++i) {
    IRRef ir(heldOpenRecord(i));
    if (ir != nullptr) renewOne(ir);
  }
}

int32_t fsf_renewStart() {
  if (running.load() != 0) return 0;
  if (gone == nullptr) {
    if (OSL_SemSize() > static_cast<int>(sizeof goneStorage) || OSL_SemCreateM(1, goneStorage) != 0) return -1;
    gone = goneStorage;
    OSL_SemDown(gone);  // taken: the thread's up is the one release
  }
  running.store(1);
  if (OSL_CreateThread(renewThread, nullptr) != 0) {
    running.store(0);
    OSL_Log(LOG_Error, "no lease renewal thread: leases are renewed by transfers only\n");
    return -1;
  }
  return 0;
}

void fsf_renewStop() {
  if (running.exchange(0) == 0) return;
  OSL_SemDown(gone);
}
