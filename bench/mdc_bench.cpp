// GetInitialMap rate of the controller's request path over loopback UDP:
// LAN message server, handler, leases and the test back end (loaded by the
// back-end loader), against a bare UDP echo server with the same listener
// threads and the same clients, in the same run, in a private network
// namespace.
//
//   mdc_bench [--seconds N] [--rounds N] [--threads N] [--backend PATH]
//
// Each client keeps one tracked GetInitialMap (flag 8: map, then drop the
// lease) outstanding at a time; runs with 1 and 16 clients. Every round runs
// the echo server, then the daemon's path, for N seconds each; the rates are
// medians of the rounds.
// bench-libs: brimvex_mdc
// bench-exports: runtime
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lan/bodies.h"
#include "lan/dgram.h"
#include "lan/server.h"
#include "mdc/backend.h"
#include "mdc/daemon.h"
#include "mdc/handlers.h"
#include "runtime/log.h"
#include "runtime/osl.h"
#include "runtime/sanmem.h"
#include "runtime/text.h"
#include "udp_load.h"

namespace fs = std::filesystem;

namespace {

int32_t g_maximum = 100;
udpload::Daemon g_daemon;  // handler semaphore always on

// A tracked GetInitialMap of /dir/f<c> on /export/vol1.
void buildGetInitialMap(int c, uint64_t seq, std::vector<uint8_t>& req) {
  if (req.empty()) {
    req.assign(sizeof(LanGetInitialMapMsg), 0);
    LanGetInitialMapMsg m;
    FSUNI share[64], name[64];
    mb2fsuni(share, "/export/vol1", sizeof share);
    mb2fsuni(name, ("/dir/f" + std::to_string(c)).c_str(), sizeof name);
    MsgCookie id{};
    SPSUP_BuildGetInitialMapMsg(&m, &id, share, name, -1, -1, 0, 1, FS_M_FLAG_UNLOCKED);
    udpload::stampStart(m.header);
    memcpy(req.data(), &m, sizeof m);
  }
  udpload::stampId(*reinterpret_cast<LanHeader*>(req.data()), udpload::requestId(c, seq));
}

udpload::Reply checkReply(const uint8_t* reply, ssize_t n, uint64_t id) {
  if (!udpload::repliesTo(reply, n, 52, id)) return udpload::Reply::Other;
  FSLONG code, result;
  memcpy(&code, reply + 24, 4);
  memcpy(&result, reply + 48, 4);
  // The echo server returns the request itself.
  if (code == -LAN_FN_GetInitialMap && result != 0) return udpload::Reply::Failed;
  return udpload::Reply::Ok;
}

udpload::Result run(uint16_t port, int clients, double seconds) {
  return udpload::runClients(port, clients, seconds, buildGetInitialMap, checkReply);
}

std::string defaultBackend(const char* argv0) {
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) exe = argv0;
  return (exe.parent_path().parent_path() / "lib" / "libtestbackend.so").string();
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0.6;
  int rounds = 5, threads = 10;
  std::string backend = defaultBackend(argv[0]);
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--seconds") == 0) seconds = atof(argv[i + 1]);
    else if (strcmp(argv[i], "--rounds") == 0) rounds = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--threads") == 0) threads = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--backend") == 0) backend = argv[i + 1];
  }
  seconds = std::clamp(seconds, 0.1, 10.0);
  rounds = std::clamp(rounds, 1, 25);
  threads = std::clamp(threads, 1, 99);
  if (std::string why = bench::enterPrivateNetwork(); !why.empty()) {
    printf("mdc_bench: skipped, %s\n", why.c_str());
    return 0;
  }

  // A private prefix holding the back end and its script.
  char tmpl[] = "/tmp/mdcbenchXXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 2;
  const std::string root = tmpl;
  setenv("BRIMVEX_ROOT", root.c_str(), 1);
  fs::create_directories(root + "/opt/Brimvex/lib");
  fs::create_directories(root + "/opt/Brimvex/testbackend");
  std::error_code ec;
  fs::copy_file(backend, root + "/opt/Brimvex/lib/libtestbackend.so", ec);
  if (ec) {
    fprintf(stderr, "mdc_bench: cannot copy the test back end %s: %s\n", backend.c_str(),
            ec.message().c_str());
    return 2;
  }
  chmod((root + "/opt/Brimvex/lib/libtestbackend.so").c_str(), 0755);
  std::ofstream(root + "/opt/Brimvex/testbackend/libtestbackend.so.script")
      << "volume v1 /export/vol1 1\nquiet\n";

  g_LocalLogLevel = LOG_Error;
  OSL_SetLog(&g_LocalLogLevel, "SCREEN", "mdc_bench");
  g_daemon.handlerSem = OSL_SemCreate(1);
  if (g_daemon.handlerSem == nullptr || LAN_InitServer(&g_daemon.server, &g_maximum) != 0) return 2;
  FSMDCSP_Init();
  if (libCount < 1 || libs[0] == nullptr) {
    fprintf(stderr, "mdc_bench: the test back end did not load\n");
    return 2;
  }
  SP_RegisterHandlers(g_daemon.server);
  DgramListener* listener = nullptr;
  if (DGRAM_BindListener(0, udpload::daemonCallback, &g_daemon, threads, &listener) != 0) return 2;
  uint16_t serverPort = static_cast<uint16_t>(DGRAM_ListenerPort(listener));
  uint16_t echoPort = udpload::startEcho(threads);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  printf("GetInitialMap over loopback (test back end, handler semaphore on): %d listener threads, "
         "median of %d rounds of %.1f s\n", threads, rounds, seconds);
  int rc = 0;
  for (int clients : {1, 16}) {
    std::vector<udpload::Result> r = udpload::medianOfRounds(
        rounds, {[&] { return run(echoPort, clients, seconds); },
                 [&] { return run(serverPort, clients, seconds); }});
    const udpload::Result &echo = r[0], &map = r[1];
    double ratio = echo.rate > 0 ? map.rate / echo.rate : 0;
    printf("  %2d client(s): bare UDP echo %9.0f requests/s (%llu timeouts)\n", clients, echo.rate,
           static_cast<unsigned long long>(echo.timeouts));
    printf("  %2d client(s): GetInitialMap %9.0f requests/s (%llu timeouts, %llu failed)\n",
           clients, map.rate, static_cast<unsigned long long>(map.timeouts),
           static_cast<unsigned long long>(map.failures));
    printf("  %2d client(s): ratio GetInitialMap/echo %.2f\n", clients, ratio);
    if (map.failures != 0) rc = 1;
  }
  fs::remove_all(root, ec);
  return rc;
}
