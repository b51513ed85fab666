// The back end's memory of volumes and files: the two lists, the lookups
// between names and cookies, and the path and mount-table tests.
#pragma once
#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/fsinfo.h"
#include "ufsmeta/growth.h"
#include "runtime/types.h"

enum : int {
  UFS_COOKIE_BYTES = 32,
  UFS_PATH_MAX = 1024,
  UFS_MNT_NAME_MAX = 256,  // candidate names of the mount-table test
  UFS_MAX_VOLUMES = 255,   // distinct one-byte ordinals
};

// One volume name; ordinary heap, never freed.
struct VOLNODE {
  VOLNODE* next;
  VOLNODE* prev;
  FSUNI* name;
  char devPath[UFS_PATH_MAX];
  char mountName[UFS_PATH_MAX];  // never filled
  uint8_t* cookie;               // UFS_COOKIE_BYTES
};

// One file path; tagged "ufsn", freed by FS_UnlockMap.
struct FILENODE {
  FILENODE* next;
  FILENODE* prev;
  char path[UFS_PATH_MAX];
  char volDevPath[UFS_PATH_MAX];
  uint8_t fileCookie[UFS_COOKIE_BYTES];
  uint8_t volCookie[UFS_COOKIE_BYTES];
  FileGrowth growth;  // sizeKnown, the logical size and what was grown
  int64_t alloc;
  // The file the record names, as it was when first seen.
  FsFileId id;
  // Finds the file again after a rename (bytes 0: the file system gave none).
  FsFileHandle handle;
  // 1 while an entry point works on the record (UfsFileHold).
  int32_t held;
  // 1 while a kept size written is not synced yet (sizing_keepSize).
  int32_t keepUnsynced;
};

extern VOLNODE volHead;
extern FILENODE fileHead;

// Empties both lists (records are not freed).
void mdcfslib_initLists();

// Cookie of a volume name, made on first sight: 0, or 408.
int mdcfslib_name2Cookie(const FSUNI* name, uint8_t* cookie, const char* mountName);
// Record (and UTF-8 name into name, UFS_PATH_MAX bytes, when given) of a cookie: 0 or 4.
int mdcfslib_cookie2Name(char* name, const uint8_t* cookie, VOLNODE** node);
// File record holding both cookies, or null.
FILENODE* mdcfslib_findFile(const uint8_t* fileCookie, const uint8_t* volCookie);
// File record with this path and, when the file exists (id given), of that file.
FILENODE* mdcfslib_findPath(const char* path, const FsFileId* id);
// True when the path / the open descriptor is still the record's file.
bool mdcfslib_isFileAt(const FILENODE* f, const char* path);
// True when the record's path names its file, after following a rename of it
// inside its volume (the path is then the new name). False when the file is
// gone, or has left the volume.
bool mdcfslib_followFile(FILENODE* f);
bool mdcfslib_isFileOf(const FILENODE* f, int fd);
// Links a record in at the head / unlinks it.
void mdcfslib_addFile(FILENODE* f);
void mdcfslib_removeFile(FILENODE* f);
// A new file cookie: "%ld.%ld" of the clock and a process-wide counter, NUL-padded.
int mdcfslib_makeFileCookie(uint8_t* cookie);

// 0 when path lies strictly under the volume name, else -1.
int mdcfslib_checkName(const char* path, const char* volName, const FSUNI* uniName);
int mdcfslib_checkFile(const char* path);
// stat with a retry of the path's lower-case form (which then replaces path).
int mdcfslib_stat64(char* path, struct stat* st);
// 0 when the name (one trailing '/' removed in place) or an ancestor is a mount point.
int mdcfslib_checkmnttab(char* volName, char* bestMatch);
int mdcfslib_convertPathName(char* path);

int FSUNIcmp(const FSUNI* a, const FSUNI* b);
FSUNI* FSUNIdup(const FSUNI* s);

// Signalled under the entry lock whenever a held record is let go.
std::condition_variable& ufs_fileReleased();

// One file's record held by an entry point for its slow steps (sizing,
// allocation, trims): the entry lock may be let go meanwhile, so other files
// are served at once, while every other entry point for the same record waits
// for it. Only the holder changes the record; its path only with the entry
// lock held (other callers compare the paths of all records).
class UfsFileHold {
 public:
  // Under entry: waits while the record find() gives is held; holds it. None
  // held when find() gives none (the record may be gone after the wait).
  template <class Find>
  UfsFileHold(std::unique_lock<std::mutex>& entry, Find find) : entry_(entry) {
    while ((f_ = find()) != nullptr && f_->held) ufs_fileReleased().wait(entry_);
    if (f_) f_->held = 1;
  }
  ~UfsFileHold() { release(); }
  UfsFileHold(const UfsFileHold&) = delete;
  UfsFileHold& operator=(const UfsFileHold&) = delete;
  FILENODE* get() const { return f_; }
  // Lets the record go, with the entry lock taken again (and kept) first.
  void release() {
    if (!f_) return;
    if (!entry_.owns_lock()) entry_.lock();
    f_->held = 0;
    f_ = nullptr;
    ufs_fileReleased().notify_all();
  }

 private:
  std::unique_lock<std::mutex>& entry_;
  FILENODE* f_;
};
