/*
 * Replaces what lies around the read and write code with in-memory models: the disk engine, the
 * copy of user memory, the map cache, the controller, the clock and a cached back end. Transfers
 * end in directIO, which works on the bytes of g_engine, while map, size and close requests end in
 * fakeExchange, which updates g_mdc and answers from it. Tests steer the models through globals
 * and read back what was recorded. FusedFile::setUp must run before an open, since it resets these
 * globals and installs the hooks, and tearDown must follow to put the previous configuration back.
 */
#include "fakes.h"

#include <algorithm>
#include <cstring>

#include "directio/align.h"
#include "directio/stripeio.h"
#include "directio/vmem.h"
#include "filter/callbacks.h"
#include "filter/fsfcmd.h"
#include "filter/mapcache.h"
#include "filter/mdcclient.h"
#include "filter/mdcclient_testing.h"
#include "filter/open.h"
#include "lan/bodies.h"
#include "platform/kernel/kosl.h"
#include "runtime/osl_testing.h"
#include "runtime/sanmem.h"

FakeEngine g_engine;
FakeMdc g_mdc;
uint32_t g_clock = 0;
std::vector<uint32_t> g_sleeps;
std::function<void(uint32_t)> g_onSleep;
int g_signalPending = 0;
int32_t g_callerIsRoot = 1;
int g_stripeCloses = 0;
int g_mapCacheTakes = 0;
int g_mapCacheOffers = 0;
std::vector<std::string> g_configLines;
// Re-fusing fails unless a test sets this to 0 and supplies the mount.
int32_t g_refuseResult = -1;
FsfMount* g_refuseMount = nullptr;
int g_refuses = 0;

// The engine.
int32_t directIO(BlockIoRequest* req) {
  // Recorded before any scripted failure, so failed attempts count as calls too.
  g_engine.calls.push_back({req->flg, req->offset, req->addr.nBytes, req->addr.addrSpace});
  // One script entry is used up per call, and a 0 lets that call through. Only when the script is
  // empty does repeat apply, failing each call until it is cleared.
  if (!g_engine.script.empty()) {
    const int32_t r = g_engine.script.front();
    g_engine.script.pop_front();
    if (r != 0) return r;
  } else if (g_engine.repeat != 0) {
    return g_engine.repeat;
  }
  auto* buf = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(req->addr.vaddr));
  const size_t off = static_cast<size_t>(req->offset);
  const size_t n = static_cast<size_t>(req->addr.nBytes);
  if (req->flg == 1) {
    // A write past the end fills the gap with zeros.
    if (g_engine.image.size() < off + n) g_engine.image.resize(off + n, 0);
    std::memcpy(g_engine.image.data() + off, buf, n);
  } else {
    // A read is never short: bytes beyond the image come back as zeros.
    for (size_t i = 0; i < n; ++i) buf[i] = off + i < g_engine.image.size() ? g_engine.image[off + i] : 0;
  }
  return 0;
}

int g_failUserCopies = 0;

int32_t vmem_memcpy_cb(VmemDesc* destination, VmemDesc* source, int32_t count) {
  const bool user = destination->addrSpace == VMEM_ADDR_USER || source->addrSpace == VMEM_ADDR_USER;
  // Stays in force until a test clears it, and hits copies in either direction, but not those
  // between two kernel buffers.
  if (g_failUserCopies && user) {
    // Half of it arrives before the fault.
    if (count > 1)
      std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(destination->vaddr)),
                  reinterpret_cast<const void*>(static_cast<uintptr_t>(source->vaddr)),
                  static_cast<size_t>(count / 2));
    return -1;
  }
  if (count > 0)
    std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(destination->vaddr)),
                reinterpret_cast<const void*>(static_cast<uintptr_t>(source->vaddr)), static_cast<size_t>(count));
  return 0;
}

void directIO_getDMAsizes_cb(uint32_t* alignment, uint32_t* granularity) {
  *alignment = 512;
  *granularity = 512;
}

int OSL_CheckSignal() { return g_signalPending; }
int32_t fsf_callerIsRoot_cb() { return g_callerIsRoot; }

void stripeio_open(uint64_t) {}
void stripeio_close(uint64_t) { ++g_stripeCloses; }

// Counts each offer, even a declined one. Taking the map frees it and clears the pointer, and
// nothing is kept, so the record has to ask the controller for its next map.
int AddToMapCache(IR* ir) {
  ++g_mapCacheOffers;
  if (!g_mapCacheTakes || ir->lazyMap || !ir->map) return 0;
  sanmem_free(ir->map);
  ir->map = nullptr;
  return 1;
}

int32_t fsf_GetMap(IR* ir, int quiet, int64_t minAllocation) { return fsfsp_GetInitialMap(ir, quiet, minAllocation); }

// A re-fuse's new mount comes with one reference.
int32_t fsf_refuseMount(const FuseRecord*, const VolCookie*, FsfMount** out) {
  ++g_refuses;
  FsfMount* m = g_refuseResult == 0 ? g_refuseMount : nullptr;
  // The reference belongs to the caller. On failure the result is a null mount and no count
  // changes.
  if (m != nullptr) ++m->refCount;
  if (out) *out = m;
  return g_refuseResult;
}

int32_t fsf_processConfig(char* reply, char* line, int32_t replySize) {
  g_configLines.emplace_back(line);
  std::snprintf(reply, static_cast<size_t>(replySize), "OK %s", line);
  return 0;
}

// The controller.
int FakeMdc::count(int32_t code) const {
  return static_cast<int>(std::count_if(reqs.begin(), reqs.end(), [code](const Req& r) { return r.code == code; }));
}

std::vector<FakeMdc::Req> FakeMdc::of(int32_t code) const {
  std::vector<Req> v;
  for (const Req& r : reqs)
    if (r.code == code) v.push_back(r);
  return v;
}

// Also drops the scripts and onRequest, so a test must set its hook after a reset.
void FakeMdc::reset() { *this = FakeMdc(); }

namespace {

constexpr int64_t EXTENT_BLOCK = 4096;

// The model's map from 0 at map: one extent over the allocation (rounded to
// whole 4 KiB), cut to mapLimit.
uint32_t putModelMap(uint8_t* at, int64_t fileOffset = 0) {
  FSMapInfo m{};
  m.fileOffset = fileOffset;
  m.fileSize = g_mdc.fileSize;
  m.allocation = g_mdc.allocation;
  m.extentType = FS_EXTENT_COMPACT;
  // Rounds up to whole blocks: an allocation of 100 covers 4096 bytes. A negative mapLimit means
  // no cut; otherwise a lower limit leaves the map shorter than the allocation it reports.
  int64_t covered = (g_mdc.allocation + EXTENT_BLOCK - 1) / EXTENT_BLOCK * EXTENT_BLOCK;
  if (g_mdc.mapLimit >= 0 && covered > g_mdc.mapLimit) covered = g_mdc.mapLimit;
  // With nothing covered the map is its 64-byte header alone; with an extent it is 80 bytes.
  m.nExtents = covered > 0 ? 1 : 0;
  m.msgLen = 64 + 16 * m.nExtents;
  m.fileBytes = covered;
  std::memcpy(at, &m, sizeof m);
  if (m.nExtents) {
    // The length is in units of 512 bytes, so 65536 covered bytes give 128.
    CompactExtent e{1000, covered / 512};
    std::memcpy(at + 64, &e, sizeof e);
  }
  return m.msgLen;
}

// Plays the controller for one request: takes the next scripted status, applies a successful
// request to the model, builds the reply, then records the request. Fields a request does not
// carry stay at -1 in the record.
int32_t fakeExchange(const char*, uint32_t, const void* request, int32_t, void* reply, int32_t* replyLength,
                     int32_t) {
  LanHeader h;
  std::memcpy(&h, request, sizeof h);
  FakeMdc::Req q{static_cast<int32_t>(h.functionCode), -1, -1, -1, 0, 0};
  const int32_t code = q.code;
  int32_t status = 0;
  // The bounds check keeps an unexpected code from indexing outside the scripts. An empty script
  // means success.
  if (code >= 0 && code < 8 && !g_mdc.statusScript[code].empty()) {
    status = g_mdc.statusScript[code].front();
    g_mdc.statusScript[code].pop_front();
  }
  auto* out = static_cast<uint8_t*>(reply);
  uint32_t len = 0;
  switch (code) {
    case LAN_FN_GetInitialMap: {
      LanGetInitialMapMsg m;
      std::memcpy(&m, request, sizeof m);
      q.alloc = m.allocSize;
      q.flags = m.flags;
      // The allocation only grows here, and a request of -1 leaves it alone. A refused request
      // still gets the current map in its reply.
      if (status == 0 && m.allocSize > g_mdc.allocation) g_mdc.allocation = m.allocSize;
      LanGetInitialMapReply r{};
      r.result = status;
      r.lease = g_mdc.lease;
      r.leaseKey = g_mdc.key;
      std::memcpy(out, &r, sizeof r);
      len = static_cast<uint32_t>(offsetof(LanGetInitialMapReply, mapInfo)) +
            putModelMap(out + offsetof(LanGetInitialMapReply, mapInfo));
      break;
    }
    case LAN_FN_GetExtendedMap: {
      LanGetExtendedMapMsg m;
      std::memcpy(&m, request, sizeof m);
      q.size = m.fileSize;
      q.alloc = m.allocSize;
      q.start = m.start;
      q.flags = m.flags;
      q.key = m.leaseKey;
      if (status == 0) {
        // An extension can raise the file size but not lower it, and -1 means no size was sent.
        // SetSize and Close below take any size from 0 up, so they can shrink the file.
        if (m.fileSize >= 0 && m.fileSize > g_mdc.fileSize) g_mdc.fileSize = m.fileSize;
        if (m.allocSize > g_mdc.allocation) g_mdc.allocation = m.allocSize;
      }
      LanGetExtendedMapReply r{};
      r.result = status;
      r.lease = g_mdc.lease;
      std::memcpy(out, &r, sizeof r);
      len = static_cast<uint32_t>(offsetof(LanGetExtendedMapReply, mapInfo)) +
            putModelMap(out + offsetof(LanGetExtendedMapReply, mapInfo), g_mdc.extendedAt);
      break;
    }
    case LAN_FN_SetSize: {
      LanSetSizeMsg m;
      std::memcpy(&m, request, sizeof m);
      q.size = m.fileSize;
      q.key = m.leaseKey;
      if (status == 0 && m.fileSize >= 0) g_mdc.fileSize = m.fileSize;
      LanSetSizeReply r{};
      r.result = status;
      r.lease = g_mdc.lease;
      std::memcpy(out, &r, sizeof r);
      len = sizeof r;
      break;
    }
    case LAN_FN_Close: {
      LanCloseMsg m;
      std::memcpy(&m, request, sizeof m);
      q.size = m.fileSize;
      q.key = m.leaseKey;
      if (status == 0 && m.fileSize >= 0) g_mdc.fileSize = m.fileSize;
      LanCloseReply r{};
      r.result = status;
      std::memcpy(out, &r, sizeof r);
      len = sizeof r;
      break;
    }
    default:
      // An unknown request looks like a silent controller, and it is not recorded.
      return DGRAM_E_TIMEOUT;
  }
  // Recorded before the hook runs, so a test whose hook blocks here can already count the request
  // while its sender waits.
  g_mdc.reqs.push_back(q);
  if (g_mdc.onRequest) g_mdc.onRequest(code);
  // The header goes in last: it needs the final length, and copying the zeroed reply structure
  // earlier would have wiped it.
  LanHeader rh{};
  LANSUP_InitReplyHeader(&rh, &h, len, LanRevision);
  std::memcpy(out, &rh, sizeof rh);
  *replyLength = static_cast<int32_t>(len);
  return 0;
}

uint32_t testClock() { return g_clock; }
// Returns at once but moves the clock on by the full time, so waits and leases run out without
// delay. The hook runs afterwards and sees the new time.
void testSleep(uint32_t ms) {
  g_sleeps.push_back(ms);
  g_clock += ms;
  if (g_onSleep) g_onSleep(ms);
}

}  // namespace

void fakeMdcInstall() { mdc_setExchange(fakeExchange); }
void fakeMdcRemove() { mdc_setExchange(nullptr); }

void fakeClockInstall(uint32_t start) {
  g_clock = start;
  g_sleeps.clear();
  g_onSleep = nullptr;
  OSL_SetClockForTest(testClock);
  OSL_SetSleepForTest(testSleep);
}

void fakeClockRemove() {
  OSL_SetClockForTest(nullptr);
  OSL_SetSleepForTest(nullptr);
  // The hook may refer to locals of a test that has ended.
  g_onSleep = nullptr;
}

void FusedFile::setUp(uint32_t blockSize) {
  config = FsfConfig{};
  stats = FsfStats{};
  // Kept for tearDown, because the globals are pointed straight at this fixture's members without
  // going through fsf_initialize.
  savedConfig = g_BrimvexConfig;
  savedStats = g_BrimvexStats;
  fsf_fillDefaults(&config);
  fsf_fillCacheDefaults(&config.cache);
  config.initialised = 1;
  g_BrimvexConfig = &config;
  g_BrimvexStats = &stats;
  // The volume description is laid over the fixture's byte block, and its msgLen covers the whole
  // block.
  VolInfo* v = reinterpret_cast<VolInfo*>(volBlock);
  v->msgLen = sizeof(volBlock);
  v->nDisks = 1;
  v->BlockSize = blockSize;
  std::strcpy(mount.name, "/mnt/a");
  std::strcpy(mount.host, "mdc");
  std::strcpy(mount.share, "/export/a");
  mount.vol = v;
  g_engine.reset();
  g_mdc.reset();
  g_signalPending = 0;
  g_failUserCopies = 0;
  g_callerIsRoot = 1;
  g_stripeCloses = 0;
  g_mapCacheTakes = 0;
  g_mapCacheOffers = 0;
  g_configLines.clear();
  g_refuseResult = -1;
  g_refuseMount = nullptr;
  g_refuses = 0;
  fakeClockInstall(1000000);
  fakeMdcInstall();
}

// Returns a record that is in the table with this process as an opener, or null when the
// controller refuses the first map. A negative size leaves the size unset here.
IR* FusedFile::open(uint32_t mode, bool lazy, int64_t size) {
  // Keeps counting across tests, so an open does not collapse into an earlier record.
  static uint64_t nextInode = 1;
  auto* ir = static_cast<IR*>(sanmem_memalign(-8, sizeof(IR), "IR__"));
  ir->inode = nextInode++;
  ir->mode = mode;
  ir->sizeLock = sharedsem_CreateWithTag(1, "zlock");
  ir->mapLock = sharedsem_CreateWithTag(1, "mapsem2");
  ir->fileSem = OSL_SemCreate(1);
  ir->mount = &mount;
  ir->openCount = 1;
  ir->lastSizeUpdate = OSL_MSeconds();
  const char* path = "/mnt/a/file";
  ir->path = static_cast<char*>(sanmem_memalign(-8, static_cast<uint32_t>(std::strlen(path) + 1), "FILN"));
  std::strcpy(ir->path, path);
  if (size >= 0) fsf_setFileSize(ir, size);
  if (lazy) {
    // A lazy open sends the controller nothing: it gets a map whose length is the header alone,
    // and the controller's size is taken to be the current one.
    ir->lazyMap = 1;
    ir->map = static_cast<FSMapInfo*>(sanmem_memalign(-8, 96, "GETF"));
    ir->map->msgLen = 64;
    ir->mdcSize = fsf_getFileSize_cb(ir);
  } else if (fsfsp_GetInitialMap(ir, 0, -1) != 0) {
    // Not in the table yet, so disposing of it is enough.
    disposeIR(ir);
    return nullptr;
  }
  IR* entered = addOrIncrement(ir);
  fsf_addOpener(entered, static_cast<uint64_t>(OSL_GetProcessId()));
  return entered;
}

void FusedFile::tearDown() {
  // Comes first, so that whatever shutdown does still meets the fake controller, the fake clock
  // and this configuration.
  fsf_shutdown();
  fakeMdcRemove();
  fakeClockRemove();
  g_BrimvexConfig = savedConfig;
  g_BrimvexStats = savedStats;
}

#include "kernelglue/unixio.h"

// The handle is really the test's FakeBackEnd, cast back here. An op of 0 reads and any other
// writes.
int32_t cache_io_cb(UnixOpenHandle* handle, int32_t op, VmemDesc* data, int64_t offset, int64_t* count) {
  auto* f = reinterpret_cast<FakeBackEnd*>(handle);
  f->calls.push_back({op, offset, *count});
  auto* buf = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(data->vaddr));
  const size_t off = static_cast<size_t>(offset);
  if (op == 0) {
    // Counts down, so that many reads fail and later ones succeed.
    if (f->failReads > 0) {
      --f->failReads;
      std::memset(buf, 0xAB, static_cast<size_t>(*count));  // a failed read may leave anything behind
      return f->error;
    }
    // Unlike directIO, this gives short reads: with 100 bytes held, asking for 4096 at offset 64
    // yields 36, and at or past the end 0.
    const size_t have = off < f->image.size() ? f->image.size() - off : 0;
    const size_t n = std::min(have, static_cast<size_t>(*count));
    if (n) std::memcpy(buf, f->image.data() + off, n);
    *count = static_cast<int64_t>(n);
    return 0;
  }
  // A failed write leaves the image untouched.
  if (f->failWrites > 0) {
    --f->failWrites;
    return f->error;
  }
  const size_t n = static_cast<size_t>(*count);
  if (f->image.size() < off + n) f->image.resize(off + n, 0);
  std::memcpy(f->image.data() + off, buf, n);
  return 0;
}
