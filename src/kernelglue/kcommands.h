// The kernel-only configuration commands (INH, AUTOFUSE, FAILMMAP, BAILMMAP,
// the glue's HELP lines), the mmap command lists, the inode-name list and the
// per-record file-pointer record that keeps an open's flags and credentials.
#pragma once
#include <sys/types.h>

#include <cstdint>

#include "filter/callbacks.h"
#include "platform/kernel/vfs.h"

struct IR;

constexpr int MMAP_LIST_BYTES = 1024;
constexpr const char* MMAP_FAIL_DEFAULT = "cp,cc,ld,cat";
extern char g_mmapFailList[MMAP_LIST_BYTES];
extern char g_mmapBailList[MMAP_LIST_BYTES];

// Module load: the default lists and the inode-name list; unload: its end.
void kcommands_init();
void kcommands_fini();
void inh_init();
void inh_destroy();

// The number reader of these commands: digits from the start up to the first
// character that is neither a digit nor '-'; each '-' flips the sign.
// *overflow (may be null) is set when the value does not fit 32 bits.
int32_t myatoi(const char* s, bool* overflow = nullptr);

// The open that first found a record: its vnode, flags and a copy of its
// credentials, used for the record's transfers over NFS.
struct Filp {
  vnode_t* vp;
  uint32_t flags;
  cred_t* cred;
};
void filp_setFilp(IR* ir, vnode_t* vp, int flags, cred_t* cr);
Filp* filp_getFilp(IR* ir);
void filp_freeFilp(Filp* filp);

// The calling process: from the caller context, else the current caller.
pid_t kc_callerPid(caller_context_t* ct);
// Its command name (at most 15 characters) into comm[16].
void kc_callerComm(caller_context_t* ct, char* comm);
// True when the process runs one of the system's installed programs
// ("/opt/Brimvex/bin/brimvexfs" or ".../Brimvexconfig" under the path prefix),
// judged by its executable, not by its name.
bool kc_isOwnProgram(pid_t pid);
