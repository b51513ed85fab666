// ksyms_nm [-x] [FILE]: prints the kernel host's symbol table listing
// (FILE, default "/dev/ksyms" under the path prefix), as "nm -x /dev/ksyms".
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/prefix.h"

int main(int argc, char** argv) {
  std::string file = prefix_path("/dev/ksyms");
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-x") == 0) continue;
    file = argv[i];
  }
  FILE* f = fopen(file.c_str(), "r");
  if (!f) {
    fprintf(stderr, "ksyms_nm: %s: %s\n", file.c_str(), strerror(errno));
    return 1;
  }
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    if (fwrite(buf, 1, n, stdout) != n) return 1;
  fclose(f);
  return fflush(stdout) == 0 ? 0 : 1;
}
