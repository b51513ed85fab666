// Request rate of the LAN message server over loopback UDP, against a bare
// UDP echo server with the same listener threads and the same clients.
//
//   lan_server_bench [--seconds N] [--threads N] [--clients N]
// bench-libs: brimvex_lan
//
// Each client keeps one small tracked request outstanding at a time.
#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "lan/bodies.h"
#include "lan/dgram.h"
#include "lan/server.h"
#include "runtime/log.h"
#include "runtime/osl.h"
#include "runtime/sanmem.h"

namespace {

int32_t g_logLevel = LOG_Error;
int32_t g_maximum = 100;
std::atomic<bool> g_useSem{true};
OslSemaphore g_handlerSem = nullptr;

// A small handler: reads the SetSize body and answers 72 bytes.
LanHeader* setSizeHandler(LanHeader* req, const CommCookie*) {
  const LanSetSizeMsg* msg = reinterpret_cast<const LanSetSizeMsg*>(req);
  auto* r = static_cast<LanSetSizeReply*>(sanmem_memalign(8, LAN_SETSIZE_REPLY_SIZE, "bnch"));
  if (r == nullptr) return nullptr;
  memset(r, 0, sizeof *r);
  memcpy(&r->header, req, LAN_HEADER_SIZE);
  r->header.functionCode = -req->functionCode;
  r->header.length = LAN_SETSIZE_REPLY_SIZE;
  r->header.result = 0;
  r->result = 0;
  r->lease = msg->lease;
  return &r->header;
}

// The listener callback the controller daemon runs per datagram.
int serverCallback(uint8_t* buf, int32_t len, DgramReplyContext* ctx, void* context) {
  CommCookie cookie{};
  memcpy(cookie.bytes, &ctx->address.sin_addr.s_addr, 4);
  bool sem = g_useSem.load(std::memory_order_relaxed);
  if (sem) OSL_SemDown(g_handlerSem);
  LanHeader* reply = LAN_ProcessMessage(buf, len, static_cast<LanServerInfo*>(context), &cookie);
  if (reply != nullptr) {
    DGRAM_SendReply(ctx, reply, static_cast<int32_t>(reply->length));
    sanmem_free(reply);
  }
  if (sem) OSL_SemUp(g_handlerSem);
  return 0;
}

// The anchor: threads doing nothing but recvfrom and sendto on one socket.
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
};

// Closed-loop clients: each sends a request and waits for its reply.
Result runClients(uint16_t port, int clients, double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0}, lost{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      alignas(8) uint8_t req[LAN_SETSIZE_MSG_SIZE] = {};
      LanSetSizeMsg* m = reinterpret_cast<LanSetSizeMsg*>(req);
      m->header.endian = LAN_ENDIAN_MARKER;
      m->header.revision = LanRevision;
      m->header.functionCode = LAN_FN_SetSize;
      m->header.length = LAN_SETSIZE_MSG_SIZE;
      m->header.flags = LAN_FLAG_TRACK;
      m->fileSize = -1;
      m->lease = 30000;
      uint64_t seq = 0;
      uint64_t start = static_cast<uint64_t>(
          std::chrono::steady_clock::now().time_since_epoch().count());
      memcpy(m->header.messageID.bytes + 8, &start, 8);
      uint8_t reply[2048];
      uint64_t mine = 0, timeouts = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        uint64_t id = (static_cast<uint64_t>(c) << 48) | ++seq;
        memcpy(m->header.messageID.bytes, &id, 8);
        if (send(fd, req, sizeof req, 0) != static_cast<ssize_t>(sizeof req)) continue;
        for (;;) {
          pollfd p{fd, POLLIN, 0};
          if (poll(&p, 1, 500) <= 0) {
            ++timeouts;
            break;
          }
          ssize_t n = recv(fd, reply, sizeof reply, 0);
          // A late reply to an earlier request carries another ID.
          if (n >= 48 && memcmp(reply + 8, &id, 8) == 0) {
            ++mine;
            break;
          }
        }
      }
      done += mine;
      lost += timeouts;
      close(fd);
    });
  }
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return Result{static_cast<double>(done.load()) / took, lost.load()};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  int threads = 10, clients = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--seconds") == 0) seconds = atof(argv[i + 1]);
    else if (strcmp(argv[i], "--threads") == 0) threads = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--clients") == 0) clients = atoi(argv[i + 1]);
  }
  OSL_SetLog(&g_logLevel, "SCREEN", "lan_server_bench");
  g_handlerSem = OSL_SemCreate(1);
  LanServerInfo* server = nullptr;
  if (g_handlerSem == nullptr || LAN_InitServer(&server, &g_maximum) != 0) return 2;
  LAN_RegisterMessageHandler(server, LAN_FN_SetSize, setSizeHandler, LAN_SETSIZE_MSG_SIZE);
  DgramListener* listener = nullptr;
  if (DGRAM_BindListener(0, serverCallback, server, threads, &listener) != 0) return 2;
  uint16_t serverPort = static_cast<uint16_t>(DGRAM_ListenerPort(listener));
  uint16_t echoPort = startEcho(threads);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  printf("LAN message server over loopback: %d listener threads, %d clients, %.1f s per run\n",
         threads, clients, seconds);
  Result echo = runClients(echoPort, clients, seconds);
  printf("  bare UDP echo server        %10.0f requests/s (%llu timeouts)\n", echo.rate,
         static_cast<unsigned long long>(echo.timeouts));
  g_useSem = false;
  Result off = runClients(serverPort, clients, seconds);
  printf("  message server, no semaphore %9.0f requests/s (%llu timeouts)\n", off.rate,
         static_cast<unsigned long long>(off.timeouts));
  g_useSem = true;
  Result on = runClients(serverPort, clients, seconds);
  printf("  message server, semaphore   %10.0f requests/s (%llu timeouts)\n", on.rate,
         static_cast<unsigned long long>(on.timeouts));
  double rOff = echo.rate > 0 ? off.rate / echo.rate : 0;
  double rOn = echo.rate > 0 ? on.rate / echo.rate : 0;
  printf("ratio server/echo, semaphore off: %.2f (target >= 0.50: %s)\n", rOff,
         rOff >= 0.5 ? "met" : "NOT met");
  printf("ratio server/echo, semaphore on:  %.2f\n", rOn);
  return 0;
}
