// Start-up of the back ends: fills libs with the loader's libraries that
// pass the version and FS_Init checks, then starts the lease purge thread.
#include <cstdint>

#include "mdc/backend.h"
#include "mdc/daemon.h"
#include "mdc/leases.h"
#include "runtime/log.h"
#include "runtime/osl.h"

FSLONG FSMDCSP_LoadLibraries() {
  FSLONG result = 0;
  int filled = 0;
  for (int i = 0; i < FSMDCSP_MAX_LIBS; ++i) {
    FSLibTable* t = FSMDCSP_LoadNextLibrary();
    OSL_Log(LOG_SP, "FSMDCSP_Init i:%d libs[%d]:%x\n", i, i,
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(t)));
    if (t == nullptr) break;
    filled = i + 1;
    if (t->FS_GetVersion() > FSMDCSP_MAX_VERSION || t->FS_Init() != 0) {
      result = 408;
      delete t;  // the library stays open; its table is never used
    } else {
      libs[i] = t;
      if (t->FS_SetLog != nullptr) t->FS_SetLog(&g_LocalLogLevel, nullptr);
    }
  }
  libCount = filled;
  return result;
}

FSLONG FSMDCSP_Init() {
  FSMDCSP_InitLists();
  FSLONG result = FSMDCSP_LoadLibraries();
  const int rc = OSL_CreateThread(PurgeLeaseThread, nullptr);
  if (rc != 0) {
    // Leases would never expire: the daemon cannot serve.
    OSL_Log(LOG_Error, "FSMDCSP_Init: the lease purge thread could not be started (%d)\n", rc);
    return FSMDCSP_E_NOPURGE;
  }
  return result;
}
