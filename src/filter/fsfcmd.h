// The filter module's configuration command interpreter: one command line in,
// one reply text out.
#pragma once
#include <cstdint>

// Bound of every reply, and of each line of the VSTATS report.
constexpr int32_t FSF_REPLY_BYTES = 2048;
constexpr const char* FSF_VERSION_TEXT = "brimvexfsf_3.3.6.14 Fri Aug 19 14:52:35 EDT 2011";

// Splits line in place and runs it as one configuration command; the reply,
// NUL-terminated, never takes more than replySize bytes. 0; 1 for a failed
// CACHE or a refused LOG destination; a kernel-only command's own result.
int32_t fsf_processConfig(char* reply, char* line, int32_t replySize = FSF_REPLY_BYTES);

// The lock under which commands copy, edit and store the live FsfConfig, one
// at a time; whole-record writes from outside take it too. Never held while a
// work item waits.
void fsf_configLock();
void fsf_configUnlock();

// 1 for a LOG destination the helper may use: empty, "SYSTEM", "SCREEN", or a
// plain file name (no '/', no "..", fewer than 128 characters).
int32_t fsf_validLogDestination(const char* destination);
