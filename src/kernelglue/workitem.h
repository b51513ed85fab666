// The control device's payload offsets, ioctls and results, and the disk
// hand-over record, shared with the helper daemon (layouts of the build's data
// model); the work items' codes are the queue's (filter/sanq.h).
#pragma once
#include <cstddef>
#include <cstdint>

#include "disk/rawdisk.h"
#include "filter/sanq.h"
#include "lan/results.h"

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
