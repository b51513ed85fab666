// The fake unix I/O layer (see fake_unixio.h).
#include "fake_unixio.h"

#include <cstring>
#include <mutex>

#include "directio/vmem.h"
#include "filter/callbacks.h"
#include "filter/fsfcore.h"
#include "kernelglue/hooks.h"
#include "kernelglue/kcommands.h"
#include "kernelglue/unixio.h"
#include "runtime/sanmem.h"

namespace {
// Guards the call list, including in count(). It is not recursive, so open, transfer and close
// drop it before they call into the file system or the record table.
std::mutex g_m;

// The record's inode field holds the vnode's address as an integer, so passing I/O through works
// only for records opened with such a value.
vnode_t* vnodeOf(IR* ir) { return reinterpret_cast<vnode_t*>(static_cast<uintptr_t>(ir->inode)); }

// One transfer through the file system's own read or write, with the opener's
// flags and credentials.
int32_t passThrough(IR* ir, bool write, VmemDesc* d, int64_t offset, int64_t* moved) {
  vnode_t* vp = vnodeOf(ir);
  const vnodeops_t* own = hooks_ownOps(vp);
  Filp* f = filp_getFilp(ir);
  if (own == nullptr || f == nullptr) return -1;
  iovec iov{reinterpret_cast<void*>(static_cast<uintptr_t>(d->vaddr)), static_cast<size_t>(d->nBytes)};
  uio_t u{};
  u.uio_iov = &iov;
  u.uio_iovcnt = 1;
  u.uio_loffset = offset;
  u.uio_segflg = d->addrSpace == VMEM_ADDR_KERNEL ? UIO_SYSSPACE : UIO_USERSPACE;
  u.uio_resid = static_cast<ssize_t>(d->nBytes);
  const int rc = write ? own->vop_write(vp, &u, 0, f->cred, nullptr) : own->vop_read(vp, &u, 0, f->cred, nullptr);
  // Every file system error becomes -1, and *moved keeps the 0 that transfer stored.
  if (rc != 0) return -1;
  *moved = d->nBytes - static_cast<uint64_t>(u.uio_resid);
  // A write only ever grows the size: 100 bytes at offset 4096 make it 4196 if it was smaller,
  // while a rewrite inside the file leaves it alone.
  if (write && offset + static_cast<int64_t>(*moved) > fsf_getFileSize_cb(ir))
    fsf_setFileSize(ir, offset + static_cast<int64_t>(*moved));
  return 0;
}

int32_t transfer(const char* op, IR* ir, VmemDesc* d, int64_t* offset, int64_t* moved) {
  FakeUnix& f = fakeUnix();
  {
    std::lock_guard lk(g_m);
    FakeUnixCall c;
    c.op = op;
    c.offset = *offset;
    c.length = static_cast<int64_t>(d->nBytes);
    c.addrSpace = d->addrSpace;
    f.calls.push_back(c);
  }
  *moved = 0;
  // A forced failure comes after the recording, so tests still see the call, with nothing moved.
  if (f.ioResult != 0) return f.ioResult;
  const bool write = strcmp(op, "write") == 0;
  if (f.passThrough) return passThrough(ir, write, d, *offset, moved);
  *moved = d->nBytes - static_cast<uint64_t>(f.shortBy);
  // With nBytes 4096 and shortBy 96, 4000 bytes become 'F' and the last 96 keep their content. A
  // user address is not written to, though *moved still reports 4000.
  if (!write && d->addrSpace == VMEM_ADDR_KERNEL)
    memset(reinterpret_cast<void*>(static_cast<uintptr_t>(d->vaddr)), 'F', static_cast<size_t>(*moved));
  if (write && *offset + static_cast<int64_t>(*moved) > fsf_getFileSize_cb(ir))
    fsf_setFileSize(ir, *offset + static_cast<int64_t>(*moved));
  return 0;
}
}  // namespace

int FakeUnix::count(const std::string& op) const {
  std::lock_guard lk(g_m);
  int n = 0;
  for (const auto& c : calls) n += c.op == op;
  return n;
}

// One instance lasts for the whole process, so settings and recorded calls carry over until a test
// resets them.
FakeUnix& fakeUnix() {
  static FakeUnix f;
  return f;
}

int32_t unix_open(const char* path, uint64_t inode, uint64_t inode2, void*, int64_t size,
                  uint32_t mode, uint64_t reuse, int32_t, bool* counted) {
  FakeUnix& f = fakeUnix();
  if (counted != nullptr) *counted = false;
  {
    std::lock_guard lk(g_m);
    FakeUnixCall c;
    c.op = "open";
    c.path = path;
    c.mode = static_cast<int32_t>(mode);
    c.size = size;
    f.calls.push_back(c);
  }
  if (f.fusedPrefix.empty() || strncmp(path, f.fusedPrefix.c_str(), f.fusedPrefix.size()) != 0) return 0;
  if (f.exclude) return UNIX_E_EXCLUDED;
  if (fsf_findIR_(inode, inode2, 1) != nullptr) {
    if (counted != nullptr) *counted = true;
    return 0;
  }
  auto* ir = static_cast<IR*>(sanmem_memalign(-8, sizeof(IR), "IR__"));
  if (ir == nullptr) return 5;
  ir->inode = inode;
  ir->inode2 = inode2;
  ir->mode = mode;
  ir->reuse = reuse;
  ir->openCount = 1;
  ir->mdcSize = size;
  fsf_setFileSize(ir, size);
  if (addOrIncrement(ir) == nullptr) {
    disposeIR(ir);
    return -1;
  }
  if (counted != nullptr) *counted = true;
  return 0;
}

int32_t unix_read(IR* ir, VmemDesc* d, int64_t* offset, int32_t, int64_t* moved) {
  return transfer("read", ir, d, offset, moved);
}

int32_t unix_write(IR* ir, VmemDesc* d, int64_t* offset, int32_t, int64_t* moved) {
  return transfer("write", ir, d, offset, moved);
}

int32_t unix_append(IR* ir, VmemDesc* d, int64_t* offset, int32_t, int64_t* moved) {
  *offset = fsf_getFileSize_cb(ir);
  return transfer("write", ir, d, offset, moved);
}

int32_t unix_close(IR* ir, void*) {
  FakeUnix& f = fakeUnix();
  {
    std::lock_guard lk(g_m);
    FakeUnixCall c;
    c.op = "close";
    f.calls.push_back(c);
  }
  // A result of 1 means the last reference is gone and the record must be freed. This happens even
  // when closeResult reports a failure.
  if (decrementOrRemove(ir) == 1) disposeIR(ir);
  return f.closeResult;
}

int32_t unix_flush(IR* ir, int64_t start, int64_t length, int32_t mode) {
  if (ir == nullptr) return -1;
  std::lock_guard lk(g_m);
  FakeUnixCall c;
  c.op = "flush";
  c.offset = start;
  c.length = length;
  c.mode = mode;
  fakeUnix().calls.push_back(c);
  return 0;
}

namespace {
int32_t recordSync(IR* ir, const char* op) {
  if (ir == nullptr) return -1;
  std::lock_guard lk(g_m);
  FakeUnixCall c;
  c.op = op;
  fakeUnix().calls.push_back(c);
  return fakeUnix().syncResult;
}
}  // namespace

int32_t unix_sync(IR* ir) { return recordSync(ir, "sync"); }

int32_t unix_closeFlush(IR* ir) { return recordSync(ir, "closeflush"); }

// Entries match as substrings: "ora" in the list "foo,ora" matches the name "oracle". A leading
// '-' or an empty list matches nothing, a leading '*' everything.
int unix_match(const char* name, const char* list) {
  if (name == nullptr || list == nullptr || list[0] == '\0' || list[0] == '-') return 0;
  if (list[0] == '*') return 1;
  const std::string l = list;
  size_t from = 0;
  for (;;) {
    const size_t comma = l.find(',', from);
    std::string tok = l.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    // Only the first 31 characters of an entry count, so a longer one matches names containing
    // just that part.
    if (tok.size() > 31) tok.resize(31);
    if (strstr(name, tok.c_str()) != nullptr) return 1;
    if (comma == std::string::npos) return 0;
    from = comma + 1;
  }
}
