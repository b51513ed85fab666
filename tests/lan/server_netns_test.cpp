// The message server on the daemon's port in a private network namespace
// (needs root; skips with the reason where namespaces cannot be made).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lan/dgram.h"
#include "lan/server.h"
#include "runtime/sanmem.h"

namespace {

// What the listener callback saw of each datagram.
std::mutex g_mu;
std::vector<DgramReplyContext> g_seen;

// The listener callback as the daemon runs it: sender's cookie, process, reply.
int serve(uint8_t* buf, int32_t len, DgramReplyContext* ctx, void* context) {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_seen.push_back(*ctx);
  }
  CommCookie c{};
  memcpy(c.bytes, &ctx->address.sin_addr.s_addr, 4);
  LanHeader* reply = LAN_ProcessMessage(buf, len, static_cast<LanServerInfo*>(context), &c);
  if (reply != nullptr) {
    DGRAM_SendReply(ctx, reply, static_cast<int32_t>(reply->length));
    sanmem_free(reply);
  }
  return 0;
}

std::vector<uint8_t> probe(uint8_t id) {
  std::vector<uint8_t> m(48, 0);
  LanHeader h{};
  h.endian = 1;
  h.revision = LanRevision;
  memset(h.messageID.bytes, id, 16);
  h.functionCode = LAN_FN_AreYouThere;
  h.length = 48;
  h.flags = LAN_FLAG_TRACK;
  memcpy(m.data(), &h, 48);
  return m;
}

// Runs body on a thread of its own in a new network namespace whose loopback
// is up; the threads it starts stay there. Returns why it could not, or "".
std::string inPrivateNetwork(const std::function<void()>& body) {
  std::string skip;
  std::thread worker([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      skip = std::string("no network namespace: ") + strerror(errno);
      return;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    if (!up) {
      skip = std::string("loopback of the new namespace cannot be brought up: ") + strerror(errno);
      return;
    }
    body();
  });
  worker.join();
  return skip;
}

// The 48-byte status reply of the probe as the transport delivers it.
void expectProbeAnswered(const char* host, uint32_t port, uint8_t id) {
  SCOPED_TRACE(host);
  std::vector<uint8_t> req = probe(id);
  alignas(8) uint8_t reply[64];
  int32_t len = sizeof reply;
  ASSERT_EQ(DGRAM_SendAndReceive(host, port, req.data(), 48, reply, &len, 10), 0);
  ASSERT_EQ(len, 48);
  LanHeader h;
  memcpy(&h, reply, 48);
  EXPECT_EQ(h.functionCode, -99);
  EXPECT_EQ(h.result, 8u);
  EXPECT_EQ(memcmp(h.messageID.bytes, req.data() + 8, 16), 0);
}

// In a private network namespace the daemon's own port is free to use.
TEST(ServerNetns, DaemonPortInPrivateNetworkNamespace) {
  std::string skip = inPrivateNetwork([] {
    // The listener threads outlive this thread: the maximum must too.
    static int32_t maximum = 100;
    LanServerInfo* server = nullptr;
    ASSERT_EQ(LAN_InitServer(&server, &maximum), 0);
    ASSERT_EQ(DGRAM_BindListener(5501, serve, server, 2), 0);
    EXPECT_EQ(DGRAM_BindListener(5501, serve, server, 1), 1104);
    expectProbeAnswered("localhost", 5501, 3);
    // The server stays: its listener threads run until the process ends.
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// A listener on all addresses answers from the address each request came to,
// whatever source the kernel would pick for the reply on its own.
TEST(ServerNetns, ReplyLeavesFromTheAddressTheRequestCameTo) {
  std::string skip = inPrivateNetwork([] {
    static int32_t maximum = 100;
    LanServerInfo* server = nullptr;
    ASSERT_EQ(LAN_InitServer(&server, &maximum), 0);
    ASSERT_EQ(DGRAM_BindListener(5501, serve, server, 2), 0);

    {
      std::lock_guard<std::mutex> lock(g_mu);
      g_seen.clear();
    }
    uint8_t id = 10;
    for (const char* host : {"127.0.0.2", "127.0.0.1", "127.0.0.2", "127.1.2.3"})
      expectProbeAnswered(host, 5501, id++);

    // The source address of the reply as a plain socket sees it.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    timeval tv{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5501);
    to.sin_addr.s_addr = inet_addr("127.0.0.2");
    std::vector<uint8_t> req = probe(20);
    ASSERT_EQ(sendto(fd, req.data(), 48, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 48);
    uint8_t back[64];
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ASSERT_EQ(recvfrom(fd, back, sizeof back, 0, reinterpret_cast<sockaddr*>(&from), &fromLen), 48);
    close(fd);
    EXPECT_EQ(from.sin_addr.s_addr, inet_addr("127.0.0.2"));
    EXPECT_EQ(ntohs(from.sin_port), 5501);

    // The callback's context names the address each datagram came to.
    std::lock_guard<std::mutex> lock(g_mu);
    ASSERT_EQ(g_seen.size(), 5u);
    const char* want[] = {"127.0.0.2", "127.0.0.1", "127.0.0.2", "127.1.2.3", "127.0.0.2"};
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(g_seen[i].localAddress.s_addr, inet_addr(want[i])) << i;
      EXPECT_EQ(g_seen[i].interfaceIndex, static_cast<int>(if_nametoindex("lo"))) << i;
    }
  });
  if (!skip.empty()) GTEST_SKIP() << skip;
}

}  // namespace
