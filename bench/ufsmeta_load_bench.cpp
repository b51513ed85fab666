// The controller with the UFS back end under load: brimvexd with libufsmeta
// and the block-map module in the kernel host, over the loop-device volume
// rig, asked over loopback UDP in a private network namespace.
//
//   ufsmeta_load_bench [--seconds N] [--rounds N] [--alloc-mib N] [--alloc-runs N]
//
// Maps per second: 16 closed-loop clients, each asking for the map of a file
// of its own (read intent, flag 8: map, then drop the lease), against a bare
// UDP echo server with the daemon's 10 listener threads and the same 16
// clients sending the same requests. Each round runs both for N seconds; the
// rates are medians of the rounds.
//
// Hole allocation: a GetInitialMap with write intent and an allocation size
// of --alloc-mib on an empty file (the back end extends it sparsely and the
// map allocates its blocks), followed by GetExtendedMaps until the map
// reaches the allocation size, then a Close that gives the blocks back;
// against writing as many bytes with write() and fsync to a file of the same
// file system. The two alternate, --alloc-runs times (no run starts after
// 25 s); the rates are medians of the runs.
//
// Needs root, loop devices and ext4; without them it says why and exits 0.
// bench-libs: brimvex_lan brimvex_runtime brimvex_rig
// bench-targets: brimvexd kernelhost ksyms_nm ufsmeta brimvexufsmod
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common.h"
#include "controller.h"
#include "e2e/support.h"
#include "fixtures/rig.h"
#include "lan/bodies.h"
#include "lan/records.h"
#include "udp_load.h"

namespace {

using Clock = std::chrono::steady_clock;
using controller::g_stop;
using controller::uni;

void onSignal(int) { g_stop = 1; }

constexpr int kClients = 16;
constexpr int kListenerThreads = 10;  // the daemon's default
constexpr int64_t kLoadFileBytes = 1 << 20;
constexpr double kTargetAllocRatio = 0.5;
constexpr double kAllocBudgetSeconds = 25;  // no further runs start after this
constexpr int kAllocTimeoutMs = 120000;     // one map request
constexpr int kMaxMapRequests = 10000;      // per allocation

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// ---- maps per second

std::string g_share;

void buildMap(int c, uint64_t seq, std::vector<uint8_t>& req) {
  if (req.empty()) {
    req.assign(sizeof(LanGetInitialMapMsg), 0);
    LanGetInitialMapMsg m;
    MsgCookie id{};
    SPSUP_BuildGetInitialMapMsg(&m, &id, uni(g_share).data(), uni("/load/f" + std::to_string(c)).data(), -1, -1,
                                0, 1, FS_M_FLAG_UNLOCKED);
    udpload::stampStart(m.header);
    std::memcpy(req.data(), &m, sizeof m);
  }
  udpload::stampId(*reinterpret_cast<LanHeader*>(req.data()), udpload::requestId(c, seq));
}

udpload::Reply checkMap(const uint8_t* reply, ssize_t n, uint64_t id) {
  if (!udpload::repliesTo(reply, n, 52, id)) return udpload::Reply::Other;
  FSLONG code, result;
  std::memcpy(&code, reply + offsetof(LanHeader, functionCode), 4);
  std::memcpy(&result, reply + 48, 4);
  // The echo server returns the request itself.
  if (code == -LAN_FN_GetInitialMap && result != FS_E_OK && result != FS_E_PARTIAL) return udpload::Reply::Failed;
  return udpload::Reply::Ok;
}

bool writeFile(const std::string& path, int64_t bytes) {
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<uint8_t> buf(1 << 20, 0x5a);
  bool ok = true;
  for (int64_t off = 0; ok && off < bytes; off += static_cast<int64_t>(buf.size())) {
    size_t n = static_cast<size_t>(std::min<int64_t>(bytes - off, static_cast<int64_t>(buf.size())));
    ok = pwrite(fd, buf.data(), n, off) == static_cast<ssize_t>(n);
  }
  ok = fsync(fd) == 0 && ok;
  close(fd);
  return ok;
}

// 0 when both ran without failures.
int mapsPerSecond(uint16_t echoPort, int rounds, double seconds) {
  std::vector<udpload::Result> r = udpload::medianOfRounds(
      rounds, {[&] { return udpload::runClients(echoPort, kClients, seconds, buildMap, checkMap); },
               [&] { return udpload::runClients(5501, kClients, seconds, buildMap, checkMap); }});
  const udpload::Result &echo = r[0], &map = r[1];
  std::printf("Maps per second, %d clients, one 1 MiB file each, read intent, lease dropped in the reply\n"
              "(median of %d rounds of %.1f s, echo server with %d threads)\n",
              kClients, rounds, seconds, kListenerThreads);
  std::printf("  %-15s %12s %9s %9s %9s %9s %7s\n", "", "per second", "p50 us", "p99 us", "max us", "timeouts",
              "failed");
  for (const auto& [label, r] : {std::pair{"bare UDP echo", &echo}, {"GetInitialMap", &map}})
    std::printf("  %-15s %12.0f %9.1f %9.1f %9.1f %9llu %7llu\n", label, r->rate, r->p50Us, r->p99Us, r->maxUs,
                static_cast<unsigned long long>(r->timeouts), static_cast<unsigned long long>(r->failures));
  std::printf("  ratio maps/echo %12.4f  (a request unanswered after %d ms counts as a timeout)\n\n",
              bench::ratio(map.rate, echo.rate), udpload::kReplyWaitMs);
  return map.failures == 0 && map.rate > 0 && echo.rate > 0 ? 0 : 1;
}

// ---- hole allocation

// Writes bytes of zeros to path with write() in 1 MiB pieces and fsync; the
// seconds taken, or -1.
double writeAndSync(const std::string& path, int64_t bytes) {
  std::vector<uint8_t> buf(1 << 20, 0);
  const auto t0 = Clock::now();
  int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  bool ok = true;
  for (int64_t done = 0; ok && done < bytes && !g_stop;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(bytes - done, static_cast<int64_t>(buf.size())));
    ssize_t w = write(fd, buf.data(), n);
    ok = w > 0;
    if (ok) done += w;
  }
  ok = !g_stop && fsync(fd) == 0 && ok;
  close(fd);
  const double s = secondsSince(t0);
  unlink(path.c_str());
  return ok ? s : -1;
}

int64_t sizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// One allocation of bytes over the empty file name (below the share): the
// seconds until the map reached bytes, or -1 with *error set. The lease is
// closed afterwards, which trims the file back to its logical size.
double allocate(controller::Client& client, const std::string& share, const std::string& name, int64_t bytes,
                int* requests, std::string* error) {
  LanGetInitialMapMsg m;
  MsgCookie id = controller::Client::nextId();
  SPSUP_BuildGetInitialMapMsg(&m, &id, uni(share).data(), uni(name).data(), -1, bytes, 0, 2, 0);
  const auto t0 = Clock::now();
  size_t n = client.exchange(&m, sizeof m, kAllocTimeoutMs);
  *error = controller::mapError(client.reply(), n, sizeof(LanGetInitialMapReply),
                                offsetof(LanGetInitialMapReply, mapInfo));
  if (!error->empty()) return -1;
  const auto* r = reinterpret_cast<const LanGetInitialMapReply*>(client.reply());
  const LeaseKey key = r->leaseKey;
  int64_t end = r->mapInfo.fileOffset + r->mapInfo.fileBytes;
  FSLONG result = r->result;
  *requests = 1;
  while (end < bytes && result == FS_E_PARTIAL && *requests < kMaxMapRequests && !g_stop) {
    LanGetExtendedMapMsg x;
    MsgCookie xid = controller::Client::nextId();
    SPSUP_BuildGetExtendedMapMsg(&x, &xid, -1, -1, end, -1, 0, key, 0);
    n = client.exchange(&x, sizeof x, kAllocTimeoutMs);
    *error = controller::mapError(client.reply(), n, sizeof(LanGetExtendedMapReply),
                                  offsetof(LanGetExtendedMapReply, mapInfo));
    if (!error->empty()) break;
    const auto* xr = reinterpret_cast<const LanGetExtendedMapReply*>(client.reply());
    result = xr->result;
    if (xr->mapInfo.fileOffset + xr->mapInfo.fileBytes <= end) {
      *error = "the map did not advance at " + std::to_string(end);
      break;
    }
    end = xr->mapInfo.fileOffset + xr->mapInfo.fileBytes;
    ++*requests;
  }
  const double s = secondsSince(t0);
  if (error->empty() && end < bytes)
    *error = "the map ends at " + std::to_string(end) + " of " + std::to_string(bytes);
  LanCloseMsg c;
  MsgCookie cid = controller::Client::nextId();
  SPSUP_BuildCloseMsg(&c, &cid, -1, key);
  n = client.exchange(&c, sizeof c, kAllocTimeoutMs);
  FSLONG closed = -1;
  if (n >= sizeof(LanCloseReply)) std::memcpy(&closed, client.reply() + 48, 4);
  if (error->empty() && closed != 0) *error = "Close result " + std::to_string(closed);
  return error->empty() ? s : -1;
}

// 0 when every run succeeded.
int holeAllocation(const rig::Volume& vol, int64_t bytes, int runs) {
  controller::Client client;
  const std::string name = "/alloc.bin";
  const std::string path = vol.vol + name;
  const std::string anchorPath = vol.vol + "/anchor.bin";
  std::vector<double> allocRates, writeRates;
  std::vector<int> requests;
  std::string error;
  const auto t0 = Clock::now();
  const double mib = static_cast<double>(bytes) / (1 << 20);
  for (int i = 0; i < runs && !g_stop && (i == 0 || secondsSince(t0) < kAllocBudgetSeconds); ++i) {
    double w = writeAndSync(anchorPath, bytes);
    if (w <= 0) {
      error = "write and fsync failed: " + std::string(std::strerror(errno));
      break;
    }
    // Each allocation starts from an empty file.
    if (truncate(path.c_str(), 0) != 0 || sizeOf(path) != 0) {
      error = "cannot empty " + path;
      break;
    }
    sync();
    int n = 0;
    double a = allocate(client, vol.vol, name, bytes, &n, &error);
    if (a <= 0) break;
    writeRates.push_back(mib / w);
    allocRates.push_back(mib / a);
    requests.push_back(n);
  }
  std::printf("Hole allocation, %.0f MB (MB = 2^20 bytes) over an empty file, write intent\n"
              "(median of %zu runs; anchor: write() of as many zeros and fsync, alternately)\n",
              mib, allocRates.size());
  if (!error.empty()) std::printf("  failed: %s\n", error.c_str());
  if (allocRates.empty()) return 1;
  std::sort(requests.begin(), requests.end());
  const double alloc = bench::median(allocRates), write = bench::median(writeRates);
  std::printf("  write + fsync        %9.1f MB/s\n", write);
  std::printf("  GetInitialMap alloc  %9.1f MB/s (map requests per allocation: %d to %d)\n", alloc,
              requests.front(), requests.back());
  const double r = bench::ratio(alloc, write);
  std::printf("  ratio alloc/write    %9.2f (target >= %.2f: %s)\n", r, kTargetAllocRatio,
              r >= kTargetAllocRatio ? "met" : "NOT met");
  return error.empty() ? 0 : 1;
}

int run(double seconds, int rounds, int allocMiB, int allocRuns) {
  if (std::string p = controller::missingProgram(); !p.empty()) {
    std::printf("ufsmeta_load_bench: %s not built, nothing measured\n", p.c_str());
    return 1;
  }
  if (std::string why = rig::unavailable(); !why.empty()) {
    std::printf("ufsmeta_load_bench: skipped, %s\n", why.c_str());
    return 0;
  }
  e2e::NetNamespace ns;
  if (!ns.ok()) {
    std::printf("ufsmeta_load_bench: skipped, %s\n", ns.error().c_str());
    return 0;
  }
  rig::TempDir tmp;
  if (tmp.path().empty()) {
    std::printf("ufsmeta_load_bench: cannot make a temporary directory\n");
    return 1;
  }
  const std::string root = tmp.path();
  // Room for the allocation and the anchor's file side by side, and the rest.
  rig::Rig rg(root, 2 * allocMiB + 256);
  if (!rg.ok()) {
    std::printf("ufsmeta_load_bench: %s\n", rg.error().c_str());
    return 1;
  }
  const rig::Volume& vol = rg.volume();
  std::error_code ec;
  std::filesystem::create_directories(vol.vol + "/load", ec);
  for (int c = 0; c < kClients; ++c) {
    if (!writeFile(vol.vol + "/load/f" + std::to_string(c), kLoadFileBytes)) {
      std::printf("ufsmeta_load_bench: writing the clients' files failed: %s\n", std::strerror(errno));
      return 1;
    }
  }
  if (!writeFile(vol.vol + "/alloc.bin", 0)) {
    std::printf("ufsmeta_load_bench: cannot create the allocation file\n");
    return 1;
  }
  sync();

  controller::Stack stack;
  if (std::string why = stack.start(root); !why.empty()) {
    std::printf("ufsmeta_load_bench: %s\n", why.c_str());
    return 1;
  }
  g_share = vol.vol;
  controller::Client client;
  if (std::string why = controller::describe(client, vol.vol); !why.empty()) {
    std::printf("ufsmeta_load_bench: %s\n", why.c_str());
    return 1;
  }
  const uint16_t echoPort = udpload::startEcho(kListenerThreads);

  int rc = mapsPerSecond(echoPort, rounds, seconds);
  if (g_stop) return 1;
  rc |= holeAllocation(vol, int64_t(allocMiB) << 20, allocRuns);
  if (g_stop) {
    std::printf("ufsmeta_load_bench: interrupted\n");
    return 1;
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1;
  int rounds = 5, allocMiB = 64, allocRuns = 5;
  for (int i = 1; i < argc; ++i) {
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (v && std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(v);
    else if (v && std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(v);
    else if (v && std::strcmp(argv[i], "--alloc-mib") == 0) allocMiB = std::atoi(v);
    else if (v && std::strcmp(argv[i], "--alloc-runs") == 0) allocRuns = std::atoi(v);
    else {
      std::fprintf(stderr, "usage: ufsmeta_load_bench [--seconds N] [--rounds N] [--alloc-mib N] [--alloc-runs N]\n");
      return 2;
    }
    ++i;
  }
  seconds = std::clamp(seconds, 0.1, 10.0);
  rounds = std::clamp(rounds, 1, 25);
  allocMiB = std::clamp(allocMiB, 1, 1024);
  allocRuns = std::clamp(allocRuns, 1, 25);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (geteuid() != 0) {
    std::printf("ufsmeta_load_bench: skipped, needs root (loop devices, mounts, a network namespace)\n");
    return 0;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
  return run(seconds, rounds, allocMiB, allocRuns);
}
