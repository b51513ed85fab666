// Block runs of an ext4 (or reflink-free xfs) file through FIEMAP: the Linux
// side of the UFS routines. Offsets and lengths in bytes, blocks in 512-byte
// units of the file system's device. Results: 0 or a positive errno.
#pragma once
#include <cstdint>

constexpr int64_t UFS_HOLE = -1;

// The run of the file that holds byte off: its first 512-byte device block
// (UFS_HOLE for a gap or an unwritten extent) and its length from off on. The
// query runs from off to the end of the file with FIEMAP_FLAG_SYNC. Extents
// that are delayed, unknown, encoded, inline, encrypted, not aligned or
// shared give EIO: direct disk I/O there would be wrong. At or past the end
// of file: a hole up to the next 512-byte boundary.
int ufs_fiemap_run(int fd, int64_t off, int64_t* block, int64_t* length);

// Makes the holes of [off, off+size), cut at the file's size, written zeros:
// allocated by fallocate (never over data), then zeros written piece by piece
// over what is still unwritten, synced once, and their cached pages dropped
// (blocks written directly on the disk later read back). Runs under a write
// lease when wfd's open is the file's only one. EFBIG when off is at or past
// the end of file. wfd is a descriptor open for writing on the same file;
// dfd, when not -1, one open with O_DIRECT that the zeros go through.
int ufs_fiemap_fill(int fd, int wfd, int64_t off, int32_t size, int dfd = -1);
