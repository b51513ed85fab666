// Shared pieces of the loopback UDP benchmarks: the daemon-style listener
// callback, a bare UDP echo server as the anchor, and closed-loop clients.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "common.h"
#include "lan/dgram.h"
#include "lan/header.h"
#include "lan/server.h"
#include "runtime/osl.h"
#include "runtime/sanmem.h"

namespace udpload {

// Context of daemonCallback: the message server and its handler semaphore.
struct Daemon {
  LanServerInfo* server = nullptr;
  OslSemaphore handlerSem = nullptr;
  std::atomic<bool> useSem{true};
};

// As the daemon's listener callback: one datagram, under the handler
// semaphore when it is on; the reply is sent and freed.
inline int daemonCallback(uint8_t* buf, int32_t len, DgramReplyContext* ctx, void* context) {
  Daemon* d = static_cast<Daemon*>(context);
  CommCookie cookie{};
  memcpy(cookie.bytes, &ctx->address.sin_addr.s_addr, 4);
  bool sem = d->useSem.load(std::memory_order_relaxed);
  if (sem) OSL_SemDown(d->handlerSem);
  LanHeader* reply = LAN_ProcessMessage(buf, len, d->server, &cookie);
  if (reply != nullptr) {
    DGRAM_SendReply(ctx, reply, static_cast<int32_t>(reply->length));
    sanmem_free(reply);
  }
  if (sem) OSL_SemUp(d->handlerSem);
  return 0;
}

// The anchor: threads doing nothing but recvfrom and sendto on one socket.
inline void* echoThread(void* arg) {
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

// Starts the echo server on an ephemeral port; returns the port.
inline uint16_t startEcho(int threads) {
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

// ID of request seq of client c: the client in the top 16 bits. It goes in
// the first half of the message ID; the second half holds a start time.
inline uint64_t requestId(int c, uint64_t seq) { return (static_cast<uint64_t>(c) << 48) | seq; }

inline void stampStart(LanHeader& h) {
  uint64_t start =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  memcpy(h.messageID.bytes + 8, &start, 8);
}

inline void stampId(LanHeader& h, uint64_t id) { memcpy(h.messageID.bytes, &id, 8); }

// True when a reply of n bytes (at least minimum) carries request ID id.
inline bool repliesTo(const uint8_t* reply, ssize_t n, ssize_t minimum, uint64_t id) {
  return n >= minimum && memcmp(reply + offsetof(LanHeader, messageID), &id, 8) == 0;
}

enum class Reply { Other, Ok, Failed };

// How long a client waits for a reply before it sends its next request.
constexpr int kReplyWaitMs = 500;

struct Result {
  double rate = 0;
  uint64_t timeouts = 0;
  uint64_t failures = 0;
  double p50Us = 0, p99Us = 0, maxUs = 0;  // latencies of the requests answered
};

// Closed-loop clients: each sends a request and waits for its reply, for the
// given number of seconds. build(c, seq, req) fills the request of client c
// for sequence number seq (from 1), with ID requestId(c, seq); req is kept
// per client and empty on the first call. check(reply, n, id) tells whether
// a datagram answers request id (Ok or Failed) or not, such as a late reply
// to an earlier request (Other). Failed replies count as done and as failures.
// A request not answered within kReplyWaitMs counts as a timeout.
template <class Build, class Check>
Result runClients(uint16_t port, int clients, double seconds, const Build& build,
                  const Check& check) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0}, lost{0}, failed{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::vector<uint8_t> req;
      std::vector<uint8_t> reply(65536);
      uint64_t seq = 0, mine = 0, timeouts = 0, bad = 0;
      std::vector<double>& us = latencies[static_cast<size_t>(c)];
      while (!stop.load(std::memory_order_relaxed)) {
        ++seq;
        build(c, seq, req);
        uint64_t id = requestId(c, seq);
        const auto sent = std::chrono::steady_clock::now();
        if (send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) continue;
        for (;;) {
          pollfd p{fd, POLLIN, 0};
          if (poll(&p, 1, kReplyWaitMs) <= 0) {
            ++timeouts;
            break;
          }
          ssize_t n = recv(fd, reply.data(), reply.size(), 0);
          Reply r = check(reply.data(), n, id);
          if (r == Reply::Other) continue;
          if (r == Reply::Failed) ++bad;
          ++mine;
          us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent).count());
          break;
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
  Result out;
  out.rate = static_cast<double>(done.load()) / took;
  out.timeouts = lost.load();
  out.failures = failed.load();
  std::vector<double> all;
  for (const auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  out.p50Us = bench::median(all);
  out.p99Us = bench::quantile(all, 0.99);
  out.maxUs = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
  return out;
}

// Runs each of runs once per round, in turn, for the given rounds, so that
// a drift of the machine touches all alike. Per run: the medians of the
// rates and latency quantiles, the longest latency, the timeouts and failures
// summed over the rounds.
inline std::vector<Result> medianOfRounds(int rounds, const std::vector<std::function<Result()>>& runs) {
  std::vector<std::vector<double>> rates(runs.size()), p50(runs.size()), p99(runs.size());
  std::vector<Result> out(runs.size());
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < runs.size(); ++i) {
      Result one = runs[i]();
      rates[i].push_back(one.rate);
      p50[i].push_back(one.p50Us);
      p99[i].push_back(one.p99Us);
      out[i].maxUs = std::max(out[i].maxUs, one.maxUs);
      out[i].timeouts += one.timeouts;
      out[i].failures += one.failures;
    }
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    out[i].rate = bench::median(rates[i]);
    out[i].p50Us = bench::median(p50[i]);
    out[i].p99Us = bench::median(p99[i]);
  }
  return out;
}

}  // namespace udpload
