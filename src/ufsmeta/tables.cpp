#include "ufsmeta/tables.h"

#include <mntent.h>
#include <sys/time.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/fsinfo.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "ufsmeta/ufsmeta_testing.h"

VOLNODE volHead = {&volHead, &volHead, nullptr, {}, {}, nullptr};
FILENODE fileHead = {&fileHead, &fileHead, {}, {}, {}, {}, {0, 0, -1, -1, -1, -1, -1}, 0, {}, {}, 0, 0};

namespace {
// Last part of each file cookie; see mdcfslib_makeFileCookie.
uint32_t g_cookieCounter = 0;
}

void mdcfslib_initLists() {
  volHead.next = volHead.prev = &volHead;
  fileHead.next = fileHead.prev = &fileHead;
}

void mdcfslib_freeVolumes() {
  while (volHead.next != &volHead) {
    VOLNODE* v = volHead.next;
    volHead.next = v->next;
    std::free(v->name);
    std::free(v->cookie);
    std::free(v);
  }
  volHead.prev = &volHead;
}

int mdcfslib_volumeCount() {
  int n = 0;
  for (VOLNODE* v = volHead.next; v != &volHead; v = v->next) ++n;
  return n;
}

// Tests equality only: -1 means different, not smaller. Comparing lengths first keeps memcmp
// inside both strings.
int FSUNIcmp(const FSUNI* a, const FSUNI* b) {
  int n = fsunilength(a);
  if (n != fsunilength(b)) return -1;
  return std::memcmp(a, b, static_cast<size_t>(n) * sizeof(FSUNI)) == 0 ? 0 : -1;
}

// Copies n units and adds the terminator itself. The copy comes from malloc and belongs to the
// caller; null means no memory.
FSUNI* FSUNIdup(const FSUNI* s) {
  size_t n = static_cast<size_t>(fsunilength(s));
  FSUNI* d = static_cast<FSUNI*>(std::malloc((n + 1) * sizeof(FSUNI)));
  if (!d) return nullptr;
  std::memcpy(d, s, n * sizeof(FSUNI));
  d[n] = 0;
  return d;
}

// Looks the name up and, if it is new, adds a record whose cookie is its ordinal in byte 0 and
// zeros after it. The ordinal is the number of records plus one: with two volumes known, the third
// gets 3. This stays unique only while single records are never unlinked.
int mdcfslib_name2Cookie(const FSUNI* name, uint8_t* cookie, const char* mountName) {
  std::memset(cookie, 0, UFS_COOKIE_BYTES);
  int ordinal = 1;
  for (VOLNODE* v = volHead.next; v != &volHead; v = v->next) {
    if (FSUNIcmp(v->name, name) == 0) {
      std::memcpy(cookie, v->cookie, UFS_COOKIE_BYTES);
      return 0;
    }
    ++ordinal;
  }
  // The ordinal must fit one byte: a 256th volume would wrap to 0, so it is refused.
  if (ordinal > UFS_MAX_VOLUMES) {
    OSL_Log(LOG_Error, "ERROR: no volume cookie left for a new volume (%d in use)\n", ordinal - 1);
    return 408;
  }
  VOLNODE* v = static_cast<VOLNODE*>(std::calloc(1, sizeof(VOLNODE)));
  if (!v) {
    OSL_Log(LOG_Error, "ERROR: malloc failed for VOLNODE\n");
    return 408;
  }
  if (mountName && *mountName) std::snprintf(v->mountName, sizeof v->mountName, "%s", mountName);
  v->name = FSUNIdup(name);
  if (!v->name) {
    OSL_Log(LOG_Error, "ERROR: FSUNIdup failed in FS_GetVolCookie\n");
    std::free(v);
    return 408;
  }
  v->cookie = static_cast<uint8_t*>(std::calloc(1, UFS_COOKIE_BYTES));
  if (!v->cookie) {
    OSL_Log(LOG_Error, "ERROR: malloc failed for cookie\n");
    std::free(v->name);
    std::free(v);
    return 408;
  }
  // Written only after every allocation has succeeded, so a failed call leaves the caller's cookie
  // all zeros.
  cookie[0] = static_cast<uint8_t>(ordinal);
  std::memcpy(v->cookie, cookie, UFS_COOKIE_BYTES);
  v->next = volHead.next;
  v->prev = &volHead;
  // The old first record must be relinked before volHead.next is overwritten. In an empty list
  // that record is volHead itself, which sets its prev as well.
  volHead.next->prev = v;
  volHead.next = v;
  return 0;
}

// Either output may be null. The node is set before the name is converted, so it can be valid even
// when 4 is returned for a failed conversion.
int mdcfslib_cookie2Name(char* name, const uint8_t* cookie, VOLNODE** node) {
  for (VOLNODE* v = volHead.next; v != &volHead; v = v->next) {
    if (std::memcmp(v->cookie, cookie, UFS_COOKIE_BYTES) != 0) continue;
    if (node) *node = v;
    if (!name) return 0;
    name[0] = '\0';
    // A mount name given when the record was made wins over converting the volume name.
    if (v->mountName[0]) {
      std::snprintf(name, UFS_PATH_MAX, "%s", v->mountName);
    } else if (fsuni2mb_name(name, v->name, UFS_PATH_MAX) != 0) {
      name[0] = '\0';
    }
    if (!name[0]) {
      OSL_Log(LOG_Error, "Name conversion failed in cookie2Name\n");
      return 4;
    }
    return 0;
  }
  OSL_Log(LOG_Error, "BIG PROBLEM: The cookie was never found in the linked list\n");
  return 4;
}

FILENODE* mdcfslib_findFile(const uint8_t* fileCookie, const uint8_t* volCookie) {
  for (FILENODE* f = fileHead.next; f != &fileHead; f = f->next) {
    if (f->path[0]) OSL_Log(LOG_SP, "getFileInfo file name %s\n", f->path);
    if (std::memcmp(f->fileCookie, fileCookie, UFS_COOKIE_BYTES) == 0 &&
        std::memcmp(f->volCookie, volCookie, UFS_COOKIE_BYTES) == 0)
      return f;
  }
  return nullptr;
}

FILENODE* mdcfslib_findPath(const char* path, const FsFileId* id) {
  for (FILENODE* f = fileHead.next; f != &fileHead; f = f->next) {
    if (std::strcmp(f->path, path) != 0) continue;
    // A file that is gone keeps its record; one that was replaced does not.
    if (id && !(f->id == *id)) continue;
    return f;
  }
  return nullptr;
}

// A path whose id cannot be read counts as not being the file.
bool mdcfslib_isFileAt(const FILENODE* f, const char* path) {
  FsFileId id;
  return fsinfo_fileIdOfPath(path, &id) == 0 && id == f->id;
}

// Tries the stored path first and asks the file system by handle only when that fails. The stored
// path changes only after the id and the volume have both been checked, so false leaves the record
// as it was.
bool mdcfslib_followFile(FILENODE* f) {
  if (mdcfslib_isFileAt(f, f->path)) return true;
  char volName[UFS_PATH_MAX];
  if (f->handle.bytes == 0 || mdcfslib_cookie2Name(volName, f->volCookie, nullptr) != 0) return false;
  char now[UFS_PATH_MAX];
  FsFileId id{};
  if (fsinfo_pathOfHandle(volName, &f->handle, now, sizeof now, &id) != 0 || !(id == f->id)) return false;
  // A file moved out of its volume must not be reached through that volume's cookie.
  if (mdcfslib_checkName(now, volName, nullptr) != 0) {
    OSL_Log(LOG_Info, "file of [%s] is now [%s], outside its volume\n", f->path, now);
    return false;
  }
  OSL_Log(LOG_Info, "file of [%s] is now [%s]\n", f->path, now);
  std::snprintf(f->path, sizeof f->path, "%s", now);
  return true;
}

bool mdcfslib_isFileOf(const FILENODE* f, int fd) {
  FsFileId id;
  return fsinfo_fileIdOfFd(fd, &id) == 0 && id == f->id;
}

void mdcfslib_addFile(FILENODE* f) {
  f->next = fileHead.next;
  f->prev = &fileHead;
  fileHead.next->prev = f;
  fileHead.next = f;
}

// The sentinel makes first and last records need no special case. The record is not freed, and its
// links become null, so it must not be removed twice.
void mdcfslib_removeFile(FILENODE* f) {
  f->prev->next = f->next;
  f->next->prev = f->prev;
  f->next = f->prev = nullptr;
}

int mdcfslib_makeFileCookie(uint8_t* cookie) {
  struct timeval tv;
  if (gettimeofday(&tv, nullptr) != 0) return -1;
  // One byte more than a cookie, so the text may fill all 32 bytes and still be terminated. A text
  // such as 1700000000.123456.7 takes 19 bytes; the other 13 stay zero, which matters because
  // cookies are compared whole.
  char text[UFS_COOKIE_BYTES + 1];
  // The counter keeps cookies apart within one microsecond.
  std::snprintf(text, sizeof text, "%ld.%ld.%u", static_cast<long>(tv.tv_sec),
                static_cast<long>(tv.tv_usec), g_cookieCounter++);
  std::memset(cookie, 0, UFS_COOKIE_BYTES);
  std::memcpy(cookie, text, std::strlen(text));
  return 0;
}

// A given uniName is converted and replaces volName, which may then be null.
int mdcfslib_checkName(const char* path, const char* volName, const FSUNI* uniName) {
  char conv[UFS_PATH_MAX];
  const char* name = volName;
  if (uniName) {
    if (fsuni2mb_name(conv, uniName, sizeof conv) != 0) return -1;
    name = conv;
  }
  size_t len = std::strlen(name);
  // The '/' test stops a match on a mere prefix: for volume /vol, /vol/a passes, while /volume/a
  // fails on the 'u' at index 4.
  if (std::strncmp(path, name, len) != 0 || path[len] != '/') return -1;
  return 0;
}

int mdcfslib_checkFile(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 ? 0 : -1;
}

int mdcfslib_stat64(char* path, struct stat* st) {
  if (stat(path, st) == 0) return 0;
  char lower[UFS_PATH_MAX];
  size_t i = 0;
  for (; path[i] && i + 1 < sizeof lower; ++i)
    lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(path[i])));
  lower[i] = '\0';
  OSL_Log(LOG_Error, "stat64 failed [%s] trying [%s]\n", path, lower);
  if (stat(lower, st) != 0) return -1;
  // The lower-case form is never longer than path, so it fits in place; i + 1 takes the terminator
  // along. Until this point path is untouched.
  std::memcpy(path, lower, i + 1);
  return 0;
}

int mdcfslib_checkmnttab(char* volName, char* /*bestMatch*/) {
  size_t len = std::strlen(volName);
  if (len > 0 && volName[len - 1] == '/') {
    OSL_Log(LOG_Debug1, "mdcfslib_checkmnttab: Found a / at the end of %s %d\n", volName, static_cast<int>(len));
    volName[--len] = '\0';
    OSL_Log(LOG_Debug1, "mdcfslib_checkmnttab: New name is %s %d\n", volName, static_cast<int>(len));
  }
  if (len >= UFS_MNT_NAME_MAX) {
    OSL_Log(LOG_Error, "mdcfslib_checkmnttab: name too long (%d bytes)\n", static_cast<int>(len));
    return -1;
  }
  int n = token_getNumTokens(volName, '/');
  std::string candidate = volName;
  std::string best;
  bool matched = false;
  const std::string table = fsinfo_mountTable();
  for (int i = 0; i < n - 1 && !candidate.empty(); ++i) {
    // The table is opened anew for each candidate, since every candidate must be compared from the
    // first entry.
    FILE* f = setmntent(table.c_str(), "r");
    if (f) {
      struct mntent ent;
      char buf[4096];
      while (getmntent_r(f, &ent, buf, sizeof buf)) {
        OSL_Log(LOG_Debug1, "mdcfslib_checkmnttab: %d volName [%s] next [%s] mnt_mountp [%s] bestMatch [%s]\n",
                i, volName, candidate.c_str(), ent.mnt_dir, best.c_str());
        if (candidate == ent.mnt_dir) {
          matched = true;
          if (std::strcmp(ent.mnt_type, fsinfo_ufsTypeName()) == 0) {
            best = ent.mnt_dir;
            break;
          }
        }
      }
      endmntent(f);
    }
    size_t slash = candidate.rfind('/');
    // Each round drops the last component: /vol/a/b, /vol/a, /vol. A slash at index 0 ends the
    // walk, so the root is not tried as an ancestor.
    if (slash == std::string::npos || slash == 0) break;
    candidate.erase(slash);
  }
  return matched ? 0 : -1;
}

int mdcfslib_convertPathName(char* /*path*/) { return -1; }
