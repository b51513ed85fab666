// UDP transport: client exchange, listener socket and listener threads.
#include "lan/dgram.h"
#include "lan/dgram_testing.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "lan/header.h"
#include "runtime/log.h"
#include "runtime/osl.h"
#include "runtime/sanmem.h"

// Carries IPv4 UDP datagrams for both sides of an exchange. DGRAM_BindListener fills one heap
// record, and its threads share that record and its single socket: each loops in receiveDatagram
// with a buffer of its own and hands the datagram to the handler, along with a context from which
// DGRAM_SendReply can answer. The record is filled before the threads start and only its thread
// count changes afterwards, so they read it without a lock. The client side, DGRAM_SendAndReceive,
// shares nothing with this: it opens a socket per call, sends once and waits until a deadline for
// a datagram from the address it sent to.
struct DgramListener {
  uint32_t port;
  int socket;
  DgramListenerHandler handler;
  void* context;
  int32_t threads;  // listener threads running (atomic access)
};

namespace {

// Data-dump hook of every datagram received and sent; nothing to do here.
void dumpData(const void* /*buffer*/, int32_t /*length*/) {}

// Closes a descriptor on scope exit.
struct SocketGuard {
  int fd;
  explicit SocketGuard(int f) : fd(f) {}
  ~SocketGuard() {
    if (fd >= 0) CloseSocket(fd);
  }
  // A copy would close the same descriptor twice, and by the second close the number may belong to
  // another socket.
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
};

int64_t monotonicMs() {
  using namespace std::chrono;
  // The steady clock does not jump when the system time is set, so a deadline built on it holds.
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool sameSender(const sockaddr_in& a, const sockaddr_in& b) {
  // Both sides hold port and address in network byte order, so they compare without conversion.
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
         a.sin_addr.s_addr == b.sin_addr.s_addr;
}

int32_t makeListenerSocket(uint32_t port, int* out) {
  OSL_Log(LOG_SP, "creating a socket on port %d\n", static_cast<int>(port & 0xffffu));
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return DGRAM_E_SOCKET;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port & 0xffffu));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // Each datagram's local address, so that its reply leaves from it.
  int on = 1;
  // A failure here is not fatal: datagrams then come without the control message, localAddress
  // stays 0 and DGRAM_SendReply leaves the source address to the system.
  if (setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
    OSL_Log(LOG_Error, "DGRAM: no local addresses of datagrams on port %d: %d %s\n",
            static_cast<int>(port & 0xffffu), errno, strerror(errno));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    OSL_Log(LOG_SP, "DGRAM: bind to port %d failed: %d %s\n", static_cast<int>(port & 0xffffu),
            errno, strerror(errno));
    CloseSocket(fd);
    return DGRAM_E_BIND;
  }
  *out = fd;
  return 0;
}

// Pause after the n-th receive failure in a row: 1, 2, 4 ... up to 1000 ms.
uint32_t failureBackoffMs(uint32_t failures) {
  if (failures == 0) return 0;
  // Capping the shift at 10 keeps it valid however long the failures go on. Failure 1 gives 1 ms,
  // 5 gives 16, 10 gives 512, and from 11 on the 1024 is cut to 1000.
  uint32_t shift = failures - 1 < 10 ? failures - 1 : 10;
  uint32_t ms = 1u << shift;
  return ms > 1000 ? 1000 : ms;
}

// Room for the one control message the listener asks for.
union PktinfoControl {
  // Gives the byte array the alignment of a cmsghdr, which the CMSG_ macros need; the code works
  // through bytes.
  cmsghdr header;
  char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
};

// One datagram into buffer, its sender and local address into *reply;
// recvmsg's result.
ssize_t receiveDatagram(int socket, uint8_t* buffer, DgramReplyContext* reply) {
  iovec iov;
  iov.iov_base = buffer;
  // At 65536 bytes the buffer exceeds the largest payload of 65507, so no datagram is cut.
  iov.iov_len = DGRAM_ListenBufferSize;
  PktinfoControl control;
  memset(&control, 0, sizeof control);
  msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_name = &reply->address;
  msg.msg_namelen = sizeof reply->address;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.bytes;
  // Capacity on entry; recvmsg replaces it with the length it wrote, so the loop below does not
  // run when no control message came.
  msg.msg_controllen = sizeof control.bytes;
  ssize_t n = recvmsg(socket, &msg, 0);
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO ||
        c->cmsg_len < CMSG_LEN(sizeof(in_pktinfo)))
      continue;
    in_pktinfo info;
    // Copied out because CMSG_DATA need not be aligned for an in_pktinfo.
    memcpy(&info, CMSG_DATA(c), sizeof info);
    // The local address of the datagram: for a broadcast one that of the
    // interface, which a reply may leave from.
    reply->localAddress = info.ipi_spec_dst;
    reply->interfaceIndex = info.ipi_ifindex;
  }
  return n;
}

void* PrimaryListener(void* arg) {
  DgramListener* listener = static_cast<DgramListener*>(arg);
  // Owned by this thread for its whole life, so threads on the same socket never write into each
  // other's datagram.
  sanmem_ptr<uint8_t> buffer(
      static_cast<uint8_t*>(sanmem_memalign(8, DGRAM_ListenBufferSize, "plim")));
  if (!buffer) {
    OSL_Log(LOG_Error, "DGRAM: listener thread has no receive buffer\n");
    return reinterpret_cast<void*>(static_cast<intptr_t>(DGRAM_E_NOBUFFER));
  }
  memset(buffer.get(), 0, DGRAM_ListenBufferSize);
  // Counted only once the buffer exists, so a thread that gave up above never shows in
  // DGRAM_ListenerThreads.
  __atomic_fetch_add(&listener->threads, 1, __ATOMIC_SEQ_CST);

  uint32_t failures = 0;
  for (;;) {
    DgramReplyContext reply;
    // Cleared for each datagram; otherwise one without a control message would be answered from
    // the local address of the one before.
    memset(&reply, 0, sizeof reply);
    ssize_t n = receiveDatagram(listener->socket, buffer.get(), &reply);
    // An interrupted receive is retried at once and does not count as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      OSL_Log(LOG_SP, "DGRAM: failed recvfrom:%d\n", static_cast<int>(n));
      // A socket that keeps failing must not spin the thread.
      ++failures;
      OSL_SleepMS(failureBackoffMs(failures));
      continue;
    }
    // A datagram of no bytes is a datagram too: the handler refuses it.
    failures = 0;
    // Without a handler the datagram has still been taken off the socket and is dropped.
    if (listener->handler == nullptr) continue;
    reply.socket = listener->socket;
    int32_t length = static_cast<int32_t>(n);
    OSL_Log(LOG_SP, "DGRAM: Server received message. size %d\n", length);
    OSL_Log(LOG_SP, "LANSERVER: received data\n");
    dumpData(buffer.get(), length);
    // Runs on this thread, which receives nothing more until the handler returns; the next receive
    // then overwrites the buffer.
    listener->handler(buffer.get(), length, &reply, listener->context);
  }
  return nullptr;
}

}  // namespace

int32_t DGRAM_Init() { return 0; }

void CloseSocket(int socket) {
  if (socket >= 0) close(socket);
}

int32_t DGRAM_BindListener(uint32_t port, DgramListenerHandler handler, void* context,
                           int32_t threadCount, DgramListener** out) {
  DgramListener* listener =
      static_cast<DgramListener*>(sanmem_memalign(8, sizeof(DgramListener), "blll"));
  if (listener == nullptr) return DGRAM_E_SOCKET;
  memset(listener, 0, sizeof *listener);
  int fd = -1;
  int32_t rc = makeListenerSocket(port, &fd);
  if (rc != 0) {
    sanmem_free(listener);
    return rc;
  }
  struct sockaddr_in bound;
  socklen_t boundLen = sizeof bound;
  memset(&bound, 0, sizeof bound);
  // Asks for the port really bound, since a request for 0, or for 65536, which masks to 0, lets
  // the system choose one.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  listener->port = ntohs(bound.sin_port);
  listener->socket = fd;
  listener->handler = handler;
  listener->context = context;
  // Stored before the first thread starts, so a handler that runs at once finds the caller's
  // pointer set.
  if (out != nullptr) *out = listener;
  for (int32_t i = 0; i < threadCount; ++i) {
    // The threads keep using the record, so it is not freed here. A thread that cannot start is
    // logged, the loop goes on and the result stays 0.
    int err = OSL_CreateThread(PrimaryListener, listener);
    if (err != 0)
      OSL_Log(LOG_Error, "DGRAM: listener thread %d of %d on port %u could not start: %d\n",
              i + 1, threadCount, listener->port, err);
  }
  return 0;
}

uint32_t DGRAM_ListenerPort(const DgramListener* listener) {
  return listener != nullptr ? listener->port : 0;
}

int32_t DGRAM_ListenerThreads(const DgramListener* listener) {
  if (listener == nullptr) return 0;
  // The threads raise this count themselves, so it may still be below threadCount just after
  // DGRAM_BindListener returns.
  return __atomic_load_n(&listener->threads, __ATOMIC_SEQ_CST);
}

int32_t DGRAM_SendReply(const DgramReplyContext* ctx, const void* buffer, int32_t length) {
  OSL_Log(LOG_SP, "DGRAM_sendReply sending %d bytes\n", length);
  // Length 0 is accepted and sends an empty datagram; 65507 is the largest that passes.
  if (ctx == nullptr || buffer == nullptr || length < 0 || length > DGRAM_MaxPayload) {
    OSL_Log(LOG_Error, "DGRAM: reply of %d bytes not sent\n", length);
    return DGRAM_E_REPLY;
  }
  dumpData(buffer, length);
  iovec iov;
  iov.iov_base = const_cast<void*>(buffer);
  iov.iov_len = static_cast<size_t>(length);
  msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_name = const_cast<sockaddr_in*>(&ctx->address);
  msg.msg_namelen = sizeof ctx->address;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // From the address the request came to, not the one the route would pick:
  // the client takes replies only from the address it sent to.
  PktinfoControl control;
  memset(&control, 0, sizeof control);
  // With no local address known, the message carries no control data and the system picks the
  // source address.
  if (ctx->localAddress.s_addr != htonl(INADDR_ANY)) {
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof control.bytes;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info;
    memset(&info, 0, sizeof info);
    // When sending, this field names the source address, so the value receiveDatagram stored goes
    // back unchanged.
    info.ipi_spec_dst = ctx->localAddress;
    info.ipi_ifindex = ctx->interfaceIndex;
    memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  ssize_t sent;
  do {
    sent = sendmsg(ctx->socket, &msg, 0);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0)
    OSL_Log(LOG_SP, "DGRAM: reply of %d bytes not sent: %d %s\n", length, errno, strerror(errno));
  // A failed send leaves -1, which never equals a length checked to be at least 0.
  return sent == length ? 0 : DGRAM_E_REPLY;
}

int32_t DGRAM_SendAndReceive(const char* host, uint32_t port, const void* request,
                             int32_t requestLength, void* reply, int32_t* replyLength,
                             int32_t timeoutSeconds) {
  if (replyLength == nullptr) return DGRAM_E_NOLENGTH;
  // The capacity is saved before the length is zeroed, so every later error return reports a reply
  // of 0 bytes.
  int32_t capacity = *replyLength;
  *replyLength = 0;

  SocketGuard sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.fd < 0) return DGRAM_E_SOCKET;
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  // The lookup fills in only sin_addr; family and port are set here.
  if (DGRAM_GetHostByName(host, &to) != 0) return DGRAM_E_HOST;
  to.sin_port = htons(static_cast<uint16_t>(port & 0xffffu));

  char shown[260];
  log_escape(host, shown, sizeof shown);
  OSL_Log(LOG_SP, "DGRAM: Client sending message on to %s on port %d\n", shown,
          static_cast<int>(port & 0xffffu));
  if (request == nullptr || requestLength < 0 || requestLength > DGRAM_MaxPayload)
    return DGRAM_E_SEND;
  ssize_t sent;
  do {
    sent = sendto(sock.fd, request, static_cast<size_t>(requestLength), 0,
                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (sent < 0 && errno == EINTR);
  OSL_Log(LOG_SP, "DGRAM: Client sent %d bytes\n", static_cast<int>(sent));
  if (sent != requestLength) return DGRAM_E_SEND;

  if (reply == nullptr || capacity < 1) return 0;

  OSL_Log(LOG_SP, "DGRAM:  client waiting for reply\n");
  int32_t seconds = timeoutSeconds > 0 ? timeoutSeconds : 0;
  // Fixed once before the loop, so stray datagrams and interruptions do not extend the wait: with
  // a timeout of 3 seconds, a stray after 1 second leaves about 2000 ms.
  int64_t deadline = monotonicMs() + static_cast<int64_t>(seconds) * 1000;
  int32_t status = 0;
  for (;;) {
    int64_t left = deadline - monotonicMs();
    // A wait of 0 still polls once, so a reply already queued is taken even when the time is up or
    // the timeout was 0 or negative.
    if (left < 0) left = 0;
    if (left > INT32_MAX) left = INT32_MAX;
    struct pollfd pfd;
    pfd.fd = sock.fd;
    pfd.events = POLLIN;
    pfd.revents = 0;
    int rc = poll(&pfd, 1, static_cast<int>(left));
    if (rc == 0) {
      OSL_Log(LOG_SP, "DGRAM: 'select' error timeout? %d\n", static_cast<int>(seconds));
      return DGRAM_E_TIMEOUT;
    }
    if (rc < 0) {
      int err = errno;
      OSL_Log(LOG_SP, "DGRAM: 'select' error %d %s\n", err, strerror(err));
      if (err == EINTR) continue;  // go on with the time left
      return DGRAM_E_RECEIVE;
    }
    struct sockaddr_in from;
    socklen_t fromLen = sizeof from;
    memset(&from, 0, sizeof from);
    // MSG_TRUNC returns the datagram's full length even when it was cut to capacity, which the
    // size test below relies on. MSG_DONTWAIT keeps the call from blocking past the deadline if
    // the datagram poll announced is gone.
    ssize_t n = recvfrom(sock.fd, reply, static_cast<size_t>(capacity), MSG_TRUNC | MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      OSL_Log(LOG_SP, "DGRAM: recvfrom failed %d %s\n", errno, strerror(errno));
      return DGRAM_E_RECEIVE;
    }
    // The socket is not connected, so anyone's datagram can arrive. A stray has already
    // overwritten the reply buffer, so its content counts only when the result is 0.
    if (!sameSender(from, to)) {
      char fromText[16];
      DgramReplyContext other;
      other.socket = -1;
      other.address = from;
      OSL_Log(LOG_SP, "DGRAM: ignored a datagram from %s port %d\n",
              DGRAM_GetIPAddress(&other, fromText), static_cast<int>(ntohs(from.sin_port)));
      continue;
    }
    if (n <= capacity) {
      *replyLength = static_cast<int32_t>(n);
    } else {
      // With capacity 100 and a datagram of 150 bytes, n is 150: the buffer holds the first 100,
      // *replyLength stays 0 and the result is DGRAM_E_TOOLONG.
      status = DGRAM_E_TOOLONG;
    }
    OSL_Log(LOG_Debug1, "status %d myresult %d", status, static_cast<int>(n));
    break;
  }
  OSL_Log(LOG_SP, "DGRAM:  reply was %d bytes long\n", *replyLength);
  return status;
}

int32_t DGRAM_CompareAddresses(const DgramReplyContext* a, const DgramReplyContext* b) {
  if (a == nullptr || b == nullptr) return 1;
  // Ports are left out, so two sockets on the same host compare equal.
  return a->address.sin_addr.s_addr == b->address.sin_addr.s_addr ? 0 : 1;
}

char* DGRAM_GetIPAddress(const DgramReplyContext* ctx, char* text) {
  if (text == nullptr) return text;
  if (ctx == nullptr) {
    text[0] = '\0';
    return text;
  }
  uint8_t b[4];
  memcpy(b, &ctx->address.sin_addr.s_addr, 4);
  snprintf(text, 16, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  return text;
}
