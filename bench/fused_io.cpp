// Throughput of the client's fused mount on the two-host rig, in one run:
// fio and perf through the fused mount, through the same mount unfused (the
// NFS path, with the page cache dropped before each run, and warm), and on a
// raw O_DIRECT loop device of the same kind as the shared disk (both attached
// with direct I/O unless RIG_DIRECT_IO says otherwise, both images written
// through first unless RIG_WRITTEN says otherwise); sequential read and
// write (new files, and over laid-out ones) at 1 MiB and 64 KiB with one,
// four and sixteen jobs, 4 KiB random reads, and small files (cp of 40 files
// of 200 KB, tar x of the source tree). For the fused new-file writes it
// prints maps per GiB and the bytes the disk received per byte of data.
// Prints a table, the ratios and the targets beside them. FUSED_IO_CASES (a
// regular expression) picks cases by name. Needs root, loop devices,
// nfs-ganesha, fio and /dev/fuse. Every case starts with the client kernel
// host's serving threads back at their pool. Then the kernel host's CPU per
// 4 KiB read before and right after a 16-job burst, and its system calls per
// 1 MiB request (strace -c); --serving: only these.
// bench-libs: brimvex_rig brimvex_prefix
// bench-targets: kernelhost kmount ksyms_nm brimvexd ufsmeta brimvexufsmod brimvexfsmod brimvexfs Brimvexconfig perf
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common.h"
#include "fixtures/kernelhost.h"
#include "fixtures/rig.h"
#include "platform/kernel/vfs_fuse.h"

namespace {

constexpr int kSizeMiB = 256;

struct Case {
  const char* name;
  const char* rw;
  const char* bs;
  int jobs;
  bool overwrite = false;  // writes over a file laid out before (no allocation)
  int sizeMiB = kSizeMiB;  // per job
};

const Case kCases[] = {
    {"seq write 1M x1", "write", "1M", 1}, {"seq read 1M x1", "read", "1M", 1},
    {"seq write 1M x4", "write", "1M", 4}, {"seq read 1M x4", "read", "1M", 4},
    {"seq write 1M x16", "write", "1M", 16, false, 64},
    {"seq overwr 1M x1", "write", "1M", 1, true}, {"seq overwr 1M x4", "write", "1M", 4, true},
    {"seq write 64K x1", "write", "64k", 1}, {"seq read 64K x1", "read", "64k", 1},
    {"seq write 64K x4", "write", "64k", 4}, {"seq read 64K x4", "read", "64k", 4},
    {"rand read 4K x1", "randread", "4k", 1}, {"rand read 4K x16", "randread", "4k", 16, false, 64},
};

// Cases whose names match FUSED_IO_CASES (a regular expression), all without it.
bool wanted(const std::string& name) {
  const char* re = std::getenv("FUSED_IO_CASES");
  return !re || !*re || std::regex_search(name, std::regex(re));
}

std::string stackScript() { return rig::scriptPath().substr(0, rig::scriptPath().rfind('/')) + "/clientstack.sh"; }

std::string sourceDir() {
  const std::string p = rig::scriptPath();
  return p.substr(0, p.rfind("/tests/fixtures/"));
}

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
    const std::regex kh("(^|\n)CLI_KH=([0-9]+)");
    for (std::sregex_iterator i(state.begin(), state.end(), kh), e; i != e; ++i)
      kh_ = std::stoi((*i)[2]);
    // A scratch loop device of the same kind as the shared disk (an image on
    // the same file system, written through like the shared disk's, attached
    // the way the rig attached the whole disk): the raw figures are measured
    // there, so raw writes never touch the volume.
    std::smatch w;
    if (!std::regex_search(state, w, std::regex("WHOLE=([^\n]*)"))) {
      *why = "no whole-disk device in the stack's state";
      return false;
    }
    std::string dio;
    rig::run("losetup -n -O DIO " + std::string(w[1]), &dio);
    dio_ = dio.find('1') != std::string::npos;
    out.clear();
    const std::string rawImg = rig::shellQuote(tmp_.path() + "/raw.img");
    written_ = std::string(std::getenv("RIG_WRITTEN") ? std::getenv("RIG_WRITTEN") : "") == "on";
    if (rig::run("truncate -s " + std::to_string(kSizeMiB * 4 + 64) + "M " + rawImg +
                     (written_ ? " && dd if=/dev/zero of=" + rawImg + " bs=4M count=" +
                                    std::to_string((kSizeMiB * 4 + 64) / 4) + " oflag=direct conv=notrunc status=none"
                              : std::string()) +
                     " && losetup -f --show --direct-io=" + (dio_ ? "on " : "off ") +
                     rig::shellQuote(tmp_.path() + "/raw.img"),
                 &out) != 0) {
      *why = "losetup: " + out;
      return false;
    }
    std::smatch sl;
    const std::string rigState = slurp(dir_ + "/rig.state");
    if (std::regex_search(rigState, sl, std::regex("SLICE=([^\n]*)"))) slice_ = sl[1];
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
  bool writtenImages() const { return written_; }
  pid_t kernelHost() const { return kh_; }

  // The client kernel host's serving threads (named so), -1 when it names none.
  int servingThreads() const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(kh_) + "/task", ec)) {
      std::string comm = slurp(e.path() / "comm");
      n += comm == std::string(kFuseServingThreadName) + "\n";
    }
    return n > 0 ? n : -1;
  }
  // Waits until the serving threads are back at their pool, for a case to
  // start from a known count.
  void settle() {
    for (int i = 0; i < 600 && servingThreads() > kFuseServingPool; ++i) usleep(100000);
    if (servingThreads() > kFuseServingPool)
      std::fprintf(stderr, "fused_io: %d serving threads, not %d\n", servingThreads(), kFuseServingPool);
  }
  // CPU time of the client kernel host so far, µs.
  double hostCpuUs() const {
    std::string st = slurp("/proc/" + std::to_string(kh_) + "/stat");
    std::istringstream in(st.substr(st.rfind(')') + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; i <= 15 && in >> f; ++i)
      if (i >= 14) ticks += std::stod(f);
    return ticks * 1e6 / double(sysconf(_SC_CLK_TCK));
  }
  // fio on the fused mount with extra options; its output.
  std::string fioRun(const std::string& opts) {
    std::string out;
    client("fio --name=s --directory=" + rig::shellQuote(mnt_) + " --filename_format='srv.$jobnum' --direct=1" +
               " --ioengine=psync --iodepth=1 --group_reporting --output-format=json " + opts,
           &out);
    return out;
  }

  std::string scratch() const { return tmp_.path(); }
  std::string clientRoot() { return mnt_.substr(0, mnt_.rfind('/')); }

  // fio on a file per job in dir (or on the raw device), MB/s.
  double fio(const Case& c, const std::string& where, bool rawDevice, bool cold, const std::string& extra = "") {
    if (!rawDevice) settle();
    std::string target = rawDevice ? "--filename=" + raw_ : "--directory=" + rig::shellQuote(where) +
                                                                " --filename_format='fio.$jobnum'";
    std::string common = " --name=b " + target + " --size=" + std::to_string(c.sizeMiB) + "M --direct=1" +
                         " --ioengine=psync --iodepth=1 --numjobs=" + std::to_string(c.jobs) + " --bs=" + c.bs +
                         " --group_reporting --output-format=json";
    if (rawDevice && c.jobs > 1) common += " --offset_increment=" + std::to_string(c.sizeMiB) + "M";
    std::string out;
    bool write = std::string(c.rw) == "write";
    if (!write || c.overwrite) {
      // Lay the data out first, then read it or write over it.
      std::string lay = "fio" + common + " --rw=write --bs=1M";
      if (rawDevice ? rig::run(lay + " >/dev/null 2>&1") != 0 : client(lay, &out) != 0) return -1;
    }
    out.clear();
    if (cold) dropCaches();
    std::string cmd = "fio" + common + " --rw=" + c.rw + (std::string(c.rw) == "randread" ? " --runtime=10 --time_based" : "") + extra;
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
    if (!rawDevice) settle();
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
  // Seconds the client takes to copy the tree at src into a new directory
  // of the mount with cmd ("cp -r" or "tar x"), or -1.
  double copyIn(const std::string& how, const std::string& src) {
    static int n = 0;
    const std::string dst = mnt_ + "/copy." + std::to_string(++n);
    const std::string op = how == "tar" ? "mkdir " + rig::shellQuote(dst) + " && tar xf " + rig::shellQuote(src) +
                                              " -C " + rig::shellQuote(dst)
                                        : "cp -r " + rig::shellQuote(src) + " " + rig::shellQuote(dst);
    const std::string script = "s=$(date +%s%N); " + op + " || exit 1; e=$(date +%s%N); echo ELAPSED $((e - s))";
    std::string out;
    if (client("bash -c " + rig::shellQuote(script), &out) != 0) return -1;
    client("rm -rf " + rig::shellQuote(dst));
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("ELAPSED ([0-9]+)"))) return -1;
    return std::stod(m[1]) / 1e9;
  }
  // Bytes written so far to the controller's file system (the slice the
  // controller mounts; clients write the whole disk's device).
  double controllerWritten() const {
    std::string dev = slice_.substr(slice_.rfind('/') + 1);
    std::ifstream f("/sys/block/" + dev + "/stat");
    double v[7] = {};
    for (double& x : v) f >> x;
    return v[6] * 512;
  }
  // Maps the client asked for so far (initial and extended), from VSTATS.
  long mapsAsked() {
    std::string out;
    client(rig::shellQuote(clientRoot() + "/opt/Brimvex/bin/Brimvexconfig") + " VSTATS", &out);
    long n = 0;
    std::smatch m;
    std::regex re("(InitialMap|ExtendedMap)\\s+Sent:\\s*([0-9]+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
      n += std::stol((*it)[2]);
    return n;
  }

 private:
  rig::TempDir tmp_;
  std::string dir_, mnt_, raw_, slice_;
  bool dio_ = false;
  bool written_ = false;
  pid_t kh_ = -1;
};

// Requests fio completed (all jobs, reads and writes), or -1.
double fioIos(const std::string& out) {
  double n = 0;
  bool any = false;
  std::regex re("\"total_ios\"\\s*:\\s*([0-9]+)");
  for (std::sregex_iterator i(out.begin(), out.end(), re), e; i != e; ++i) {
    n += std::stod((*i)[1]);
    any = true;
  }
  return any ? n : -1;
}

struct Serving {
  double cpuBefore = -1, cpuAfter = -1;  // kernel-host µs per 4 KiB read
  int threadsBefore = -1, threadsAfter = -1;
  double callsRead = -1, callsWrite = -1;  // kernel-host system calls per 1 MiB request
  std::string readDetail, writeDetail;
};

// The kernel host's CPU per request of a 4 KiB random read at one job, on a
// laid-out file.
double cpuPer4k(Bench& b) {
  const double start = b.hostCpuUs();
  std::string out = b.fioRun("--size=64M --rw=randread --bs=4k --numjobs=1 --runtime=5 --time_based");
  const double ios = fioIos(out);
  return ios > 0 ? (b.hostCpuUs() - start) / ios : -1;
}

// System calls of the kernel host, all threads, per request of a 1 MiB
// fio run (rw: read, or write over the laid-out file); the commonest calls
// per request into detail.
double callsPer1M(Bench& b, const char* rw, std::string* detail) {
  const std::string log = "/tmp/fused_io.strace." + std::to_string(getpid());
  pid_t st = fork();
  if (st == 0) {
    execlp("strace", "strace", "-c", "-f", "-q", "-o", log.c_str(), "-p", std::to_string(b.kernelHost()).c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  if (st < 0) return -1;
  sleep(2);  // attached to every thread
  std::string out = b.fioRun(std::string("--size=256M --bs=1M --numjobs=1 --rw=") + rw);
  kill(st, SIGINT);
  int status = 0;
  waitpid(st, &status, 0);
  std::istringstream summary(slurp(log));
  std::remove(log.c_str());
  const double ios = fioIos(out);
  if (ios <= 0) return -1;
  const std::regex row("^\\s*[0-9.]+\\s+[0-9.]+\\s+[0-9]+\\s+([0-9]+)\\s+(?:[0-9]+\\s+)?(\\w+)\\s*$");
  double total = -1;
  std::vector<std::pair<double, std::string>> calls;
  for (std::string line; std::getline(summary, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    if (m[2] == "total") total = std::stod(m[1]) / ios;
    else calls.emplace_back(std::stod(m[1]) / ios, m[2]);
  }
  std::sort(calls.rbegin(), calls.rend());
  char buf[64];
  for (size_t i = 0; i < calls.size() && calls[i].first >= 0.05; ++i) {
    std::snprintf(buf, sizeof buf, " %s %.2f", calls[i].second.c_str(), calls[i].first);
    *detail += buf;
  }
  return total;
}

Serving servingFigures(Bench& b) {
  Serving s;
  // Laid out: the reads, and the writes over it, cost no allocation.
  b.fioRun("--size=256M --rw=write --bs=1M --numjobs=1");
  b.settle();
  s.threadsBefore = b.servingThreads();
  s.cpuBefore = cpuPer4k(b);
  b.fioRun("--size=64M --rw=read --bs=1M --numjobs=16 --runtime=5 --time_based");
  s.threadsAfter = b.servingThreads();
  s.cpuAfter = cpuPer4k(b);
  b.settle();
  s.callsWrite = callsPer1M(b, "write", &s.writeDetail);
  b.settle();
  s.callsRead = callsPer1M(b, "read", &s.readDetail);
  b.client("rm -f " + rig::shellQuote(b.mnt()) + "/srv.*");
  return s;
}

void printServing(const Serving& s, bool* ok) {
  const double r = bench::ratio(s.cpuAfter, s.cpuBefore);
  const bool cpuMet = s.cpuBefore > 0 && r >= 0.8 && r <= 1.2;
  std::printf("\nclient kernel host, fused mount:\n");
  std::printf("  CPU per 4K read  %8.1f us (%d serving threads), after a 16-job burst %8.1f us (%d): %.2f x\n",
              s.cpuBefore, s.threadsBefore, s.cpuAfter, s.threadsAfter, r);
  std::printf("  system calls per 1M request: write %.1f, read %.1f\n", s.callsWrite, s.callsRead);
  std::printf("    write:%s\n    read:%s\n", s.writeDetail.c_str(), s.readDetail.c_str());
  std::printf("targets: CPU per 4K read after the burst within 0.8-1.2 x before: %s\n", cpuMet ? "met" : "MISSED");
  const bool callsMet = s.callsWrite > 0 && s.callsWrite <= 8 && s.callsRead > 0 && s.callsRead <= 8;
  std::printf("         at most 8 system calls per 1M request: %s\n", callsMet ? "met" : "MISSED");
  *ok = *ok && cpuMet && callsMet;
}

}  // namespace

int main(int argc, char** argv) {
  const bool servingOnly = argc > 1 && std::string(argv[1]) == "--serving";
  if (geteuid() != 0) {
    std::printf("fused_io: skipped: needs root\n");
    return 0;
  }
  // The shared disk and the raw anchor attached with direct I/O, and their
  // images written through first (a disk has no allocation under it), unless
  // told otherwise.
  setenv("RIG_DIRECT_IO", "on", 0);
  setenv("RIG_WRITTEN", "on", 0);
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
  if (servingOnly) {
    bool ok = true;
    printServing(servingFigures(b), &ok);
    return ok ? 0 : 2;
  }
  std::map<std::string, std::map<std::string, double>> t;  // mode -> case -> MB/s
  std::map<std::string, std::pair<double, double>> alloc;   // case -> maps per GiB, disk bytes per byte
  const char* modes[] = {"fused", "raw", "nfs cold", "nfs warm"};
  const char* perfSizes[] = {"1m", "64k"};
  std::vector<std::string> perfRows;
  for (const char* bs : perfSizes)
    for (const char* op : {"write", "read"}) perfRows.push_back(std::string("perf ") + op + " " + bs + " x1");
  auto perfInto = [&](const char* mode, bool rawDevice, bool cold) {
    for (const char* bs : perfSizes) {
      if (!wanted(std::string("perf write ") + bs + " x1")) continue;
      auto [w, r] = b.perf(b.mnt(), rawDevice, bs, cold);
      t[mode][std::string("perf write ") + bs + " x1"] = w;
      t[mode][std::string("perf read ") + bs + " x1"] = r;
    }
  };
  // Small files: 40 of 200 KB, copied into a new directory; a source tree
  // unpacked with tar. Seconds, reported as files per second.
  const std::string small = b.scratch() + "/small", tarball = b.scratch() + "/tree.tar";
  rig::run("mkdir -p " + rig::shellQuote(small) + " && for i in $(seq 1 40); do head -c 204800 /dev/urandom > " +
           rig::shellQuote(small) + "/f$i; done");
  rig::run("tar cf " + rig::shellQuote(tarball) + " -C " + rig::shellQuote(sourceDir()) + " src");
  std::string tarCount;
  rig::run("tar tf " + rig::shellQuote(tarball) + " | wc -l", &tarCount);
  const double tarFiles = std::max(1.0, std::atof(tarCount.c_str()));
  auto smallInto = [&](const char* mode) {
    if (wanted("cp 40 x 200K")) {
      double sec = b.copyIn("cp", small);
      t[mode]["cp 40 x 200K"] = sec > 0 ? 40 / sec : -1;
    }
    if (wanted("tar x src")) {
      double sec = b.copyIn("tar", tarball);
      t[mode]["tar x src"] = sec > 0 ? tarFiles / sec : -1;
    }
  };
  auto fioInto = [&](const char* mode, const std::string& where, bool rawDevice, bool cold) {
    for (const Case& c : kCases) {
      if (!wanted(c.name)) continue;
      const bool counted = std::string(mode) == "fused" && std::string(c.rw) == "write" && !c.overwrite;
      const long maps0 = counted ? b.mapsAsked() : 0;
      const double disk0 = counted ? b.controllerWritten() : 0;
      t[mode][c.name] = b.fio(c, where, rawDevice, cold);
      if (counted) {
        const double data = double(c.jobs) * c.sizeMiB * 1048576.0;
        alloc[c.name] = {double(b.mapsAsked() - maps0) / (data / 1073741824.0), (b.controllerWritten() - disk0) / data};
      }
    }
  };
  // The fused path and the raw device alike read what the host's page cache
  // holds of the disk images; the NFS path is measured with the page cache
  // dropped (cold) and without (warm).
  fioInto("fused", b.mnt(), false, false);
  perfInto("fused", false, false);
  const Serving serving = servingFigures(b);
  smallInto("fused");
  std::string vstats;
  b.client(rig::shellQuote(b.clientRoot() + "/opt/Brimvex/bin/Brimvexconfig") + " VSTATS", &vstats);
  fioInto("raw", "", true, false);
  // The fused new-file writes wait for the controller's commits, which flush
  // the disk; the raw anchor never flushes. The same write ending in a flush:
  double rawFlushed = -1;
  if (wanted(kCases[0].name)) rawFlushed = b.fio(kCases[0], "", true, false, " --end_fsync=1");
  perfInto("raw", true, false);
  if (!b.fuse(false, &out)) std::printf("fused_io: UNFUSE failed: %s\n", out.c_str());
  fioInto("nfs cold", b.mnt(), false, true);
  perfInto("nfs cold", false, true);
  smallInto("nfs cold");
  fioInto("nfs warm", b.mnt(), false, false);
  perfInto("nfs warm", false, false);
  b.detachRaw();

  std::printf("\nMB/s: fio psync and perf, queue depth 1 per job, %d MiB per job (x16: 64), O_DIRECT; raw = a loop "
              "device over an image beside the shared disk's (direct-io=%s, as the shared disk; both images %s); "
              "page cache dropped before each nfs cold run only; cp and tar rows in files/s\n",
              kSizeMiB, b.directLoop() ? "on" : "off", b.writtenImages() ? "written through first" : "sparse");
  std::printf("%-18s", "");
  for (const char* m : modes) std::printf("%12s", m);
  std::printf("%12s%12s%12s\n", "fused/raw", "fused/nfs", "f/nfs warm");
  std::vector<std::string> rows;
  for (const Case& c : kCases) rows.push_back(c.name);
  rows.insert(rows.end(), perfRows.begin(), perfRows.end());
  rows.insert(rows.end(), {"cp 40 x 200K", "tar x src"});
  for (const std::string& n : rows) {
    if (!wanted(n) && !(n.rfind("perf read", 0) == 0 && wanted("perf write" + n.substr(9)))) continue;
    std::printf("%-18s", n.c_str());
    for (const char* m : modes) std::printf("%12.1f", t[m].count(n) ? t[m][n] : 0.0);
    double f = t["fused"][n];
    std::printf("%12.2f%12.2f%12.2f\n", bench::ratio(f, t["raw"][n]), bench::ratio(f, t["nfs cold"][n]),
                bench::ratio(f, t["nfs warm"][n]));
  }
  std::printf("\nallocation of the fused new-file writes: maps per GiB, bytes the controller wrote per byte of "
              "data\n");
  for (const auto& [n, a] : alloc)
    std::printf("  %-18s %8.1f maps/GiB %8.2f controller bytes/byte\n", n.c_str(), a.first, a.second);
  if (rawFlushed > 0)
    std::printf("  raw %s ending in a flush (fio end_fsync): %.1f MB/s (fused: %.2f x that)\n", kCases[0].name,
                rawFlushed, bench::ratio(t["fused"][kCases[0].name], rawFlushed));
  std::smatch m;
  if (std::regex_search(vstats, m, std::regex("Fused[^\n]*"))) std::printf("\nclient VSTATS after the fused runs: %s\n", std::string(m[0]).c_str());
  std::printf("\ntargets:\n");
  bool ok = true;
  auto target = [&](const std::string& n, const char* against, double want) {
    if (!t["fused"].count(n) || !t[against].count(n)) return;
    double r = bench::ratio(t["fused"][n], t[against][n]);
    bool met = r >= want;
    std::printf("  %-18s %.2f x %-8s (target >= %.2f): %s\n", n.c_str(), r, against, want, met ? "met" : "MISSED");
    ok = ok && met;
  };
  target("seq write 1M x1", "raw", 0.8);
  target("seq write 1M x4", "raw", 0.9);
  target("seq write 1M x16", "raw", 0.9);
  for (const char* n : {"seq write 1M x1", "seq write 1M x4", "seq write 1M x16"}) target(n, "nfs cold", 1.5);
  target("cp 40 x 200K", "nfs cold", 1.0);
  target("tar x src", "nfs cold", 1.0);
  target("rand read 4K x1", "nfs warm", 1.0);
  target("rand read 4K x16", "nfs warm", 1.0);
  target("seq read 1M x1", "raw", 0.7);
  target("seq read 1M x4", "raw", 0.9);
  for (const auto& [n, a] : alloc) {
    bool met = a.second <= 1.1;
    std::printf("  %-18s controller %.2f bytes per byte of data (target <= 1.10): %s\n", n.c_str(), a.second,
                met ? "met" : "MISSED");
    ok = ok && met;
  }
  printServing(serving, &ok);
  return ok ? 0 : 2;
}
