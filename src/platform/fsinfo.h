// File-system facts of the controller's UFS stand-in (ext4 on this platform):
// the type test, the mount table, the page-cache purge and direct I/O.
#pragma once
#include <string>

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
