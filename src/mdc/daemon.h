// brimvexd process settings (set by the options, fixed after start-up) and
// the daemon's start-up routines.
#pragma once
#include <cstdint>

#include "lan/dgram.h"

constexpr int MDC_LOG_NAME_SIZE = 100;
constexpr int MDC_PORT = 5501;

extern char g_LocalLogName[MDC_LOG_NAME_SIZE];  // -f: empty = system log
extern int32_t g_LocalLogLevel;                 // -l: log threshold (default 2)
extern int32_t g_MaxDuplicateMessages;          // -m: tracker maximum (default 100)
extern int32_t g_use_dgramServer_MessageHandler_sem;  // -s: 1 = serialise handlers
extern int32_t g_ListenerThreads;               // -t: listener threads (default 10)

// Options of the command line (defaults set first): 0 to go on, 1 after the
// usage text (written to stderr). *noFork is set by -d.
int parseOptions(int argc, char** argv, bool* noFork);
void printUsage(const char* prog);

// Initialises the message server, loads the back ends, registers the
// handlers and starts the listeners on the port: 0, FSMDCSP_E_NOPURGE when
// the purge thread could not be started, or the DGRAM_BindListener error,
// each after it was logged.
int DgramServer(int port);

// The listener handler: one received datagram, answered under the
// message-handler semaphore (when on).
int DgramServer_MessageHandler(uint8_t* buffer, int32_t length, DgramReplyContext* reply,
                               void* context);

// Start-up after the fork: creates the semaphore, DgramServer(5501).
// readyFd >= 0 receives one status byte (0 bound, 1 failed) and is closed.
// Never returns (exit 1 on a failed bind).
[[noreturn]] void startup(int readyFd);
