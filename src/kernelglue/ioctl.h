// The control device's ioctl commands and their records, shared with the
// helper daemon and the configuration tool (layouts of the build's data model).
#pragma once
#include <cstddef>
#include <cstdint>

#include "filter/fsfconfig.h"
#include "filter/mount.h"
#include "kernelglue/workitem.h"
#include "lan/results.h"

// "/devices/pseudo/brimvexfsmod@0:character", under the path prefix.
constexpr const char* FSF_CONTROL_DEVICE = "/devices/pseudo/brimvexfsmod@0:character";

enum FsfIoctl : int32_t {
  FSF_IOCTL_HOOK = 1,         // int32_t descriptor of a mount-point directory
  FSF_IOCTL_ADDFUSED = 2,     // FuseRecord
  FSF_IOCTL_REMOVEFUSED = 3,  // mount path, FSF_IOCTL_PATH_BYTES
  // FSF_IOCTL_SETUPFDS = 4 (workitem.h): RawDiskRecord
  FSF_IOCTL_GETSTATS = 5,     // FsfStats
  FSF_IOCTL_SETSTATS = 6,     // FsfStats
  FSF_IOCTL_GETCONFIG = 7,    // FsfConfig
  FSF_IOCTL_SETCONFIG = 8,    // FsfConfig
  // FSF_IOCTL_SEMCLEAR = 9 (workitem.h): no argument
  FSF_IOCTL_LISTFUSED = 12,   // FuseRecord with index
  FSF_IOCTL_COMMAND = 14,     // command text in, reply out (FSF_IOCTL_REPLY_BYTES)
  FSF_IOCTL_DAEMONHALTED = 15,
  FSF_IOCTL_DAEMONSTARTED = 16,
  FSF_IOCTL_SHUTDOWN = 17,    // the tool's; not served by the module
  FSF_IOCTL_SEMUP = 100,      // the tool's; not served by the module
  FSF_IOCTL_SEMDOWN = 101,    // the tool's; not served by the module
  FSF_IOCTL_UNHOOKALL = 2000,
  FSF_IOCTL_HOOKALL = 2001,   // int32_t descriptor of a directory
};

constexpr uint32_t FSF_IOCTL_PATH_BYTES = 128;
constexpr uint32_t FSF_IOCTL_COMMAND_BYTES = 1024;
constexpr uint32_t FSF_IOCTL_REPLY_BYTES = 4096;
static_assert(offsetof(FuseRecord, host) == 128 && offsetof(FuseRecord, share) == 192);
static_assert(offsetof(FuseRecord, index) == 256 && offsetof(FuseRecord, result) == 260);
static_assert(offsetof(FuseRecord, reserved) == 264 && sizeof(FuseRecord) == 520);
static_assert(FSF_IOCTL_SETUPFDS == 4 && FSF_IOCTL_SEMCLEAR == 9);
