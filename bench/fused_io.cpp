// Throughput of the client's fused mount on the two-host rig, in one run:
// fio and perf through the fused mount, through the same mount unfused (the
// NFS path, with the page caches dropped before each run, and warm), and on a
// raw O_DIRECT loop device of the same kind as the shared disk; sequential
// read and write at 1 MiB and 64 KiB with one and four jobs, and 4 KiB random
// reads. Prints a table and the ratios. Targets: fused sequential 1 MiB read
// and write at least 0.9 x raw, and ahead of cold NFS. Needs root, loop
// devices, nfs-ganesha, fio and /dev/fuse.
// bench-libs: brimvex_rig brimvex_prefix
// bench-targets: kernelhost kmount ksyms_nm brimvexd ufsmeta brimvexufsmod brimvexfsmod brimvexfs Brimvexconfig perf
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common.h"
#include "fixtures/kernelhost.h"
#include "fixtures/rig.h"

namespace {

constexpr int kSizeMiB = 256;

struct Case {
  const char* name;
  const char* rw;
  const char* bs;
  int jobs;
};

const Case kCases[] = {
    {"seq write 1M x1", "write", "1M", 1}, {"seq read 1M x1", "read", "1M", 1},
    {"seq write 1M x4", "write", "1M", 4}, {"seq read 1M x4", "read", "1M", 4},
    {"seq write 64K x1", "write", "64k", 1}, {"seq read 64K x1", "read", "64k", 1},
    {"rand read 4K x1", "randread", "4k", 1},
};

std::string stackScript() { return rig::scriptPath().substr(0, rig::scriptPath().rfind('/')) + "/clientstack.sh"; }

std::string slurp(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void dropCaches() {
  sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

// MB/s summed over the jobs from fio's terse JSON, or -1.
double fioRate(const std::string& out, bool write) {
  std::regex re(std::string("\"") + (write ? "write" : "read") + "\"\\s*:\\s*\\{[^}]*?\"bw_bytes\"\\s*:\\s*([0-9]+)");
  std::smatch m;
  if (!std::regex_search(out, m, re)) return -1;
  return std::stod(m[1]) / 1e6;
}

class Bench {
 public:
  Bench() : dir_(tmp_.path() + "/s") {}
  ~Bench() { rig::run("bash " + rig::shellQuote(stackScript()) + " down " + rig::shellQuote(dir_) + " >/dev/null 2>&1"); }

  bool up(std::string* why) {
    std::string out;
    if (rig::run("bash " + rig::shellQuote(stackScript()) + " up " + rig::shellQuote(dir_) + " --build " +
                     rig::shellQuote(rig::buildDir()) + " --size 1400 --guard " + std::to_string(getpid()) + " 2>&1",
                 &out) != 0) {
      *why = out;
      return false;
    }
    std::string state = slurp(dir_ + "/stack.state");
    std::smatch m;
    if (std::regex_search(state, m, std::regex("MNT=([^\n]*)"))) mnt_ = m[1];
    if (mnt_.empty()) {
      *why = "no mount in the stack's state";
      return false;
    }
    // A scratch loop device of the same kind as the shared disk: the raw
    // figures are measured there, so raw writes never touch the volume.
    if (rig::run("truncate -s " + std::to_string(kSizeMiB * 4 + 64) + "M " + rig::shellQuote(tmp_.path() + "/raw.img") +
                     " && losetup -f --show " + rig::shellQuote(tmp_.path() + "/raw.img"),
                 &out) != 0) {
      *why = "losetup: " + out;
      return false;
    }
    raw_ = out.substr(0, out.find('\n'));
    return true;
  }
  void detachRaw() {
    if (!raw_.empty()) rig::run("losetup -d " + raw_);
    raw_.clear();
  }
  int client(const std::string& cmd, std::string* out = nullptr) {
    return rig::run("bash " + rig::shellQuote(stackScript()) + " run-client " + rig::shellQuote(dir_) + " " + cmd +
                        " 2>&1",
                    out);
  }
  bool fuse(bool on, std::string* out) {
    return client(rig::shellQuote(clientRoot() + "/opt/Brimvex/bin/Brimvexconfig") + (on ? " FUSE " : " UNFUSE ") +
                      rig::shellQuote(mnt_),
                  out) == 0;
  }
  std::string clientRoot() { return mnt_.substr(0, mnt_.rfind('/')); }

  // fio on a file per job in dir (or on the raw device), MB/s.
  double fio(const Case& c, const std::string& where, bool rawDevice, bool cold) {
    std::string target = rawDevice ? "--filename=" + raw_ : "--directory=" + rig::shellQuote(where) +
                                                                " --filename_format='fio.$jobnum'";
    std::string common = " --name=b " + target + " --size=" + std::to_string(kSizeMiB) + "M --direct=1" +
                         " --ioengine=psync --iodepth=1 --numjobs=" + std::to_string(c.jobs) + " --bs=" + c.bs +
                         " --group_reporting --output-format=json";
    if (rawDevice && c.jobs > 1) common += " --offset_increment=" + std::to_string(kSizeMiB) + "M";
    std::string out;
    bool write = std::string(c.rw) == "write";
    if (!write) {
      // Lay the data out first, then read it.
      std::string lay = "fio" + common + " --rw=write --bs=1M";
      if (rawDevice ? rig::run(lay + " >/dev/null 2>&1") != 0 : client(lay, &out) != 0) return -1;
    }
    if (cold) dropCaches();
    std::string cmd = "fio" + common + " --rw=" + c.rw + (std::string(c.rw) == "randread" ? " --runtime=10 --time_based" : "");
    int rc = rawDevice ? rig::run(cmd + " 2>&1", &out) : client(cmd, &out);
    if (rc != 0) {
      std::fprintf(stderr, "fio failed: %s\n", out.substr(0, 400).c_str());
      return -1;
    }
    if (!rawDevice) client("rm -f " + rig::shellQuote(where) + "/fio.*");
    return fioRate(out, write);
  }
  // perf's write then read of one file, MB/s of each.
  std::pair<double, double> perf(const std::string& file, int threads) {
    std::string out;
    std::string cmd = rig::buildDir() + "/bin/perf -o wr -b 1m -s " + std::to_string(kSizeMiB) + "m -d 1" +
                      (threads > 1 ? " -t " + std::to_string(threads) : std::string()) + " " + rig::shellQuote(file);
    if (client(cmd, &out) != 0) return {-1, -1};
    double w = 0, r = 0;
    std::regex re("(wrote|read)\\s.*MB/s:\\s*([0-9.]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
      ((*it)[1] == "wrote" ? w : r) += std::stod((*it)[2]);
    return {w, r};
  }
  const std::string& mnt() const { return mnt_; }

 private:
  rig::TempDir tmp_;
  std::string dir_, mnt_, raw_;
};

}  // namespace

int main() {
  if (geteuid() != 0) {
    std::printf("fused_io: skipped: needs root\n");
    return 0;
  }
  if (std::string why = rig::unavailable(); !why.empty()) {
    std::printf("fused_io: skipped: %s\n", why.c_str());
    return 0;
  }
  if (rig::run("command -v fio >/dev/null") != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
    std::printf("fused_io: skipped: needs fio and /dev/fuse\n");
    return 0;
  }
  Bench b;
  std::string why;
  if (!b.up(&why)) {
    std::printf("fused_io: rig failed: %s\n", why.c_str());
    return 1;
  }
  std::string out;
  if (!b.fuse(true, &out)) {
    std::printf("fused_io: FUSE failed: %s\n", out.c_str());
    return 1;
  }
  std::map<std::string, std::map<std::string, double>> t;  // mode -> case -> MB/s
  const char* modes[] = {"fused", "raw", "nfs cold", "nfs warm"};
  for (const Case& c : kCases) t["fused"][c.name] = b.fio(c, b.mnt(), false, true);
  auto pf = b.perf(b.mnt() + "/perf.bin", 1);
  for (const Case& c : kCases) t["raw"][c.name] = b.fio(c, "", true, true);
  if (!b.fuse(false, &out)) std::printf("fused_io: UNFUSE failed: %s\n", out.c_str());
  for (const Case& c : kCases) t["nfs cold"][c.name] = b.fio(c, b.mnt(), false, true);
  for (const Case& c : kCases) t["nfs warm"][c.name] = b.fio(c, b.mnt(), false, false);
  auto pn = b.perf(b.mnt() + "/perf.bin", 1);
  b.detachRaw();

  std::printf("\nfio, MB/s (psync, queue depth 1 per job, %d MiB per job, O_DIRECT)\n", kSizeMiB);
  std::printf("%-18s", "");
  for (const char* m : modes) std::printf("%12s", m);
  std::printf("%14s%14s\n", "fused/raw", "fused/nfs");
  for (const Case& c : kCases) {
    std::printf("%-18s", c.name);
    for (const char* m : modes) std::printf("%12.1f", t[m][c.name]);
    double f = t["fused"][c.name];
    std::printf("%14.2f%14.2f\n", bench::ratio(f, t["raw"][c.name]), bench::ratio(f, t["nfs cold"][c.name]));
  }
  std::printf("\nperf -o wr -b 1m -s %dm -d 1: fused write %.1f read %.1f MB/s; NFS write %.1f read %.1f MB/s\n",
              kSizeMiB, pf.first, pf.second, pn.first, pn.second);
  std::printf("\ntargets: fused seq 1M read and write >= 0.90 x raw and above cold NFS\n");
  bool ok = true;
  for (const char* n : {"seq write 1M x1", "seq read 1M x1"}) {
    double r = bench::ratio(t["fused"][n], t["raw"][n]);
    bool met = r >= 0.9 && t["fused"][n] > t["nfs cold"][n];
    std::printf("  %-18s %.2f x raw, %.2f x cold NFS: %s\n", n, r, bench::ratio(t["fused"][n], t["nfs cold"][n]),
                met ? "met" : "MISSED");
    ok = ok && met;
  }
  return ok ? 0 : 2;
}
