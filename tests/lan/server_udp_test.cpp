// The message server behind real listener threads on a loopback UDP port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "lan/dgram.h"
#include "lan/dgram_testing.h"
#include "lan/server.h"
#include "runtime/sanmem.h"

namespace {

std::atomic<int> g_handled{0};

LanHeader* answer(LanHeader* req, const CommCookie* sender) {
  ++g_handled;
  auto* r = static_cast<LanHeader*>(sanmem_memalign(8, 72, "test"));
  memset(r, 0, 72);
  memcpy(r, req, 48);
  r->functionCode = -req->functionCode;
  r->length = 72;
  memcpy(reinterpret_cast<uint8_t*>(r) + 48, sender->bytes, 16);
  return r;
}

// The listener callback as a daemon runs it: sender's cookie, process, reply.
int serve(uint8_t* buf, int32_t len, DgramReplyContext* ctx, void* context) {
  CommCookie c{};
  memcpy(c.bytes, &ctx->address.sin_addr.s_addr, 4);
  LanHeader* reply = LAN_ProcessMessage(buf, len, static_cast<LanServerInfo*>(context), &c);
  if (reply != nullptr) {
    DGRAM_SendReply(ctx, reply, static_cast<int32_t>(reply->length));
    sanmem_free(reply);
  }
  return 0;
}

struct UdpServer {
  int32_t maximum = 100;
  LanServerInfo* server = nullptr;
  uint32_t port = 0;
  explicit UdpServer(int threads) {
    EXPECT_EQ(LAN_InitServer(&server, &maximum), 0);
    EXPECT_EQ(LAN_RegisterMessageHandler(server, 2, answer, 80), 0);
    DgramListener* l = nullptr;
    EXPECT_EQ(DGRAM_BindListener(0, serve, server, threads, &l), 0);
    port = DGRAM_ListenerPort(l);
    for (int i = 0; i < 12000 && DGRAM_ListenerThreads(l) < threads; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The server lives as long as its listener threads: the process.
};

std::vector<uint8_t> message(FSLONG code, uint32_t length, uint8_t id) {
  std::vector<uint8_t> m(length > 48 ? length : 48, 0);
  LanHeader h{};
  h.endian = 1;
  h.revision = LanRevision;
  memset(h.messageID.bytes, id, 16);
  h.functionCode = code;
  h.length = length;
  h.flags = LAN_FLAG_TRACK;
  memcpy(m.data(), &h, 48);
  return m;
}

TEST(ServerUdp, ProbeAndRepeatFromAnotherPort) {
  static UdpServer s(3);
  std::vector<uint8_t> probe = message(LAN_FN_AreYouThere, 48, 1);
  alignas(8) uint8_t reply[256];
  int32_t len = sizeof reply;
  ASSERT_EQ(DGRAM_SendAndReceive("127.0.0.1", s.port, probe.data(), 48, reply, &len, 2), 0);
  ASSERT_EQ(len, 48);
  LanHeader h;
  memcpy(&h, reply, 48);
  EXPECT_EQ(h.functionCode, -99);
  EXPECT_EQ(h.length, 48u);
  EXPECT_EQ(h.result, 8u);

  // Each exchange uses a fresh socket (a new port); the sender's cookie
  // holds only the address, so the second copy is a duplicate.
  int before = g_handled;
  std::vector<uint8_t> req = message(2, 120, 2);
  std::vector<uint8_t> first, second;
  for (auto* out : {&first, &second}) {
    len = sizeof reply;
    ASSERT_EQ(DGRAM_SendAndReceive("127.0.0.1", s.port, req.data(), 120, reply, &len, 2), 0);
    out->assign(reply, reply + len);
  }
  EXPECT_EQ(g_handled - before, 1);
  ASSERT_EQ(first.size(), 72u);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first[48], 127);
  EXPECT_EQ(first[51], 1);
}

TEST(ServerUdp, ShortDatagramsGetStatus6AndSeeOnlyTheirOwnBytes) {
  static UdpServer s(1);  // one thread: one reused buffer
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(s.port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::vector<uint8_t> longer = message(2, 2000, 0x77);
  memset(longer.data() + 48, 0x77, 2000 - 48);
  ASSERT_EQ(sendto(fd, longer.data(), longer.size(), 0, reinterpret_cast<sockaddr*>(&to),
                   sizeof to),
            2000);
  alignas(8) uint8_t reply[256];
  ASSERT_EQ(recv(fd, reply, sizeof reply, 0), 72);

  // 20 bytes: marker, revision, the first 12 ID bytes.
  std::vector<uint8_t> shorter = message(2, 2000, 0x33);
  ASSERT_EQ(sendto(fd, shorter.data(), 20, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 20);
  ASSERT_EQ(recv(fd, reply, sizeof reply, 0), 48);
  LanHeader h;
  memcpy(&h, reply, 48);
  EXPECT_EQ(h.result, 6u);
  for (int i = 8; i < 20; ++i) EXPECT_EQ(reply[i], 0x33) << i;
  for (int i = 20; i < 28; ++i) EXPECT_EQ(reply[i], 0) << i;

  // No bytes at all: refused like every datagram shorter than the header.
  ASSERT_EQ(sendto(fd, shorter.data(), 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(recv(fd, reply, sizeof reply, 0), 48);
  memcpy(&h, reply, 48);
  EXPECT_EQ(h.endian, 1u);
  EXPECT_EQ(h.length, 48u);
  EXPECT_EQ(h.result, 6u);
  EXPECT_EQ(h.functionCode, 0);
  for (int i = 4; i < 28; ++i) EXPECT_EQ(reply[i], 0) << i;

  // Whole header, but a length the datagram does not hold.
  ASSERT_EQ(sendto(fd, shorter.data(), 100, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 100);
  ASSERT_EQ(recv(fd, reply, sizeof reply, 0), 48);
  memcpy(&h, reply, 48);
  EXPECT_EQ(h.result, 6u);
  EXPECT_EQ(h.functionCode, -2);
  close(fd);
}

}  // namespace
