// The test back end: a shared object with the FS_ entry points whose
// behaviour a test scripts and whose calls it records.
//
// A copy loaded from "<dir>/<name>" (e.g. libtestbackend.so) reads its script
// from prefix_path("/opt/Brimvex/testbackend/<name>.script") and appends one
// line per entry-point call to prefix_path("/opt/Brimvex/testbackend/<name>.calls").
// The script is read again whenever the file changes; a missing file means
// all defaults. One directive per line ('#' starts a comment):
//   version N             FS_GetVersion result (230)
//   init N                FS_Init result (0)
//   volume NAME MOUNT [D] serves MOUNT with D disks (1); VolCookie "vol:NAME"
//   getvolcookie N        FS_GetVolCookie result for paths not served (2)
//   getvol N              FS_GetVolByCookie result (0)
//   volerror S TEXT       volume descriptions carry vendorStatus S, TEXT, no disks
//   cookies N             FS_GetCookies result for files under a served mount (0)
//   map N                 FS_GetLockedMap result (0; 1 = partial)
//   extents N             compact extents per map (1)
//   filesize N            fileSize of the maps (1048576)
//   setsize N             FS_SetFileSizes result (0)
//   maxleases R W [RES]   FS_GetMaxLeases writes R and W (seconds), returns RES (0);
//                         without it FS_GetMaxLeases returns 1 and changes nothing
//   delay MS              FS_GetLockedMap sleeps MS first
//   block FIFO            FS_GetLockedMap first reads one byte from FIFO (after
//                         its call line is written)
//   strict                FS_GetLockedMap beyond offset 0 returns 101 unless the
//                         file's map is locked (by an earlier map, until FS_UnlockMap)
//   ndisks N              volume descriptions state N disks (whatever was written)
//   msglen N              maps state msgLen N (whatever was written)
//   quiet                 no call log
// FileCookies are "file:<n>", n counting distinct paths from 0.
// Call lines (cookies by their text, "-" for none):
//   FS_GetVersion | FS_Init | FS_SetLog <threshold> <dest> | FS_GetVolCookie <path>
//   FS_GetVolByCookie <vol> <room> | FS_GetCookies <path>
//   FS_GetLockedMap <vol> <file> <start> <length> <flags> <room> | FS_UnlockMap <vol> <file>
//   FS_SetFileSizes <vol> <file> <zero> <size> <alloc> <minalloc>
//   FS_GetMaxLeases <vol> <read> <write>
// Variants: libtestbackend_nounlock.so lacks FS_UnlockMap;
// libtestbackend_minimal.so lacks FS_GetMaxLeases and FS_SetLog;
// libtestbackend_owncopy.so carries its own copy of the runtime, which the
// loading program's exported definitions override.
//
// In-process hooks (looked up with dlsym in the loaded copy):
//   TB_SetHook(fn)        fn(entry, file cookie text) runs on entry of
//                         FS_GetLockedMap and FS_UnlockMap, outside the back end's lock
//   TB_IsLocked(file)     1 when the file's map is locked
//   TB_Forget()           forgets every locked map
#pragma once
#include <fstream>
#include <string>
#include <vector>

extern "C" {
typedef void (*TB_Hook)(const char* entry, const char* file);
void TB_SetHook(TB_Hook hook);
int TB_IsLocked(const char* fileCookie);
void TB_Forget();
}

namespace testbackend {

inline std::string dir(const std::string& root) { return root + "/opt/Brimvex/testbackend"; }
inline std::string scriptPath(const std::string& root, const std::string& lib) {
  return dir(root) + "/" + lib + ".script";
}
inline std::string callsPath(const std::string& root, const std::string& lib) {
  return dir(root) + "/" + lib + ".calls";
}
// Recorded calls of one copy, oldest first (empty when it was never called).
inline std::vector<std::string> readCalls(const std::string& root, const std::string& lib) {
  std::vector<std::string> lines;
  std::ifstream in(callsPath(root, lib));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

}  // namespace testbackend
