// Request rate of the LAN message server over loopback UDP, against a bare
// UDP echo server with the same listener threads and the same clients, in a
// private network namespace.
//
//   lan_server_bench [--seconds N] [--rounds N] [--threads N] [--clients N]
// bench-libs: brimvex_lan
//
// Each client keeps one small tracked request outstanding at a time. Every
// round runs the echo server, then the message server without and with the
// handler semaphore, for N seconds each; the rates are medians of the rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lan/bodies.h"
#include "lan/dgram.h"
#include "lan/server.h"
#include "runtime/log.h"
#include "runtime/osl.h"
#include "runtime/sanmem.h"
#include "udp_load.h"

namespace {

int32_t g_logLevel = LOG_Error;
int32_t g_maximum = 100;
udpload::Daemon g_daemon;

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

// A tracked SetSize request.
void buildSetSize(int c, uint64_t seq, std::vector<uint8_t>& req) {
  if (req.empty()) {
    req.assign(LAN_SETSIZE_MSG_SIZE, 0);
    LanSetSizeMsg* m = reinterpret_cast<LanSetSizeMsg*>(req.data());
    m->header.endian = LAN_ENDIAN_MARKER;
    m->header.revision = LanRevision;
    m->header.functionCode = LAN_FN_SetSize;
    m->header.length = LAN_SETSIZE_MSG_SIZE;
    m->header.flags = LAN_FLAG_TRACK;
    m->fileSize = -1;
    m->lease = 30000;
    udpload::stampStart(m->header);
  }
  udpload::stampId(*reinterpret_cast<LanHeader*>(req.data()), udpload::requestId(c, seq));
}

udpload::Reply checkReply(const uint8_t* reply, ssize_t n, uint64_t id) {
  return udpload::repliesTo(reply, n, 48, id) ? udpload::Reply::Ok : udpload::Reply::Other;
}

udpload::Result run(uint16_t port, int clients, double seconds) {
  return udpload::runClients(port, clients, seconds, buildSetSize, checkReply);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0.6;
  int rounds = 5, threads = 10, clients = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--seconds") == 0) seconds = atof(argv[i + 1]);
    else if (strcmp(argv[i], "--rounds") == 0) rounds = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--threads") == 0) threads = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--clients") == 0) clients = atoi(argv[i + 1]);
  }
  seconds = std::clamp(seconds, 0.1, 10.0);
  rounds = std::clamp(rounds, 1, 25);
  threads = std::clamp(threads, 1, 99);
  clients = std::clamp(clients, 1, 256);
  if (std::string why = bench::enterPrivateNetwork(); !why.empty()) {
    printf("lan_server_bench: skipped, %s\n", why.c_str());
    return 0;
  }
  OSL_SetLog(&g_logLevel, "SCREEN", "lan_server_bench");
  g_daemon.handlerSem = OSL_SemCreate(1);
  if (g_daemon.handlerSem == nullptr || LAN_InitServer(&g_daemon.server, &g_maximum) != 0) return 2;
  LAN_RegisterMessageHandler(g_daemon.server, LAN_FN_SetSize, setSizeHandler,
                             LAN_SETSIZE_MSG_SIZE);
  DgramListener* listener = nullptr;
  if (DGRAM_BindListener(0, udpload::daemonCallback, &g_daemon, threads, &listener) != 0) return 2;
  uint16_t serverPort = static_cast<uint16_t>(DGRAM_ListenerPort(listener));
  uint16_t echoPort = udpload::startEcho(threads);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  printf("LAN message server over loopback: %d listener threads, %d clients, "
         "median of %d rounds of %.1f s\n", threads, clients, rounds, seconds);
  std::vector<udpload::Result> r = udpload::medianOfRounds(
      rounds, {[&] { return run(echoPort, clients, seconds); },
               [&] {
                 g_daemon.useSem = false;
                 return run(serverPort, clients, seconds);
               },
               [&] {
                 g_daemon.useSem = true;
                 return run(serverPort, clients, seconds);
               }});
  const udpload::Result &echo = r[0], &off = r[1], &on = r[2];
  printf("  bare UDP echo server        %10.0f requests/s (%llu timeouts)\n", echo.rate,
         static_cast<unsigned long long>(echo.timeouts));
  printf("  message server, no semaphore %9.0f requests/s (%llu timeouts)\n", off.rate,
         static_cast<unsigned long long>(off.timeouts));
  printf("  message server, semaphore   %10.0f requests/s (%llu timeouts)\n", on.rate,
         static_cast<unsigned long long>(on.timeouts));
  double rOff = echo.rate > 0 ? off.rate / echo.rate : 0;
  double rOn = echo.rate > 0 ? on.rate / echo.rate : 0;
  printf("ratio server/echo, semaphore off: %.2f (target >= 0.50: %s)\n", rOff,
         rOff >= 0.5 ? "met" : "NOT met");
  printf("ratio server/echo, semaphore on:  %.2f\n", rOn);
  return 0;
}
