// The client's settings (FsfConfig) and counters (FsfStats): plain records
// copied whole across the control device, laid out for the build's data model.
#pragma once
#include <atomic>
#include <bitset>
#include <cstddef>
#include <cstdint>

#include "runtime/types.h"

constexpr int FSF_LOGDEST_BYTES = 128;
constexpr int FSF_LIST_BYTES = 1024;
constexpr int FSF_HIST_WORDS = 32;
constexpr int FSF_HIST_BUCKETS = 23;
constexpr int FSF_CODES = 7;

enum OnFailMode : uint32_t { ONFAIL_LAN = 0, ONFAIL_RETRY = 1, ONFAIL_ERROR = 2 };
enum MmapMode : uint32_t { MMAP_LAN = 0, MMAP_FAIL = 1, MMAP_BAIL = 2 };

// Line-cache settings, bound by the line cache. filesInUse and memoryInUse
// are filled in copies only (from FsfLiveStats).
struct CacheConfig {
  uint64_t reserved;
  uint32_t lineSize;
  uint32_t linesPerFile;
  uint32_t initialised;
  uint32_t filesInUse;
  uint64_t maxMemory;
  uint64_t memoryInUse;
};

struct FsfConfig {
  uint32_t initialised;
  uint64_t hyperFirst;   // HYPER
  uint64_t hyperNext;
  uint32_t readLease;    // LEASE
  uint32_t writeLease;
  uint32_t tacitClose;   // TACITCLOSE
  uint32_t renew;        // RENEW
  uint32_t updateSize;   // UPDATESIZE
  uint32_t neof;         // NEOF
  uint32_t eofDelay;
  int32_t logLevel;      // LOG
  char logDest[FSF_LOGDEST_BYTES];
  uint32_t hsmInterval;  // HSMDELAY
  uint32_t hsmRetries;
  uint32_t zfill;        // ZFILL
  uint32_t fakeIO;       // FAKEIO
  uint32_t pio;          // PIO
  uint32_t pioThreads;
  uint32_t minRead;      // MIN
  uint32_t minWrite;
  uint32_t minAccum;
  uint32_t lanTimeout;   // LAN
  uint32_t lanTries;
  uint32_t lanPort;
  uint32_t getMapOnOpen; // MIN
  uint32_t mapsCount;    // MAPS
  uint32_t mapsTime;
  uint32_t mapsInCache;  // filled in copies only (from FsfLiveStats)
  uint32_t ioq;          // IOQ
  uint32_t ndma;         // NDMA
  uint32_t multipath;    // MULTIPATH
  uint32_t syncIO;       // SYNCIO
  uint32_t blockLuns;    // BLOCKLUNS
  char blockLunsFile[FSF_LIST_BYTES];
  uint32_t cacheMode;    // CACHE: 0 RW, 1 OFF
  uint32_t onFail;       // ONFAIL (OnFailMode)
  uint32_t mmap;         // MMAP (MmapMode)
  char excludeFuse[FSF_LIST_BYTES];  // EXCLUDE
  char excludeHyper[FSF_LIST_BYTES];
  char excludeCache[FSF_LIST_BYTES];
  char forceInclude[FSF_LIST_BYTES];
  uint32_t maxUnalignedXfer;  // MAXUNALIGNEDXFER
  CacheConfig cache;
};

// Line-cache counters, kept by the line cache.
struct CacheStats {
  uint64_t bytesRead;
  uint64_t bytesWritten;
  uint64_t bytesBenefited;
  long timesSequential;
  long timesNotSequential;
  long timesPunted;
};

struct FsfStats {
  uint64_t directRead;
  uint64_t directWritten;
  uint64_t missedRead;
  uint64_t missedWritten;
  uint64_t closedSizes;
  uint32_t closedNoDirect;
  uint32_t mapCacheHits;
  uint32_t ioStalls;
  uint32_t dmaStalls;
  uint32_t dmaIO[FSF_HIST_WORDS];
  uint32_t realIO[FSF_HIST_WORDS];
  uint32_t physIO[FSF_HIST_WORDS];
  uint32_t fsfIO[FSF_HIST_WORDS];
  uint32_t usrIO[FSF_HIST_WORDS];
  CacheStats cache;
  uint32_t lanSent;
  uint32_t commErrors;
  uint32_t idMismatches;
  uint32_t replyOverflows;
  uint32_t requestsSent[FSF_CODES];
  uint32_t repliesReceived[FSF_CODES];
  uint32_t memoryFree;
  uint32_t memoryInUse;
};

#if defined(__x86_64__)
static_assert(sizeof(FsfConfig) == 5448 && sizeof(FsfStats) == 824);
static_assert(offsetof(FsfConfig, hyperFirst) == 0x008 && offsetof(FsfConfig, readLease) == 0x018);
static_assert(offsetof(FsfConfig, logLevel) == 0x034 && offsetof(FsfConfig, logDest) == 0x038);
static_assert(offsetof(FsfConfig, hsmInterval) == 0x0b8 && offsetof(FsfConfig, lanTimeout) == 0x0dc);
static_assert(offsetof(FsfConfig, blockLuns) == 0x108 && offsetof(FsfConfig, blockLunsFile) == 0x10c);
static_assert(offsetof(FsfConfig, cacheMode) == 0x50c && offsetof(FsfConfig, excludeFuse) == 0x518);
static_assert(offsetof(FsfConfig, forceInclude) == 0x1118);
static_assert(offsetof(FsfConfig, maxUnalignedXfer) == 0x1518 && offsetof(FsfConfig, cache) == 0x1520);
static_assert(offsetof(FsfStats, cache) == 696 && offsetof(FsfStats, cache.timesNotSequential) == 728);
static_assert(offsetof(FsfStats, lanSent) == 744 && offsetof(FsfStats, requestsSent) == 760);
static_assert(offsetof(FsfStats, repliesReceived) == 788 && offsetof(FsfStats, memoryInUse) == 820);
#elif defined(__i386__)
static_assert(sizeof(FsfConfig) == 5440 && sizeof(FsfStats) == 812);
static_assert(offsetof(FsfConfig, hyperFirst) == 0x004 && offsetof(FsfConfig, readLease) == 0x014);
static_assert(offsetof(FsfConfig, logLevel) == 0x030 && offsetof(FsfConfig, logDest) == 0x034);
static_assert(offsetof(FsfConfig, hsmInterval) == 0x0b4 && offsetof(FsfConfig, lanTimeout) == 0x0d8);
static_assert(offsetof(FsfConfig, blockLuns) == 0x104 && offsetof(FsfConfig, blockLunsFile) == 0x108);
static_assert(offsetof(FsfConfig, cacheMode) == 0x508 && offsetof(FsfConfig, excludeFuse) == 0x514);
static_assert(offsetof(FsfConfig, forceInclude) == 0x1114);
static_assert(offsetof(FsfConfig, maxUnalignedXfer) == 0x1514 && offsetof(FsfConfig, cache) == 0x1518);
static_assert(offsetof(FsfStats, cache) == 696 && offsetof(FsfStats, cache.timesNotSequential) == 724);
static_assert(offsetof(FsfStats, lanSent) == 732 && offsetof(FsfStats, requestsSent) == 748);
static_assert(offsetof(FsfStats, repliesReceived) == 776 && offsetof(FsfStats, memoryInUse) == 808);
#endif
static_assert(sizeof(CacheConfig) == 40 && offsetof(CacheConfig, lineSize) == 8 &&
              offsetof(CacheConfig, initialised) == 16 && offsetof(CacheConfig, maxMemory) == 24);

// The live records; before fsf_initialize they point at zero-filled spares.
extern FsfConfig* g_BrimvexConfig;
extern FsfStats* g_BrimvexStats;

// The counts the caches keep while they run: outside the records, so that
// no copy of a record stored back can take them back. fsf_getConfig reports
// them in its copy; fsf_setConfig and CLEAR leave them alone.
struct FsfLiveStats {
  std::atomic<uint64_t> cacheMemoryInUse{0};  // bytes held by cache lines and handles
  std::atomic<uint32_t> cacheFilesInUse{0};   // open cache handles
  std::atomic<uint32_t> mapsInCache{0};       // closed files' maps held
  std::atomic<uint32_t> aheadAsks{0};         // extensions asked ahead of a writer
};
extern FsfLiveStats g_BrimvexLive;

// Adds to a counter of a live record; counters are added to from many
// threads at once. (The records' 64-bit fields need not be 8-aligned on
// i386, hence the builtin rather than std::atomic_ref.)
template <typename T>
inline void fsf_count(T& counter, T n = 1) {
  __atomic_fetch_add(&counter, n, __ATOMIC_RELAXED);
}

// The defaults fsf_initialize fills in while initialised is 0 (the cache
// area, the log destination and the BLOCKLUNS file are left alone).
void fsf_fillDefaults(FsfConfig* c);
// The line cache's defaults, filled in while the cache area's initialised is 0.
void fsf_fillCacheDefaults(CacheConfig* c);

// Whole-record copies of the live records. fsf_setConfig ends every text
// field with a NUL and refuses (-1, nothing stored) PIO threads outside
// 1..256 or a cache line size that is not positive or not below the cache
// memory. fsf_getStats reports the allocator's bytes in use. Others return 0.
int fsf_getConfig(FsfConfig* destination);
int fsf_setConfig(const FsfConfig* source);

// The 32-bit words of FsfConfig that an edit changed.
constexpr size_t FSF_CONFIG_WORDS = sizeof(FsfConfig) / 4;
static_assert(sizeof(FsfConfig) % 4 == 0);
using FsfConfigWords = std::bitset<FSF_CONFIG_WORDS>;
// Stores only the given words of source into the live record, after the
// checks of fsf_setConfig on the record they give; -1 (nothing stored) when
// refused. Words not given keep what others store meanwhile.
int fsf_setConfigWords(const FsfConfig* source, const FsfConfigWords& words);
int fsf_getStats(FsfStats* destination);
int fsf_setStats(const FsfStats* source);
