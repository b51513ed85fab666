// Throughput of the client's fused mount on the two-host rig, in one run:
// fio and perf through the fused mount, through the same mount unfused (the
// NFS path, with the page cache dropped before each run, and warm), and on a
// raw O_DIRECT loop device of the same kind as the shared disk; sequential
// read and write (new files, and over laid-out ones) at 1 MiB and 64 KiB
// with one and four jobs, and 4 KiB random reads. Prints a table and the ratios. Targets: fused sequential 1 MiB read
// and write at least 0.9 x raw, and ahead of cold NFS. Needs root, loop
// devices, nfs-ganesha, fio and /dev/fuse.
// bench-libs: brimvex_rig brimvex_prefix
// bench-targets: kernelhost kmount ksyms_nm brimvexd ufsmeta brimvexufsmod brimvexfsmod brimvexfs Brimvexconfig perf
#include <unistd.h>

#include <cstdio>
#include <filesystem>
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
  bool overwrite = false;  // writes over a file laid out before (no allocation)
};

const Case kCases[] = {
    {"seq write 1M x1", "write", "1M", 1}, {"seq read 1M x1", "read", "1M", 1},
    {"seq write 1M x4", "write", "1M", 4}, {"seq read 1M x4", "read", "1M", 4},
    {"seq overwr 1M x1", "write", "1M", 1, true}, {"seq overwr 1M x4", "write", "1M", 4, true},
    {"seq write 64K x1", "write", "64k", 1}, {"seq read 64K x1", "read", "64k", 1},
    {"seq write 64K x4", "write", "64k", 4}, {"seq read 64K x4", "read", "64k", 4},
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
  ~Bench() {
    detachRaw();
    rig::run("bash " + rig::shellQuote(stackScript()) + " down " + rig::shellQuote(dir_) + " >/dev/null 2>&1");
  }

  bool up(std::string* why) {
    std::string out;
    if (rig::run("bash " + rig::shellQuote(stackScript()) + " up " + rig::shellQuote(dir_) + " --build " +
                     rig::shellQuote(rig::buildDir()) + " --size 2048 --guard " + std::to_string(getpid()) + " 2>&1",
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
    // A scratch loop device of the same kind as the shared disk (a sparse
    // image on the same file system, attached the way the rig attached the
    // whole disk): the raw figures are measured there, so raw writes never
    // touch the volume.
    std::smatch w;
    if (!std::regex_search(state, w, std::regex("WHOLE=([^\n]*)"))) {
      *why = "no whole-disk device in the stack's state";
      return false;
    }
    std::string dio;
    rig::run("losetup -n -O DIO " + std::string(w[1]), &dio);
    dio_ = dio.find('1') != std::string::npos;
    out.clear();
    if (rig::run("truncate -s " + std::to_string(kSizeMiB * 4 + 64) + "M " + rig::shellQuote(tmp_.path() + "/raw.img") +
                     " && losetup -f --show --direct-io=" + (dio_ ? "on " : "off ") +
                     rig::shellQuote(tmp_.path() + "/raw.img"),
                 &out) != 0) {
      *why = "losetup: " + out;
      return false;
    }
    raw_ = out.substr(0, out.find('\n'));
    if (raw_.rfind("/dev/loop", 0) != 0) {
      *why = "losetup gave no device: " + out;
      raw_.clear();
      return false;
    }
    // The device must be ours and writable (it lies beyond the volume).
    std::string back;
    rig::run("losetup -n -O BACK-FILE,RO " + raw_, &back);
    if (back.find("raw.img") == std::string::npos ||
        rig::run("dd if=/dev/zero of=" + raw_ + " bs=1M count=1 oflag=direct status=none 2>&1", &out) != 0) {
      *why = "raw device " + raw_ + " not usable: " + back + out;
      return false;
    }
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
  bool directLoop() const { return dio_; }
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
    if (!write || c.overwrite) {
      // Lay the data out first, then read it or write over it.
      std::string lay = "fio" + common + " --rw=write --bs=1M";
      if (rawDevice ? rig::run(lay + " >/dev/null 2>&1") != 0 : client(lay, &out) != 0) return -1;
    }
    out.clear();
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
  // perf's write, then its read of the same file (or of the raw device),
  // MB/s of each; the caches are dropped before the read when cold.
  std::pair<double, double> perf(const std::string& where, bool rawDevice, const char* bs, bool cold) {
    std::string file = rawDevice ? raw_ : where + "/perf.bin";
    std::string base = rig::shellQuote(rig::buildDir() + "/bin/perf") + " -b " + bs + " -s " +
                       std::to_string(kSizeMiB) + "m -d 1" + (rawDevice ? " -r 0 " : " ") + rig::shellQuote(file);
    auto rate = [&](const std::string& out, const char* verb) {
      std::smatch m;
      if (!std::regex_search(out, m, std::regex(std::string(verb) + "\\s.*MB/s:\\s*([0-9.]+)"))) return -1.0;
      return std::stod(m[1]) * 1.048576;  // perf counts MiB
    };
    std::string out;
    double w = -1, r = -1;
    if (cold) dropCaches();
    if ((rawDevice ? rig::run(base + " -o w 2>&1", &out) : client(base + " -o w", &out)) == 0)
      w = rate(out, "wrote");
    out.clear();
    if (cold) dropCaches();
    if ((rawDevice ? rig::run(base + " -o r 2>&1", &out) : client(base + " -o r", &out)) == 0) r = rate(out, "read");
    if (!rawDevice) client("rm -f " + rig::shellQuote(file));
    return {w, r};
  }
  const std::string& mnt() const { return mnt_; }

 private:
  rig::TempDir tmp_;
  std::string dir_, mnt_, raw_;
  bool dio_ = false;
};

}  // namespace

int main() {
  if (geteuid() != 0) {
    std::printf("fused_io: skipped: needs root\n");
    return 0;
  }
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  setenv("BRIMVEX_BUILD", std::filesystem::path(exe).parent_path().parent_path().c_str(), 0);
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
  const char* perfSizes[] = {"1m", "64k"};
  std::vector<std::string> perfRows;
  for (const char* bs : perfSizes)
    for (const char* op : {"write", "read"}) perfRows.push_back(std::string("perf ") + op + " " + bs + " x1");
  auto perfInto = [&](const char* mode, bool rawDevice, bool cold) {
    for (const char* bs : perfSizes) {
      auto [w, r] = b.perf(b.mnt(), rawDevice, bs, cold);
      t[mode][std::string("perf write ") + bs + " x1"] = w;
      t[mode][std::string("perf read ") + bs + " x1"] = r;
    }
  };
  // The fused path and the raw device alike read what the host's page cache
  // holds of the disk images; the NFS path is measured with the page cache
  // dropped (cold) and without (warm).
  for (const Case& c : kCases) t["fused"][c.name] = b.fio(c, b.mnt(), false, false);
  perfInto("fused", false, false);
  std::string vstats;
  b.client(rig::shellQuote(b.clientRoot() + "/opt/Brimvex/bin/Brimvexconfig") + " VSTATS", &vstats);
  for (const Case& c : kCases) t["raw"][c.name] = b.fio(c, "", true, false);
  perfInto("raw", true, false);
  if (!b.fuse(false, &out)) std::printf("fused_io: UNFUSE failed: %s\n", out.c_str());
  for (const Case& c : kCases) t["nfs cold"][c.name] = b.fio(c, b.mnt(), false, true);
  perfInto("nfs cold", false, true);
  for (const Case& c : kCases) t["nfs warm"][c.name] = b.fio(c, b.mnt(), false, false);
  perfInto("nfs warm", false, false);
  b.detachRaw();

  std::printf("\nMB/s: fio psync and perf, queue depth 1 per job, %d MiB per job, O_DIRECT; raw = a loop device "
              "over a sparse image beside the shared disk's (direct-io=%s, as the shared disk); page cache dropped "
              "before each nfs cold run only\n",
              kSizeMiB, b.directLoop() ? "on" : "off");
  std::printf("%-18s", "");
  for (const char* m : modes) std::printf("%12s", m);
  std::printf("%12s%12s%12s\n", "fused/raw", "fused/nfs", "f/nfs warm");
  std::vector<std::string> rows;
  for (const Case& c : kCases) rows.push_back(c.name);
  rows.insert(rows.end(), perfRows.begin(), perfRows.end());
  for (const std::string& n : rows) {
    std::printf("%-18s", n.c_str());
    for (const char* m : modes) std::printf("%12.1f", t[m][n]);
    double f = t["fused"][n];
    std::printf("%12.2f%12.2f%12.2f\n", bench::ratio(f, t["raw"][n]), bench::ratio(f, t["nfs cold"][n]),
                bench::ratio(f, t["nfs warm"][n]));
  }
  std::smatch m;
  if (std::regex_search(vstats, m, std::regex("Fused[^\n]*"))) std::printf("\nclient VSTATS after the fused runs: %s\n", std::string(m[0]).c_str());
  std::printf("\ntargets: fused seq 1M read and write >= 0.90 x raw and above cold NFS\n");
  bool ok = true;
  for (const char* n : {"seq write 1M x1", "seq overwr 1M x1", "seq read 1M x1", "seq write 1M x4",
                        "seq overwr 1M x4", "seq read 1M x4", "perf write 1m x1", "perf read 1m x1"}) {
    double r = bench::ratio(t["fused"][n], t["raw"][n]);
    bool met = r >= 0.9 && t["fused"][n] > t["nfs cold"][n];
    std::printf("  %-18s %.2f x raw, %.2f x cold NFS: %s\n", n, r, bench::ratio(t["fused"][n], t["nfs cold"][n]),
                met ? "met" : "MISSED");
    ok = ok && met;
  }
  return ok ? 0 : 2;
}
