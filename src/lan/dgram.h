// UDP datagram transport over IPv4: the client's one-shot exchange and the
// server's listener socket with its threads. Results are DgramError codes.
#pragma once
#include <netdb.h>
#include <netinet/in.h>

#include <cstdint>

// Largest datagram payload IPv4 UDP can carry.
constexpr int32_t DGRAM_MaxPayload = 65507;
// Receive buffer of each listener thread.
constexpr int32_t DGRAM_ListenBufferSize = 65536;

// One received datagram's origin: the listening socket, the sender, and the
// local address and interface it came to (0 when not known). A reply leaves
// from that local address.
struct DgramReplyContext {
  int socket;
  struct sockaddr_in address;
  struct in_addr localAddress;
  int interfaceIndex;
};

// Called once per received datagram; must be done with the buffer on return.
typedef int (*DgramListenerHandler)(uint8_t* buffer, int32_t length, DgramReplyContext* reply,
                                    void* context);

struct DgramListener;

int32_t DGRAM_Init();

// Binds one UDP socket to port (mod 65536) on all addresses and starts
// threadCount listener threads on it. Port 0 binds an ephemeral port; the
// record is stored through *listener when given.
int32_t DGRAM_BindListener(uint32_t port, DgramListenerHandler handler, void* context,
                           int32_t threadCount, DgramListener** listener = nullptr);
// The port the listener is bound to (useful after binding port 0).
uint32_t DGRAM_ListenerPort(const DgramListener* listener);

// Sends a reply to the sender in ctx; 0, or 1105 when it is not sent whole.
int32_t DGRAM_SendReply(const DgramReplyContext* ctx, const void* buffer, int32_t length);

// One request, at most one reply, on a fresh socket. *replyLength holds the
// capacity on entry and the received length on return. A null reply buffer or
// a capacity below 1 sends without waiting. Only a datagram from the address
// and port sent to is accepted.
int32_t DGRAM_SendAndReceive(const char* host, uint32_t port, const void* request,
                             int32_t requestLength, void* reply, int32_t* replyLength,
                             int32_t timeoutSeconds);

// Resolves host to its first IPv4 address (into address->sin_addr); 0 or -1.
int32_t DGRAM_GetHostByName(const char* host, struct sockaddr_in* address);
void DGRAM_FreeHostent(struct addrinfo* result);

// 0 when both senders' IPv4 addresses are equal, else 1.
int32_t DGRAM_CompareAddresses(const DgramReplyContext* a, const DgramReplyContext* b);
// Writes the sender's address as "a.b.c.d" into text (16 bytes); returns text.
char* DGRAM_GetIPAddress(const DgramReplyContext* ctx, char* text);
void CloseSocket(int socket);
