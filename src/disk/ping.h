// ICMP echo probe of a host: one request, one reply awaited for 5 seconds.
#pragma once
#include <cstddef>
#include <cstdint>

enum : int {
  PING_HOST_MAX = 64,
  PING_PACKET_BYTES = 64,
  PING_WAIT_MS = 5000,
};

// 1 an echo reply came from the host, 0 none within 5 s (or interrupted),
// -1 name too long or unresolvable, -2 no "icmp" protocol, -3 no raw socket,
// -4 send failed, -8 receive failed.
int ping_sendPing(const char* host);
// Internet checksum (RFC 1071) of len bytes.
uint16_t in_cksum(const void* bytes, size_t len);
// The echo request for identifier id, checksum filled, into out (64 bytes).
void ping_buildRequest(uint8_t* out, uint16_t id);
