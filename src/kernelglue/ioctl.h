// The control device's ioctl commands and the fuse record of the
// configuration tool (layouts of the build's data model).
#pragma once
#include <cstddef>
#include <cstdint>

#include "kernelglue/workitem.h"  // FSF_IOCTL_SETUPFDS, FSF_IOCTL_SEMCLEAR

constexpr int32_t FSF_IOCTL_HOOK = 1;           // int32 descriptor of a mount-point directory
constexpr int32_t FSF_IOCTL_ADDFUSED = 2;       // FuseRecord: fuses the mount
constexpr int32_t FSF_IOCTL_REMOVEFUSED = 3;    // 128-byte mount path: unfuses it
constexpr int32_t FSF_IOCTL_GETSTATS = 5;       // FsfStats out
constexpr int32_t FSF_IOCTL_SETSTATS = 6;       // FsfStats in
constexpr int32_t FSF_IOCTL_GETCONFIG = 7;      // FsfConfig out
constexpr int32_t FSF_IOCTL_SETCONFIG = 8;      // FsfConfig in
constexpr int32_t FSF_IOCTL_LISTFUSED = 12;     // FuseRecord with index: that mount
constexpr int32_t FSF_IOCTL_COMMAND = 14;       // 1024-byte text in, 4096-byte reply out
constexpr int32_t FSF_IOCTL_DAEMONHALTED = 15;  // the helper daemon stops
constexpr int32_t FSF_IOCTL_DAEMONSTARTED = 16; // the helper daemon starts
constexpr int32_t FSF_IOCTL_SHUTDOWN = 17;      // not served by the module
constexpr int32_t FSF_IOCTL_SEMUP = 100;        // not served by the module
constexpr int32_t FSF_IOCTL_SEMDOWN = 101;      // not served by the module
constexpr int32_t FSF_IOCTL_UNHOOKALL = 2000;   // restores every hooked type
constexpr int32_t FSF_IOCTL_HOOKALL = 2001;     // int32 descriptor; only logs

constexpr int32_t FSF_COMMAND_TEXT_BYTES = 1024;
constexpr int32_t FSF_COMMAND_REPLY_BYTES = 4096;

constexpr int32_t FUSE_MOUNT_BYTES = 128;
constexpr int32_t FUSE_HOST_BYTES = 64;
constexpr int32_t FUSE_SHARE_BYTES = 64;

struct FuseRecord {
  char mount[FUSE_MOUNT_BYTES];
  char host[FUSE_HOST_BYTES];
  char share[FUSE_SHARE_BYTES];
  int32_t index;   // slot of the mount table for LISTFUSED
  int32_t result;  // 0 from the tool; the module does not write it
  char reserved[256];
};

static_assert(sizeof(FuseRecord) == 520 && offsetof(FuseRecord, host) == 128);
static_assert(offsetof(FuseRecord, share) == 192 && offsetof(FuseRecord, index) == 256);
static_assert(offsetof(FuseRecord, result) == 260);
