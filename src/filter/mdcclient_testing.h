// Seams of the MDC client: the datagram exchange and the re-fuse.
#pragma once
#include <cstdint>

#include "filter/mount.h"

typedef int32_t (*MdcExchangeFn)(const char* host, uint32_t port, const void* request,
                                 int32_t requestLength, void* reply, int32_t* replyLength,
                                 int32_t timeoutSeconds);
// Fusing a mount again: 0 and the mount in out, or an error.
typedef int32_t (*MdcRefuseFn)(const FuseRecord* fuse, const VolCookie* cookie, FsfMount** out);
typedef FsfMount* (*MdcFindByCookieFn)(const VolCookie* cookie);

// Null restores the defaults (the re-fuse and lookup of the mount table).
void mdc_setExchange(MdcExchangeFn fn);
void mdc_setRefuse(MdcRefuseFn refuse, MdcFindByCookieFn find);
// The start half of the message IDs of this load.
uint64_t mdc_idStart();
