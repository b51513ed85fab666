// brimvexfs, the client's helper daemon: serving processes take work items
// from the filter module's control device, do the work and write them back.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "filter/fsfconfig.h"

constexpr uint32_t HELPER_ITEM_BYTES = 0x12000;  // one item, header and payload
constexpr int32_t HELPER_MAX_LEVEL = 11;

extern int32_t g_LocalLogLevel;
extern char g_LocalLogName[100];

struct HelperOptions {
  bool noFork = false;
  int32_t servers = 3;
};

// Reads the options (only when at least one argument is given): 0, or 1
// after printing the usage text for an unknown option.
int helper_parseOptions(int argc, char** argv, HelperOptions* options);

// The control device under the path prefix.
std::string helper_devicePath();

// One serving process's item loop on its own descriptor of the device:
// returns when the device fails (-1 when it cannot be opened).
int fsf_daemon();
// Serves one item of readBytes bytes in buffer (HELPER_ITEM_BYTES, 8-aligned)
// on the descriptor fd: the bytes to write back.
uint32_t helper_serveItem(int fd, char* buffer, uint32_t readBytes);

// Work handlers; payload points at the item's payload of nvalid bytes with
// room for room bytes. Each returns the item's result and sets *nvalid.
int32_t doSP(char* payload, uint32_t* nvalid, uint32_t room);
int32_t doFDs(int fd, const char* payload, uint32_t nvalid);
int32_t doBlockLunList(char* payload, uint32_t* nvalid, uint32_t room);

// The settings file ("/opt/Brimvex/Brimvexconfig.txt" under the prefix).
std::string helper_settingsPath();
// The text an export writes: the fuse lines of old (the previous file's
// text), the 23 setting lines of config and "exit".
std::string helper_settingsText(const std::string& old, const FsfConfig& config);
// Writes the settings file from config: 0, or -1 (logged) when it was not written.
int32_t exportBrimvexConfigSettings(const FsfConfig* config);
// Replays the settings file through the configuration tool and waits for it:
// 0, or -1 when the file is missing or not trusted, or the tool cannot run.
int32_t importBrimvexConfigSettings();

// The configuration tool's path, when a trusted one is installed; else "".
std::string helper_toolPath();
// Runs the tool with the arguments (and standard input from stdinFd when it
// is not negative) and waits for it: its exit status, or -1.
int helper_runTool(const char* const* args, int stdinFd);
// Runs work in a grandchild that nobody waits for; false when it could not start.
bool helper_detach(void (*work)(const char* arg), const char* arg);
void doFuseCommand(const char* path);
void doUnfuseCommand(const char* path);
void ScanMounts(const char* onePass);

// SIGTERM ends the serving process's loop (its blocked read is interrupted).
void helper_installTermHandler();
// Children that do work take the default SIGTERM again.
void helper_resetTermHandler();
