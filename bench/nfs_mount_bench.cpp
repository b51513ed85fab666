// Sequential write and read at 1 MiB through the client host's NFS mount
// (FUSE bridge over libnfs), against the same export copied with libnfs's own
// nfs-cp, and against the controller's local ext4, in one run; prints the
// rates and the ratios. Target: the mount costs at most 10 % against libnfs
// alone. Needs root, loop devices, nfs-ganesha and /dev/fuse.
// bench-libs: brimvex_rig brimvex_prefix
// bench-targets: kernelhost kmount khtestmod
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "fixtures/kernelhost.h"
#include "fixtures/nfsrig.h"

namespace {

constexpr size_t kChunk = size_t(1) << 20;
constexpr size_t kTotal = size_t(256) << 20;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// MB/s of writing kTotal in 1 MiB writes to path (synced), or -1.
double writeRate(const std::string& path) {
  std::vector<char> buf(kChunk, 'w');
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return -1;
  double t0 = now();
  for (size_t off = 0; off < kTotal; off += kChunk)
    if (pwrite(fd, buf.data(), kChunk, off_t(off)) != ssize_t(kChunk)) {
      close(fd);
      return -1;
    }
  if (fsync(fd) != 0) return -1;
  double t = now() - t0;
  close(fd);
  return double(kTotal) / t / 1e6;
}

double readRate(const std::string& path, bool dropCache) {
  std::vector<char> buf(kChunk);
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  if (dropCache) posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  double t0 = now();
  size_t got = 0;
  for (ssize_t n; (n = pread(fd, buf.data(), kChunk, off_t(got))) > 0;) got += size_t(n);
  double t = now() - t0;
  close(fd);
  return got == kTotal ? double(kTotal) / t / 1e6 : -1;
}

double timed(const std::string& cmd) {
  double t0 = now();
  if (rig::run(cmd + " >/dev/null 2>&1") != 0) return -1;
  return double(kTotal) / (now() - t0) / 1e6;
}

}  // namespace

int main() {
  // The programs it runs are those of its own build.
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  setenv("BRIMVEX_BUILD", std::filesystem::path(exe).parent_path().parent_path().c_str(), 0);
  if (std::string why = rig::unavailable(); !why.empty()) {
    printf("nfs_mount_bench: skipped: %s\n", why.c_str());
    return 0;
  }
  if (std::string why = rig::nfsUnavailable(); !why.empty()) {
    printf("nfs_mount_bench: skipped: %s\n", why.c_str());
    return 0;
  }
  rig::TempDir tmp;
  rig::Rig r(tmp.path(), 1024);
  if (!r.ok()) return fprintf(stderr, "%s\n", r.error().c_str()), 1;
  const std::string vol = r.volume().vol;
  rig::NfsRig n(tmp.path(), vol);
  if (!n.ok()) return fprintf(stderr, "%s\n", n.error().c_str()), 1;
  const rig::Hosts& h = n.hosts();
  std::string mnt = h.clientRoot + "/mnt";
  std::filesystem::create_directories(mnt);
  std::unique_ptr<rig::KernelHost> kh;
  {
    rig::InNetns in(h.clientNs);
    kh = std::make_unique<rig::KernelHost>(h.clientRoot,
                                           std::vector<std::string>{rig::buildDir() + "/lib/khtestmod.so"});
  }
  if (!kh->ok()) return fprintf(stderr, "%s\n", kh->error().c_str()), 1;
  std::string kmount = "BRIMVEX_ROOT=" + rig::shellQuote(h.clientRoot) + " " + rig::buildDir() + "/bin/kmount ";
  if (rig::run(kmount + "-F nfs controller:" + rig::shellQuote(vol) + " " + rig::shellQuote(mnt)) != 0)
    return fprintf(stderr, "mount failed\n"), 1;

  std::string local = tmp.path() + "/local.src";
  writeRate(local);
  std::string nsx = "nsenter --net=/run/netns/" + h.clientNs + " ";
  std::string url = "nfs://" + h.controllerAddr + vol;

  double mntW = writeRate(mnt + "/via-mount");
  double nfsW = timed(nsx + "nfs-cp " + rig::shellQuote(local) + " " + rig::shellQuote(url + "/via-libnfs"));
  double extW = writeRate(vol + "/via-ext4");
  // Reads: the server's page cache is warm for both NFS readers alike.
  double mntR = readRate(mnt + "/via-mount", false);
  double nfsR = timed(nsx + "nfs-cp " + rig::shellQuote(url + "/via-libnfs") + " " +
                      rig::shellQuote(tmp.path() + "/local.dst"));
  double extR = readRate(vol + "/via-ext4", true);
  rig::run(kmount + "-u " + rig::shellQuote(mnt));

  printf("sequential 1 MiB, %zu MiB     write MB/s   read MB/s\n", kTotal >> 20);
  printf("  client mount (FUSE+libnfs)  %10.1f  %10.1f\n", mntW, mntR);
  printf("  libnfs nfs-cp               %10.1f  %10.1f\n", nfsW, nfsR);
  printf("  controller ext4             %10.1f  %10.1f\n", extW, extR);
  printf("  ratio mount/libnfs          %10.2f  %10.2f   (target >= 0.90)\n", mntW / nfsW, mntR / nfsR);
  printf("  ratio mount/ext4            %10.2f  %10.2f\n", mntW / extW, mntR / extR);
  return 0;
}
