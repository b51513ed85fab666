// Hole allocation of the UFS routines: a 1 GiB hole of an ext4 file on the
// loop-device volume rig filled as the block-map module asks for it (64 MiB
// per call, ufs_fiemap_fill), against writing and syncing the same bytes of
// zeros into a new file.
//
//   hole_fill_bench
//
// Needs root, loop devices and ext4; without them it says why and exits 0.
// bench-libs: brimvex_khost brimvex_rig
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "fixtures/rig.h"
#include "platform/kernel/ufs_fiemap.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kImageMiB = 2400;
constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kHole = 1024 * kMiB;
constexpr int64_t kCall = 64 * kMiB;

double seconds(Clock::time_point a) {
  return std::chrono::duration<double>(Clock::now() - a).count();
}

// Writes len bytes of zeros at 0 and syncs them; seconds, or -1.
double writeZeros(const std::string& path, int64_t len) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return -1;
  std::vector<char> zeros(4 * kMiB, 0);
  auto t0 = Clock::now();
  for (int64_t off = 0; off < len; off += int64_t(zeros.size()))
    if (pwrite(fd, zeros.data(), zeros.size(), off) != ssize_t(zeros.size())) {
      close(fd);
      return -1;
    }
  bool ok = fdatasync(fd) == 0;
  double s = seconds(t0);
  close(fd);
  return ok ? s : -1;
}

}  // namespace

int main() {
  std::string why = rig::unavailable();
  if (!why.empty()) {
    std::printf("hole_fill_bench: skipped: %s\n", why.c_str());
    return 0;
  }
  rig::TempDir tmp;
  rig::Rig rg(tmp.path(), kImageMiB);
  if (!rg.ok()) {
    std::printf("hole_fill_bench: %s\n", rg.error().c_str());
    return 1;
  }
  const std::string vol = rg.volume().vol;
  double anchor = writeZeros(vol + "/zeros", kHole);
  unlink((vol + "/zeros").c_str());
  if (anchor <= 0) {
    std::printf("hole_fill_bench: cannot write the anchor file\n");
    return 1;
  }

  // The fill with buffered zeros, then with direct ones (as the kernel
  // host's allocation runs), each over a fresh sparse file.
  double fill[2] = {};
  for (int direct = 0; direct < 2; ++direct) {
    const std::string path = vol + (direct ? "/sparse.direct" : "/sparse");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int ro = open(path.c_str(), O_RDONLY);  // the back end's own open: no lease
    char head[4096] = {1};
    if (fd < 0 || ro < 0 || pwrite(fd, head, sizeof head, 0) != ssize_t(sizeof head) ||
        pwrite(fd, head, sizeof head, 4096 + kHole) != ssize_t(sizeof head) || fdatasync(fd) != 0) {
      std::printf("hole_fill_bench: cannot make the sparse file\n");
      return 1;
    }
    int dfd = direct ? open(path.c_str(), O_WRONLY | O_DIRECT) : -1;
    auto t0 = Clock::now();
    for (int64_t off = 4096; off < 4096 + kHole; off += kCall)
      if (int rc = ufs_fiemap_fill(ro, fd, off, int32_t(std::min(kCall, 4096 + kHole - off)), dfd); rc != 0) {
        std::printf("hole_fill_bench: fill at %lld failed: %d\n", static_cast<long long>(off), rc);
        return 1;
      }
    fill[direct] = seconds(t0);
    if (dfd >= 0) close(dfd);
    close(ro);
    close(fd);
    unlink(path.c_str());
  }

  const double mib = double(kHole) / double(kMiB);
  std::printf("Hole allocation, ext4 on a loop device, %.0f MiB\n", mib);
  std::printf("  %-34s %8.2f s %8.2f ms/MiB\n", "zeros written and synced (anchor)", anchor,
              anchor * 1000 / mib);
  std::printf("  %-34s %8.2f s %8.2f ms/MiB  ratio %.2f\n", "hole filled, buffered zeros", fill[0],
              fill[0] * 1000 / mib, fill[0] / anchor);
  std::printf("  %-34s %8.2f s %8.2f ms/MiB  ratio %.2f\n", "hole filled, direct zeros", fill[1],
              fill[1] * 1000 / mib, fill[1] / anchor);
  return 0;
}
