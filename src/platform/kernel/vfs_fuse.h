// Serves a mount of the host's file systems to applications through FUSE
// (libfuse3, low-level API) at its mount point. Every request finds its vnode
// and calls through the type's vector as it is at that moment, with a caller
// made from the request (thread group id, command name, credentials) whose
// wait a FUSE interrupt ends as a signal would.
//
// Settings: entry, negative-entry and attribute timeouts 0; direct I/O on
// every open; requests up to 1 MiB; at least 64 worker threads; atomic
// O_TRUNC; no writeback cache. The mount shows in /proc/self/mounts as the
// mount's special with the type "fuse.<type name>".
//
// What FUSE cannot carry to the vector: map/addmap/delmap and page I/O (the
// kernel keeps mappings to itself), the error of the last close (release
// comes after close(2) has returned). Shared mappings of the direct-I/O
// files are allowed (FUSE_DIRECT_IO_ALLOW_MMAP in the INIT reply, Linux 6.6
// and later): the kernel writes a mapping's pages back through the write
// operation at msync, munmap or close, and before a read(2) of that range.
#pragma once
#include <string>

#include "platform/kernel/vfs_host.h"

struct FuseBridge;

// Mounts vfsp (already in the mount table) at its mount point and starts
// serving. 0 or an error number.
int fuse_bridge_start(vfs_t* vfsp, FuseBridge** out);
// Unmounts, detached: requests in progress are ended (as for a killed
// caller) and the name goes at once. Once no file of the mount is open any
// more the kernel ends the connection; then the serving threads end, every
// vnode the kernel held is released and the mount leaves the table (vfs_remove).
// wait: that happens before the call returns, else on a thread of its own.
void fuse_bridge_stop(FuseBridge* b, bool wait);
// Waits until every bridge stopped without waiting has ended; false when
// some had not after timeout_ms.
bool fuse_bridge_wait_stopped(int timeout_ms);
vfs_t* fuse_bridge_vfs(FuseBridge* b);

// Serving threads: kFuseServingPool wait while the mount is idle; more are
// added while every one is busy, and those beyond the pool retire once idle.
// Each request wakes one waiting thread. They are named
// kFuseServingThreadName.
constexpr int kFuseServingPool = 8;
constexpr const char* kFuseServingThreadName = "fuse-serve";
