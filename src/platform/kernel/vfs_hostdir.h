// A file-system type over a directory of the host: every operation is the
// matching system call relative to a descriptor of the directory kept from
// the mount on (so a later mount over the directory does not hide it). The
// device names ("/dev" under the path prefix) are served this way, and so is
// the NFS type where a kernel NFS mount lies beneath the mount point.
#pragma once
#include <string>

#include "platform/kernel/vfs_host.h"

// Fills ops with the directory type's operations; name is the vector's name.
void hostdir_fill_ops(vnodeops_t* ops, const char* name);
extern vfsops_t hostdir_vfsops;

// Mounts directory dir as a file system of type fstype (registered with
// hostdir operations) at mntpt; the mount is entered in the table.
int hostdir_mount(int fstype, const std::string& dir, const std::string& special,
                  const std::string& mntpt, vfs_t** out);
