/*
 * Checks the ICMP echo probe that tells whether another host is alive: first the bytes of the
 * request and its checksum, then real probes inside network namespaces. The results seen here are
 * 1 for an answer, 0 for silence, -1 for a name that cannot be used and -3 without the raw socket
 * privilege. The namespace tests need root and the ip and nsenter tools, and are skipped
 * otherwise. Peer supplies a second host by keeping a child process in its own namespace.
 */
#include "disk/ping.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "../e2e/support.h"
#include "support.h"

namespace {

std::string nsUnavailable() {
  if (geteuid() != 0) return "needs root";
  if (disktest::run("command -v ip >/dev/null 2>&1 && command -v nsenter >/dev/null 2>&1") != 0)
    return "ip or nsenter not installed";
  return "";
}

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in, and
// that must be the test body.
#define SKIP_UNLESS_NAMESPACES()                                   \
  do {                                                             \
    std::string why_ = nsUnavailable();                            \
    if (!why_.empty()) GTEST_SKIP() << "skipped: " << why_;        \
  } while (0)

// A second network namespace held by a child process, joined to the
// caller's by a veth pair: 10.77.0.1 here, 10.77.0.2 there.
class Peer {
 public:
  Peer() {
    // The up pipe carries one byte saying whether the child has its namespace; the hold pipe keeps
    // the child alive until the parent closes its end.
    int up[2], hold[2];
    if (pipe(up) != 0 || pipe(hold) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(up[0]);
      // Without this the child would hold a write end of its own pipe, and the read below would
      // never see end of file.
      close(hold[1]);
      char c = unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
      if (write(up[1], &c, 1) != 1) _exit(1);
      while (read(hold[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    close(up[1]);
    close(hold[0]);
    hold_ = hold[1];
    char c = 0;
    // The wait is needed because the ip commands address the namespace through the child's pid, so
    // it must have been switched first.
    bool ready = read(up[0], &c, 1) == 1 && c == 'y';
    close(up[0]);
    if (!ready) return;
    std::string p = std::to_string(pid_);
    std::string in = "nsenter -t " + p + " -n ";
    ok_ = disktest::run("ip link add vb0 type veth peer name vb1 netns " + p + " && ip addr add 10.77.0.1/24 dev vb0 && "
                        "ip link set vb0 up && " + in + "ip addr add 10.77.0.2/24 dev vb1 && " + in +
                        "ip link set vb1 up") == 0;
  }
  ~Peer() {
    // Closing comes before waitpid, since the child exits only when its read ends; the other order
    // would hang.
    if (hold_ >= 0) close(hold_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return ok_; }
  // Runs a shell command inside the peer's namespace.
  int inside(const std::string& cmd) {
    // The command is wrapped in single quotes, so it must not contain any itself.
    return disktest::run("nsenter -t " + std::to_string(pid_) + " -n sh -c '" + cmd + "'");
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool ok_ = false;
};

}  // namespace

TEST(EchoRequest, LayoutAndChecksum) {
  uint8_t r[PING_PACKET_BYTES];
  ping_buildRequest(r, 0x1234);
  EXPECT_EQ(8, r[0]);
  EXPECT_EQ(0, r[1]);
  uint16_t id, seq;
  std::memcpy(&id, r + 4, 2);
  std::memcpy(&seq, r + 6, 2);
  EXPECT_EQ(0x1234, id);
  EXPECT_EQ(1, r[6]);
  EXPECT_EQ(0, r[7]);
  // The 8-byte header is followed by room for two longs, left zero. With 8-byte longs the pattern
  // starts at byte 24 with value 8, so byte 25 holds 9.
  const size_t first = 8 + 2 * sizeof(long);
  for (size_t i = 8; i < first; ++i) EXPECT_EQ(0, r[i]) << i;
  for (size_t i = first; i < PING_PACKET_BYTES; ++i) EXPECT_EQ(8 + (i - first), r[i]) << i;
  // Summing a packet that already contains its correct checksum gives zero, which is also how a
  // receiver verifies it.
  EXPECT_EQ(0, in_cksum(r, sizeof r));
  // RFC 1071: an odd last byte is the low-addressed half of a word.
  const uint8_t odd[3] = {0x01, 0x02, 0x03};
  uint16_t w0, w1;
  std::memcpy(&w0, odd, 2);
  const uint8_t last[2] = {0x03, 0x00};
  std::memcpy(&w1, last, 2);
  // On a little-endian machine the words are 0x0201 and 0x0003, the sum is 0x0204 and the checksum
  // 0xFDFB.
  uint32_t sum = uint32_t(w0) + w1;
  sum = (sum & 0xffff) + (sum >> 16);
  EXPECT_EQ(static_cast<uint16_t>(~sum), in_cksum(odd, 3));
}

TEST(EchoProbe, NamesTooLongOrUnknown) {
  std::string name(65, 'a');
  EXPECT_EQ(-1, ping_sendPing(name.c_str()));
  EXPECT_EQ(-1, ping_sendPing("no-such-host.invalid"));
}

TEST(EchoProbeNs, LoopbackAnswersUnlessEchoIgnored) {
  SKIP_UNLESS_NAMESPACES();
  e2e::NetNamespace ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  EXPECT_EQ(1, ping_sendPing("127.0.0.1"));
  ASSERT_EQ(0, disktest::run("echo 1 > /proc/sys/net/ipv4/icmp_echo_ignore_all"));
  // Our own request comes back on the loopback too: it is no answer.
  EXPECT_EQ(0, ping_sendPing("127.0.0.1"));
}

TEST(EchoProbeNs, VethPeerAliveOrSilent) {
  SKIP_UNLESS_NAMESPACES();
  e2e::NetNamespace ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  Peer peer;
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(1, ping_sendPing("10.77.0.2"));
  // Nobody at this address.
  EXPECT_EQ(0, ping_sendPing("10.77.0.9"));
  ASSERT_EQ(0, peer.inside("echo 1 > /proc/sys/net/ipv4/icmp_echo_ignore_all"));
  EXPECT_EQ(0, ping_sendPing("10.77.0.2"));
}

TEST(EchoProbeNs, NoRawSocketPrivilege) {
  SKIP_UNLESS_NAMESPACES();
  e2e::NetNamespace ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  // Capabilities are dropped in a child so that the test process keeps its own.
  pid_t pid = fork();
  if (pid == 0) {
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[2] = {};
    if (syscall(SYS_capget, &h, d) != 0) _exit(100);
    for (auto& x : d) {
      x.effective &= ~(1u << CAP_NET_RAW);
      x.permitted &= ~(1u << CAP_NET_RAW);
      x.inheritable &= ~(1u << CAP_NET_RAW);
    }
    if (syscall(SYS_capset, &h, d) != 0) _exit(101);
    // An exit status cannot be negative, so 10 is added: -3 arrives as 7. Statuses 100 and 101
    // mark a failure to read or set the capabilities.
    _exit(ping_sendPing("127.0.0.1") + 10);
  }
  int st = 0;
  ASSERT_EQ(pid, waitpid(pid, &st, 0));
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(-3 + 10, WEXITSTATUS(st));
}
