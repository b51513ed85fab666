// Sequential reads of the direct I/O engine in kernelhost (alignment layer,
// block I/O dispatch, physical I/O through each disk file's own read) over
// 1, 2 and 4 loop devices, a single disk and 256 KiB NT stripes, with stripe
// threads off and on, into aligned and misaligned user buffers and into a
// kernel buffer copied out afterwards, in 1 MiB requests; beside raw
// O_DIRECT reads of the same devices in the same run (1 MiB, one reader per
// device), with the ratios. Target: aligned reads at least 0.8 of the raw
// rate. Needs root and loop devices.
// bench-libs: brimvex_rig brimvex_chardev brimvex_prefix
// bench-targets: kernelhost diotestmod
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "fixtures/kernelhost.h"
#include "fixtures/rig.h"
#include "kernelglue/diotestmod.h"
#include "lan/records.h"
#include "platform/chardev.h"

namespace {

constexpr int64_t kDiskBytes = int64_t(128) << 20;
constexpr FSULONG kStripeKiB = 256;
constexpr size_t kChunk = size_t(1) << 20;
constexpr int kRounds = 3;

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

struct Loop {
  std::string image, dev;
};

// MB/s of reading every device whole at once, one O_DIRECT reader each.
double rawRate(const std::vector<Loop>& loops) {
  std::vector<std::thread> readers;
  const double t0 = now();
  bool ok = true;
  for (const Loop& l : loops) {
    readers.emplace_back([&l, &ok] {
      int fd = open(l.dev.c_str(), O_RDONLY | O_DIRECT);
      void* buf = nullptr;
      if (fd < 0 || posix_memalign(&buf, 4096, kChunk) != 0) {
        ok = false;
        return;
      }
      for (int64_t off = 0; off < kDiskBytes; off += kChunk)
        if (pread(fd, buf, kChunk, off) != static_cast<ssize_t>(kChunk)) ok = false;
      free(buf);
      close(fd);
    });
  }
  for (auto& t : readers) t.join();
  const double s = now() - t0;
  return ok ? static_cast<double>(kDiskBytes * static_cast<int64_t>(loops.size())) / s / 1e6 : -1;
}

struct Volume {
  std::vector<uint64_t> vol, map;
};

Volume describe(size_t n) {
  Volume v;
  v.vol.assign((sizeof(VolInfo) + n * sizeof(FSDisk)) / 8, 0);
  auto* h = reinterpret_cast<VolInfo*>(v.vol.data());
  h->msgLen = static_cast<FSULONG>(sizeof(VolInfo) + n * sizeof(FSDisk));
  h->FStype = FS_TYPE_UFS;
  h->GlomType = n == 1 ? FS_GLOM_SINGLE : FS_GLOM_NTSTRIPE;
  h->GlomInfo = kStripeKiB;
  h->nDisks = static_cast<FSULONG>(n);
  h->BlockSize = 512;
  for (size_t k = 0; k < n; ++k) VolInfoDisks(h)[k].nBlocks = kDiskBytes / 512;
  v.map.assign((sizeof(FSMapInfo) + sizeof(CompactExtent)) / 8, 0);
  auto* m = reinterpret_cast<FSMapInfo*>(v.map.data());
  m->msgLen = sizeof(FSMapInfo) + sizeof(CompactExtent);
  m->nExtents = 1;
  m->extentType = FS_EXTENT_COMPACT;
  m->fileBytes = m->fileSize = m->allocation = kDiskBytes * static_cast<int64_t>(n);
  auto* e = reinterpret_cast<CompactExtent*>(FSMapInfoExtents(m));
  e->nBlocks = m->fileBytes / 512;
  return v;
}

// MB/s of reading the whole volume through the engine, or -1.
double engineRate(int dev, Volume& v, bool threads, size_t skew, bool kernel) {
  std::vector<char> raw(kChunk + 8192);
  char* buf = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw.data()) + 4095) & ~uintptr_t(4095)) + skew;
  const int64_t total = reinterpret_cast<FSMapInfo*>(v.map.data())->fileBytes;
  DiotRun r{};
  r.op = 0;
  r.kernel = kernel ? 1 : 0;
  r.pio = threads ? 1 : 0;
  r.pioThreads = 4;
  r.maxUnaligned = 2097152;
  r.buffer = reinterpret_cast<uintptr_t>(buf);
  r.nBytes = kChunk;
  r.vol = reinterpret_cast<uintptr_t>(v.vol.data());
  r.volBytes = static_cast<uint32_t>(v.vol.size() * 8);
  r.map = reinterpret_cast<uintptr_t>(v.map.data());
  r.mapBytes = static_cast<uint32_t>(v.map.size() * 8);
  const double t0 = now();
  for (int64_t off = 0; off < total; off += kChunk) {
    r.offset = off;
    if (chardev_ioctl(dev, DIOT_RUN, &r) != 0 || r.result != 0) return -1;
  }
  return static_cast<double>(total) / (now() - t0) / 1e6;
}

}  // namespace

int main() {
  // The programs it runs are those of its own build.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  setenv("BRIMVEX_BUILD", std::filesystem::path(exe).parent_path().parent_path().c_str(), 0);
  if (geteuid() != 0 || access("/dev/loop-control", F_OK) != 0) {
    printf("dio_bench: skipped: needs root and loop devices\n");
    return 0;
  }
  rig::TempDir dir;
  std::vector<Loop> loops;
  auto cleanup = [&] {
    for (auto& l : loops) rig::run("losetup -d " + l.dev + " 2>/dev/null");
  };
  for (int k = 0; k < 4; ++k) {
    Loop l{dir.path() + "/disk" + std::to_string(k) + ".img", ""};
    int fd = open(l.image.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    std::vector<char> fill(kChunk, static_cast<char>('a' + k));
    for (int64_t off = 0; fd >= 0 && off < kDiskBytes; off += kChunk)
      if (pwrite(fd, fill.data(), kChunk, off) != static_cast<ssize_t>(kChunk)) break;
    if (fd >= 0) close(fd);
    std::string out;
    if (rig::run("losetup --find --show '" + l.image + "' 2>&1", &out) != 0) {
      cleanup();
      return fprintf(stderr, "losetup: %s\n", out.c_str()), 1;
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    l.dev = out;
    loops.push_back(l);
  }
  auto host = std::make_unique<rig::KernelHost>(dir.path(), std::vector<std::string>{rig::buildDir() + "/lib/diotestmod.so"});
  if (!host->ok()) {
    cleanup();
    return fprintf(stderr, "%s\n", host->error().c_str()), 1;
  }
  const int dev = chardev_open((dir.path() + "/devices/pseudo/diotestmod@0:character").c_str(), O_RDWR);
  if (dev < 0) {
    cleanup();
    return fprintf(stderr, "no device\n"), 1;
  }
  printf("sequential reads, 1 MiB requests, %lld MiB per disk, stripes of %u KiB, medians of %d\n",
         static_cast<long long>(kDiskBytes >> 20), static_cast<unsigned>(kStripeKiB), kRounds);
  printf("  disks  threads  buffer      engine MB/s   raw MB/s   ratio   target\n");
  int failed = 0;
  for (size_t n : {size_t(1), size_t(2), size_t(4)}) {
    std::vector<Loop> used(loops.begin(), loops.begin() + static_cast<long>(n));
    DiotHold h{};
    h.n = static_cast<int32_t>(n);
    std::vector<int> fds;
    for (size_t k = 0; k < n; ++k) fds.push_back(h.fd[k] = open(used[k].dev.c_str(), O_RDWR | O_DIRECT));
    if (chardev_ioctl(dev, DIOT_HOLD, &h) != 0) failed = 1;
    for (int fd : fds) close(fd);
    Volume v = describe(n);
    std::vector<double> raws;
    for (int i = 0; i < kRounds; ++i) raws.push_back(rawRate(used));
    const double raw = bench::median(raws);
    for (bool threads : {false, true}) {
      if (threads && n == 1) continue;  // one disk never uses the threads
      if (threads) chardev_ioctl(dev, DIOT_OPEN, 4);
      for (int kind = 0; kind < 3; ++kind) {
        const size_t skew = kind == 1 ? 1 : 0;
        std::vector<double> rates;
        for (int i = 0; i < kRounds; ++i) rates.push_back(engineRate(dev, v, threads, skew, kind == 2));
        const double rate = bench::median(rates);
        if (rate < 0) failed = 1;
        printf("  %5zu  %7s  %-10s  %11.1f  %9.1f  %6.2f   %s\n", n, threads ? "on" : "off",
               kind == 0 ? "aligned" : kind == 1 ? "misaligned" : "kernel", rate, raw, bench::ratio(rate, raw),
               kind == 0 ? ">= 0.80" : "-");
      }
      if (threads) chardev_ioctl(dev, DIOT_CLOSE);
    }
  }
  chardev_ioctl(dev, DIOT_RELEASE);
  chardev_close(dev);
  host.reset();
  cleanup();
  return failed;
}
