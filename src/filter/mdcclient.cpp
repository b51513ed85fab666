#include "filter/mdcclient.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "filter/callbacks.h"
#include "filter/fsfconfig.h"
#include "filter/fsfcore.h"
#include "filter/maputils.h"
#include "filter/mdcclient_testing.h"
#include "filter/mount.h"
#include "lan/bodies.h"
#include "lan/dgram.h"
#include "runtime/log.h"
#include "runtime/osl.h"
#include "runtime/sanmem.h"
#include "runtime/text.h"

namespace {

uint64_t g_msgCounter = 0;
uint64_t g_msgStart = 0;
MdcExchangeFn g_exchange = DGRAM_SendAndReceive;
MdcRefuseFn g_refuse = fsf_refuseMount;
MdcFindByCookieFn g_findByCookie = fsf_FindMountByCookie;

// Shifts, xors and multiplications spread the input bits over the word, so that close seeds give
// distant results.
uint64_t mix64(uint64_t z) {
  z += 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Random per load; without the system's source, the clock and where this
// load's data and stack lie.
uint64_t newIdStart() {
  uint64_t r = 0;
  // Zero is refused here and replaced below, since fsfsp_InitMsgHeader takes a zero start for one
  // not yet chosen.
  if (OSL_RandomBytes(&r, sizeof r) == 0 && r != 0) return r;
  int local = 0;
  uint64_t seed = OSL_MSeconds();
  seed ^= reinterpret_cast<uintptr_t>(&g_msgCounter) * 0x100000001B3ULL;
  seed = mix64(seed ^ reinterpret_cast<uintptr_t>(&local));
  seed = mix64(seed ^ static_cast<uint64_t>(OSL_GetProcessId()));
  return seed == 0 ? 1 : seed;
}

void putLE64(uint8_t* out, uint64_t v) {
  // Lowest byte first whatever the host's order: 0x0102 becomes 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t codeIndex(FSLONG code) {
  // A reply carries the negated code of its request, so both land in one slot: 3 and -3 give 3.
  // Codes from 6 up share slot 6. Negating in 64 bits keeps the smallest value from overflowing.
  uint32_t c = code < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(code)) : static_cast<uint32_t>(code);
  return c < 6 ? c : 6;
}

FsfConfig* cfg() { return g_BrimvexConfig; }

int32_t logLevel() { return GetLogLevel(); }

template <typename T>
sanmem_ptr<T> zeroBlock(uint32_t bytes, const char* tag) {
  // The result is null when memory runs out, and the callers test for that.
  void* p = sanmem_memalign(8, bytes, tag);
  if (p) std::memset(p, 0, bytes);
  return sanmem_ptr<T>(static_cast<T*>(p));
}

template <size_t N>
void copyName(char (&dst)[N], const char* src) {
  // Takes N - 1 bytes whatever the string's length, so src must be a field at least that long and
  // not a short string.
  std::memcpy(dst, src, N - 1);
  dst[N - 1] = 0;
}

// Bytes received of the map that starts at offset of the reply.
int32_t mapBytes(int32_t received, int32_t offset) { return received > offset ? received - offset : 0; }

// The map of a received reply must fit what arrived; a cut one is trimmed.
int32_t checkReplyMap(IR* ir, int32_t status, int32_t received, int32_t offset, FSMapInfo* map) {
  const int32_t bytes = mapBytes(received, offset);
  // A map that is cut or inconsistent is kept as far as its extents arrived. That needs a complete
  // header and a known extent type; without them the reply is given up.
  if (status == MDC_E_OVERFLOW || static_cast<uint64_t>(map->msgLen) > static_cast<uint64_t>(bytes) ||
      FSMDCSUP_CheckMapInfo(map, static_cast<size_t>(bytes)) != 0) {
    if (bytes < static_cast<int32_t>(FSMAPINFO_HEADER_SIZE) || FSMDCSUP_ExtentSize(map->extentType) == 0)
      return MDC_E_OVERFLOW;
    adjust_map(ir->mount ? ir->mount->vol : nullptr, bytes, map);
  }
  return 0;
}

int64_t clampedHyper(uint64_t v) { return static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX / 4)); }

// Room asked for beyond what a transfer needs: an eighth of the open's
// allocation so far, from the first HYPER value up to the second, so a small
// file costs a small allocation and a streaming one grows its asks by an
// eighth each time. Every byte granted is written once more by the
// controller (its zeros), so what a file never reaches costs the disk: at
// most an eighth of the file here, for a few more maps.
int64_t preallocation(const IR* ir) {
  const int64_t have = ir->map ? ir->map->allocation : 0;
  return std::min(clampedHyper(cfg()->hyperNext), std::max(clampedHyper(cfg()->hyperFirst), have / 8));
}

// Room a first map asks for beyond the write that asks it: as much again,
// within the HYPER values, so a small file's writes fit its first map.
int64_t preallocationFor(int64_t need) {
  return std::min(clampedHyper(cfg()->hyperNext), std::max(clampedHyper(cfg()->hyperFirst), need));
}

}  // namespace

// Null puts the standard exchange back; mdc_setRefuse treats its two hooks the same way.
void mdc_setExchange(MdcExchangeFn fn) { g_exchange = fn ? fn : DGRAM_SendAndReceive; }
void mdc_setRefuse(MdcRefuseFn refuse, MdcFindByCookieFn find) {
  g_refuse = refuse ? refuse : fsf_refuseMount;
  g_findByCookie = find ? find : fsf_FindMountByCookie;
}
uint64_t mdc_idStart() { return g_msgStart; }

int32_t LAN_InitClient() {
  OSL_Log(LOG_SP, "LAN_InitClient\n");
  DGRAM_Init();
  return 0;
}

// Writes the header alone, so the body may be filled before or after. length covers the whole
// message and decides how many bytes are sent.
void fsfsp_InitMsgHeader(void* request, FSULONG length, FSLONG functionCode, FSULONG flags) {
  LanHeader* h = static_cast<LanHeader*>(request);
  h->endian = LAN_ENDIAN_MARKER;
  h->revision = LanRevision;
  fsf_idLock();
  // Start and counter change under the ID lock, so two requests cannot draw the same number. The
  // ID's first eight bytes count 1, 2, 3; its last eight stay the same for this load.
  if (g_msgCounter == 0 && g_msgStart == 0) g_msgStart = newIdStart();
  const uint64_t n = ++g_msgCounter;
  fsf_idUnlock();
  putLE64(h->messageID.bytes, n);
  putLE64(h->messageID.bytes + 8, g_msgStart);
  h->functionCode = functionCode;
  h->length = length;
  h->flags = flags;
}

void OSL_MultiByte2Uni(FSUNI* destination, const char* text, int32_t capacityUnits) {
  if (!destination || capacityUnits < 1) return;
  int32_t i = 0;
  // Each byte becomes one unit without decoding, and the cast keeps bytes from 0x80 up from being
  // sign-extended. One unit is reserved for the terminator: a capacity of 4 holds three
  // characters.
  for (; text && text[i] && i < capacityUnits - 1; ++i)
    destination[i] = static_cast<unsigned char>(text[i]);
  destination[i] = 0;
}

int32_t LAN_SendAndReceiveWithTimeout(const char* host, uint32_t port, const void* request,
                                      void* reply, int32_t* replyLength, int32_t seconds,
                                      int32_t tries, uint32_t* startTime, FsfStats* stats) {
  OSL_Log(LOG_Debug2, "LAN_SendAndReceive:   address:[%s] port:%d\n", host ? host : "",
          static_cast<int>(port));
  if (startTime) *startTime = OSL_MSeconds();
  const LanHeader* req = static_cast<const LanHeader*>(request);
  const int32_t capacity = *replyLength;
  const int32_t n = tries < 1 ? 1 : tries;
  int32_t result = 0;
  int32_t got = 0;
  for (int32_t t = 0; t < n; ++t) {
    std::memset(reply, 0, static_cast<size_t>(capacity));
    got = capacity;
    result = g_exchange(host, port & 0xFFFF, request, static_cast<int32_t>(req->length), reply, &got,
                        seconds);
    if (result == 0 && (got < 24 || std::memcmp(static_cast<const uint8_t*>(reply) + 8,
                                                req->messageID.bytes, 16) != 0)) {
      char a[64], b[64];
      bytesToString(req->messageID.bytes, 16, a);
      bytesToString(static_cast<const uint8_t*>(reply) + 8, 16, b);
      OSL_Log(LOG_Error, "DGRAM_SendAndReceive message id mismatch: msgID:%s repyID:%s size:%d\n", a, b, 16);
      if (stats) fsf_count(stats->idMismatches);
      result = FS_E_FAILED;
    } else if (result != 0) {
      if (stats) fsf_count(stats->commErrors);
    }
    if (result == 0 || result == FS_E_SANQ_QKILLED) break;
  }
  if (result == 0) {
    *replyLength = got;
  } else {
    OSL_Log(LOG_Error, "DGRAM_SendAndReceive failed after retries to %s with error %d\n",
            host ? host : "", result);
    LANSUP_PrintLanHeader(req, req->length);
  }
  OSL_Log(LOG_Debug2, "LAN_SendAndReceive: returning %d\n", result);
  return result;
}

int32_t LAN_SendAndReceive(const char* host, uint32_t port, const void* request, void* reply,
                           int32_t* replyLength) {
  return LAN_SendAndReceiveWithTimeout(host, port, request, reply, replyLength, 10, 5, nullptr,
                                       nullptr);
}

int32_t fsfLAN_SendAndReceiveWithTimeout(const char* host, void* request, void* reply,
                                         int32_t* replyLength, uint32_t* startTime) {
  FsfStats* st = g_BrimvexStats;
  LanHeader* req = static_cast<LanHeader*>(request);
  if (logLevel() >= LOG_SP) LANSUP_DumpLanHeader(req, req->length);
  fsf_count(st->lanSent);
  int32_t result = LAN_SendAndReceiveWithTimeout(host, cfg()->lanPort, request, reply, replyLength,
                                                 static_cast<int32_t>(cfg()->lanTimeout),
                                                 static_cast<int32_t>(cfg()->lanTries), startTime, st);
  if (result != 0)
    OSL_Log(LOG_Error, "LAN_SendAndReceiveWithTimeout failed with error %d\n", result);
  LanHeader* rep = static_cast<LanHeader*>(reply);
  const int32_t received = *replyLength;
  if (result == 0) {
    if (received < static_cast<int32_t>(LAN_HEADER_SIZE) ||
        LANSUP_TransLanHeader(rep, static_cast<size_t>(received)) != 0) {
      result = MDC_E_OVERFLOW;
      fsf_count(st->replyOverflows);
    } else if (std::memcmp(rep->messageID.bytes, req->messageID.bytes, 16) != 0) {
      result = MDC_E_BADID;
    } else if (rep->functionCode != -req->functionCode) {
      fsf_count(st->idMismatches);
      result = MDC_E_BADFUNC;
    } else if (static_cast<int64_t>(rep->length) > received) {
      OSL_Log(LOG_Info, "fsf:send-and-rec, resp->length %d > respLength %d *********\n",
              static_cast<int>(rep->length), received);
      rep->length = static_cast<FSULONG>(received);
      fsf_count(st->replyOverflows);
      result = MDC_E_OVERFLOW;
    }
  }
  if (result != 0 && result != MDC_E_OVERFLOW) {
    OSL_Log(LOG_Error, "fsf: LAN comm err:%d to host:%s respFunc:%d\n", result, host ? host : "",
            static_cast<int>(rep->functionCode));
  } else {
    fsf_count(st->requestsSent[codeIndex(req->functionCode)]);
    fsf_count(st->repliesReceived[codeIndex(rep->functionCode)]);
  }
  return result;
}

int32_t fsf_ruThere(const char* host) {
  LanHeader req{};
  fsfsp_InitMsgHeader(&req, LAN_HEADER_SIZE, LAN_FN_AreYouThere, LAN_FLAG_TRACK);
  LANSUP_DumpLanHeader(&req, sizeof(req));
  auto reply = zeroBlock<uint8_t>(8192, "RUTH");
  if (!reply) return FS_E_NOMEM;
  int32_t len = 8192;
  const int32_t r =
      LAN_SendAndReceiveWithTimeout(host, cfg()->lanPort, &req, reply.get(), &len, 5, 1, nullptr, g_BrimvexStats);
  OSL_Log(LOG_Debug1, "fsf_ruThere result:%d\n", r);
  return r;
}

// *out is set only on success and is then a sanmem block that passes to the caller. A null cookie
// leaves the request's cookie zero. An overflow ends the call here, unlike in the map requests.
int32_t fsfsp_GetVol(const FuseRecord* fuse, VolInfo** out, const VolCookie* cookie) {
  LanGetVolumeMsg req{};
  OSL_MultiByte2Uni(req.shareName, fuse->share, LAN_FSUNI_FIELD_UNITS);
  if (cookie) req.volCookie = *cookie;
  fsfsp_InitMsgHeader(&req, sizeof(req), LAN_FN_GetVolume, LAN_FLAG_TRACK);
  auto buf = zeroBlock<LanGetVolumeReply>(65536, "GV__");
  if (!buf) return FS_E_NOMEM;
  int32_t len = 65536;
  int32_t r = fsfLAN_SendAndReceiveWithTimeout(fuse->host, &req, buf.get(), &len, nullptr);
  if (r != 0) return r;
  LanGetVolumeReply* rep = buf.get();
  if (len < static_cast<int32_t>(offsetof(LanGetVolumeReply, volInfo) + VOLINFO_FIXED_SIZE))
    return MDC_E_OVERFLOW;
  // A failed conversion decides the outcome only when the controller reports success; otherwise
  // the tests below choose the error.
  if (SPSUP_TransLanGetVolumeResp(rep, static_cast<size_t>(len)) != 0 && rep->result == 0)
    return MDC_E_OVERFLOW;
  if (logLevel() >= LOG_SP) SPSUP_DumpGetVolumeReply(rep, static_cast<size_t>(len));
  // Tested before the result, so a reply without disks gives MDC_E_NOVOLDISKS even if it carries
  // another error, FS_E_NOKERNEL excepted.
  if (rep->volInfo.nDisks == 0) return rep->result == FS_E_NOKERNEL ? FS_E_NOKERNEL : MDC_E_NOVOLDISKS;
  if (rep->result != 0) return rep->result;
  const size_t avail = static_cast<size_t>(len) - offsetof(LanGetVolumeReply, volInfo);
  // The disk count comes from the reply, so the size it implies is held against the bytes received
  // before the copy.
  const uint64_t size = FSMDCSUP_VolInfoSize(rep->volInfo.nDisks);
  if (size > avail || FSMDCSUP_CheckVolInfo(&rep->volInfo, avail) != 0) return MDC_E_OVERFLOW;
  void* copy = sanmem_memalign(8, static_cast<uint32_t>(size), "GV1_");
  if (!copy) return FS_E_NOMEM;
  std::memcpy(copy, &rep->volInfo, static_cast<size_t>(size));
  // The copy ends after the last disk, and msgLen is made to say so.
  static_cast<VolInfo*>(copy)->msgLen = static_cast<FSULONG>(size);
  *out = static_cast<VolInfo*>(copy);
  return 0;
}

int32_t adjust_map(const VolInfo* vol, int32_t bytes, FSMapInfo* map) {
  OSL_Log(LOG_SP, "adjust_map On input: msgLen:%d nextents:%d offset:%lld fileBytes:%lld\n",
          static_cast<int>(map->msgLen), static_cast<int>(map->nExtents),
          static_cast<long long>(map->fileOffset), static_cast<long long>(map->fileBytes));
  const int32_t size = static_cast<int32_t>(FSMDCSUP_ExtentSize(map->extentType));
  // Counts the whole extents behind the 64-byte header: 1010 bytes with extents of 24 give 946 /
  // 24 = 39, and msgLen becomes 1000. A smaller count stated by the map is kept.
  int32_t count = size > 0 && bytes > 64 ? (bytes - 64) / size : 0;
  if (map->nExtents >= 0 && map->nExtents < count) count = map->nExtents;
  map->nExtents = count;
  map->msgLen = static_cast<FSULONG>(64 + count * size);
  int64_t sum = 0;
  // Summed anew, since the old value may include dropped extents; without a volume the sum is 0.
  for (int32_t i = 0; i < count; ++i) sum += vol ? maputils_getLength(vol, map, i) : 0;
  map->fileBytes = sum;
  OSL_Log(LOG_SP, "adjust_map On exit: msgLen:%d nextents:%d offset:%lld fileBytes:%lld\n",
          static_cast<int>(map->msgLen), static_cast<int>(map->nExtents),
          static_cast<long long>(map->fileOffset), static_cast<long long>(map->fileBytes));
  return 1;
}

int32_t adjustVol(IR* ir, const VolCookie* cookie, int byVolume) {
  if (!ir->mount) return MDC_E_RECNOMOUNT;
  if (byVolume && g_findByCookie) {
    if (FsfMount* m = g_findByCookie(cookie)) {
      fsf_moveRecord(ir, m);
      return 0;
    }
  }
  FuseRecord fuse{};
  copyName(fuse.host, ir->mount->host);
  if (!byVolume) {
    copyName(fuse.name, ir->mount->name);
    copyName(fuse.share, ir->mount->share);
  }
  if (!g_refuse) {
    OSL_Log(LOG_Error, "adjustVol: Still could not find-by-mount: [%s]\n", fuse.name);
    return MDC_E_NOMOUNT;
  }
  FsfMount* m = nullptr;
  const int32_t r = g_refuse(&fuse, cookie, &m);
  if (r != 0) return r;
  if (!m) {
    OSL_Log(LOG_Error, "adjustVol: Still could not find-by-mount: [%s]\n", fuse.name);
    return MDC_E_NOMOUNT;
  }
  fsf_moveRecord(ir, m);
  return 0;
}

int32_t handleNewMap(IR* ir, FSMapInfo* map, int64_t minAllocation, FSULONG flags) {
  int32_t r = maputils_ResetMap(ir, map);
  if (r != 0) {
    OSL_Log(LOG_Error, "fsfsp: In handleNewMap result from maputils_ResetMap: %d\n", r);
    return r;
  }
  // A writer's size runs ahead of the controller's until it is told: a reply
  // never takes it back (a truncation of this open stands as it is).
  int64_t size = map->fileSize;
  const int64_t own = fsf_getFileSize_cb(ir);
  if ((ir->mode & IR_MODE_WRITE) != 0 && (own > size || ir->shrunk != 0)) size = own;
  fsf_setFileSize(ir, size);
  ir->mdcSize = map->fileSize;
  if (minAllocation != -1 && map->allocation < minAllocation) {
    if (map->nExtents == 0) return MDC_E_NOEXTENTS;
    OSL_Log(LOG_SP, "handleNewMap: minallocation of %lld not reached, recursing.\n",
            static_cast<long long>(minAllocation));
    return fsfsp_GetExtendedMap(ir, minAllocation, ir->map ? ir->map->allocation : 0, flags);
  }
  return 0;
}

namespace {

// The GetInitialMap request of the record: share and path, and the
// allocation and lease asked for; MDC_E_NAMETOOLONG when the names do not fit.
int32_t fillInitialMapRequest(IR* ir, LanGetInitialMapMsg* req, int64_t minAllocation) {
  const bool reading = !(ir->mode & IR_MODE_WRITE);
  std::memset(req, 0, sizeof(LanGetInitialMapMsg));
  fsfsp_InitMsgHeader(req, sizeof(LanGetInitialMapMsg), LAN_FN_GetInitialMap, LAN_FLAG_TRACK);
  const size_t skip = std::strlen(ir->mount->name);
  const char* rel = std::strlen(ir->path) >= skip ? ir->path + skip : "";
  OSL_Log(LOG_SP, "GetInitialMap [%s] HyperExt %s\n", ir->path, ir->hyperOff ? "FALSE" : "TRUE");
  // Share and path as two strings, each converted whole.
  FSUNI* names = req->names;
  const int shareUnits = utf8array_to_utf16asciz(ir->mount->share, static_cast<int>(std::strlen(ir->mount->share)),
                                                 names, LAN_FSUNI_FIELD_BYTES - 2);
  int pathUnits = -1;
  if (shareUnits >= 0) {
    const int room = LAN_FSUNI_FIELD_BYTES - 2 * (shareUnits + 1) - 2;
    if (room >= 0)
      pathUnits = utf8array_to_utf16asciz(rel, static_cast<int>(std::strlen(rel)), names + shareUnits + 1, room);
  }
  if (shareUnits < 0 || pathUnits < 0) {
    OSL_Log(LOG_Error, "GetInitialMap: name does not fit [%s]\n", ir->path);
    return MDC_E_NAMETOOLONG;
  }
  names[shareUnits] = 0;
  names[shareUnits + 1 + pathUnits] = 0;
  req->fileSize = -1;
  if (reading) req->allocSize = -1;
  else if (ir->hyperOff) req->allocSize = 0;
  else {
    // A first write asks for what it needs and as much again (from the
    // first HYPER value up to the second).
    req->allocSize = minAllocation > 0 ? minAllocation + preallocationFor(minAllocation)
                                       : clampedHyper(cfg()->hyperFirst);
  }
  if (ir->mapRequests > 0 || (ir->mode & IR_MODE_WRITE)) {
    req->lease = cfg()->writeLease;
  } else {
    req->lease = cfg()->readLease;
    if (req->lease == 0xFFFFFFFFu) req->flags = FS_M_FLAG_UNLOCKED;
  }
  req->intention = reading ? 1 : 0;
  return 0;
}

enum class InitialMapNext { Retry, Stop, Accept };

// What the status of a GetInitialMap reply asks for: another request (after
// a re-fuse, or without the preallocation), the end with *result, or taking
// the reply's map.
InitialMapNext initialMapStatus(IR* ir, const LanGetInitialMapReply* rep, int* refuses, int32_t* result) {
  const bool reading = !(ir->mode & IR_MODE_WRITE);
  const int32_t status = rep->result == FS_E_PARTIAL ? 0 : rep->result;
  if (status == FS_E_REDOVOL || status == FS_E_NOLIB) {
    OSL_Log(LOG_Print, "Redo vol %d\n", status);
    const VolCookie vc = rep->volCookie;
    const int32_t a = adjustVol(ir, &vc, 0);
    if (++*refuses < 2) return InitialMapNext::Retry;
    *result = fsf_firstError(a, status);
    return InitialMapNext::Stop;
  }
  if (status == FS_E_NOGROWTH && !reading) {
    // No room for the preallocation: asked once more without it; no room
    // even then is a full volume.
    if (!ir->hyperOff) {
      OSL_Log(LOG_Info, "GetInitialMap [%s]: no room for the preallocation\n", ir->path);
      ir->hyperOff = 1;
      return InitialMapNext::Retry;
    }
    *result = MDC_E_NOEXTENTS;
    return InitialMapNext::Stop;
  }
  *result = status;
  return status != 0 ? InitialMapNext::Stop : InitialMapNext::Accept;
}

// Takes the map, lease and volume of a successful reply into the record.
// *bare: the failure ends the request at once (a change of volume failed).
int32_t takeInitialMap(IR* ir, LanGetInitialMapReply* rep, int32_t len, int32_t exchanged, uint32_t start,
                       uint32_t leaseAsked, int64_t minAllocation, bool* bare) {
  if (len < static_cast<int32_t>(offsetof(LanGetInitialMapReply, mapInfo) + FSMAPINFO_HEADER_SIZE))
    return MDC_E_OVERFLOW;
  const int32_t mapAt = static_cast<int32_t>(offsetof(LanGetInitialMapReply, mapInfo));
  int32_t result = checkReplyMap(ir, exchanged, len, mapAt, &rep->mapInfo);
  if (result != 0) return result;
  OSL_Log(LOG_Debug1, "just got initial map: key:0x%x\n", rep->leaseKey);
  if (ir->mount->vol && std::memcmp(&rep->volCookie, &ir->mount->vol->Cookie, sizeof(VolCookie)) != 0) {
    OSL_Log(LOG_Info, "Different volume\n");
    const VolCookie vc = rep->volCookie;
    const int32_t a = adjustVol(ir, &vc, 1);
    if (a != 0) {
      *bare = true;
      return a;
    }
  }
  ir->leaseKey = rep->leaseKey;
  if (leaseAsked == 0xFFFFFFFFu) {
    ir->infiniteLease = 1;
    ir->leaseMs = FSF_INFINITE_LEASE_MS;
  } else {
    ir->leaseMs = rep->lease;
  }
  ir->leaseStart = start;
  ir->fileCookie = rep->fileCookie;
  // The map is real from here on, so a request for more allocation
  // extends it instead of asking for an initial map again.
  const uint32_t wasLazy = ir->lazyMap;
  ir->lazyMap = 0;
  result = handleNewMap(ir, &rep->mapInfo, minAllocation, 0);
  if (result != 0) ir->lazyMap = wasLazy;
  return result;
}

// The exchanges of one GetInitialMap, retried as the replies ask. *bare: the
// failure ends the request at once (the exchange itself failed, or a change
// of volume).
int32_t exchangeInitialMap(IR* ir, LanGetInitialMapMsg* req, LanGetInitialMapReply* rep, int64_t minAllocation,
                           bool* bare) {
  int refuses = 0;
  for (;;) {
    int32_t result = fillInitialMapRequest(ir, req, minAllocation);
    if (result != 0) return result;
    const uint32_t leaseAsked = req->lease;
    ++ir->mapRequests;
    int32_t len = 65536;
    uint32_t start = 0;
    const int32_t r = fsfLAN_SendAndReceiveWithTimeout(ir->mount->host, req, rep, &len, &start);
    if (r != 0 && r != MDC_E_OVERFLOW) {
      OSL_Log(LOG_Error, "Error getting initial map(1):%d\n", r);
      ir->lastSizeUpdate = OSL_MSeconds();
      *bare = true;
      return r;
    }
    if (len < static_cast<int32_t>(offsetof(LanGetInitialMapReply, mapInfo))) return MDC_E_OVERFLOW;
    SPSUP_TransLanGetInitialMapResp(rep, static_cast<size_t>(len));
    if (logLevel() >= LOG_SP) SPSUP_DumpGetInitialMapReply(rep, static_cast<size_t>(len));
    switch (initialMapStatus(ir, rep, &refuses, &result)) {
      case InitialMapNext::Retry:
        continue;
      case InitialMapNext::Stop:
        return result;
      case InitialMapNext::Accept:
        break;
    }
    return takeInitialMap(ir, rep, len, r, start, leaseAsked, minAllocation, bare);
  }
}

}  // namespace

int32_t fsfsp_GetInitialMap(IR* ir, int quiet, int64_t minAllocation) {
  if (!ir) return MDC_E_NORECORD;
  if (!ir->mount) return MDC_E_RECNOMOUNT;
  if (!ir->path) return MDC_E_RECNOPATH;
  auto req = zeroBlock<LanGetInitialMapMsg>(sizeof(LanGetInitialMapMsg), "GIM0");
  auto rep = zeroBlock<LanGetInitialMapReply>(65536, "GIM1");
  if (!req || !rep) return FS_E_NOMEM;
  bool bare = false;
  const int32_t result = exchangeInitialMap(ir, req.get(), rep.get(), minAllocation, &bare);
  if (bare) return result;
  if (result != 0 && !(result == FS_E_NOLIB && quiet))
    OSL_Log(LOG_Error, "Error getting initial map:%d for [%s]\n", result, ir->path);
  ir->lastSizeUpdate = OSL_MSeconds();
  if (result == 0) ir->lazyMap = 0;
  return result;
}

namespace {

// The controller does not know a lease this open still holds by its own
// clock (it restarted): the open takes a new one, as a re-fuse does for the
// volume. A lease that ran out here stays lost. The file may still be as
// large as the old lease's preallocation, which the controller no longer
// knows to give back: a writer keeps its own size, and its last close cuts
// the file over NFS, as after a truncation.
bool takeNewLease(IR* ir) {
  if (ir->lazyMap != 0 || ir->mount == nullptr || (ir->infiniteLease == 0 && timeLeftMS(ir) == 0)) return false;
  OSL_Log(LOG_Info, "lease 0x%x unknown to the controller, a new one for [%s]\n", ir->leaseKey,
          ir->path ? ir->path : "");
  const bool writer = (ir->mode & IR_MODE_WRITE) != 0;
  const uint32_t wasShrunk = ir->shrunk;
  if (writer) ir->shrunk = 1;
  const bool taken = fsfsp_GetInitialMap(ir, 1, -1) == 0;
  // The size the controller reports may be one it kept, not what the disk
  // holds: a writer cuts at its last close whatever the reply says.
  if (!taken || !writer) ir->shrunk = wasShrunk;
  return taken;
}

int32_t getExtendedMapOnce(IR* ir, int64_t minAllocation, int64_t start, FSULONG flags);
int32_t setSizeOnce(IR* ir, int64_t size);

}  // namespace

int32_t fsfsp_GetExtendedMap(IR* ir, int64_t minAllocation, int64_t start, FSULONG flags) {
  const int32_t r = getExtendedMapOnce(ir, minAllocation, start, flags);
  if (r != FS_E_BADKEY || !takeNewLease(ir)) return r;
  // The new lease's map may end before start: the map is asked for from 0,
  // which replaces it whole.
  return getExtendedMapOnce(ir, minAllocation, 0, flags);
}

int32_t fsfsp_setSize(IR* ir, int64_t size) {
  const int32_t r = setSizeOnce(ir, size);
  if (r != FS_E_BADKEY || !takeNewLease(ir)) return r;
  return setSizeOnce(ir, size);
}

namespace {

// A good reply of a GetExtendedMap (status 0 or partial): its map and lease
// become the record's.
int32_t takeExtendedMap(IR* ir, LanGetExtendedMapReply* rep, int32_t len, int32_t r, uint32_t leaseStart,
                        int64_t minAllocation, FSULONG flags) {
  if (len < static_cast<int32_t>(offsetof(LanGetExtendedMapReply, mapInfo) + FSMAPINFO_HEADER_SIZE))
    return MDC_E_OVERFLOW;
  r = checkReplyMap(ir, r, len, static_cast<int32_t>(offsetof(LanGetExtendedMapReply, mapInfo)), &rep->mapInfo);
  if (r != 0) return r;
  ir->leaseMs = rep->lease;
  ir->leaseStart = leaseStart;
  return handleNewMap(ir, &rep->mapInfo, minAllocation, flags);
}

int32_t getExtendedMapOnce(IR* ir, int64_t minAllocation, int64_t start, FSULONG flags) {
  if (ir->lazyMap) {
    const int32_t r = fsfsp_GetInitialMap(ir, 1, minAllocation);
    if (r != 0) return r;
    if (ir->map && minAllocation < ir->map->allocation) return 0;
  }
  if (!ir->mount) return MDC_E_RECNOMOUNT;
  OSL_Log(LOG_SP, "GetExtendedMap [%s] HyperExt: %s\n", ir->path ? ir->path : "",
          ir->hyperOff ? "FALSE" : "TRUE");
  auto req = zeroBlock<LanGetExtendedMapMsg>(sizeof(LanGetExtendedMapMsg), "GEM0");
  auto rep = zeroBlock<LanGetExtendedMapReply>(65536, "GEM1");
  if (!req || !rep) return FS_E_NOMEM;
  req->lease = cfg()->writeLease;
  req->leaseKey = ir->leaseKey;
  int64_t size = fsf_getFileSize_cb(ir);
  if (ir->map && size > ir->map->allocation) {
    OSL_Log(LOG_Debug1, "trimming filesize before :%lld  after:%lld\n", static_cast<long long>(size),
            static_cast<long long>(ir->map->allocation));
    size = ir->map->allocation;
  }
  ir->lastSizeUpdate = OSL_MSeconds();
  int64_t alloc = ir->hyperOff ? minAllocation : minAllocation + preallocation(ir);
  if (alloc < size) alloc = size;
  if (minAllocation == -1) size = alloc = -1;
  // Without room for the preallocation the controller's growth fails: the
  // request is made once more for what the transfer needs.
  const int64_t needed = minAllocation > size ? minAllocation : size;
  int32_t len = 0;
  int32_t r = 0;
  uint32_t leaseStart = 0;
  for (bool again = alloc > needed && minAllocation != -1;; again = false) {
    req->fileSize = size;
    req->allocSize = alloc;
    req->start = start;
    req->length = -1;
    req->flags = flags | (ir->layoutError ? static_cast<FSULONG>(FS_M_FLAG_NOCONVERT) : 0u);
    fsfsp_InitMsgHeader(req.get(), sizeof(LanGetExtendedMapMsg), LAN_FN_GetExtendedMap, LAN_FLAG_TRACK);
    ++ir->mapRequests;
    len = 65536;
    r = fsfLAN_SendAndReceiveWithTimeout(ir->mount->host, req.get(), rep.get(), &len, &leaseStart);
    if (r != 0 && r != MDC_E_OVERFLOW) {
      OSL_Log(LOG_Error, "Error getting extended map(1):%d for [%s] key:0x%x\n", r, ir->path ? ir->path : "",
              ir->leaseKey);
      return r;
    }
    // A failure reply may stop after its result and lease; its status is the answer.
    if (len < static_cast<int32_t>(LAN_GETEXTENDEDMAP_REPLY_MIN)) return MDC_E_OVERFLOW;
    SPSUP_TransLanGetExtendedMapResp(rep.get(), static_cast<size_t>(len));
    if (rep->result == 0 || rep->result == FS_E_PARTIAL) break;
    if (!again || rep->result != FS_E_NOGROWTH) {
      OSL_Log(LOG_Error, "Error getting extended map:%d for [%s] key:0x%x\n", rep->result,
              ir->path ? ir->path : "", ir->leaseKey);
      // No room even for what the transfer needs: the volume is full.
      if (rep->result == FS_E_NOGROWTH && minAllocation != -1 && alloc == needed) return MDC_E_NOEXTENTS;
      return rep->result;
    }
    // This open asks for no more preallocation from here on.
    OSL_Log(LOG_Info, "GetExtendedMap [%s]: no room for the preallocation, asking for %lld bytes\n",
            ir->path ? ir->path : "", static_cast<long long>(needed));
    ir->hyperOff = 1;
    alloc = needed;
  }
  return takeExtendedMap(ir, rep.get(), len, r, leaseStart, minAllocation, flags);
}

int32_t setSizeOnce(IR* ir, int64_t size) {
  if (ir->lazyMap) {
    OSL_Log(LOG_Info, "fsfsp_setSize called with fake map\n");
    return 0;
  }
  if (!ir->mount) return MDC_E_RECNOMOUNT;
  if (size != -1 && ir->map && size > ir->map->allocation) size = ir->map->allocation;
  LanSetSizeMsg req{};
  req.fileSize = size;
  req.leaseKey = ir->leaseKey;
  req.lease = (ir->mode & IR_MODE_WRITE) ? cfg()->writeLease : cfg()->readLease;
  const uint32_t asked = req.lease;
  OSL_Log(LOG_SP, "fsfsp_setSize: key:0x%x mode:%d size:%lld\n", ir->leaseKey, static_cast<int>(ir->mode),
          static_cast<long long>(size));
  fsfsp_InitMsgHeader(&req, sizeof(req), LAN_FN_SetSize, LAN_FLAG_TRACK);
  LanSetSizeReply rep{};
  int32_t len = sizeof(rep);
  uint32_t start = 0;
  int32_t r = fsfLAN_SendAndReceiveWithTimeout(ir->mount->host, &req, &rep, &len, &start);
  if (r == 0) {
    if (len < static_cast<int32_t>(LAN_SETSIZE_REPLY_SIZE) ||
        SPSUP_TransLanSetSizeResp(&rep, static_cast<size_t>(len)) != 0) {
      r = MDC_E_OVERFLOW;
    } else {
      if (logLevel() >= LOG_SP) SPSUP_DumpSetSizeReply(&rep, static_cast<size_t>(len));
      if (rep.result == 0) {
        ir->leaseMs = rep.lease ? rep.lease : asked ? asked : 5000;
        ir->leaseStart = start;
        ir->mdcSize = size;
      } else {
        OSL_Log(LOG_Error, "setSize error:%d\n", rep.result);
        r = rep.result;
      }
    }
  }
  ir->lastSizeUpdate = OSL_MSeconds();
  return r;
}

}  // namespace

int64_t fsfsp_nextExtension(const IR* ir) { return preallocation(ir); }

void fsfsp_aheadRequest(IR* ir, int64_t transfer, LanGetExtendedMapMsg* req) {
  std::memset(req, 0, sizeof(LanGetExtendedMapMsg));
  req->lease = cfg()->writeLease;
  req->leaseKey = ir->leaseKey;
  // The size is told by the writer's own exchanges: this one may arrive
  // after a truncation of the open.
  req->fileSize = -1;
  req->allocSize = ir->map->allocation + transfer + preallocation(ir);
  req->start = ir->map->fileOffset + ir->map->fileBytes;
  req->length = -1;
  req->flags = MAP_FLAGS_ALLOCATE | (ir->layoutError ? static_cast<FSULONG>(FS_M_FLAG_NOCONVERT) : 0u);
  fsfsp_InitMsgHeader(req, sizeof(LanGetExtendedMapMsg), LAN_FN_GetExtendedMap, LAN_FLAG_TRACK);
}

int32_t fsfsp_takeAheadReply(IR* ir, LanGetExtendedMapReply* rep, int32_t len, int32_t r, uint32_t leaseStart) {
  if (r != 0 && r != MDC_E_OVERFLOW) return r;
  if (len < static_cast<int32_t>(LAN_GETEXTENDEDMAP_REPLY_MIN)) return MDC_E_OVERFLOW;
  SPSUP_TransLanGetExtendedMapResp(rep, static_cast<size_t>(len));
  if (rep->result != 0 && rep->result != FS_E_PARTIAL) return rep->result;
  return takeExtendedMap(ir, rep, len, r, leaseStart, -1, MAP_FLAGS_ALLOCATE);
}

int32_t fsfsp_renewLease(IR* ir) {
  OSL_Log(LOG_SP, "Renewing lease for key:0x%x\n", ir->leaseKey);
  // Renewal is a set-size request with -1 in place of a size; its success restarts the lease from
  // the time it was sent.
  const int32_t r = fsfsp_setSize(ir, -1);
  if (r != 0)
    OSL_Log(LOG_Error, "Error %d renewing lease for key 0x%x. Increase renewal value.\n", r, ir->leaseKey);
  OSL_Log(LOG_SP, "Renewing lease result:%d\n", r);
  return r;
}

// Needs only a key and a host, no record, so the map cache can close a lease whose mount is gone.
// Returns the exchange's error or, once a full reply is in, the controller's result.
int32_t fsfsp_CloseKey(LeaseKey key, int64_t size, const char* host) {
  LanCloseMsg req{};
  req.fileSize = size;
  req.leaseKey = key;
  fsfsp_InitMsgHeader(&req, sizeof(req), LAN_FN_Close, LAN_FLAG_TRACK);
  LanCloseReply rep{};
  int32_t len = sizeof(rep);
  int32_t r = fsfLAN_SendAndReceiveWithTimeout(host, &req, &rep, &len, nullptr);
  if (r == 0) {
    OSL_Log(LOG_Debug1, "just closed key:0x%x\n", key);
    if (len < static_cast<int32_t>(LAN_CLOSE_REPLY_SIZE) ||
        SPSUP_TransLanCloseResp(&rep, static_cast<size_t>(len)) != 0) {
      r = MDC_E_OVERFLOW;
    } else {
      if (logLevel() >= LOG_SP) SPSUP_DumpCloseReply(&rep, static_cast<size_t>(len));
      r = rep.result;
      if (r == FS_E_BADKEY) {
        // With -1 there was no size to store, so an unknown key is returned but not logged.
        if (size != -1) OSL_Log(LOG_Error, "fsf_close failed, invalid key. key:%ld\n", static_cast<long>(key));
      } else if (r != 0) {
        OSL_Log(LOG_Error, "fsf_close failed, result:%d\n", r);
      }
    }
  } else {
    OSL_Log(LOG_Error, "SP_Close failed with error %d\n", r);
  }
  OSL_Log(LOG_Debug2, "fsf: closekey: returning:%d\n", r);
  return r;
}

namespace {

int32_t closeOnce(IR* ir, int64_t glue) {
  int64_t size = (glue != ir->mdcSize && (ir->mode & IR_MODE_WRITE)) ? glue : -1;
  if (ir->map && size > ir->map->allocation) size = ir->map->allocation;
  return fsfsp_CloseKey(ir->leaseKey, size, ir->mount->host);
}

}  // namespace

int32_t fsfsp_Close(IR* ir) {
  if (ir->lazyMap) {
    OSL_Log(LOG_Info, "fsfsp_Close called with fake map\n");
    return 0;
  }
  if (!ir->mount) return MDC_E_RECNOMOUNT;
  const int64_t glue = fsf_getFileSize_cb(ir);
  int32_t r = closeOnce(ir, glue);
  // A controller that restarted while a writer's lease still runs here: the
  // close goes under a new lease, so the controller sets the final size.
  if (r == FS_E_BADKEY && (ir->mode & IR_MODE_WRITE) != 0 && takeNewLease(ir)) r = closeOnce(ir, glue);
  fsf_count(g_BrimvexStats->closedSizes, static_cast<uint64_t>(glue));
  return r;
}
