// Test seams of the datagram transport.
#pragma once
#include <netdb.h>

#include <cstdint>

#include "lan/dgram.h"

// Replaces the name lookup (getaddrinfo's signature); nullptr restores it.
typedef int (*DgramLookupFn)(const char* node, const char* service, const struct addrinfo* hints,
                             struct addrinfo** result);
void DGRAM_SetLookupForTest(DgramLookupFn fn);

// Listener threads running on the record (started and not ended).
int32_t DGRAM_ListenerThreads(const DgramListener* listener);
