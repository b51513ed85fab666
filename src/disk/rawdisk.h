// The disk hand-over record: the raw disks of one volume, opened by the
// helper daemon and passed to the client module.
#pragma once
#include <cstddef>
#include <cstdint>

enum : int {
  RAW_DISK_MAX = 6000,       // disks one record can describe
  RAW_DISK_NAME_BYTES = 256, // each device path, NUL-terminated
};

struct RawDiskRecord {
  int32_t count;                                  // disks described
  int32_t fd[RAW_DISK_MAX];                       // -1: not opened (metadata device)
  int32_t rdev[RAW_DISK_MAX];                     // low 32 bits of the device number
  char name[RAW_DISK_MAX][RAW_DISK_NAME_BYTES];   // device path
  // amd64: 4 bytes of padding here
  void* buffer;                                   // the daemon's own block
};

#if defined(__x86_64__)
static_assert(sizeof(RawDiskRecord) == 1584016);
static_assert(offsetof(RawDiskRecord, buffer) == 1584008);
#elif defined(__i386__)
static_assert(sizeof(RawDiskRecord) == 1584008);
static_assert(offsetof(RawDiskRecord, buffer) == 1584004);
#endif
static_assert(offsetof(RawDiskRecord, fd) == 4);
static_assert(offsetof(RawDiskRecord, rdev) == 24004);
static_assert(offsetof(RawDiskRecord, name) == 48004);
