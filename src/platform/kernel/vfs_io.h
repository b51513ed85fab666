// Helpers of the file-system types: transfers between a uio_t and a file,
// attributes from stat, directory entries.
#pragma once
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/vfs.h"

vtype_t vfs_vtype_of(mode_t m);
mode_t vfs_mode_of(vtype_t t);
void vfs_stat_to_vattr(const struct stat& st, vattr_t* vap);
void vfs_vattr_to_stat(const vattr_t& va, struct stat* st);

// Reads into the transfer from the file at uio_loffset until it is full or
// the file ends: rd(buf, n, off) gives the bytes read (0 at the end) or
// -errno. The transfer advances by what was moved. 0 or an error number.
int vfs_uio_pread(uio_t* uiop, const std::function<int64_t(void*, size_t, offset_t)>& rd);
// Writes the transfer at uio_loffset: wr(buf, n, off) gives the bytes
// written or -errno. 0 or an error number (bytes moved before it stay moved).
int vfs_uio_pwrite(uio_t* uiop, const std::function<int64_t(const void*, size_t, offset_t)>& wr);

// Read and write of a uio on a host descriptor: pread/pwrite, FAPPEND from
// the descriptor's current size, FSYNC/FDSYNC as fdatasync.
int vfs_fd_read(int fd, uio_t* uiop);
int vfs_fd_write(int fd, uio_t* uiop, int ioflag);

struct VfsDirEntry {
  uint64_t ino;
  int64_t next;  // offset of the entry after this one
  std::string name;
};
// Packs entries as dirent64_t records into the transfer; uio_loffset becomes
// the last entry's next offset.
int vfs_uio_dirents(uio_t* uiop, const std::vector<VfsDirEntry>& ents);
// Unpacks records written by vfs_uio_dirents.
std::vector<VfsDirEntry> vfs_parse_dirents(const char* buf, size_t len);
