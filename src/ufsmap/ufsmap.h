// brimvexufsmod: the UFS block-map driver's ioctl records and statuses, shared
// by the driver and the UFS back end. Device "/devices/pseudo/brimvexufsmod@0:character".
//
// UFS_IOCTL_INIT hands the driver the kernel addresses of the UFS routines;
// UFS_IOCTL_GETMAP maps one open file of the caller into an FSMapInfo of
// CompactExtents (512-byte blocks of the file system's device). A nonzero
// UfsIoctlStatus is the failed ioctl's error number.
//
// The records are copied as the caller's build lays them out: 8-byte fields
// fall at a multiple of 8 in amd64 and of 4 in i386.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int UFS_IOCTL_INIT = 1001;
constexpr int UFS_IOCTL_GETMAP = 1002;

enum UfsIoctlStatus : int32_t {
  UFS_STATUS_OK = 0,          // vectors accepted, or the map reaches the end offset
  UFS_STATUS_NOFILE = -1,     // descriptor, vnode, file system or inode not found; nothing copied out
  UFS_STATUS_NOTINIT = -2,    // map asked for before a complete set of vectors was accepted
  UFS_STATUS_NOVECTOR = -3,   // a vector is missing or is not the kernel's routine (INIT)
  UFS_STATUS_BADCMD = -4,     // unknown command
  UFS_STATUS_NOMEM = -5,      // no memory for the map, or a buffer size out of range
  UFS_STATUS_PARTIAL = -6,    // map stops before the end offset (buffer full, or a hole not allocated)
  UFS_STATUS_ALLOCFAIL = -7,  // bmap_write failed to allocate a hole's blocks
  UFS_STATUS_BMAPFAIL = -9,   // bmap_read could not map a run (not UFS_VENDOR_HOLE)
};

// Map header (FSMapInfo) plus one CompactExtent: the least buffer that can hold an extent.
constexpr uint32_t UFS_MAP_HEADER_BYTES = 64;
constexpr uint32_t UFS_MAP_EXTENT_BYTES = 16;
// Largest map buffer: a datagram.
constexpr uint32_t UFS_MAP_MAX_BYTES = 65536;

// UfsMapRequest.flags bit 0: allocate the blocks of holes.
constexpr int32_t UFS_MAP_ALLOCATE = 1;
// FSMapInfo.vendorStatus when the map stopped at a hole it did not allocate.
constexpr int32_t UFS_VENDOR_HOLE = -8;

struct UfsVectors {
  int32_t initialised;         // sent as 0; 1 once the driver accepted the set
  uint64_t ufs_iget;
  uint64_t bmap_read;
  uint64_t bmap_write;
  uint64_t ufs_vfsops;
  uint64_t ufs_itimes_nolock;
};

struct UfsMapRequest {
  int32_t fd;              // descriptor of the file, open in the calling process
  int32_t inode;           // its inode number (low 32 bits)
  int64_t startOffset;     // bytes
  uint32_t bufferSize;     // bytes of the caller's map buffer
  int32_t flags;           // UFS_MAP_ALLOCATE
  int64_t endOffset;       // exclusive: the file's size
  int32_t blockSize;       // not read: the driver works in 512-byte blocks
  uint64_t mapBuffer;      // address of the caller's FSMapInfo
};

#if defined(__x86_64__)
static_assert(sizeof(UfsVectors) == 48 && offsetof(UfsVectors, ufs_iget) == 8);
static_assert(offsetof(UfsVectors, bmap_read) == 16 && offsetof(UfsVectors, bmap_write) == 24);
static_assert(offsetof(UfsVectors, ufs_vfsops) == 32 && offsetof(UfsVectors, ufs_itimes_nolock) == 40);
static_assert(sizeof(UfsMapRequest) == 48 && offsetof(UfsMapRequest, mapBuffer) == 40);
#elif defined(__i386__)
static_assert(sizeof(UfsVectors) == 44 && offsetof(UfsVectors, ufs_iget) == 4);
static_assert(offsetof(UfsVectors, bmap_read) == 12 && offsetof(UfsVectors, bmap_write) == 20);
static_assert(offsetof(UfsVectors, ufs_vfsops) == 28 && offsetof(UfsVectors, ufs_itimes_nolock) == 36);
static_assert(sizeof(UfsMapRequest) == 44 && offsetof(UfsMapRequest, mapBuffer) == 36);
#endif
static_assert(offsetof(UfsMapRequest, inode) == 4 && offsetof(UfsMapRequest, startOffset) == 8);
static_assert(offsetof(UfsMapRequest, bufferSize) == 16 && offsetof(UfsMapRequest, flags) == 20);
static_assert(offsetof(UfsMapRequest, endOffset) == 24 && offsetof(UfsMapRequest, blockSize) == 32);
