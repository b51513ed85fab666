// The host's kernel symbol table and its published listing (nm -x format).
#include <cinttypes>
#include <cstdio>
#include <cstring>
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

std::string ksyms_path() { return prefix_path("/dev/ksyms"); }

bool ksyms_publish() {
  std::string path = ksyms_path();
  std::string tmp = path + ".new";
  make_parent_dirs(path);
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) return false;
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
  bool ok = fflush(f) == 0;
  ok = (fclose(f) == 0) && ok;
  chmod(tmp.c_str(), 0444);
  return ok && rename(tmp.c_str(), path.c_str()) == 0;
}
