// Back-end loader: scans the library directory once, then opens and binds
// one candidate per call, newest directory entry first.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "mdc/backend.h"
#include "mdc/backend_testing.h"
#include "platform/fdpath.h"
#include "platform/prefix.h"
#include "runtime/log.h"

FSLibTable* libs[FSMDCSP_MAX_LIBS];
int libCount;

namespace {

constexpr int kPathSize = 1024;

// Libraries not tried yet; circular, doubly linked, libHead the sentinel.
struct LibraryCandidate {
  LibraryCandidate* next;
  LibraryCandidate* prev;
  char path[kPathSize];
};

LibraryCandidate libHead = {&libHead, &libHead, {}};
bool scanned = false;
bool nothingTried = true;
int openedCount = 0;

void unlinkCandidate(LibraryCandidate* c) {
  c->prev->next = c->next;
  c->next->prev = c->prev;
  c->next = c->prev = c;
}

void clearCandidates() {
  while (libHead.next != &libHead) {
    LibraryCandidate* c = libHead.next;
    unlinkCandidate(c);
    delete c;
  }
}

bool isCandidateName(const char* name) {
  return (std::strstr(name, ".so") != nullptr || std::strstr(name, ".a") != nullptr) &&
         std::strstr(name, "tralyx") == nullptr;
}

// Reads the directory; false when it cannot be opened.
bool scanDirectory() {
  clearCandidates();
  std::string dir = prefix_path(std::string("/opt/Brimvex/") + "lib");
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    OSL_Log(LOG_Error, "FSMDCSP_LoadNextLibrary: Unable to open directory %s\n", dir.c_str());
    return false;
  }
  while (dirent* e = readdir(d)) {
    if (!isCandidateName(e->d_name)) continue;
    auto* c = new (std::nothrow) LibraryCandidate;
    if (c == nullptr) continue;
    int n = std::snprintf(c->path, sizeof c->path, "%s/%s", dir.c_str(), e->d_name);
    if (n < 0 || n >= kPathSize) {
      OSL_Log(LOG_Error, "loadlib: path of %s too long, skipped\n", e->d_name);
      delete c;
      continue;
    }
    OSL_Log(LOG_SP, "loadlib: loaded %s\n", c->path);
    c->next = libHead.next;
    c->prev = &libHead;
    libHead.next->prev = c;
    libHead.next = c;
  }
  closedir(d);
  scanned = true;
  return true;
}

// A library file the daemon may run code from: a regular file owned by root
// or by the daemon's user that nobody else can write.
bool trustedFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

template <typename Fn>
bool lookup(void* handle, const char* name, Fn& slot) {
  void* sym = dlsym(handle, name);
  if (sym == nullptr) return false;
  slot = reinterpret_cast<Fn>(sym);
  OSL_Log(LOG_Info, "Got %s %x \n", name, low32(sym));
  return true;
}

// Opens and binds one candidate into t; false (t cleared) when it does not
// bind. The file is opened once, checked on that descriptor and loaded
// through it, so what was checked is what runs. The descriptor stays open
// while the library is loaded: its name identifies the library to the
// dynamic loader, and a reused number would name another file.
bool bindCandidate(const char* path, FSLibTable* t) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    OSL_Log(LOG_Error, "stat of library %s failed %s\n", path, std::strerror(errno));
    if (fd >= 0) close(fd);
    return false;
  }
  if (!trustedFile(st)) {
    OSL_Log(LOG_Error,
            "library %s is not a regular file owned by root writable by its owner only, "
            "passed over\n",
            path);
    close(fd);
    return false;
  }
  const std::string byDescriptor = fd_path(fd);
  void* h = dlopen(byDescriptor.c_str(), RTLD_LAZY);
  if (h == nullptr) {
    const char* err = dlerror();
    OSL_Log(LOG_Error, "dlopen of library %s failed %s\n", path, err ? err : "");
    close(fd);
    return false;
  }
  ++openedCount;
  OSL_Log(LOG_Info, "opened lib %s\n", path);
  bool ok = lookup(h, "FS_Init", t->FS_Init) && lookup(h, "FS_GetCookies", t->FS_GetCookies) &&
            lookup(h, "FS_GetLockedMap", t->FS_GetLockedMap) &&
            lookup(h, "FS_GetVersion", t->FS_GetVersion) &&
            lookup(h, "FS_GetVolByCookie", t->FS_GetVolByCookie) &&
            lookup(h, "FS_GetVolCookie", t->FS_GetVolCookie) &&
            lookup(h, "FS_SetFileSizes", t->FS_SetFileSizes) &&
            lookup(h, "FS_UnlockMap", t->FS_UnlockMap);
  if (!ok) {
    // Nothing of it has run: close it again, and its descriptor once the
    // library is really gone.
    dlclose(h);
    void* still = dlopen(byDescriptor.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (still != nullptr) {
      dlclose(still);
    } else {
      close(fd);
    }
    return false;
  }
  lookup(h, "FS_GetMaxLeases", t->FS_GetMaxLeases);
  lookup(h, "FS_ChangeWaiting", t->FS_ChangeWaiting);
  lookup(h, "FS_SetLog", t->FS_SetLog);
  OSL_Log(LOG_Print, "Successfully loaded library %s\n", path);
  return true;
}

}  // namespace

FSLibTable* FSMDCSP_LoadNextLibrary() {
  if (!scanned && !scanDirectory()) return nullptr;

  FSLibTable* table = nullptr;
  bool bound = false;
  if (libHead.next != &libHead) table = new (std::nothrow) FSLibTable{};
  if (table != nullptr) {
    while (!bound && libHead.next != &libHead) {
      LibraryCandidate* c = libHead.next;
      bound = bindCandidate(c->path, table);
      if (!bound) {
        OSL_Log(LOG_Error,
                "Library %s failed to load properly it will be removed from the list\n",
                c->path);
        *table = FSLibTable{};
      }
      unlinkCandidate(c);
      delete c;
      nothingTried = false;
    }
  }
  if (nothingTried) {
    OSL_Log(LOG_Error,
            "Ensure your library directory has the correct entries in it, it seems to be "
            "empty.\n");
  }
  if (bound) return table;
  delete table;
  return nullptr;
}

void FSMDCSP_ResetForTest() {
  clearCandidates();
  scanned = false;
  nothingTried = true;
  openedCount = 0;
  // Tables are never freed: records made by earlier tests may still name them.
  static auto* retired = new std::vector<FSLibTable*>;
  for (auto& slot : libs) {
    if (slot != nullptr) retired->push_back(slot);
    slot = nullptr;
  }
  libCount = 0;
}

int FSMDCSP_OpenedCount() { return openedCount; }
