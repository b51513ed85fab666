// Test seams of the NFS type.
#pragma once
#include "platform/kernel/vfs_host.h"

// Keeps one connection of the mount busy (made when it was not), as a call in
// progress would, until nfs_testing_release. Null when none could be had.
void* nfs_testing_hold(vfs_t* vfsp);
void nfs_testing_release(void* hold);
// Connections of the mount made now.
int nfs_testing_connections(vfs_t* vfsp);
