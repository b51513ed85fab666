/*
 * Sends one ICMP echo request to an IPv4 host and waits for the matching reply. ping_sendPing
 * resolves the host, opens a raw socket, lets ping_buildRequest fill and checksum the packet, then
 * reads packets until isOurReply accepts one or the deadline passes. The request buffer stays
 * alive through the wait, because its identifier and sequence bytes are what a reply is compared
 * with.
 */
#include "disk/ping.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Bytes the classic request keeps for a send time after the header.
constexpr size_t kTimeBytes = 2 * sizeof(long);

// The monotonic clock keeps the deadline right when the wall clock is set during the wait.
int64_t nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool resolve(const char* host, in_addr* out) {
  if (inet_pton(AF_INET, host, out) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
  bool ok = false;
  for (addrinfo* ai = res; ai && !ok; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in in;
      std::memcpy(&in, ai->ai_addr, sizeof in);
      *out = in.sin_addr;
      ok = true;
    }
  }
  freeaddrinfo(res);
  return ok;
}

// An echo reply from `from` to this very request (identifier and sequence).
bool isOurReply(const uint8_t* d, size_t n, const in_addr& from, const uint8_t* request) {
  // Raw IPv4 sockets deliver the IP header too. Its low nibble counts 4-byte words: a first byte
  // of 0x45 puts the ICMP header at offset 20. Both lengths are checked before anything behind
  // them is read.
  if (n < 20 || (d[0] >> 4) != 4) return false;
  size_t ihl = static_cast<size_t>(d[0] & 0x0f) * 4;
  if (ihl < 20 || n < ihl + 8) return false;
  if (std::memcmp(d + 12, &from, 4) != 0) return false;
  const uint8_t* icmp = d + ihl;
  // Type 0 is an echo reply; a request looped back from this same host has type 8 and is passed
  // over.
  return icmp[0] == 0 && icmp[1] == 0 && std::memcmp(icmp + 4, request + 4, 4) == 0;
}

struct Socket {
  int fd;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

uint16_t in_cksum(const void* bytes, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  uint32_t sum = 0;
  for (; len > 1; p += 2, len -= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    sum += w;
  }
  // An odd last byte is summed as if a zero byte followed it.
  if (len == 1) {
    uint16_t w = 0;
    std::memcpy(&w, p, 1);
    sum += w;
  }
  // The first fold can carry again, so a second one follows: 0x1FFFF becomes 0x10000, then
  // 0x10001, and the cast keeps 0x0001.
  sum = (sum >> 16) + (sum & 0xffff);
  sum += sum >> 16;
  return static_cast<uint16_t>(~sum);
}

void ping_buildRequest(uint8_t* out, uint16_t id) {
  std::memset(out, 0, PING_PACKET_BYTES);
  out[0] = 8;
  uint16_t seq = 1;
  std::memcpy(out + 4, &id, 2);
  std::memcpy(out + 6, &seq, 2);
  for (size_t i = 8 + kTimeBytes, v = 8; i < PING_PACKET_BYTES; ++i, ++v) out[i] = static_cast<uint8_t>(v);
  // The checksum field must still be zero while the packet is summed, so it is stored last.
  uint16_t sum = in_cksum(out, PING_PACKET_BYTES);
  std::memcpy(out + 2, &sum, 2);
}

int ping_sendPing(const char* host) {
  if (!host || strnlen(host, PING_HOST_MAX + 1) > PING_HOST_MAX) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (!resolve(host, &to.sin_addr)) return -1;
  protoent pe, *ppe = nullptr;
  char pbuf[1024];
  if (getprotobyname_r("icmp", &pe, pbuf, sizeof pbuf, &ppe) != 0 || !ppe) return -2;
  Socket s{socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, ppe->p_proto)};
  if (s.fd < 0) return -3;

  uint8_t request[PING_PACKET_BYTES];
  ping_buildRequest(request, static_cast<uint16_t>(getpid() % 65536));
  if (sendto(s.fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
      static_cast<ssize_t>(sizeof request))
    return -4;

  // The deadline is fixed once, so unrelated ICMP packets arriving on the raw socket cannot
  // prolong the wait.
  const int64_t deadline = nowMs() + PING_WAIT_MS;
  uint8_t buf[4096];
  for (;;) {
    int64_t left = deadline - nowMs();
    if (left <= 0) return 0;
    pollfd p{s.fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) != 1) return 0;
    ssize_t n = recv(s.fd, buf, sizeof buf, 0);
    if (n < 0) return errno == EINTR ? 0 : -8;
    if (isOurReply(buf, static_cast<size_t>(n), to.sin_addr, request)) return 1;
  }
}
