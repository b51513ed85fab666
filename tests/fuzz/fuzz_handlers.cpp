// Fuzz target of the controller's request handlers: datagrams go through
// LAN_ProcessMessage to the real SP_ handlers, which serve them from a small
// back end in this program.
//
// Input: one byte for the tracker maximum (0 .. 3), one byte choosing the
// back end's behaviour, then frames of a 2-byte little-endian datagram
// length, one sender byte (bit 7: from this host, bits 0-1: which client)
// and the datagram. Lease keys count from 1 in every input. After the
// frames every file with a live lease must have its map locked; once the
// purge has ended every lease, no map may stay locked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lan/bodies.h"
#include "lan/server.h"
#include "mdc/backend.h"
#include "mdc/backend_testing.h"
#include "mdc/daemon.h"
#include "mdc/handlers.h"
#include "mdc/leases.h"
#include "mdc/leases_testing.h"
#include "mdc/voldispatch_testing.h"
#include "platform/prefix.h"
#include "platform/prefix_testing.h"
#include "runtime/log.h"
#include "runtime/sanmem.h"
#include "runtime/text.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The back end: one volume at /export/vol1, files numbered by path.
constexpr int kFiles = 32;
constexpr const char* kMount = "/export/vol1";
std::string g_paths[kFiles];
int g_fileCount = 0;
bool g_locked[kFiles];
uint8_t g_mode = 0;  // bit 0: maps beyond 0 fail (101), bit 1: partial maps,
                     // bit 2: sizes unchanged (400), bit 3: sizes fail (101),
                     // bit 4: no lease maxima, bit 5: volume text instead of disks

void setCookie(uint8_t* bytes, const char* prefix, int n) {
  std::memset(bytes, 0, 32);
  std::snprintf(reinterpret_cast<char*>(bytes), 32, "%s%d", prefix, n);
}

int fileOf(const FileCookie* c) {
  const char* t = reinterpret_cast<const char*>(c->bytes);
  if (std::strncmp(t, "file:", 5) != 0) return -1;
  const int n = std::atoi(t + 5);
  return n >= 0 && n < g_fileCount ? n : -1;
}

bool isVolume(const VolCookie* v) {
  return std::strcmp(reinterpret_cast<const char*>(v->bytes), "vol:1") == 0;
}

FSLONG fbVersion() { return 230; }
FSLONG fbInit() { return 0; }

FSLONG fbGetVolCookie(FSUNI* path, VolCookie* vol) {
  char p[4096];
  fsuni2mb(p, path, sizeof p);
  if (std::strcmp(p, kMount) != 0) return 2;
  setCookie(vol->bytes, "vol:", 1);
  return 0;
}

FSLONG fbGetVolByCookie(VolCookie* vol, VolInfo* info, FSULONG* room) {
  if (!isVolume(vol)) return 408;
  std::memset(info, 0, VOLINFO_FIXED_SIZE);
  info->Cookie = *vol;
  info->BlockSize = 512;
  if (g_mode & 32) {
    info->msgLen = VOLINFO_FIXED_SIZE;
    info->vendorStatus = 408;
    if (*room >= 64) {
      mb2fsuni(reinterpret_cast<FSUNI*>(reinterpret_cast<uint8_t*>(info) + VOLINFO_FIXED_SIZE),
               "volume offline", 64);
    }
    return 0;
  }
  const FSULONG disks = 1 + (*room >= FSDISK_SIZE ? 1u : 0u);
  info->nDisks = disks;
  info->msgLen = VOLINFO_FIXED_SIZE + FSDISK_SIZE * disks;
  auto* d = reinterpret_cast<FSDisk*>(reinterpret_cast<uint8_t*>(info) + VOLINFO_FIXED_SIZE);
  for (FSULONG i = 0; i < disks; ++i) {
    std::memset(&d[i], 0, sizeof d[i]);
    d[i].IDlength = 4;
    d[i].IDoffset = 32;
    d[i].nBlocks = 1 << 20;
  }
  return 0;
}

FSLONG fbGetCookies(FSUNI* path, VolCookie* vol, FileCookie* file) {
  char p[8192];
  fsuni2mb(p, path, sizeof p);
  const size_t m = std::strlen(kMount);
  if (std::strncmp(p, kMount, m) != 0 || p[m] != '/') return 2;
  int n = 0;
  while (n < g_fileCount && g_paths[n] != p) ++n;
  if (n == g_fileCount) {
    if (g_fileCount == kFiles) return -380;  // describe the volume again
    g_paths[g_fileCount++] = p;
  }
  setCookie(vol->bytes, "vol:", 1);
  setCookie(file->bytes, "file:", n);
  return 0;
}

FSLONG fbGetLockedMap(VolCookie* vol, FileCookie* file, FS64LONG start, FS64LONG length,
                      FSULONG, FSMapInfo* map, FSULONG* room) {
  const int n = fileOf(file);
  if (!isVolume(vol) || n < 0 || *room < FSMAPINFO_HEADER_SIZE) return 101;
  if ((g_mode & 1) && start > 0) return 101;
  std::memset(map, 0, FSMAPINFO_HEADER_SIZE);
  map->fileSize = 1 << 20;
  map->allocation = 1 << 20;
  map->fileOffset = start;
  uint32_t extents = static_cast<uint32_t>((start / 4096) % 5) + 1;
  if (length > 0 && length < 4096) extents = 1;
  FSLONG result = 0;
  const uint32_t fit = (*room - FSMAPINFO_HEADER_SIZE) / sizeof(CompactExtent);
  if ((g_mode & 2) || extents > fit) {
    extents = extents < fit ? extents : fit;
    result = 1;
  }
  auto* e = reinterpret_cast<CompactExtent*>(reinterpret_cast<uint8_t*>(map) +
                                             FSMAPINFO_HEADER_SIZE);
  for (uint32_t i = 0; i < extents; ++i) {
    e[i].BlockOffset = 1000 + 8 * i;
    e[i].nBlocks = 8;
  }
  map->nExtents = static_cast<FSLONG>(extents);
  map->msgLen = FSMAPINFO_HEADER_SIZE + extents * sizeof(CompactExtent);
  map->fileBytes = 4096 * static_cast<FS64LONG>(extents);
  g_locked[n] = true;
  return result;
}

FSLONG fbUnlockMap(VolCookie*, FileCookie* file) {
  const int n = fileOf(file);
  if (n >= 0) g_locked[n] = false;
  return 0;
}

FSLONG fbSetFileSizes(VolCookie* vol, FileCookie* file, FSULONG, FS64LONG, FS64LONG, FS64LONG) {
  if (!isVolume(vol) || fileOf(file) < 0) return 101;
  if (g_mode & 8) return 101;
  return (g_mode & 4) ? 400 : 0;
}

FSLONG fbGetMaxLeases(VolCookie*, FSULONG* readMax, FSULONG* writeMax) {
  if (g_mode & 16) return 1;
  *readMax = 60;
  *writeMax = 0;
  return 0;
}

FSLibTable g_backend = {fbVersion,     nullptr,        fbGetVolCookie, fbGetVolByCookie,
                        fbGetCookies,  fbGetLockedMap, fbUnlockMap,    fbSetFileSizes,
                        fbGetMaxLeases, nullptr,        fbInit};

uint32_t g_now = 1000000;
uint32_t fakeClock() { return g_now; }
uint32_t g_nextKey = 1;
uint32_t countedKey() { return g_nextKey++; }

// Reads every byte of a reply.
uint32_t touch(const LanHeader* m) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(m);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < m->length; ++i) sum += b[i];
  return sum;
}

void quietLog() {
  g_LocalLogLevel = 0;
  OSL_SetLog(&g_LocalLogLevel, "SCREEN", "fuzz_handlers");
}

bool setUp() {
  char tmpl[] = "/tmp/fuzzhandlersXXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  prefix_set_for_test(tmpl);
  setenv("BRIMVEX_SMBPATH", "/nonexistent/smb.conf", 1);
  quietLog();
  FSMDCSP_ResetForTest();
  FSMDCSP_InitLists();
  libs[0] = &g_backend;
  libCount = 1;
  Lease_SetClockForTest(fakeClock);
  Lease_SetKeySourceForTest(countedKey);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = setUp();
  if (!ready || size < 2) return 0;
  int32_t maximum = data[0] % 4;
  g_mode = data[1];
  LanServerInfo* server = nullptr;
  if (LAN_InitServer(&server, &maximum) != 0) return 0;
  SP_RegisterHandlers(server);
  g_nextKey = 1;
  g_now = 1000000;

  size_t pos = 2;
  for (int n = 0; n < 16 && pos + 3 <= size; ++n) {
    size_t length = static_cast<size_t>(data[pos]) | static_cast<size_t>(data[pos + 1]) << 8;
    CommCookie sender{};
    sender.bytes[0] = (data[pos + 2] & 0x80) ? 127 : 10;
    sender.bytes[3] = static_cast<uint8_t>(1 + (data[pos + 2] & 3));
    pos += 3;
    if (length > size - pos) length = size - pos;
    // The listener's buffer: the datagram in a buffer of exactly its size.
    auto* datagram = static_cast<uint8_t*>(malloc(length > 0 ? length : 1));
    if (datagram == nullptr) break;
    memcpy(datagram, data + pos, length);
    pos += length;

    LanHeader* reply = LAN_ProcessMessage(datagram, static_cast<int32_t>(length), server, &sender);
    if (reply != nullptr) {
      check(reply->length >= LAN_HEADER_SIZE && reply->length <= 65507);
      check(reply->endian == LAN_ENDIAN_MARKER);
      touch(reply);
      sanmem_free(reply);
    }
    free(datagram);
    g_now += 1000;
  }

  // A file with a live lease has its map locked.
  for (int i = 0; i < g_fileCount; ++i) {
    FileCookie c{};
    setCookie(c.bytes, "file:", i);
    if (Lease_FileCountForTest(&c, nullptr) > 0) check(g_locked[i]);
  }
  // Once every lease has expired, no map stays locked.
  g_now += LEASE_MAX_DURATION + 2 * LEASE_GRACE_MS;
  PurgeLeaseList();
  check(Lease_CountForTest() == 0);
  for (int i = 0; i < g_fileCount; ++i) check(!g_locked[i]);

  LAN_DestroyServer(server);
  Lease_ResetForTest();
  Dispatch_ResetForTest();
  for (int i = 0; i < g_fileCount; ++i) g_paths[i].clear();
  g_fileCount = 0;
  quietLog();
  return 0;
}
