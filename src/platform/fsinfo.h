// File-system facts of the controller's UFS stand-in (ext4 on this platform):
// the type test, the mount table, the page-cache purge and direct I/O.
#pragma once
#include <cstdint>
#include <string>

// What tells one file from another that later takes its name or its inode
// number: device, inode, the inode's generation and its birth time in
// nanoseconds (each 0 where the file system keeps none).
struct FsFileId {
  uint64_t dev;
  uint64_t ino;
  uint64_t generation;
  uint64_t birth;
};
bool operator==(const FsFileId& a, const FsFileId& b);

// Of a path (symbolic links followed; the file is opened for reading) / of
// an open descriptor: 0, or -1 with errno set.
int fsinfo_fileIdOfPath(const char* path, FsFileId* id);
int fsinfo_fileIdOfFd(int fd, FsFileId* id);

// A handle that finds a file again whatever name it has by then.
struct FsFileHandle {
  int32_t type;
  uint32_t bytes;  // 0: none
  unsigned char data[128];
};
// The handle of the file at path: 0, or -1 with errno set.
int fsinfo_handleOfPath(const char* path, FsFileHandle* h);
// The present name of the file of h, written to path (room bytes), with the
// file's id: 0; -1 with errno set when the file cannot be reached or has no
// name left (ENOENT). within names any directory on the file's file system.
int fsinfo_pathOfHandle(const char* within, const FsFileHandle* h, char* path, size_t room, FsFileId* id);

// 1 when path lies on the file-system type served as UFS, 0 on another
// type, -1 when the path cannot be examined (errno set).
int fsinfo_isUfs(const char* path);

// The mount-table type name of that file system ("ext4").
const char* fsinfo_ufsTypeName();

// The mount table read with getmntent: the prefixed "/etc/mnttab" when that
// file exists, else the process's own mount list.
std::string fsinfo_mountTable();

// Writes the open file's dirty pages to disk and drops its cached pages, so
// the disk holds its current data and direct disk writes are seen next time.
// 0, or -1 with errno set.
int fsinfo_purgeCache(int fd);

// Switches direct I/O on or off for an open file; 0 or -1.
int fsinfo_directio(int fd, bool on);
