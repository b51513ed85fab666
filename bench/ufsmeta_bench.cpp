// GetInitialMap latency of the controller with the UFS back end: brimvexd
// with libufsmeta and the block-map module in the kernel host, over the
// loop-device volume rig, asked over loopback UDP in a private network
// namespace. Contiguous files of 1 MiB, 64 MiB and 1 GiB (the map's cost
// should not depend on the size) and files of 1, 100 and 1000 fragments (it
// grows with the extents). Each request asks for read intent with flag 8
// (map, then drop the lease), so leases do not pile up. Before each map the
// same request makes a round trip through a bare UDP echo server, the anchor
// of the latency.
//
//   ufsmeta_bench [--requests N]
//
// Needs root, loop devices and ext4; without them it says why and exits 0.
// bench-libs: brimvex_lan brimvex_runtime brimvex_rig
// bench-targets: brimvexd kernelhost ksyms_nm ufsmeta brimvexufsmod
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common.h"
#include "controller.h"
#include "e2e/support.h"
#include "fixtures/rig.h"
#include "lan/bodies.h"
#include "lan/records.h"
#include "udp_load.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using controller::uni;

namespace {

using controller::g_stop;
void onSignal(int) { g_stop = 1; }

constexpr int kImageMiB = 1400;
constexpr int kBlock = 4096;
constexpr int kWarmup = 20;
constexpr double kFileSeconds = 8.0;  // time cap per file
constexpr double kTargetEchoRatio = 4.0;

// Number of extents the file system reports for the file.
int fiemapCount(int fd) {
  fiemap fm{};
  fm.fm_start = 0;
  fm.fm_length = FIEMAP_MAX_OFFSET;
  fm.fm_flags = FIEMAP_FLAG_SYNC;
  fm.fm_extent_count = 0;
  if (ioctl(fd, FS_IOC_FIEMAP, &fm) != 0) return -1;
  return static_cast<int>(fm.fm_mapped_extents);
}

int fiemapCount(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int n = fiemapCount(fd);
  close(fd);
  return n;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + seed + i / kBlock);
  return v;
}

// A file of bytes bytes written in 4 MiB pieces and synced.
bool writeContiguous(const std::string& path, int64_t bytes) {
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::vector<uint8_t> buf = pattern(4 << 20, 5);
  bool ok = true;
  for (int64_t off = 0; ok && off < bytes && !g_stop; off += static_cast<int64_t>(buf.size())) {
    size_t n = static_cast<size_t>(std::min<int64_t>(bytes - off, static_cast<int64_t>(buf.size())));
    ok = pwrite(fd, buf.data(), n, off) == static_cast<ssize_t>(n);
  }
  ok = ok && !g_stop && fsync(fd) == 0;
  close(fd);
  return ok;
}

// A file of `extents` one-block extents: its blocks are written one at a
// time, each synced and followed by a synced block of the spacer file, so
// the allocator places a spacer block after each. A block that still lands
// next to the previous one adds no extent; writing goes on until the count
// is reached (or a bound on the blocks). The extent count reached.
int writeFragmented(const std::string& path, int spacer, int64_t* spacerOff, int extents) {
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  const std::vector<uint8_t> block = pattern(kBlock, 9);
  int count = 0;
  for (int64_t i = 0; count < extents && i < 4 * extents + 16 && !g_stop; ++i) {
    if (pwrite(fd, block.data(), kBlock, i * kBlock) != kBlock || fsync(fd) != 0) break;
    if (pwrite(spacer, block.data(), kBlock, *spacerOff) != kBlock || fsync(spacer) != 0) break;
    *spacerOff += kBlock;
    count = fiemapCount(fd);
    if (count < 0) break;
  }
  close(fd);
  return count;
}

struct Sample {
  std::string label;
  std::string name;     // path below the share
  bool contiguous = false;
  int fsExtents = 0;    // as the file system reports them
  int mapExtents = -1;  // in the controller's map
  int64_t fileBytes = 0;
  size_t requests = 0;
  double medianUs = 0, p90Us = 0;
  double echoUs = 0;    // median echo round trip, interleaved with the maps
  std::string error;
};

class Bench {
 public:
  Bench(const std::string& share, uint16_t echoPort) : share_(share), echo_(echoPort) {}

  bool clientOk() const { return client_.ok() && echo_.ok(); }
  std::string describe() { return controller::describe(client_, share_); }

  // One round trip of msg through the echo server, in microseconds, or -1.
  double echo(const LanGetInitialMapMsg& msg) {
    LanGetInitialMapMsg m = msg;
    MsgCookie id = controller::Client::nextId();
    std::memcpy(&m.header.messageID, &id, sizeof id);
    const auto t0 = Clock::now();
    size_t n = echo_.exchange(&m, sizeof m, 5000);
    const auto t1 = Clock::now();
    return n == sizeof m ? std::chrono::duration<double, std::micro>(t1 - t0).count() : -1;
  }

  // One GetInitialMap with the lease dropped; its latency in microseconds,
  // or a negative value with s->error set. *echoUs: the echo round trip of
  // the same request, just before.
  double map(Sample* s, double* echoUs) {
    LanGetInitialMapMsg m;
    MsgCookie id = controller::Client::nextId();
    SPSUP_BuildGetInitialMapMsg(&m, &id, uni(share_).data(), uni(s->name).data(), -1, -1, 0, 1,
                                FS_M_FLAG_UNLOCKED);
    *echoUs = echo(m);
    if (*echoUs < 0) {
      s->error = "no echo";
      return -1;
    }
    const auto t0 = Clock::now();
    size_t n = client_.exchange(&m, sizeof m, 5000);
    const auto t1 = Clock::now();
    s->error = controller::mapError(client_.reply(), n, sizeof(LanGetInitialMapReply),
                                    offsetof(LanGetInitialMapReply, mapInfo));
    if (!s->error.empty()) return -1;
    const auto* r = reinterpret_cast<const LanGetInitialMapReply*>(client_.reply());
    s->mapExtents = r->mapInfo.nExtents;
    s->fileBytes = r->mapInfo.fileBytes;
    return std::chrono::duration<double, std::micro>(t1 - t0).count();
  }

  void measure(Sample* s, int requests) {
    double e = 0;
    for (int i = 0; i < kWarmup && !g_stop; ++i)
      if (map(s, &e) < 0) return;
    std::vector<double> us, echoUs;
    const auto end = Clock::now() + std::chrono::duration<double>(kFileSeconds);
    for (int i = 0; i < requests && !g_stop && Clock::now() < end; ++i) {
      double t = map(s, &e);
      if (t < 0) return;
      us.push_back(t);
      echoUs.push_back(e);
    }
    if (us.empty()) {
      s->error = "interrupted";
      return;
    }
    s->requests = us.size();
    s->medianUs = bench::median(us);
    s->p90Us = bench::quantile(us, 0.9);
    s->echoUs = bench::median(echoUs);
  }

 private:
  std::string share_;
  controller::Client client_;
  controller::Client echo_;
};

void printTable(const std::vector<Sample>& rows) {
  std::printf("%-20s %6s %7s %10s %8s %9s %9s %7s %8s %8s\n", "file", "fs ext", "map ext", "map bytes", "requests",
              "median us", "p90 us", "ratio", "echo us", "x echo");
  double anchor = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Sample& s = rows[i];
    if (i == 0 || i == 3) anchor = s.medianUs;  // 1 MiB, then 1 fragment
    if (!s.error.empty()) {
      std::printf("%-20s %6d  failed: %s\n", s.label.c_str(), s.fsExtents, s.error.c_str());
      continue;
    }
    std::printf("%-20s %6d %7d %10lld %8zu %9.1f %9.1f %7.2f %8.1f %8.2f\n", s.label.c_str(), s.fsExtents,
                s.mapExtents, static_cast<long long>(s.fileBytes), s.requests, s.medianUs, s.p90Us,
                bench::ratio(s.medianUs, anchor), s.echoUs, bench::ratio(s.medianUs, s.echoUs));
    if (i == 2) std::printf("\n");
  }
  std::printf("\n");
  for (const Sample& s : rows) {
    if (!s.contiguous || !s.error.empty()) continue;
    const double r = bench::ratio(s.medianUs, s.echoUs);
    std::printf("%s: GetInitialMap median %.1f us = %.2f x the UDP echo round trip %.1f us "
                "(target <= %.0f x: %s)\n",
                s.label.c_str(), s.medianUs, r, s.echoUs, kTargetEchoRatio,
                r <= kTargetEchoRatio ? "met" : "NOT met");
  }
}

int run(int requests) {
  if (std::string p = controller::missingProgram(); !p.empty()) {
    std::printf("ufsmeta_bench: %s not built, nothing measured\n", p.c_str());
    return 1;
  }
  if (std::string why = rig::unavailable(); !why.empty()) {
    std::printf("ufsmeta_bench: skipped, %s\n", why.c_str());
    return 0;
  }
  e2e::NetNamespace ns;
  if (!ns.ok()) {
    std::printf("ufsmeta_bench: skipped, %s\n", ns.error().c_str());
    return 0;
  }

  const auto t0 = Clock::now();
  rig::TempDir tmp;
  if (tmp.path().empty()) {
    std::printf("ufsmeta_bench: cannot make a temporary directory\n");
    return 1;
  }
  const std::string root = tmp.path();
  rig::Rig rg(root, kImageMiB);
  if (!rg.ok()) {
    std::printf("ufsmeta_bench: %s\n", rg.error().c_str());
    return 1;
  }
  const rig::Volume& vol = rg.volume();

  // The files, contiguous ones first, before the allocator is set up for
  // fragments.
  std::vector<Sample> rows;
  for (const auto& [label, name] : {std::pair{"contiguous 1 MiB", "/c1m.bin"}, {"contiguous 64 MiB", "/c64m.bin"},
                                    {"contiguous 1 GiB", "/c1g.bin"}, {"1 fragment", "/f1.bin"},
                                    {"100 fragments", "/f100.bin"}, {"1000 fragments", "/f1000.bin"}}) {
    rows.emplace_back();
    rows.back().label = label;
    rows.back().name = name;
    rows.back().contiguous = rows.size() <= 3;
  }
  const int64_t sizes[] = {int64_t(1) << 20, int64_t(64) << 20, int64_t(1) << 30};
  for (int i = 0; i < 3; ++i) {
    if (!writeContiguous(vol.vol + rows[i].name, sizes[i])) {
      std::printf("ufsmeta_bench: writing %s failed: %s\n", rows[i].name.c_str(), std::strerror(errno));
      return 1;
    }
  }
  // Small requests share the allocator's per-CPU group preallocation, so
  // alternating files on one CPU get alternating blocks.
  std::ofstream("/sys/fs/ext4/" + fs::path(vol.slice).filename().string() + "/mb_stream_req") << 1000000;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &cpus);
  sched_setaffinity(0, sizeof cpus, &cpus);
  {
    int spacer = open((vol.vol + "/spacer.bin").c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (spacer < 0) {
      std::printf("ufsmeta_bench: cannot create the spacer file\n");
      return 1;
    }
    int64_t spacerOff = 0;
    const int wanted[] = {1, 100, 1000};
    for (int i = 0; i < 3; ++i) {
      int got = writeFragmented(vol.vol + rows[3 + i].name, spacer, &spacerOff, wanted[i]);
      if (got != wanted[i] && !g_stop)
        std::printf("ufsmeta_bench: %s has %d extents, not %d\n", rows[3 + i].name.c_str(), got, wanted[i]);
    }
    close(spacer);
  }
  CPU_ZERO(&cpus);
  for (int c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &cpus);
  sched_setaffinity(0, sizeof cpus, &cpus);
  for (Sample& s : rows) s.fsExtents = fiemapCount(vol.vol + s.name);
  sync();
  if (g_stop) return 1;
  const double setupS = std::chrono::duration<double>(Clock::now() - t0).count();

  controller::Stack stack;
  if (std::string why = stack.start(root); !why.empty()) {
    std::printf("ufsmeta_bench: %s\n", why.c_str());
    return 1;
  }
  // The anchor: a bare UDP echo server with the daemon's 10 listener threads.
  Bench bench(vol.vol, udpload::startEcho(10));
  if (!bench.clientOk()) {
    std::printf("ufsmeta_bench: no UDP socket\n");
    return 1;
  }
  if (std::string why = bench.describe(); !why.empty()) {
    std::printf("ufsmeta_bench: %s\n", why.c_str());
    return 1;
  }

  for (Sample& s : rows) bench.measure(&s, requests);
  if (g_stop) {
    std::printf("ufsmeta_bench: interrupted\n");
    return 1;
  }

  std::printf("GetInitialMap latency, brimvexd + libufsmeta + brimvexufsmod over ext4 on a loop device\n");
  std::printf("(read intent, lease dropped in the reply; up to %d requests per file after %d warm-up;\n", requests,
              kWarmup);
  std::printf(" ratio: median against contiguous 1 MiB, resp. 1 fragment; x echo: median against the\n"
              " median round trip of the same request through a bare UDP echo server, measured\n"
              " alternately with the maps; setup %.1f s)\n\n", setupS);
  printTable(rows);
  bool failed = false;
  for (const Sample& s : rows) failed = failed || !s.error.empty();
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int requests = 300;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--requests") == 0 && i + 1 < argc) {
      requests = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: ufsmeta_bench [--requests N]\n");
      return 2;
    }
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (geteuid() != 0) {
    std::printf("ufsmeta_bench: skipped, needs root (loop devices, mounts, a network namespace)\n");
    return 0;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  return run(requests);
}
