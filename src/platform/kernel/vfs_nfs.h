// The NFS file-system type (VFSTYPE_NFS): a real NFS client inside the host.
// By default over libnfs (NFSv3) with a pool of connections, each used by one
// thread at a time, so parallel callers do not wait on one socket. With the
// setting BRIMVEX_NFS_CLIENT=kernel the type instead passes every operation
// through to a kernel NFS mount lying beneath the mount point (its directory
// kept open before anything covers it).
#pragma once
#include <string>

#include "platform/kernel/vfs_host.h"

struct NfsMountOptions {
  int timeoutMs = 60000;   // each call to the server; then ETIMEDOUT
  int connections = 16;    // most connections to the server at once
  int retries = 2;         // reconnections after a broken connection
};

// Registers the type with the client the setting selects.
int nfs_register_type();
void nfs_unregister_type();
// True when the type passes through to kernel NFS mounts.
bool nfs_is_passthrough();

// Parses "key=value,..." (timeo=ms, conns=n, retries=n); false on a bad one.
bool nfs_parse_options(const std::string& text, NfsMountOptions* out);

// The error number a kernel NFS client gives for an NFSv3 status (EIO for a
// status it does not know; 0 for NFS3_OK).
int nfs_statusErrno(int nfsstat3);
// The error number of a failed libnfs call: its result rc (a negative error
// number, or -1), with the context's error text, which names the server's
// status where there was one (libnfs's own translation loses some, e.g.
// NFS3ERR_DQUOT becomes ERANGE).
int nfs_callErrno(int rc, const char* errorText);

// Mounts special "server:/path" at mntpt (absolute); the mount enters the
// table. Connects once before returning: an unreachable server or export
// fails the mount. 0 or an error number.
int nfs_mount(const std::string& special, const std::string& mntpt, const NfsMountOptions& opt,
              vfs_t** out);
