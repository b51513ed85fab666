// GetInitialMap and GetExtendedMap: a file's lease and its locked map.
#include <cstdint>
#include <cstring>

#include "lan/bodies.h"
#include "mdc/handlers.h"
#include "mdc/leases.h"
#include "mdc/sharename.h"
#include "mdc/voldispatch.h"
#include "runtime/log.h"
#include "runtime/osl.h"
#include "runtime/sanmem.h"
#include "runtime/text.h"

namespace {

constexpr FS64LONG NOT_GIVEN = -1;

// Lease plus the time the handler took (when positive), within the limit.
FSULONG addElapsed(FSULONG lease, uint32_t start) {
  const int32_t elapsed = OSL_TimeDiff(Lease_Now(), start);
  uint64_t v = lease;
  if (elapsed > 0) v += static_cast<uint64_t>(elapsed);
  return v > LEASE_MAX_LEASE ? LEASE_MAX_LEASE : static_cast<FSULONG>(v);
}

void logRefusedPath(const FSUNI* path) {
  char name[4 * LAN_FSUNI_FIELD_UNITS];
  char shown[4 * sizeof(name) + 1];
  fsuni2mb(name, path, sizeof(name));
  OSL_Log(LOG_Error, "SP_LanGetInitialMap: refused path [%s]\n",
          log_escape(name, shown, sizeof(shown)));
}

// The file's full path from the share and file name of the request (into
// path, 2048 bytes; mount is a working buffer of the same size): 0, or the
// status.
FSLONG resolvePath(LanGetInitialMapMsg* m, FSUNI* mount, FSUNI* path) {
  // The file name follows the share's zero unit; a share filling the
  // field leaves none.
  FSUNI* fileName = GetNextString(m->names, LAN_FSUNI_FIELD_BYTES);
  if (fileName == nullptr) return FS_E_NONAME;
  OSL_TransPath(m->names);
  const int32_t rc = OSL_ShareNameToMountPoint(m->names, mount, LAN_FSUNI_FIELD_BYTES);
  if (rc != 0) return rc;
  OSL_TransPath(fileName);
  FSUNI separator = m->header.pathSeparator;
  if (separator == '\\') separator = '/';
  ConcatFilenameToPath(fileName, mount, separator, path, LAN_FSUNI_FIELD_BYTES);
  if (!PathLiesUnder(path, mount)) {
    logRefusedPath(path);
    return FS_E_NONAME;
  }
  return 0;
}

// The first back end that serves the path; null with *status -380 or 405
// when none does.
FSLibTable* chooseBackend(FSUNI* path, VolCookie* vol, FileCookie* file, FSLONG* status) {
  FSLONG last = FS_E_NOLIB;
  for (int i = 0; i < libCount; ++i) {
    if (libs[i] == nullptr) continue;
    const FSLONG r = libs[i]->FS_GetCookies(path, vol, file);
    if (r == 0) return libs[i];
    OSL_Log(LOG_Debug1, "SP_LanGetInitialMap: FS_GetCookies lib[%d] returned %d\n", i,
            static_cast<int>(r));
    last = r;
  }
  OSL_Log(LOG_Debug1, "no library case\n");
  *status = last == FS_E_REDOVOL ? FS_E_REDOVOL : FS_E_NOLIB;
  return nullptr;
}

// A GetInitialMap's naming of its file: the path, the request's lease and
// intention; the status when no back end serves it, the lease granted.
struct Naming {
  FSUNI* path;
  const LanGetInitialMapMsg* m;
  FSLONG status;
  FSULONG granted;
};

FSLibTable* nameFile(void* context, VolCookie* vol, FileCookie* file, uint64_t* durationMs) {
  auto* n = static_cast<Naming*>(context);
  FSLibTable* lib = chooseBackend(n->path, vol, file, &n->status);
  if (lib == nullptr) return nullptr;
  OSL_Log(LOG_Debug1, "We have a lib...\n");
  n->granted = CalcLease(n->m->lease, n->m->intention, lib, vol);
  // Room for the map's making; restarted with the lease once it is made.
  *durationMs = uint64_t{n->granted} + Lease_GraceMs();
  return lib;
}

// The lease of a map being made. Unless committed it ends with the guard:
// the lease is removed (unlocking the map when it was the file's last), or,
// when there is no lease (never added, or gone meanwhile), the map is
// unlocked unless another lease holds the file.
class LeaseGuard {
 public:
  explicit LeaseGuard(const CommCookie* sender) : sender_(sender) {}
  ~LeaseGuard() {
    if (committed_ || lib_ == nullptr) return;
    if (added_) {
      OSL_Log(LOG_Debug1, "Removing lease from list in GetInitialMap 0x%x\n", key_);
      VolCookie v;
      FileCookie f;
      if (RemoveLeaseFromList(key_, sender_, &v, &f, lib_, "GetInitialMap") == 0) return;
    }
    UnlockMapIfNoLease(lib_, &vol_, &file_);
  }
  LeaseGuard(const LeaseGuard&) = delete;
  LeaseGuard& operator=(const LeaseGuard&) = delete;

  // Names the file and adds its lease (AddNamedLeaseToList): its back end,
  // recorded for its VolCookie, or null when none serves it (n->status).
  // *added tells whether the lease exists.
  FSLibTable* add(Naming* n, const MsgCookie& request, bool* added) {
    const int rc = AddNamedLeaseToList(nameFile, n, &request, sender_, n->m->intention, &key_,
                                       &vol_, &file_, &lib_, n->path);
    if (rc == 1) return nullptr;
    AddVolumeDispatcherToList(&vol_, lib_);
    added_ = *added = rc == 0;
    return lib_;
  }
  LeaseKey key() const { return key_; }
  VolCookie& vol() { return vol_; }
  FileCookie& file() { return file_; }
  void commit() { committed_ = true; }

 private:
  const CommCookie* sender_;
  FSLibTable* lib_ = nullptr;
  VolCookie vol_{};
  FileCookie file_{};
  LeaseKey key_ = 0;
  bool added_ = false;
  bool committed_ = false;
};

// Makes the map from offset 0 into the reply, setting the sizes the request
// gives (the map made again after an allocation): the last map result (0 or
// 1), or the failure.
FSLONG makeInitialMap(const LanGetInitialMapMsg* m, FSLibTable* lib, VolCookie* vol,
                      FileCookie* file, LeaseKey key, LanGetInitialMapReply* r, FSULONG maxDgram) {
  FSULONG room = maxDgram - 256;
  FSLONG result = lib->FS_GetLockedMap(vol, file, 0, -1, m->flags, &r->mapInfo, &room);
  if (result != 0 && result != 1) return result;
  if (m->fileSize == NOT_GIVEN && m->allocSize == NOT_GIVEN) return result;
  OSL_Log(LOG_SP, "GetInitalMap calling FS_SetFileSize key 0x%x\n", key);
  result = lib->FS_SetFileSizes(vol, file, 0, m->fileSize, m->allocSize, -1);
  if (result == FS_E_NOCHANGE) result = 0;
  if (result != 0 && result != 1) return result;
  if (m->allocSize == NOT_GIVEN) return result;
  room = maxDgram - 256;
  return lib->FS_GetLockedMap(vol, file, 0, -1, m->flags | FS_M_FLAG_AFTERALLOC, &r->mapInfo,
                              &room);
}

// Everything after the path was resolved: the back end (*lib), the full
// reply (or null when it could not be made), its lease and map; the status.
FSLONG leaseAndMap(LanHeader* request, LanGetInitialMapMsg* m, const CommCookie* sender,
                   FSUNI* path, uint32_t start, FSULONG maxDgram, FSLibTable** lib,
                   LanHeader** reply) {
  LeaseGuard lease(sender);
  const MsgCookie msgCookie = request->messageID;
  Naming naming{path, m, FS_E_FAILED, 0};
  bool added = false;
  *lib = lease.add(&naming, msgCookie, &added);
  if (*lib == nullptr) return naming.status;
  FSULONG granted = naming.granted;
  VolCookie& vol = lease.vol();
  FileCookie& file = lease.file();
  *reply = SP_InitReply(request, maxDgram, *lib);
  if (*reply == nullptr) {
    OSL_Log(LOG_Debug1, "out of memory case\n");
    return FS_E_NOMEM;
  }
  auto* r = reinterpret_cast<LanGetInitialMapReply*>(*reply);
  if (!added) return FS_E_NOMEM;
  r->leaseKey = lease.key();

  const FSLONG result = makeInitialMap(m, *lib, &vol, &file, lease.key(), r, maxDgram);
  if (result != 0 && result != 1) return result;
  r->volCookie = vol;
  r->fileCookie = file;
  if (SPSUP_GetInitialMapReplyLength(r, maxDgram) > maxDgram) {
    return FS_E_FAILED;  // a map overrunning its buffer is not handed out
  }
  const bool unlocked = (m->flags & FS_M_FLAG_UNLOCKED) != 0;
  if (unlocked) granted = addElapsed(granted, start);
  r->lease = granted;
  if (unlocked) {
    OSL_Log(LOG_Debug1, "FS_M_FLAG_UNLOCKED: Removing lease from list in GetInitialMap 0x%x\n",
            lease.key());
  }
  if (ChangeLeaseEntry(lease.key(), sender, granted) != 0) {
    r->lease = 0;
    return FS_E_LEASEGONE;
  }
  if (!unlocked) lease.commit();
  return result;
}

}  // namespace

LanHeader* SP_LanGetInitialMap(LanHeader* request, const CommCookie* sender) {
  auto* m = reinterpret_cast<LanGetInitialMapMsg*>(request);
  FSLONG status = FS_E_FAILED;
  FSLibTable* lib = nullptr;
  LanHeader* reply = nullptr;
  const FSULONG maxDgram = maxDgramSize();

  sanmem_ptr<FSUNI> mount(static_cast<FSUNI*>(sanmem_memalign(-8, LAN_FSUNI_FIELD_BYTES, "immp")));
  sanmem_ptr<FSUNI> path(static_cast<FSUNI*>(sanmem_memalign(-8, LAN_FSUNI_FIELD_BYTES, "imfn")));
  OSL_Log(LOG_SP, "SP_LanGetInitialMap handler called\n");
  const uint32_t start = Lease_Now();

  if (!mount || !path) {
    status = FS_E_NOMEM;
  } else if (SPSUP_TransLanGetInitialMap(m, request->length) == 0) {
    SPSUP_DumpMessage(m, request->length);
    status = resolvePath(m, mount.get(), path.get());
    if (status == 0) {
      status = leaseAndMap(request, m, sender, path.get(), start, maxDgram, &lib, &reply);
    }
  }

  if (reply == nullptr) {
    reply = SP_InitReply(request, LAN_GETINITIALMAP_REPLY_FAILED, lib);
    if (reply == nullptr) return nullptr;
  } else {
    bool replaced = false;
    reply = SP_FitReply(
        reply, request,
        SPSUP_GetInitialMapReplyLength(reinterpret_cast<LanGetInitialMapReply*>(reply), maxDgram),
        maxDgram, LAN_GETINITIALMAP_REPLY_FAILED, lib, &replaced);
    if (reply == nullptr) return nullptr;
    if (replaced && (status == 0 || status == FS_E_PARTIAL)) status = FS_E_FAILED;
  }
  reinterpret_cast<LanGetInitialMapReply*>(reply)->result = status;
  OSL_Log(LOG_Debug1, "reply:%x status:%d\n",
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(reply)), static_cast<int>(status));
  SPSUP_DumpMessage(reply, reply->length);
  return reply;
}

LanHeader* SP_LanGetExtendedMap(LanHeader* request, const CommCookie* sender) {
  auto* m = reinterpret_cast<LanGetExtendedMapMsg*>(request);
  FSLONG status = FS_E_FAILED;
  FSLONG mapResult = FS_E_FAILED;
  FSLibTable* lib = nullptr;
  LanHeader* reply = nullptr;
  const FSULONG maxDgram = maxDgramSize();
  const uint32_t start = Lease_Now();

  do {
    if (SPSUP_TransLanGetExtendedMap(m, request->length) != 0) break;
    const LeaseKey key = m->leaseKey;
    OSL_Log(LOG_SP, "SP_LanGetExtendedMap handler called key 0x%x\n", key);
    SPSUP_DumpMessage(m, request->length);

    VolCookie vol{};
    FileCookie file{};
    if (GetCookiesFromList(key, sender, &vol, &file) != 0) {
      status = FS_E_BADKEY;
      break;
    }
    reply = SP_InitReply(request, maxDgram, nullptr);
    if (reply == nullptr) {
      status = FS_E_NOMEM;
      break;
    }
    auto* r = reinterpret_cast<LanGetExtendedMapReply*>(reply);
    FSULONG room = maxDgram - 184;
    lib = GetLibrary(&vol);
    if (lib == nullptr) {
      status = FS_E_NOLIB;
      break;
    }
    if (m->fileSize != NOT_GIVEN || m->allocSize != NOT_GIVEN) {
      OSL_Log(LOG_SP, "GetExtendedMap calling FS_SetFileSize key 0x%x\n", key);
      FSLONG sr = lib->FS_SetFileSizes(&vol, &file, 0, m->fileSize, m->allocSize, -1);
      if (sr == FS_E_NOCHANGE) sr = 0;
      if (sr != 0) {
        status = sr;
        break;
      }
    }
    const FS64LONG length = m->length == 0 ? -1 : m->length;
    OSL_Log(LOG_SP, "SP_LanGetExtendedMap: Calling filesystem library: key 0x%x\n", key);
    mapResult = lib->FS_GetLockedMap(&vol, &file, m->start, length, m->flags, &r->mapInfo, &room);
    OSL_Log(LOG_SP, "SP_LanGetExtendedMap: Returned from filesystem library: key 0x%x\n", key);
    const FSULONG intention =
        (m->fileSize == NOT_GIVEN && m->allocSize == NOT_GIVEN) ? 1u : 0u;
    FSULONG lease = CalcLease(m->lease, intention, lib, &vol);
    if (mapResult == 0) {
      lease = addElapsed(lease, start);
      if (ChangeLeaseEntry(key, sender, lease) != 0) {
        status = FS_E_LEASEGONE;
        r->lease = 0;
        UnlockMapIfNoLease(lib, &vol, &file);
      } else {
        status = 0;
        r->lease = lease;
      }
    } else {
      status = mapResult;
      LeaseRecord copy;
      if (GetLeaseCopy(key, sender, &copy) != 0) UnlockMapIfNoLease(lib, &vol, &file);
    }
  } while (false);

  if (reply == nullptr) {
    reply = SP_InitReply(request, LAN_GETEXTENDEDMAP_REPLY_FAILED, lib);
    if (reply == nullptr) return nullptr;
  } else {
    // A partial map too long to send is answered by the short reply with
    // status 1 (the client asks for less); any other overrun is a failure.
    bool replaced = false;
    reply = SP_FitReply(
        reply, request,
        SPSUP_GetExtendedMapReplyLength(reinterpret_cast<LanGetExtendedMapReply*>(reply), maxDgram),
        maxDgram, LAN_GETEXTENDEDMAP_REPLY_FAILED, lib, &replaced);
    if (reply == nullptr) return nullptr;
    if (replaced) {
      if (mapResult == FS_E_PARTIAL) {
        status = FS_E_PARTIAL;
      } else if (status == 0) {
        status = FS_E_FAILED;
      }
    }
  }
  reinterpret_cast<LanGetExtendedMapReply*>(reply)->result = status;
  SPSUP_DumpMessage(reply, reply->length);
  return reply;
}
