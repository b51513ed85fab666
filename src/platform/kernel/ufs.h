// The UFS routines of the kernel host, over ext4 (or reflink-free xfs) with
// FIEMAP. They are entered in the host's symbol table; modules reach them by
// address. An inode handle is the held vnode of a file open in the host:
// release it with VN_RELE(ITOV(ip)). Results are 0 or an error number.
#pragma once
#include <cstdint>

#include "platform/kernel/ddi.h"

struct inode;  // a vnode seen as a UFS inode
inline vnode_t* ITOV(struct inode* ip) { return reinterpret_cast<vnode_t*>(ip); }
inline struct inode* VTOI(vnode_t* vp) { return reinterpret_cast<struct inode*>(vp); }

// The inode ino of file system vfsp, held: accepted when a file open in the
// host (the caller's descriptor, after getf) lies on vfsp with that number.
int ufs_iget(vfs_t* vfsp, ino_t ino, struct inode** ipp, cred_t* cr);
typedef int (*ufs_iget_t)(vfs_t*, ino_t, struct inode**, cred_t*);

// The 512-byte block of the file system's device holding byte off, or -1 for
// a hole, and the run's length in bytes from off (at most 1 GiB).
int bmap_read(struct inode* ip, uint64_t off, int64_t* bnp, int* lenp);
typedef int (*bmap_read_t)(struct inode*, uint64_t, int64_t*, int*);

// Allocates the holes of [off, off+size) cut at the file's size: they become
// written zeros, synced once, and data in the range is never written over
// (ufs_fiemap_fill). alloc_type is not used.
int bmap_write(struct inode* ip, uint64_t off, int size, int alloc_type, cred_t* cr);
typedef int (*bmap_write_t)(struct inode*, uint64_t, int, int, cred_t*);

// Present for the symbol table: the host's file system keeps inode times itself.
void ufs_itimes_nolock(struct inode* ip);
extern struct vfsops* ufs_vfsops;
