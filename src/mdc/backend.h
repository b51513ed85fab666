// Back-end libraries of brimvexd: the FS_ entry-point table, the table of
// loaded back ends and the loader that fills it at start-up.
//
// A back end is a shared object in "/opt/Brimvex/lib" (under the prefix) that
// exports the FS_ entry points below with C linkage. It calls the daemon's own
// runtime functions (OSL_Log, sanmem_memalign ...), which the daemon exports.
#pragma once
#include <cstdint>

#include "runtime/types.h"

// Wire records of the LAN messaging layer (lan/records.h); only passed by address here.
struct VolCookie;
struct FileCookie;
struct VolInfo;
struct FSMapInfo;

// Entry-point signatures. Results are FS_E codes unless said otherwise.
extern "C" {
typedef FSLONG (*FS_GetVersion_t)();                                  // > 230 rejects the library
typedef FSLONG (*FS_SetLog_t)(int32_t* threshold, const char* dest);  // result ignored; dest always null
typedef FSLONG (*FS_GetVolCookie_t)(FSUNI* path, VolCookie* vol);     // path: 2048-byte buffer
typedef FSLONG (*FS_GetVolByCookie_t)(VolCookie* vol, VolInfo* info, FSULONG* room);
typedef FSLONG (*FS_GetCookies_t)(FSUNI* path, VolCookie* vol, FileCookie* file);
typedef FSLONG (*FS_GetLockedMap_t)(VolCookie* vol, FileCookie* file, FS64LONG start,
                                    FS64LONG length, FSULONG flags, FSMapInfo* map,
                                    FSULONG* room);
typedef FSLONG (*FS_UnlockMap_t)(VolCookie* vol, FileCookie* file);  // result ignored
typedef FSLONG (*FS_SetFileSizes_t)(VolCookie* vol, FileCookie* file, FSULONG zero,
                                    FS64LONG fileSize, FS64LONG allocSize, FS64LONG minAlloc);
typedef FSLONG (*FS_GetMaxLeases_t)(VolCookie* vol, FSULONG* readMax, FSULONG* writeMax);
typedef FSLONG (*FS_ChangeWaiting_t)(VolCookie* vol, FileCookie* file);
typedef FSLONG (*FS_Init_t)();
}

// One loaded library; made by the loader, never freed. Optional entries are
// null when the library lacks them.
struct FSLibTable {
  FS_GetVersion_t FS_GetVersion;
  FS_SetLog_t FS_SetLog;  // optional
  FS_GetVolCookie_t FS_GetVolCookie;
  FS_GetVolByCookie_t FS_GetVolByCookie;
  FS_GetCookies_t FS_GetCookies;
  FS_GetLockedMap_t FS_GetLockedMap;
  FS_UnlockMap_t FS_UnlockMap;
  FS_SetFileSizes_t FS_SetFileSizes;
  FS_GetMaxLeases_t FS_GetMaxLeases;  // optional
  // Optional: 1 while a change that frees the file's blocks waits for its
  // leases to end; they are not renewed meanwhile.
  FS_ChangeWaiting_t FS_ChangeWaiting;
  FS_Init_t FS_Init;
};

constexpr int FSMDCSP_MAX_LIBS = 32;
constexpr FSLONG FSMDCSP_MAX_VERSION = 230;
constexpr FSLONG FSMDCSP_E_NOPURGE = -1;

// The back ends: slots 0 .. libCount-1, searched in order, empty (rejected)
// slots skipped. Written only by FSMDCSP_Init, read-only afterwards.
extern FSLibTable* libs[FSMDCSP_MAX_LIBS];
extern int libCount;

// The next library of the library directory that opens and binds, or null
// when no candidate is left. Candidates are tried in reverse directory order.
FSLibTable* FSMDCSP_LoadNextLibrary();

// Start-up: creates the dispatch and lease lists (FSMDCSP_InitLists), fills
// libs (version and FS_Init checks, FS_SetLog with &g_LocalLogLevel), starts
// PurgeLeaseThread. 0, 408 when a library was rejected, or FSMDCSP_E_NOPURGE
// when the purge thread could not be started (start-up must fail then).
FSLONG FSMDCSP_Init();

// The part of FSMDCSP_Init that fills libs and libCount (no lists, no thread).
FSLONG FSMDCSP_LoadLibraries();
