// format -s -f COMMANDFILE -d DISK: runs the "label" command of the command
// file on the disk (DISK's whole-disk slice): a default x86 VTOC is written to
// sector 0. Nothing else on the disk is touched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disk/rawio.h"
#include "disk/voldisks.h"
#include "ufsmeta/vtoc.h"

namespace {

// One cylinder is 64 * 32 = 2048 sectors, which is 1 MiB.
constexpr uint32_t kHeads = 64, kSectors = 32;

// Goes through memcpy because the offsets need not be aligned for T; bytes land in host order.
template <typename T>
void put(uint8_t* b, size_t off, T v) {
  std::memcpy(b + off, &v, sizeof v);
}

// A default label: slice 2 covers the disk; geometry from its size.
void defaultLabel(uint8_t* b, uint64_t totalSectors) {
  std::memset(b, 0, 512);
  // Sector counts are 32-bit in the label, so a larger disk is recorded as 0xFFFFFFFF sectors
  // instead of wrapping to a small number.
  uint32_t total = totalSectors > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(totalSectors);
  // Rounds down: 2097152 sectors (1 GiB) give 1024 cylinders. Slice 2 still gets the unrounded
  // total.
  uint32_t cyl = total / (kHeads * kSectors);
  put<uint32_t>(b, 12, VTOC_SANITY);
  put<uint32_t>(b, 16, 1);
  std::memcpy(b + 20, "DEFAULT", 7);
  put<uint16_t>(b, 28, 512);
  put<uint16_t>(b, 30, VTOC_NPARTS);
  // Partition entries are 12 bytes each, so slice 2 starts 24 bytes into the table. The others
  // stay zero from the memset.
  uint8_t* p2 = b + VTOC_PART_OFFSET + 12 * 2;
  put<uint16_t>(p2, 0, 5);  // backup
  put<uint16_t>(p2, 2, 1);  // unmountable
  put<uint32_t>(p2, 4, 0);
  put<uint32_t>(p2, 8, total);
  std::snprintf(reinterpret_cast<char*>(b + 328), 128, "DEFAULT cyl %u alt 0 hd %u sec %u", cyl, kHeads,
                kSectors);
  put<uint32_t>(b, 456, cyl);
  put<uint32_t>(b, 460, cyl);
  put<uint32_t>(b, 468, kHeads);
  put<uint32_t>(b, 472, kSectors);
  put<uint16_t>(b, 482, 3600);
  put<uint16_t>(b, 508, static_cast<uint16_t>(VTOC_MAGIC));
  // Must stay last: the sum is taken over the finished sector.
  put<uint16_t>(b, VTOC_CKSUM_OFFSET, makeCheckSum(b));
}

// Looks at the first line only. "label" must end there or be followed by a space, so "labels" is
// refused, as is an empty or unopenable file.
bool commandIsLabel(const char* file) {
  FILE* f = std::fopen(file, "re");
  if (!f) return false;
  char line[256] = "";
  bool ok = std::fgets(line, sizeof line, f) && std::strncmp(line, "label", 5) == 0 &&
            (line[5] == '\0' || line[5] == '\n' || line[5] == ' ');
  std::fclose(f);
  return ok;
}

int usage() {
  std::fprintf(stderr, "usage: format -s -f command-file -d disk\n");
  return 2;
}

}  // namespace

// Exit codes: 0 label written and synced, 1 disk trouble, 2 bad arguments, 3 no label command.
int main(int argc, char** argv) {
  const char* cmdFile = nullptr;
  const char* disk = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-s")) continue;
    // A -f or -d without a value falls through to usage.
    if (!std::strcmp(argv[i], "-f") && i + 1 < argc) {
      cmdFile = argv[++i];
    } else if (!std::strcmp(argv[i], "-d") && i + 1 < argc) {
      disk = argv[++i];
    } else {
      return usage();
    }
  }
  if (!cmdFile || !disk || !*disk) return usage();
  if (!commandIsLabel(cmdFile)) {
    std::fprintf(stderr, "format: %s holds no label command\n", cmdFile);
    return 3;
  }
  char path[DISK_PATH_MAX];
  // "c1t0d0" becomes "c1t0d0s2" before the lookup.
  utils_devName2FullName((std::string(disk) + "s2").c_str(), path);
  int fd = path[0] ? raw_open(path) : -1;
  if (fd < 0) {
    std::fprintf(stderr, "format: cannot open %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  off_t size = lseek(fd, 0, SEEK_END);
  void* buf = nullptr;
  int rc = 1;
  if (size >= 512 && posix_memalign(&buf, 4096, 512) == 0) {
    defaultLabel(static_cast<uint8_t*>(buf), static_cast<uint64_t>(size) / 512);
    // Success needs the full sector and the fsync, so 0 is not returned for a label still waiting
    // in a cache.
    if (pwrite(fd, buf, 512, 0) == 512 && fsync(fd) == 0)
      rc = 0;
    else
      std::fprintf(stderr, "format: write of %s failed: %s\n", path, std::strerror(errno));
    std::free(buf);
  } else {
    std::fprintf(stderr, "format: %s is too small for a label\n", path);
  }
  close(fd);
  return rc;
}
