// The host's kernel symbol table and its published listing (nm -x format).
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/kernel/khost.h"
#include "platform/prefix.h"

namespace {

struct KSym {
  std::string name;
  uintptr_t addr;
  size_t size;
  int type;
};

std::mutex& table_m() {
  static std::mutex m;
  return m;
}
std::vector<KSym>& table() {
  static std::vector<KSym> t;
  return t;
}

void make_parent_dirs(const std::string& path) {
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
    mkdir(path.substr(0, pos).c_str(), 0755);
}

}  // namespace

extern "C" {

void ksym_register(const char* name, const void* addr, size_t size, int type) {
  std::lock_guard lk(table_m());
  for (KSym& s : table())
    if (s.name == name) {
      s = {name, reinterpret_cast<uintptr_t>(addr), size, type};
      return;
    }
  table().push_back({name, reinterpret_cast<uintptr_t>(addr), size, type});
}

uintptr_t kobj_getsymvalue(const char* name, int) {
  if (!name) return 0;
  std::lock_guard lk(table_m());
  for (const KSym& s : table())
    if (s.name == name) return s.addr;
  return 0;
}

}  // extern "C"

// A few of the host's own kernel routines, listed with the rest.
KSYM_EXPORT_FUNC(cmn_err);
KSYM_EXPORT_FUNC(copyin);
KSYM_EXPORT_FUNC(copyout);
KSYM_EXPORT_FUNC(getf);
KSYM_EXPORT_FUNC(releasef);
KSYM_EXPORT_FUNC(kmem_alloc);
KSYM_EXPORT_FUNC(kmem_zalloc);
KSYM_EXPORT_FUNC(kmem_free);
KSYM_EXPORT_FUNC(mod_install);
KSYM_EXPORT_FUNC(mod_remove);
KSYM_EXPORT_FUNC(kobj_getsymvalue);

namespace {

// This host's table: its descriptor holds the lock; what it published.
int g_table_fd = -1;
struct stat g_table{};
bool g_own_link = false;
struct stat g_link{};

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when a running host holds the table at path.
bool table_held(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  bool held = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  close(fd);
  return held;
}

std::string dir_of(const std::string& path) { return path.substr(0, path.find_last_of('/')); }
std::string base_of(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Points the link at this host's table unless it names a running host's.
void claim_link() {
  const std::string link = ksyms_path();
  const std::string target = base_of(ksyms_own_path());
  for (int attempt = 0; attempt < 8; ++attempt) {
    struct stat st{};
    if (lstat(link.c_str(), &st) != 0) {
      if (errno != ENOENT) return;
      if (symlink(target.c_str(), link.c_str()) != 0) {
        if (errno == EEXIST) continue;  // another host was quicker
        return;
      }
    } else {
      if (S_ISLNK(st.st_mode)) {
        char to[256] = {};
        ssize_t n = readlink(link.c_str(), to, sizeof to - 1);
        if (n > 0 && std::strchr(to, '/') == nullptr && table_held(dir_of(link) + "/" + to))
          return;  // a running host's table
      }
      // Stale: replaced in one step by a link of this host's.
      const std::string tmp = link + ".link." + std::to_string(getpid());
      unlink(tmp.c_str());
      if (symlink(target.c_str(), tmp.c_str()) != 0) return;
      // Its identity before the rename: a host replacing it at the same
      // time may win, and then it is not this host's to remove.
      if (lstat(tmp.c_str(), &g_link) != 0 || rename(tmp.c_str(), link.c_str()) != 0) {
        unlink(tmp.c_str());
        return;
      }
      g_own_link = true;
      return;
    }
    // Made here: nobody replaces it while this host's table is held.
    g_own_link = lstat(link.c_str(), &g_link) == 0 && S_ISLNK(g_link.st_mode);
    return;
  }
}

}  // namespace

std::string ksyms_path() { return prefix_path("/dev/ksyms"); }

std::string ksyms_own_path() { return ksyms_path() + "." + std::to_string(getpid()); }

bool ksyms_publish() {
  std::string path = ksyms_own_path();
  std::string tmp = path + ".new";
  make_parent_dirs(path);
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0444);
  if (fd < 0) return false;
  // Held for the host's life: a table nobody holds is a stale one.
  struct flock fl{};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  bool ok = fcntl(fd, F_OFD_SETLK, &fl) == 0;
  FILE* f = ok ? fdopen(dup(fd), "w") : nullptr;
  if (!f) {
    close(fd);
    unlink(tmp.c_str());
    return false;
  }
  fprintf(f, "\n\nSymbols from /dev/ksyms:\n\n");
  fprintf(f, "[Index]   Value                Size                Type  Bind  Other Shndx   Name\n\n");
  fprintf(f, "[1]\t|0x%016x|0x%016x|FILE |LOCL |0    |ABS    |kernelhost\n", 0u, 0u);
  {
    std::lock_guard lk(table_m());
    int index = 2;
    for (const KSym& s : table())
      fprintf(f, "[%d]\t|0x%016" PRIxPTR "|0x%016zx|%s|GLOB |0    |%-7s|%s\n", index++, s.addr,
              s.size, s.type == KSYM_FUNC ? "FUNC " : "OBJT ",
              s.type == KSYM_FUNC ? "1" : "3", s.name.c_str());
  }
  ok = fflush(f) == 0;
  ok = (fclose(f) == 0) && ok;
  ok = ok && fstat(fd, &g_table) == 0 && rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    close(fd);
    unlink(tmp.c_str());
    return false;
  }
  g_table_fd = fd;
  claim_link();
  return true;
}

void ksyms_withdraw() {
  struct stat st{};
  const std::string link = ksyms_path();
  if (g_own_link && lstat(link.c_str(), &st) == 0 && same_file(st, g_link)) unlink(link.c_str());
  g_own_link = false;
  const std::string own = ksyms_own_path();
  if (g_table_fd >= 0 && lstat(own.c_str(), &st) == 0 && same_file(st, g_table))
    unlink(own.c_str());
  if (g_table_fd >= 0) close(g_table_fd);
  g_table_fd = -1;
}
