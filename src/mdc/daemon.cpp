// brimvexd start-up after the options: message server, back ends, handlers,
// listeners, and the per-datagram handler.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "lan/dgram.h"
#include "lan/server.h"
#include "mdc/backend.h"
#include "mdc/daemon.h"
#include "mdc/handlers.h"
#include "runtime/log.h"
#include "runtime/osl.h"
#include "runtime/sanmem.h"

namespace {

// Takes the daemon from parsed options to answering datagrams, then keeps the process alive.
// startup creates the semaphore, and DgramServer sets up the message server, the back ends, the
// handlers and last the listeners, because requests can arrive once the port is bound. Listeners
// pass each datagram to DgramServer_MessageHandler with serverInfo as its context.
OslSemaphore messageHandlerSem = nullptr;
LanServerInfo* serverInfo = nullptr;

int32_t compareAddresses(const void* a, const void* b) {
  return DGRAM_CompareAddresses(static_cast<const DgramReplyContext*>(a),
                                static_cast<const DgramReplyContext*>(b));
}

// Ends the process at once (other threads may be running): status 1.
[[noreturn]] void failStartup(int readyFd) {
  // The status byte must go out before the process ends. _exit does not flush stdio, hence the
  // explicit fflush.
  OSL_ReportReady(readyFd, 1);
  std::fflush(nullptr);
  _exit(1);
}

}  // namespace

int DgramServer_MessageHandler(uint8_t* buffer, int32_t length, DgramReplyContext* reply,
                               void* context) {
  // A sender is identified by its IPv4 address alone, without the port, so all processes on one
  // host share a cookie.
  CommCookie cookie = {};
  static_assert(sizeof reply->address.sin_addr == 4);
  std::memcpy(cookie.bytes, &reply->address.sin_addr, 4);

  // When engaged, the hold lasts until the function returns, so sending the reply is serialised
  // too.
  std::optional<OslSemHold> serialised;
  if (g_use_dgramServer_MessageHandler_sem == 1 && messageHandlerSem != nullptr) {
    serialised.emplace(messageHandlerSem);
  }
  LanHeader* answer =
      LAN_ProcessMessage(buffer, length, static_cast<LanServerInfo*>(context), &cookie);
  // A null answer means nothing is sent; otherwise the buffer is owned here and freed after
  // sending.
  if (answer != nullptr) {
    DGRAM_SendReply(reply, answer, static_cast<int32_t>(answer->length));
    sanmem_free(answer);
  }
  return 0;
}

int DgramServer(int port) {
  if (LAN_InitServer(&serverInfo, &g_MaxDuplicateMessages) != 0 || serverInfo == nullptr) {
    OSL_Log(LOG_Error, "brimvexd: the message server could not be created\n");
    return DGRAM_E_NOBUFFER;
  }
  LAN_SetAddressCompare(serverInfo, compareAddresses);
  // Only a missing purge thread stops start-up; 408 for a rejected library lets the daemon go on
  // with the other back ends.
  if (FSMDCSP_Init() == FSMDCSP_E_NOPURGE) return FSMDCSP_E_NOPURGE;
  SP_RegisterHandlers(serverInfo);
  int32_t rc = DGRAM_BindListener(static_cast<uint32_t>(port), DgramServer_MessageHandler,
                                  serverInfo, g_ListenerThreads);
  if (rc != 0) {
    OSL_Log(LOG_Error, "DGRAM_BindListener failed %d.  May be another brimvexd running.\n", rc);
    return rc;
  }
  OSL_Log(LOG_SP, "brimvexd: setup message handlers.\n");
  return 0;
}

void startup(int readyFd) {
  OSL_Log(LOG_SP, "brimvexd startup() activated\n");
  messageHandlerSem = OSL_SemCreate(1);
  if (messageHandlerSem == nullptr) {
    OSL_Log(LOG_Error, "brimvexd: the message-handler semaphore could not be created\n");
    failStartup(readyFd);
  }
  if (DgramServer(MDC_PORT) != 0) failStartup(readyFd);
  OSL_ReportReady(readyFd, 0);
  OSL_Log(LOG_Print, "brimvexd started. Threads:%d Sem:%s Tracker:%d\n", g_ListenerThreads,
          g_use_dgramServer_MessageHandler_sem == 1 ? "TRUE" : "FALSE", g_MaxDuplicateMessages);
  for (;;) OSL_SleepMS(2000);
}

