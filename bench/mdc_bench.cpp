// GetInitialMap rate of the controller's request path over loopback UDP:
// LAN message server, handler, leases and the test back end (loaded by the
// back-end loader), against a bare UDP echo server with the same listener
// threads and the same clients, in the same run.
//
//   mdc_bench [--seconds N] [--threads N] [--backend PATH]
//
// Each client keeps one tracked GetInitialMap (flag 8: map, then drop the
// lease) outstanding at a time; runs with 1 and 16 clients.
// bench-libs: brimvex_mdc
// bench-exports: runtime
#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

namespace fs = std::filesystem;

namespace {

int32_t g_maximum = 100;
OslSemaphore g_handlerSem = nullptr;

// As the daemon's listener callback: one datagram under the handler semaphore.
int serverCallback(uint8_t* buf, int32_t len, DgramReplyContext* ctx, void* context) {
  CommCookie cookie{};
  memcpy(cookie.bytes, &ctx->address.sin_addr.s_addr, 4);
  OSL_SemDown(g_handlerSem);
  LanHeader* reply = LAN_ProcessMessage(buf, len, static_cast<LanServerInfo*>(context), &cookie);
  if (reply != nullptr) {
    DGRAM_SendReply(ctx, reply, static_cast<int32_t>(reply->length));
    sanmem_free(reply);
  }
  OSL_SemUp(g_handlerSem);
  return 0;
}

void* echoThread(void* arg) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  std::vector<uint8_t> buf(65536);
  for (;;) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) continue;
    sendto(fd, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }
  return nullptr;
}

uint16_t startEcho(int threads) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    perror("echo bind");
    exit(2);
  }
  socklen_t al = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al);
  for (int i = 0; i < threads; ++i) {
    pthread_t t;
    pthread_create(&t, nullptr, echoThread, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    pthread_detach(t);
  }
  return ntohs(a.sin_port);
}

struct Result {
  double rate;
  uint64_t timeouts;
  uint64_t failures;
};

Result runClients(uint16_t port, int clients, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0}, lost{0}, failed{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      LanGetInitialMapMsg m;
      FSUNI share[64], name[64];
      mb2fsuni(share, "/export/vol1", sizeof share);
      mb2fsuni(name, ("/dir/f" + std::to_string(c)).c_str(), sizeof name);
      MsgCookie id{};
      SPSUP_BuildGetInitialMapMsg(&m, &id, share, name, -1, -1, 0, 1, FS_M_FLAG_UNLOCKED);
      uint64_t start = static_cast<uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count());
      memcpy(m.header.messageID.bytes + 8, &start, 8);
      std::vector<uint8_t> reply(65536);
      uint64_t seq = 0, mine = 0, timeouts = 0, bad = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        uint64_t mid = (static_cast<uint64_t>(c) << 48) | ++seq;
        memcpy(m.header.messageID.bytes, &mid, 8);
        if (send(fd, &m, sizeof m, 0) != static_cast<ssize_t>(sizeof m)) continue;
        for (;;) {
          pollfd p{fd, POLLIN, 0};
          if (poll(&p, 1, 500) <= 0) {
            ++timeouts;
            break;
          }
          ssize_t n = recv(fd, reply.data(), reply.size(), 0);
          if (n >= 52 && memcmp(reply.data() + 8, &mid, 8) == 0) {
            FSLONG code, result;
            memcpy(&code, reply.data() + 24, 4);
            memcpy(&result, reply.data() + 48, 4);
            // The echo server returns the request itself.
            if (code == -LAN_FN_GetInitialMap && result != 0) ++bad;
            ++mine;
            break;
          }
        }
      }
      done += mine;
      lost += timeouts;
      failed += bad;
      close(fd);
    });
  }
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return Result{static_cast<double>(done.load()) / took, lost.load(), failed.load()};
}

std::string defaultBackend(const char* argv0) {
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) exe = argv0;
  return (exe.parent_path().parent_path() / "lib" / "libtestbackend.so").string();
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int threads = 10;
  std::string backend = defaultBackend(argv[0]);
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--seconds") == 0) seconds = atof(argv[i + 1]);
    else if (strcmp(argv[i], "--threads") == 0) threads = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--backend") == 0) backend = argv[i + 1];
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
  g_handlerSem = OSL_SemCreate(1);
  LanServerInfo* server = nullptr;
  if (g_handlerSem == nullptr || LAN_InitServer(&server, &g_maximum) != 0) return 2;
  FSMDCSP_Init();
  if (libCount < 1 || libs[0] == nullptr) {
    fprintf(stderr, "mdc_bench: the test back end did not load\n");
    return 2;
  }
  SP_RegisterHandlers(server);
  DgramListener* listener = nullptr;
  if (DGRAM_BindListener(0, serverCallback, server, threads, &listener) != 0) return 2;
  uint16_t serverPort = static_cast<uint16_t>(DGRAM_ListenerPort(listener));
  uint16_t echoPort = startEcho(threads);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  printf("GetInitialMap over loopback (test back end, handler semaphore on): %d listener threads, "
         "%.1f s per run\n", threads, seconds);
  int rc = 0;
  for (int clients : {1, 16}) {
    Result echo = runClients(echoPort, clients, seconds);
    Result map = runClients(serverPort, clients, seconds);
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
