// GetVolume: the description of the volume a share (or VolCookie) names.
#include <cstring>

#include "lan/bodies.h"
#include "mdc/handlers.h"
#include "mdc/sharename.h"
#include "mdc/voldispatch.h"
#include "runtime/log.h"
#include "runtime/osl.h"
#include "runtime/sanmem.h"

// Finds the back end library for a volume and lets it write the volume's description straight into
// the reply. A share name is first resolved to a mount point, which the libraries are asked in
// turn to turn into a VolCookie; without a name, the cookie in the request is used. The reply
// starts at the full datagram size and SP_FitReply settles its final length. Failures before that
// point end in a small empty reply carrying the status.
LanHeader* SP_LanGetVolume(LanHeader* request, const CommCookie*) {
  auto* m = reinterpret_cast<LanGetVolumeMsg*>(request);
  FSLONG status = FS_E_FAILED;
  FSLibTable* lib = nullptr;
  LanHeader* reply = nullptr;
  const FSULONG maxDgram = maxDgramSize();
  FSULONG replyBytes = 0;

  sanmem_ptr<FSUNI> mount(static_cast<FSUNI*>(sanmem_memalign(8, LAN_FSUNI_FIELD_BYTES, "gvmt")));
  OSL_Log(LOG_SP, "SP_LanGetVolume handler called\n");
  if (!mount) {
    status = FS_E_NOMEM;
  } else if (SPSUP_TransLanGetVolume(m, request->length) != 0) {
    status = FS_E_FAILED;
  } else {
    std::memset(mount.get(), 0, LAN_FSUNI_FIELD_BYTES);
    SPSUP_DumpMessage(m, request->length);
    OSL_TransPath(m->shareName);
    bool resolved = true;
    if (m->shareName[0] != 0) {
      const int32_t rc = OSL_ShareNameToMountPoint(m->shareName, mount.get(), LAN_FSUNI_FIELD_BYTES);
      if (rc != 0) {
        // The resolver's own error code goes to the client, and clearing resolved skips the
        // library lookup.
        status = rc;
        resolved = false;
      } else {
        for (int i = 0; i < libCount; ++i) {
          if (libs[i] == nullptr) {
            OSL_Log(LOG_Info, "SP_LanGetVolume: libs[%d] is NULL\n", i);
            continue;
          }
          // The first library to return 0 wins. Recording it in the dispatch list comes before the
          // GetLibrary call below, which looks the library up by this cookie.
          const FSLONG r = libs[i]->FS_GetVolCookie(mount.get(), &m->volCookie);
          if (r == 0) {
            AddVolumeDispatcherToList(&m->volCookie, libs[i]);
            break;
          }
          OSL_Log(LOG_Error, "SP_LanGetVolume: FS_GetVolCookie call to lib[%d] returned %d\n", i,
                  static_cast<int>(r));
        }
      }
    }
    if (resolved) {
      lib = GetLibrary(&m->volCookie);
      if (lib == nullptr) {
        status = FS_E_NOLIB;
      } else {
        reply = SP_InitReply(request, maxDgram, lib);
        if (reply == nullptr) {
          OSL_Log(LOG_Error, "Out of memory while getting volume information\n");
          status = FS_E_NOMEM;
        } else {
          replyBytes = maxDgram;
          // Passed by address as the space for the description; with a maxDgram of 4096 it starts
          // at 3824. Its value after the call is not used, since the reply length comes from
          // SPSUP_GetVolumeReplyLength.
          FSULONG room = maxDgram - 272;
          status = lib->FS_GetVolByCookie(&m->volCookie,
                                          &reinterpret_cast<LanGetVolumeReply*>(reply)->volInfo,
                                          &room);
        }
      }
    }
  }

  // Reached without a reply when any earlier step failed, including the large allocation, so the
  // smaller one is tried before giving up.
  if (reply == nullptr) {
    reply = SP_InitReply(request, LAN_GETVOLUME_REPLY_EMPTY, lib);
    if (reply == nullptr) return nullptr;
    replyBytes = LAN_GETVOLUME_REPLY_EMPTY;
  }
  bool replaced = false;
  // The returned pointer may differ from the one passed in, so the result is written only
  // afterwards, through the new pointer.
  reply = SP_FitReply(reply, request,
                      SPSUP_GetVolumeReplyLength(reinterpret_cast<LanGetVolumeReply*>(reply),
                                                 replyBytes),
                      replyBytes, LAN_GETVOLUME_REPLY_EMPTY, lib, &replaced);
  if (reply == nullptr) return nullptr;
  if (replaced && status == 0) status = FS_E_FAILED;  // the description overran its buffer
  auto* r = reinterpret_cast<LanGetVolumeReply*>(reply);
  r->result = status;
  SPSUP_DumpMessage(reply, reply->length);
  return reply;
}
