// Brimvexconfig, the administrator's configuration tool: its own commands
// (fuse, unfuse, hook, disk ownership, queue clearing) and every other line
// passed to the filter module's interpreter through the control device.
#pragma once
#include <cstdint>
#include <string>

constexpr int CONFIG_REPLY_BYTES = 65536;
constexpr int CONFIG_LINE_BYTES = 1024;
constexpr int CONFIG_EXIT = -1000;  // QUIT or EXIT: end at once with status 0

extern int g_fd;  // the control device, opened once per run

// The control device under the path prefix.
std::string config_devicePath();
// The log threshold from the log-level file; 2 when it cannot be read.
int32_t san_getLogLevel();

// Runs one command line; its reply (CONFIG_REPLY_BYTES) and result. Lines
// printed by the command itself go to standard output.
int processCommand(const char* line, char* reply);
// Prints an "OWNER LIST|" reply one disk a line.
void displayOwnerList(const char* reply);

// The fuse lock shared by every tool process of the host (an flock on a
// root-owned file in a root-only directory): 0, or -1 with the reason in
// why. A holder that died leaves it free for the next.
int fuseLock_take(std::string* why);
void fuseLock_give();
