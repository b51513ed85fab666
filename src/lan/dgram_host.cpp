// Serialised IPv4 host-name lookup.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "lan/dgram.h"
#include "lan/dgram_testing.h"
#include "platform/hosts.h"
#include "runtime/log.h"
#include "runtime/osl.h"

namespace {

// Turns a host name into an IPv4 address in two stages: the hosts file, then getaddrinfo, called
// by one thread at a time under a process-wide semaphore. A function set in g_lookup replaces
// getaddrinfo and also skips the hosts file. DGRAM_GetHostByName reads this plain pointer more
// than once, so it must change only while no lookup runs.
DgramLookupFn g_lookup = nullptr;

// The lookup lock, made at the first lookup.
OslSemaphore lookupLock() {
  // A function-local static is initialised once, even when several threads make their first lookup
  // together.
  static OslSemaphore sem = OSL_SemCreate(1);
  return sem;
}

// getaddrinfo's failure as the resolver error number the log reports.
int resolverError(int rc) {
  switch (rc) {
    case EAI_NONAME: return 1;
    case EAI_AGAIN: return 2;
    case EAI_FAIL: return 3;
#ifdef EAI_NODATA
    case EAI_NODATA: return 4;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return 4;
#endif
    default: return rc;
  }
}

const char* resolverErrorText(int err) {
  switch (err) {
    case 1: return "HOST_NOT_FOUND: Authoritive Answer Host not found";
    case 2: return "TRY_AGAIN: Non-Authoritive Host not found, or SERVERFAIL";
    case 3: return "NO_RECOVERY: Non recoverable errors, FORMERR, REFUSED, NOTIMP";
    case 4: return "NO_DATA: Valid name, no data record of requested type";
    default: return "UNDEFINED error for getipnodebyname";
  }
}

}  // namespace

void DGRAM_SetLookupForTest(DgramLookupFn fn) { g_lookup = fn; }

void DGRAM_FreeHostent(struct addrinfo* result) {
  if (result != nullptr) freeaddrinfo(result);
}

int32_t DGRAM_GetHostByName(const char* host, struct sockaddr_in* address) {
  if (host == nullptr || address == nullptr) return -1;
  char shown[260];
  log_escape(host, shown, sizeof shown);

  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_ALL;

  // The host's own hosts file first: each host of a rig has its own.
  if (g_lookup == nullptr) {
    struct in_addr own;
    std::string written = hosts_lookup(host);
    // An entry that is not a dotted IPv4 address is passed over and the resolver is asked instead.
    if (!written.empty() && inet_pton(AF_INET, written.c_str(), &own) == 1) {
      address->sin_addr = own;
      return 0;
    }
  }

  struct addrinfo* result = nullptr;
  bool found = false;
  {  // one lookup at a time
    OslSemHold hold(lookupLock());
    for (int attempt = 0; attempt < 3; ++attempt) {
      DgramLookupFn lookup = g_lookup != nullptr ? g_lookup : getaddrinfo;
      int rc = lookup(host, nullptr, &hints, &result);
      if (rc == 0) {
        found = true;
        break;
      }
      // A failed lookup need not leave a usable pointer, so it is reset before the next attempt.
      result = nullptr;
      int err = resolverError(rc);
      OSL_Log(LOG_Error, "DGRAM_GetHostByName failed name:%s err:%d %s\n", shown, err,
              resolverErrorText(err));
      // Only error 2, from EAI_AGAIN, is worth repeating, up to three attempts in all; the lock
      // stays held through the pauses.
      if (err != 2) break;
      OSL_SleepMS(1);
    }
  }

  if (found) {
    for (struct addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET && ai->ai_addr != nullptr &&
          ai->ai_addrlen >= sizeof(struct sockaddr_in)) {
        struct sockaddr_in in;
        memcpy(&in, ai->ai_addr, sizeof in);
        // Copied before the list is freed, since ai_addr points into it.
        address->sin_addr = in.sin_addr;
        DGRAM_FreeHostent(result);
        return 0;
      }
    }
    // A lookup that succeeds without a usable IPv4 entry ends in -1 as well.
    DGRAM_FreeHostent(result);
  }
  OSL_Log(LOG_Print, "gethostbyname failed [%s]\n", shown);
  return -1;
}
