// SetSize and Close: a client's file size under a lease, and the lease's end.
#include <cstring>

#include "lan/bodies.h"
#include "mdc/handlers.h"
#include "mdc/leases.h"
#include "mdc/voldispatch.h"
#include "runtime/log.h"

// Both handlers pass the request through its SPSUP_Trans function first, look up the lease by key
// and sender, find the back end from the lease's volume and call FS_SetFileSizes on it. A failed
// check sets or keeps status and breaks out of the do/while(false) block, so success and failure
// share one reply path, where lib may still be null. SP_LanSetSize then renews the lease, while
// SP_LanClose ends it. Null is returned only when SP_InitReply gives no reply.
LanHeader* SP_LanSetSize(LanHeader* request, const CommCookie* sender) {
  auto* m = reinterpret_cast<LanSetSizeMsg*>(request);
  FSLONG status = FS_E_FAILED;
  FSULONG replyLease = 0;
  FSLibTable* lib = nullptr;

  do {
    if (SPSUP_TransLanSetSize(m, request->length) != 0) break;
    const LeaseKey key = m->leaseKey;
    OSL_Log(LOG_SP, "SP_LanSetSize handler called key 0x%x\n", key);
    SPSUP_DumpMessage(m, request->length);
    LeaseRecord lease;
    // Works on a copy, so the lease list lock is not held during the back end call; the lease can
    // therefore disappear before ChangeLeaseEntry looks it up again.
    status = GetLeaseCopy(key, sender, &lease);
    if (status != 0) break;
    lib = GetLibrary(&lease.volume);
    if (lib == nullptr) {
      status = FS_E_NOLIB;
      break;
    }
    status = lib->FS_SetFileSizes(&lease.volume, &lease.file, 0, m->fileSize, -1, -1);
    if (status != 0) break;
    // A requested lease of 0 takes the default for the intention, and the back end's maximum caps
    // it: 60000 against a read maximum of 30 seconds becomes at most 30000.
    const FSULONG granted = CalcLease(m->lease, lease.intention, lib, &lease.volume);
    m->lease = granted;
    // The size is already set by now, so a vanished lease yields FS_E_LEASEGONE with a reply lease
    // of 0.
    if (ChangeLeaseEntry(key, sender, granted) != 0) {
      status = FS_E_LEASEGONE;
    } else {
      replyLease = granted;
    }
  } while (false);

  LanHeader* reply = SP_InitReply(request, LAN_SETSIZE_REPLY_SIZE, lib);
  if (reply == nullptr) return nullptr;
  auto* r = reinterpret_cast<LanSetSizeReply*>(reply);
  r->lease = replyLease;
  r->result = status;
  SPSUP_DumpMessage(reply, reply->length);
  return reply;
}

LanHeader* SP_LanClose(LanHeader* request, const CommCookie* sender) {
  auto* m = reinterpret_cast<LanCloseMsg*>(request);
  FSLONG status = FS_E_FAILED;
  FSLONG sizeResult = 0;
  FSLibTable* lib = nullptr;

  do {
    if (SPSUP_TransLanClose(m, request->length) != 0) break;
    const LeaseKey key = m->leaseKey;
    OSL_Log(LOG_SP, "SP_LanClose handler called key 0x%x\n", key);
    SPSUP_DumpMessage(m, request->length);
    VolCookie vol{};
    FileCookie file{};
    if (GetCookiesFromList(key, sender, &vol, &file) != 0) {
      OSL_Log(LOG_SP, "SP_Close, key not found in list. 0x%x\n", key);
      status = FS_E_BADKEY;
      break;
    }
    lib = GetLibrary(&vol);
    if (lib == nullptr) {
      OSL_Log(LOG_Error, "SP_Close, no library.\n");
      status = FS_E_NOLIB;
      break;
    }
    LeaseRecord copy;
    if (GetLeaseCopy(key, sender, &copy) != 0) {
      OSL_Log(LOG_Error, "SP_Close, invalid key.0x%x\n", key);
      status = FS_E_BADKEY;
      break;
    }
    // A size of -1 means the client has none to set, and the close only removes the lease.
    if (m->fileSize != -1) {
      OSL_Log(LOG_SP, "LanClose calling FS_SetFileSize key 0x%x\n", key);
      sizeResult = lib->FS_SetFileSizes(&vol, &file, 0, m->fileSize, m->fileSize, -1);
      if (sizeResult == FS_E_NOCHANGE) sizeResult = 0;
      if (sizeResult != 0) {
        OSL_Log(LOG_Error, "SP_Close, FS_SetFileSizes returned error %d\n",
                static_cast<int>(sizeResult));
      }
    }
    // Runs even after a failed size call, so the lease does not outlive the close. The size error
    // is reported only if the removal itself succeeded.
    status = RemoveLeaseFromList(key, sender, &vol, &file, lib, "SP_LANClose");
    if (status == 0 && sizeResult != 0) status = sizeResult;
  } while (false);

  LanHeader* reply = SP_InitReply(request, LAN_CLOSE_REPLY_SIZE, lib);
  if (reply == nullptr) return nullptr;
  reinterpret_cast<LanCloseReply*>(reply)->result = status;
  SPSUP_DumpMessage(reply, reply->length);
  return reply;
}
