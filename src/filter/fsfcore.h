// The filter core's state: the live records, the open-file table (IR) and
// the core's locks.
#pragma once
#include <cstddef>
#include <cstdint>

#include "filter/fsfconfig.h"
#include "lan/header.h"
#include "lan/records.h"
#include "filter/tablelock.h"
#include "runtime/osl.h"
#include "runtime/sharedsem.h"

struct FsfMount;
struct UnixOpenHandle;

constexpr int FSF_MAX_IRS = 500;
constexpr uint32_t FSF_INFINITE_LEASE_MS = 0x7FFFFFFF;

// IR.mode
constexpr uint32_t IR_MODE_READ = 1;
constexpr uint32_t IR_MODE_WRITE = 2;

// Lock order, outermost first: the glue's fileSem of a record (and bigALock
// while SYNCIO is on), the record's sizeLock, getVolSem, the table lock,
// mapsem, g_idsem. A record's mapLock is taken with no core lock held but
// sizeLock. The table lock, mapsem, g_idsem and mapLock are never held
// across an exchange with the controller or a wait for the helper: what must
// be closed is taken off under the lock and closed after it. ghost_lock
// stands apart (only the configuration interpreter's locks inside it).
//
// One open file of a fused mount. Until addOrIncrement enters it, a record
// is its opener's alone. "sizeLock" below: written by a transfer, size
// change or close of the file, which holds sizeLock (shared within the file,
// exclusive when extending); "fixed": set at open, then only read.
struct IR {
  SharedSem* mapLock;  // fixed
  uint32_t lazyMap;    // sizeLock; read under mapLock too
  FSMapInfo* map;      // mapLock: exclusive to replace it, shared to use it
  uint32_t forceLAN;   // sizeLock
  int32_t forceLANError;
  uint32_t forceLANReason;
  UnixOpenHandle* openHandle;  // the glue's fileSem
  int64_t bytesUnderMin;       // the glue's
  FileCookie fileCookie;       // sizeLock: the lease and its exchanges
  LeaseKey leaseKey;
  uint32_t leaseStart;
  uint32_t leaseMs;
  uint32_t infiniteLease;
  uint32_t lastSizeUpdate;
  uint64_t reuse;  // fixed
  uint32_t mode;   // set at open; a later open for writing raises it, with no lock
  uint32_t ghost;  // fixed
  int32_t eofCount;  // sizeLock
  int64_t mdcSize;   // sizeLock
  int32_t openCount GUARDED_BY(g_tableLock);
  FsfMount* mount;  // changes under the table lock (fsf_moveRecord)
  uint32_t layoutError;  // sizeLock
  char* path;            // fixed
  uint32_t mapRequests;  // sizeLock
  uint64_t inode;        // fixed
  uint64_t inode2;       // fixed
  uint32_t didFusedIO;   // sizeLock
  uint32_t hyperOff;     // sizeLock
  SharedSem* sizeLock;   // fixed
  OslSemaphore fileSem;  // fixed
  int64_t sizeHighWater;  // sizeLock
  void* filp;             // the glue's
  int64_t fileSize;       // sizeLock, through the glue's size calls
  uint64_t directIOFlag;  // the glue's
  // The processes of the opens that hold a stripe-pool reference, one entry
  // per open, so that each close gives back an opener's reference.
  uint64_t openerPid[16] GUARDED_BY(g_tableLock);
  int32_t openers GUARDED_BY(g_tableLock);
  // A truncation cut the file below its size: the controller keeps the
  // largest size it was told, so the last writer's close sets the size over
  // NFS (sizeLock).
  uint32_t shrunk;
  // The file's size and change time over NFS as the glue last saw them after
  // one of this record's map exchanges (attrMapRequests of them; attrKnown 0:
  // not yet; sizeLock).
  int64_t attrSize;
  int64_t attrChange;
  uint32_t attrMapRequests;
  uint32_t attrKnown;
  // Calls using the record now (fsf_getIR); it is freed only once disposed
  // and none is left.
  uint32_t users GUARDED_BY(g_tableLock);
  // The last close took it out of use: no lookup finds it any more.
  uint32_t retired GUARDED_BY(g_tableLock);
  uint32_t disposed GUARDED_BY(g_tableLock);
  // The allocation asked ahead of this writer (ahead.cpp): the ahead lock,
  // read without it only to see that there is none.
  struct AheadAsk* ahead;
  // Changes of the map or size that void a reply asked before them (atomic).
  uint32_t aheadGen;
  // Asks ahead that this writer's transfers had to wait for, one after the
  // other (by its transfers, ahead.cpp).
  uint32_t aheadLate;
};

extern IR* IRs[FSF_MAX_IRS] GUARDED_BY(g_tableLock);
extern OslSemaphore getVolSem;
extern OslSemaphore mapsem;
extern OslSemaphore bigALock;

// Binds the live records, fills in the defaults while config->initialised is
// 0 and creates the fusing, map-cache and global I/O locks once.
int32_t fsf_initialize(FsfConfig* config, FsfStats* stats);
// Disposes of every record, then drops the message-id lock.
void fsf_shutdown();
// Recovery after a stuck lock: frees the table and ghost locks and gives
// every record a fresh map lock.
void fsf_clearAll();

void fsf_setFileSize(IR* ir, int64_t size);
// Bytes up to end were written (data or zero fill): the zero fill's start
// rises to end, and the size too when end is beyond it; never lowered.
void fsf_noteWritten(IR* ir, int64_t end);
// An open of ir by process pid takes its stripe-pool reference (while the
// record has room to remember it).
void fsf_addOpener(IR* ir, uint64_t pid);
// A close of ir by process pid gives back one opener's reference: pid's own
// when pid opened the file, else the oldest opener's.
void fsf_dropOpener(IR* ir, uint64_t pid);
// Milliseconds of lease left; 0 once it has run out. An infinite lease never
// runs out.
uint64_t timeLeftMS(IR* ir);

void fsf_lock() ACQUIRE(g_tableLock);
void fsf_unlock() RELEASE(g_tableLock);
void fsf_idLock();
void fsf_idUnlock();
void fsf_ghostLock();
void fsf_ghostUnlock();

// Table operations, each under the table lock.
IR* addOrIncrement(IR* ir);
IR* fsf_findIR_(uint64_t inode, uint64_t inode2, int addRef);
IR* fsf_findIR(uint64_t inode, uint64_t inode2);
int findAnyIR();
// One close less; 1 when it was the last (the record is then retired).
int decrementOrRemove(IR* ir);
// Ends the record: freed now, or by its last user's fsf_putIR.
void disposeIR(IR* ir);

// The record of the vnode with a reference for the caller, or null; every
// fsf_getIR or fsf_holdIR is given back by one fsf_putIR.
IR* fsf_getIR(uint64_t inode, uint64_t inode2);
void fsf_holdIR(IR* ir);
void fsf_putIR(IR* ir);

// The record's map lock, shared, for a scope; given early with give()
// and taken again with take() (a record may have none).
class MapLockShared {
 public:
  explicit MapLockShared(IR* ir) : ir_(ir) { take(); }
  ~MapLockShared() { give(); }
  void take() {
    if (!held_ && ir_->mapLock) sharedsem_Down(ir_->mapLock, SHAREDSEM_SHARED);
    held_ = true;
  }
  void give() {
    if (held_ && ir_->mapLock) sharedsem_Up(ir_->mapLock, SHAREDSEM_SHARED);
    held_ = false;
  }
  MapLockShared(const MapLockShared&) = delete;
  MapLockShared& operator=(const MapLockShared&) = delete;

 private:
  IR* ir_;
  bool held_ = false;
};

// A reference on a record for a scope.
class IRRef {
 public:
  IRRef() = default;
  explicit IRRef(IR* held) : ir_(held) {}
  ~IRRef() { fsf_putIR(ir_); }
  IRRef(IRRef&& o) noexcept : ir_(o.ir_) { o.ir_ = nullptr; }
  IRRef& operator=(IRRef&& o) noexcept {
    if (this != &o) {
      fsf_putIR(ir_);
      ir_ = o.ir_;
      o.ir_ = nullptr;
    }
    return *this;
  }
  IRRef(const IRRef&) = delete;
  IRRef& operator=(const IRRef&) = delete;
  IR* get() const { return ir_; }
  IR* operator->() const { return ir_; }
  // Only a held reference gives its record: a temporary's would be gone.
  operator IR*() const& { return ir_; }
  operator IR*() const&& = delete;
  friend bool operator==(const IRRef& r, std::nullptr_t) { return r.ir_ == nullptr; }

 private:
  IR* ir_ = nullptr;
};

// Holds the table lock for a scope.
class SCOPED_CAPABILITY FsfTableHold {
 public:
  FsfTableHold() ACQUIRE(g_tableLock) { fsf_lock(); }
  ~FsfTableHold() RELEASE() { fsf_unlock(); }
  FsfTableHold(const FsfTableHold&) = delete;
  FsfTableHold& operator=(const FsfTableHold&) = delete;
};
