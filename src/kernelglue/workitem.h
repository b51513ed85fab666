// Work-item commands of the control device and the disk hand-over record,
// shared with the helper daemon (layouts of the build's data model).
#pragma once
#include <cstddef>
#include <cstdint>

#include "disk/rawdisk.h"
#include "lan/results.h"

enum FsfCommand : int32_t {
  FSF_COMMAND_SP = 1,
  FSF_COMMAND_GETFDS = 2,
  FSF_COMMAND_SCANMOUNTS = 3,
  FSF_COMMAND_FUSE = 4,
  FSF_COMMAND_UNFUSE = 5,
  FSF_COMMAND_SETLOGLEVEL = 6,
  FSF_COMMAND_EXPORT = 7,
  FSF_COMMAND_IMPORT = 8,
  FSF_COMMAND_BLOCKLUNLIST = 9,
};

// FSF_COMMAND_SP payload: host name, port, timeout, then the LAN message.
constexpr uint32_t SP_HOST_BYTES = 64;
constexpr uint32_t SP_PORT_OFFSET = 64;
constexpr uint32_t SP_TIMEOUT_OFFSET = 68;
constexpr uint32_t SP_MESSAGE_OFFSET = 72;

constexpr int32_t FSF_IOCTL_SETUPFDS = 4;
constexpr int32_t FSF_IOCTL_SEMCLEAR = 9;

// The disk hand-over record is the disk library's.
constexpr int32_t RAWDISK_MAX = RAW_DISK_MAX;
constexpr int32_t RAWDISK_NAME_BYTES = RAW_DISK_NAME_BYTES;
