// The daemon's leases: one LeaseRecord per map handed to a client, kept
// until the client closes the file or stops renewing. A file's map is
// unlocked in its back end when its last lease ends; a new lease of that
// file waits until such an unlock has finished. Leases are timed on a
// monotonic 32-bit millisecond clock that wraps.
#pragma once
#include <cstdint>
#include <cstdlib>

#include "lan/header.h"
#include "mdc/backend.h"
#include "runtime/types.h"

struct LeaseFile;

struct LeaseRecord {
  LeaseRecord* next;
  LeaseRecord* previous;
  FSLibTable* backend;
  VolCookie volume;
  FileCookie file;
  MsgCookie request;
  CommCookie sender;
  FSULONG key;
  FSULONG intention;  // 1 read, other values write
  FSULONG duration;   // ms
  FSULONG creation;   // clock value of the last (re)start
  // Indexes, under the lease lock (cleared in copies).
  LeaseRecord* keyNext;      // bucket chain by key
  LeaseRecord* requestNext;  // bucket chain by FileCookie, MsgCookie and CommCookie
  LeaseRecord* fileNext;     // leases of the same FileCookie
  LeaseRecord* filePrevious;
  LeaseFile* owner;          // the FileCookie's record
};

constexpr FSULONG defaultReadLease = 5000;
constexpr FSULONG defaultWriteLease = 3600000;
// Default grace: how long the daemon keeps a lease past its duration.
constexpr FSULONG LEASE_GRACE_MS = 30000;
constexpr FSULONG LEASE_PURGE_PERIOD_MS = 5000;
// Longest stored duration (about 12 days): duration + grace stays far below
// 2^31, so a purge pass that comes late still sees a positive clock
// difference past the expiry, days before the difference wraps.
constexpr FSULONG LEASE_MAX_DURATION = 0x40000000u;
// Longest lease CalcLease grants (room for the grace the handlers add).
constexpr FSULONG LEASE_MAX_LEASE = LEASE_MAX_DURATION - LEASE_GRACE_MS;
// Cap when LEASECAP does not set one.
constexpr FSULONG LEASE_DEFAULT_CAP_MS = 30000;

// A count of seconds in environment variable name, in ms up to maxMs; absent
// (or not a count) when the variable is not set to one.
inline uint32_t Lease_SecondsFromEnvironment(const char* name, uint32_t absent, uint32_t maxMs) {
  const char* v = std::getenv(name);
  char* end = nullptr;
  const unsigned long n = v != nullptr ? std::strtoul(v, &end, 10) : 0;
  if (v == nullptr || end == v || *end != '\0' || v[0] == '-') return absent;
  return n >= maxMs / 1000u ? maxMs : static_cast<uint32_t>(n * 1000u);
}

// Longest lease granted, ms: LEASECAP seconds from the environment (read
// once), LEASE_DEFAULT_CAP_MS without it; 0 or a value of LEASE_MAX_LEASE or
// more sets no cap below LEASE_MAX_LEASE. A cap bounds how long a change that
// frees a file's blocks waits for the file's leases to end, and only with one
// does the back end hold such changes (Lease_Capped).
inline uint32_t Lease_CapFromEnvironment() {
  static const uint32_t cap = [] {
    const uint32_t ms = Lease_SecondsFromEnvironment("LEASECAP", LEASE_DEFAULT_CAP_MS, LEASE_MAX_LEASE);
    return ms == 0 ? LEASE_MAX_LEASE : ms;
  }();
  return cap;
}

// True when leases are capped.
inline bool Lease_Capped() { return Lease_CapFromEnvironment() < LEASE_MAX_LEASE; }

// Grace, ms: LEASEGRACE seconds from the environment (read once), at most
// LEASE_GRACE_MS, which is also the default.
inline uint32_t Lease_GraceMs() {
  static const uint32_t grace = Lease_SecondsFromEnvironment("LEASEGRACE", LEASE_GRACE_MS, LEASE_GRACE_MS);
  return grace;
}

// Creates the dispatch list, the lease list and their locks (start-up).
void FSMDCSP_InitLists();

// The cap in force (Lease_CapFromEnvironment unless a test set another).
uint32_t Lease_CapMs();

// The lease clock: monotonic milliseconds, 32 bits, wrapping.
uint32_t Lease_Now();

// Lease length for a request: default per intention, limited by the back
// end's maxima (FS_GetMaxLeases, in seconds) and by Lease_CapMs().
FSULONG CalcLease(FSULONG requested, FSULONG intention, FSLibTable* backend,
                  VolCookie* volume);

// Adds a lease (or reuses the one of the same request: same FileCookie,
// MsgCookie and CommCookie). The duration is clamped to LEASE_MAX_DURATION.
// 0 with *key set, or -1 when no record can be allocated.
int AddLeaseToList(const VolCookie* volume, const FileCookie* file, const MsgCookie* request,
                   const CommCookie* sender, FSULONG intention, uint64_t durationMs,
                   FSULONG* key, FSLibTable* backend, const FSUNI* path);

// Names a file for AddNamedLeaseToList: its back end (null when none serves
// it) with both cookies and the lease's duration.
using LeaseNamer = FSLibTable* (*)(void* context, VolCookie* volume, FileCookie* file,
                                   uint64_t* durationMs);

// AddLeaseToList for the file that namer names, called under the lease lock:
// no unlock of the file's map falls between its naming and its lease (after
// an unlock of the named file, namer runs again). 0 with the lease, its
// cookies and back end; -1 when no record can be allocated (file named, no
// lease); 1 when namer names none.
int AddNamedLeaseToList(LeaseNamer namer, void* context, const MsgCookie* request,
                        const CommCookie* sender, FSULONG intention, FSULONG* key,
                        VolCookie* volume, FileCookie* file, FSLibTable** backend,
                        const FSUNI* path);

// Lookups by key. A non-null sender must equal the lease's CommCookie, else
// the key counts as unknown.
// 0 with a copy of the record (links cleared), or 407.
int GetLeaseCopy(FSULONG key, const CommCookie* sender, LeaseRecord* out);
// 0 with the cookies, or 407.
int GetCookiesFromList(FSULONG key, const CommCookie* sender, VolCookie* volume,
                       FileCookie* file);
// Restarts the lease now with the duration (clamped): 0, or -1 when unknown
// or when the back end holds a change of the file until its leases end.
int ChangeLeaseEntry(FSULONG key, const CommCookie* sender, uint64_t durationMs);
// Removes the lease; unlocks the map in backend (after the lock is released,
// new leases of the file waiting meanwhile) when no other lease holds its
// FileCookie. 0, or 408 when unknown.
int RemoveLeaseFromList(FSULONG key, const CommCookie* sender, VolCookie* volume,
                        FileCookie* file, FSLibTable* backend, const char* caller);

// Unlocks the file's map in backend unless a lease holds its FileCookie (by
// the same rule as RemoveLeaseFromList); for failures that may leave a map
// locked without a lease. 1 when unlocked.
int UnlockMapIfNoLease(FSLibTable* backend, VolCookie* volume, FileCookie* file);

// One purge pass: ends every lease whose duration + grace has passed; the
// maps are unlocked after the lease lock is released.
void PurgeLeaseList();
// Purge thread: a pass every LEASE_PURGE_PERIOD_MS, for ever.
void* PurgeLeaseThread(void* unused);

// 0 when equal byte for byte, else 1.
int CompareFileCookies(const FileCookie* a, const FileCookie* b);
