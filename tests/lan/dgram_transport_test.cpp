// The datagram transport over real UDP on loopback (ephemeral ports).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "lan/dgram.h"
#include "lan/dgram_testing.h"
#include "runtime/log.h"
#include "runtime/osl_testing.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// What a listener handler saw, and how it answers.
struct Probe {
  // Guards the three records below, which listener threads append to. The settings after them are
  // read without the lock, so the tests change them only while no request is in flight.
  std::mutex mu;
  std::vector<int32_t> lengths;
  std::vector<sockaddr_in> senders;
  std::vector<uint8_t> last;
  enum Mode { Echo, Silent, Spoof, Delay } mode = Echo;
  int delayMs = 0;
  // Any value from 0 up replaces the echo with that many bytes of 0x5a, so 0 would mean an empty
  // reply and only a negative value keeps the echo.
  int32_t replyBytes = -1;  // reply size instead of the request's
};

// Records the request before it answers, so a client that has its reply can rely on the record
// being there. The lock ends with the inner block, so the sleeps and sends below do not hold up
// another listener thread.
int probeHandler(uint8_t* buf, int32_t len, DgramReplyContext* reply, void* ctx) {
  Probe* p = static_cast<Probe*>(ctx);
  {
    std::lock_guard<std::mutex> lock(p->mu);
    p->lengths.push_back(len);
    p->senders.push_back(reply->address);
    p->last.assign(buf, buf + len);
  }
  // The request counts as handled although nothing was sent, which leaves a waiting client to run
  // into its timeout.
  if (p->mode == Probe::Silent) return 0;
  if (p->mode == Probe::Spoof) {
    // A datagram from another port of the same host reaches the client first.
    int other = socket(AF_INET, SOCK_DGRAM, 0);
    const char bad[] = "forged";
    // The socket was never bound, so the system gives it a port of its own and the sender differs
    // from the listener by port. The datagram is 7 bytes with its terminator, so a client that
    // took it would not report the 48 bytes expected.
    sendto(other, bad, sizeof bad, 0, reinterpret_cast<sockaddr*>(&reply->address),
           sizeof reply->address);
    close(other);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (p->mode == Probe::Delay) std::this_thread::sleep_for(std::chrono::milliseconds(p->delayMs));
  if (p->replyBytes >= 0) {
    std::vector<uint8_t> big(static_cast<size_t>(p->replyBytes), 0x5a);
    return DGRAM_SendReply(reply, big.data(), p->replyBytes);
  }
  return DGRAM_SendReply(reply, buf, len);
}

// Binds port 0, so the system picks a free port and tests do not collide. It then polls for up to
// 60 s (12000 times 5 ms) until the listener threads have started. The checks are EXPECT because
// ASSERT cannot be used in a function that returns a value.
uint32_t startProbe(Probe* p, int threads = 2) {
  DgramListener* listener = nullptr;
  EXPECT_EQ(DGRAM_BindListener(0, probeHandler, p, threads, &listener), 0);
  EXPECT_NE(listener, nullptr);
  uint32_t port = DGRAM_ListenerPort(listener);
  EXPECT_NE(port, 0u);
  for (int i = 0; i < 12000 && DGRAM_ListenerThreads(listener) < threads; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(DGRAM_ListenerThreads(listener), threads);
  return port;
}

TEST(DgramTransport, ExchangeAndSenderAddress) {
  Probe p;
  uint32_t port = startProbe(&p);
  uint8_t req[48];
  for (int i = 0; i < 48; ++i) req[i] = static_cast<uint8_t>(i);
  uint8_t reply[128] = {};
  int32_t len = sizeof reply;
  ASSERT_EQ(DGRAM_SendAndReceive("127.0.0.1", port, req, 48, reply, &len, 2), 0);
  EXPECT_EQ(len, 48);
  EXPECT_EQ(memcmp(reply, req, 48), 0);

  // The handler sees the length and the sender's own address and port.
  int raw = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(raw, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
  socklen_t sl = sizeof self;
  // The bind asked for port 0, so the port actually assigned has to be read back before it can be
  // compared with what the handler saw.
  getsockname(raw, reinterpret_cast<sockaddr*>(&self), &sl);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(sendto(raw, req, 48, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 48);
  uint8_t back[64];
  ASSERT_EQ(recv(raw, back, sizeof back, 0), 48);
  close(raw);
  std::lock_guard<std::mutex> lock(p.mu);
  // The raw datagram left only after the first exchange had its reply, so entry 1 is the raw one
  // even with two listener threads.
  ASSERT_EQ(p.lengths.size(), 2u);
  EXPECT_EQ(p.lengths[1], 48);
  EXPECT_EQ(p.senders[1].sin_port, self.sin_port);
  EXPECT_EQ(p.senders[1].sin_addr.s_addr, htonl(INADDR_LOOPBACK));

  // The two addresses come from different client sockets on the same host, and the comparison is
  // expected to treat them as equal: it goes by IP address, not by port.
  DgramReplyContext a{-1, p.senders[0], {}, 0}, b{-1, p.senders[1], {}, 0};
  EXPECT_EQ(DGRAM_CompareAddresses(&a, &b), 0);
  b.address.sin_addr.s_addr = htonl(0x0a000001);
  EXPECT_EQ(DGRAM_CompareAddresses(&a, &b), 1);
  // Room for the longest dotted address, 15 characters, and its terminator.
  char text[16];
  EXPECT_STREQ(DGRAM_GetIPAddress(&a, text), "127.0.0.1");
  EXPECT_STREQ(DGRAM_GetIPAddress(&b, text), "10.0.0.1");
}

TEST(DgramTransport, NoReplyBufferSendsWithoutWaiting) {
  Probe p;
  p.mode = Probe::Silent;
  uint32_t port = startProbe(&p);
  uint8_t req[60] = {1, 2, 3};
  int32_t len = 100;
  auto t0 = Clock::now();
  // With 60 s allowed for a reply, a call that waited would take that long.
  EXPECT_EQ(DGRAM_SendAndReceive("localhost", port, req, sizeof req, nullptr, &len, 60), 0);
  EXPECT_EQ(len, 0);
  uint8_t reply[8];
  int32_t zero = 0;
  // A reply buffer with capacity 0 is the second way to ask for no reply and must behave like the
  // null buffer above.
  EXPECT_EQ(DGRAM_SendAndReceive("localhost", port, req, sizeof req, reply, &zero, 60), 0);
  EXPECT_LT(msSince(t0), 30000);
  // The sender did not wait, so the handler may not have run yet. The lock is released before each
  // sleep, otherwise the handler could not add its record.
  for (int i = 0; i < 12000; ++i) {
    {
      std::lock_guard<std::mutex> lock(p.mu);
      if (p.lengths.size() == 2) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard<std::mutex> lock(p.mu);
  ASSERT_EQ(p.lengths.size(), 2u);
  EXPECT_EQ(p.lengths[0], 60);
}

TEST(DgramTransport, ErrorsOfTheExchange) {
  Probe p;
  p.mode = Probe::Silent;
  uint32_t port = startProbe(&p);
  uint8_t req[48] = {};
  uint8_t reply[64];

  // Without a length pointer there is no capacity to read and nowhere to report the size, so the
  // call is refused with 9.
  EXPECT_EQ(DGRAM_SendAndReceive("127.0.0.1", port, req, 48, reply, nullptr, 1), 9);

  int32_t len = sizeof reply;
  auto t0 = Clock::now();
  EXPECT_EQ(DGRAM_SendAndReceive("127.0.0.1", port, req, 48, reply, &len, 1), 1106);
  int64_t took = msSince(t0);
  // The lower bound allows 100 ms of tolerance on the 1 s timeout. The upper one is wide so that a
  // loaded machine does not fail the test.
  EXPECT_GE(took, 900);
  EXPECT_LT(took, 45000);
  EXPECT_EQ(len, 0);

  // Larger than the IPv4 limit: cannot be sent.
  std::vector<uint8_t> huge(DGRAM_MaxPayload + 1);
  // The timeout left len at 0, which would mean no reply is wanted, so the capacity has to be set
  // again.
  len = sizeof reply;
  EXPECT_EQ(DGRAM_SendAndReceive("127.0.0.1", port, huge.data(), DGRAM_MaxPayload + 1, reply,
                                 &len, 1),
            1102);
}

TEST(DgramTransport, ReplyLongerThanBufferIsError6) {
  Probe p;
  p.replyBytes = 200;
  uint32_t port = startProbe(&p);
  uint8_t req[48] = {};
  uint8_t reply[100];
  int32_t len = sizeof reply;
  EXPECT_EQ(DGRAM_SendAndReceive("127.0.0.1", port, req, 48, reply, &len, 2), 6);
  EXPECT_EQ(len, 0);
  // Exactly the capacity fits.
  len = 200;
  std::vector<uint8_t> exact(200);
  EXPECT_EQ(DGRAM_SendAndReceive("127.0.0.1", port, req, 48, exact.data(), &len, 2), 0);
  EXPECT_EQ(len, 200);
}

TEST(DgramTransport, LargestDatagramBothWays) {
  Probe p;
  uint32_t port = startProbe(&p, 1);
  std::vector<uint8_t> req(DGRAM_MaxPayload);
  // A varying pattern makes shifted or missing data visible: index 37 gives 259, stored as 3.
  for (size_t i = 0; i < req.size(); ++i) req[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> reply(DGRAM_MaxPayload);
  int32_t len = DGRAM_MaxPayload;
  ASSERT_EQ(DGRAM_SendAndReceive("127.0.0.1", port, req.data(), DGRAM_MaxPayload, reply.data(),
                                 &len, 2),
            0);
  EXPECT_EQ(len, DGRAM_MaxPayload);
  EXPECT_EQ(reply, req);

  DgramReplyContext ctx{-1, {}, {}, 0};
  std::vector<uint8_t> tooBig(DGRAM_MaxPayload + 1);
  // One byte above the limit and a negative length are both refused with 1105.
  EXPECT_EQ(DGRAM_SendReply(&ctx, tooBig.data(), DGRAM_MaxPayload + 1), 1105);
  EXPECT_EQ(DGRAM_SendReply(&ctx, tooBig.data(), -1), 1105);
}

// The client's socket may get a descriptor above 1023 in a busy process.
TEST(DgramTransport, ExchangeOnADescriptorAbove1023) {
  Probe p;
  // The listener starts before the descriptors are used up, so only the client's socket gets a
  // high number.
  uint32_t port = startProbe(&p, 1);
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  rlimit raised = lim;
  // A process may raise its soft limit only up to the hard limit. 1200 leaves room above the 1100
  // fillers for the client's socket.
  if (raised.rlim_cur < 1200) raised.rlim_cur = raised.rlim_max < 1200 ? raised.rlim_max : 1200;
  if (raised.rlim_cur < 1200 || setrlimit(RLIMIT_NOFILE, &raised) != 0)
    GTEST_SKIP() << "cannot raise the descriptor limit to 1200";
  // Fill every descriptor below 1100 so that the next socket lies above.
  std::vector<int> fillers;
  for (;;) {
    int fd = open("/dev/null", O_RDONLY);
    if (fd < 0) break;
    fillers.push_back(fd);
    // open returns the lowest free descriptor, so getting 1100 proves that every lower one is in
    // use. The next socket is then beyond the 1024 descriptors that a select set holds.
    if (fd >= 1100) break;
  }
  ASSERT_FALSE(fillers.empty());
  ASSERT_GE(fillers.back(), 1100);
  uint8_t req[48];
  memset(req, 0x42, sizeof req);
  uint8_t reply[64] = {};
  int32_t len = sizeof reply;
  int32_t rc = DGRAM_SendAndReceive("127.0.0.1", port, req, 48, reply, &len, 2);
  // The descriptors and the limit are given back before the results are checked, so a failed check
  // does not affect later tests.
  for (int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &lim);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(len, 48);
  EXPECT_EQ(memcmp(reply, req, 48), 0);
}

TEST(DgramTransport, ReplyFromAnotherPortIsIgnored) {
  Probe p;
  p.mode = Probe::Spoof;
  uint32_t port = startProbe(&p);
  uint8_t req[48];
  memset(req, 0x11, sizeof req);
  uint8_t reply[64] = {};
  int32_t len = sizeof reply;
  ASSERT_EQ(DGRAM_SendAndReceive("127.0.0.1", port, req, 48, reply, &len, 2), 0);
  EXPECT_EQ(len, 48);
  EXPECT_EQ(memcmp(reply, req, 48), 0);
}

TEST(DgramTransport, BindingABoundPortFails) {
  Probe p;
  uint32_t port = startProbe(&p, 1);
  DgramListener* second = nullptr;
  EXPECT_EQ(DGRAM_BindListener(port, probeHandler, &p, 1, &second), 1104);
  EXPECT_EQ(second, nullptr);
  // The port is taken modulo 65536.
  EXPECT_EQ(DGRAM_BindListener(port + 65536, probeHandler, &p, 1, &second), 1104);
}

// Does nothing, but has to be installed: the default action of SIGUSR1 ends the process, and an
// ignored signal would not interrupt the wait.
void onSignal(int) {}

TEST(DgramTransport, SignalsDoNotEndOrStretchTheWait) {
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: poll sees EINTR
  struct sigaction old{};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  Probe p;
  p.mode = Probe::Delay;
  p.delayMs = 400;
  uint32_t port = startProbe(&p);
  // Signals are aimed at this thread, the one that waits in the exchange. A signal sent to the
  // whole process could be taken by any other thread.
  pthread_t self = pthread_self();
  std::atomic<bool> done{false};
  // Signals keep coming for up to 60 s: a wait that started over after each
  // one would end only after they stop.
  std::thread kicker([&] {
    for (int i = 0; i < 1200 && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!done) pthread_kill(self, SIGUSR1);
    }
  });

  uint8_t req[48] = {7};
  uint8_t reply[64];
  int32_t len = sizeof reply;
  // The reply comes after 400 ms, so with a signal every 50 ms the wait is interrupted several
  // times and must still pick it up.
  EXPECT_EQ(DGRAM_SendAndReceive("127.0.0.1", port, req, 48, reply, &len, 3), 0);
  EXPECT_EQ(len, 48);

  p.mode = Probe::Silent;
  len = sizeof reply;
  auto t0 = Clock::now();
  EXPECT_EQ(DGRAM_SendAndReceive("127.0.0.1", port, req, 48, reply, &len, 1), 1106);
  int64_t took = msSince(t0);
  // Set before the join, which would otherwise last until the 60 s of signals are over. The old
  // action returns only after the join, because a late SIGUSR1 could then end the process.
  done = true;
  kicker.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_GE(took, 900);
  EXPECT_LT(took, 45000);
}

std::atomic<int> g_lookups{0};
int g_lookupResult = 0;
// Stands in for getaddrinfo: it counts the calls and returns the chosen code without ever giving
// an address.
int fakeLookup(const char*, const char*, const struct addrinfo*, struct addrinfo** res) {
  ++g_lookups;
  *res = nullptr;
  return g_lookupResult;
}

TEST(DgramTransport, HostLookup) {
  sockaddr_in addr{};
  ASSERT_EQ(DGRAM_GetHostByName("localhost", &addr), 0);
  EXPECT_EQ(addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  ASSERT_EQ(DGRAM_GetHostByName("192.168.7.9", &addr), 0);
  EXPECT_EQ(addr.sin_addr.s_addr, inet_addr("192.168.7.9"));
  EXPECT_EQ(DGRAM_GetHostByName(nullptr, &addr), -1);

  struct Case {
    int rc;
    // Only the temporary failure EAI_AGAIN is tried again, up to three lookups in all; the other
    // codes end the search after one.
    int calls;
  } cases[] = {{EAI_AGAIN, 3}, {EAI_NONAME, 1}, {EAI_FAIL, 1}, {EAI_MEMORY, 1}};
  DGRAM_SetLookupForTest(fakeLookup);
  for (const Case& c : cases) {
    g_lookups = 0;
    g_lookupResult = c.rc;
    EXPECT_EQ(DGRAM_GetHostByName("nowhere", &addr), -1) << c.rc;
    EXPECT_EQ(g_lookups.load(), c.calls) << c.rc;
  }
  g_lookups = 0;
  g_lookupResult = EAI_AGAIN;
  uint8_t req[48] = {}, reply[48];
  int32_t len = sizeof reply;
  EXPECT_EQ(DGRAM_SendAndReceive("nowhere", 5501, req, 48, reply, &len, 1), 1101);
  EXPECT_EQ(g_lookups.load(), 3);
  // The replacement applies beyond this test, so the real lookup must be put back.
  DGRAM_SetLookupForTest(nullptr);
}

// The descriptor of this process's UDP socket bound to port, or -1.
int socketOfPort(uint32_t port) {
  // Starts after the three standard streams. Unused numbers and descriptors that are not sockets
  // drop out because getsockname fails, and the type check excludes a TCP socket on the same port
  // number.
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_in a{};
    socklen_t al = sizeof a;
    int type = 0;
    socklen_t tl = sizeof type;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al) != 0) continue;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_DGRAM) continue;
    if (a.sin_family == AF_INET && ntohs(a.sin_port) == port) return fd;
  }
  return -1;
}

// Pauses the listener asks for, recorded; each still sleeps for real, so a
// listener that kept failing does not spin.
std::mutex g_pauseMu;
std::condition_variable g_pauseCv;
std::vector<uint32_t> g_pauses;

void recordPause(uint32_t ms) {
  {
    std::lock_guard<std::mutex> lock(g_pauseMu);
    g_pauses.push_back(ms);
  }
  g_pauseCv.notify_all();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

TEST(DgramTransport, FailingReceiveBacksOff) {
  char dir[] = "/tmp/dgramlogXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string logFile = std::string(dir) + "/log";
  static int32_t level = LOG_SP;
  OSL_SetLog(&level, logFile.c_str(), "dgram_test");

  Probe p;
  uint32_t port = startProbe(&p, 1);
  int fd = socketOfPort(port);
  ASSERT_GE(fd, 0);
  // Installed before the socket is replaced, so that the first pause is recorded too.
  OSL_SetSleepForTest(recordPause);
  // Replace the socket by a non-socket; the blocked receive ends with one
  // more datagram, and every receive after it fails.
  int null = open("/dev/null", O_RDONLY);
  // dup2 puts /dev/null under the same number in one step. The receive already in progress still
  // holds the old socket, so the port can take the one datagram that ends it.
  ASSERT_EQ(dup2(null, fd), fd);
  close(null);
  uint8_t req[48] = {};
  int32_t zero = 0;
  EXPECT_EQ(DGRAM_SendAndReceive("127.0.0.1", port, req, 48, nullptr, &zero, 1), 0);

  std::vector<uint32_t> pauses;
  {
    std::unique_lock<std::mutex> lock(g_pauseMu);
    // The twelve pauses add up to about 3 s (1023 ms for the first ten, then twice 1000). The
    // condition also covers pauses recorded before the wait began.
    g_pauseCv.wait_for(lock, std::chrono::seconds(120), [] { return g_pauses.size() >= 12; });
    pauses = g_pauses;
  }
  OSL_SetSleepForTest(nullptr);
  static int32_t quiet = LOG_Error;
  OSL_SetLog(&quiet, "SCREEN", "dgram_test");

  // 1, 2, 4 ... ms after each failure in a row, then at most a second.
  const std::vector<uint32_t> expected = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1000, 1000};
  // Must be an ASSERT, since the next line reads twelve elements.
  ASSERT_GE(pauses.size(), expected.size());
  EXPECT_EQ(std::vector<uint32_t>(pauses.begin(), pauses.begin() + 12), expected);

  std::ifstream in(logFile);
  std::string line;
  int failures = 0;
  while (std::getline(in, line))
    if (line.find("DGRAM: failed recvfrom:-1") != std::string::npos) ++failures;
  // Each pause follows a failure, so twelve pauses mean at least twelve log lines; the listener
  // may have added more since.
  EXPECT_GE(failures, 12);
  unlink(logFile.c_str());
  rmdir(dir);
}

}  // namespace
