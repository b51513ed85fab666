// The driver's ioctls over a scripted file: run merging, full buffers, holes,
// allocation and failing UFS routines. The kernel interfaces are small
// stand-ins here; the real host and ext4 are covered by ufsmap_test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "lan/records.h"
#include "platform/kernel/ufs.h"
#include "ufsmap/ufsmod.h"

namespace {

// A run of the scripted file: [start, start+len) at block (-1: a hole).
struct Run {
  // Offsets and lengths are in bytes, block numbers in units of 512 bytes: {4096, 4096, 108}
  // covers blocks 108 to 115.
  int64_t start;
  int len;
  int64_t block;
};

// The file as the fakes see it, and a log of the calls made on it. fake_bmap_write edits runs, so
// a later fake_bmap_read finds the blocks it allocated. A test that maps twice carries these edits
// and the logs over unless it assigns a fresh Script.
struct Script {
  std::vector<Run> runs;
  int readFailAt = -1;   // bmap_read fails at this offset
  bool writeFails = false;
  bool zeroLength = false;  // bmap_read answers runs of length 0
  int64_t allocBlock = 0;  // where bmap_write puts a hole's blocks
  std::vector<uint64_t> reads, writes;
  std::vector<int> sizes;  // of each bmap_write
} g_script;

// The vnode behind fd 3 and, by default, the one fake_iget hands out; the two have to be the same
// for a map to succeed.
vnode_t g_vnode{};
vnode_t g_other{};
vfs_t g_vfs{};
file_t g_file{};
// Makes fake_iget return the inode of g_other, which is not the open file's.
bool g_igetOther = false;
std::vector<std::string> g_console;

// Takes a hold that vn_rele drops again, so a v_count of 0 after a map shows that hold and release
// balance. The vfs has to be the one SetUp puts in g_vnode.
int fake_iget(vfs_t* vfsp, ino_t, struct inode** ipp, cred_t*) {
  if (vfsp != &g_vfs) return EINVAL;
  *ipp = VTOI(g_igetOther ? &g_other : &g_vnode);
  ++ITOV(*ipp)->v_count;
  return 0;
}

// Answers with the block at off and the bytes left in its run. For the run {0, 8192, 100}, offset
// 512 gives block 100 + 512 / 512 = 101 and length 7680. An offset in no run reads as a 512-byte
// hole.
int fake_bmap_read(struct inode*, uint64_t off, int64_t* bnp, int* lenp) {
  // Logged before the failure checks, so that a failing read counts too.
  g_script.reads.push_back(off);
  if (int64_t(off) == g_script.readFailAt) return EIO;
  if (g_script.zeroLength) {
    *bnp = 100;
    *lenp = 0;
    return 0;
  }
  for (const Run& r : g_script.runs)
    if (int64_t(off) >= r.start && int64_t(off) < r.start + r.len) {
      *bnp = r.block == -1 ? -1 : r.block + (int64_t(off) - r.start) / 512;
      *lenp = int(r.start + r.len - int64_t(off));
      return 0;
    }
  *bnp = -1;
  *lenp = 512;
  return 0;
}

// Turns part of a hole into an allocated run, splitting the hole into up to three: what lies
// before off, the new blocks, and what lies after end. An offset outside the holes changes nothing
// and still returns 0.
int fake_bmap_write(struct inode*, uint64_t off, int size, int alloc, cred_t*) {
  g_script.writes.push_back(off);
  g_script.sizes.push_back(size);
  EXPECT_EQ(alloc, 1);
  if (g_script.writeFails) return ENOSPC;
  // The hole run holding off is allocated over [off, off+size) only, in
  // whole 512-byte blocks.
  for (size_t i = 0; i < g_script.runs.size(); ++i) {
    // A copy, since the erase below would invalidate a reference into the vector.
    Run r = g_script.runs[i];
    if (r.block != -1 || int64_t(off) < r.start || int64_t(off) >= r.start + r.len) continue;
    // Rounded up to a whole block but kept within the hole: off 4096 with size 1000 ends at 5632,
    // which is 3 blocks.
    int64_t end = std::min<int64_t>((int64_t(off) + size + 511) / 512 * 512, r.start + r.len);
    std::vector<Run> parts;
    if (int64_t(off) > r.start) parts.push_back({r.start, int(int64_t(off) - r.start), -1});
    parts.push_back({int64_t(off), int(end - int64_t(off)), g_script.allocBlock});
    if (end < r.start + r.len) parts.push_back({end, int(r.start + r.len - end), -1});
    // The next allocation follows directly on disk, so a hole filled by several writes still gets
    // contiguous blocks.
    g_script.allocBlock += (end - int64_t(off)) / 512;
    g_script.runs.erase(g_script.runs.begin() + long(i));
    // Inserted where the old run stood, which keeps the runs in file order.
    g_script.runs.insert(g_script.runs.begin() + long(i), parts.begin(), parts.end());
    break;
  }
  return 0;
}

void fake_itimes(struct inode*) {}
struct vfsops* fake_vfsops = nullptr;

}  // namespace

// Kernel interfaces the driver's ioctl code calls.
extern "C" {
// The locks do nothing: the tests issue their calls from a single thread.
void mutex_enter(kmutex_t*) {}
void mutex_exit(kmutex_t*) {}
void* kmem_zalloc(size_t size, int) { return calloc(1, size); }
void kmem_free(void* p, size_t) { free(p); }
int ddi_copyin(const void* src, void* dst, size_t n, int) {
  std::memcpy(dst, src, n);
  return 0;
}
int ddi_copyout(const void* src, void* dst, size_t n, int) {
  // A null destination is reported as a failed copy instead of crashing the test.
  if (!dst) return -1;
  std::memcpy(dst, src, n);
  return 0;
}
// Descriptor 3 is the only open file; any other number gives null, as for a closed descriptor.
file_t* getf(int fd) { return fd == 3 ? &g_file : nullptr; }
void releasef(int) {}
void vn_rele(vnode_t* vp) { --vp->v_count; }
cred_t* ddi_get_cred(void) { return nullptr; }
void cmn_err(int, const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // Kept with its trailing newline, which the expected messages therefore include.
  g_console.push_back(buf);
}
// The tests fill UfsVectors from this same lookup, so an entry is right unless a test alters it.
// An unknown name gives 0.
uintptr_t kobj_getsymvalue(const char* name, int) {
  std::string n = name;
  if (n == "ufs_iget") return reinterpret_cast<uintptr_t>(&fake_iget);
  if (n == "bmap_read") return reinterpret_cast<uintptr_t>(&fake_bmap_read);
  if (n == "bmap_write") return reinterpret_cast<uintptr_t>(&fake_bmap_write);
  if (n == "ufs_itimes_nolock") return reinterpret_cast<uintptr_t>(&fake_itimes);
  // The address of the variable, not its value, so the result is nonzero although the pointer
  // itself is null.
  if (n == "ufs_vfsops") return reinterpret_cast<uintptr_t>(&fake_vfsops);
  return 0;
}
}

namespace {

class Walk : public ::testing::Test {
 protected:
  void SetUp() override {
    g_script = Script{};
    g_vnode = vnode_t{};
    g_vnode.v_vfsp = &g_vfs;
    g_file = file_t{};
    g_file.f_vnode = &g_vnode;
    g_igetOther = false;
    g_console.clear();
    UfsVectors v{};
    v.ufs_iget = kobj_getsymvalue("ufs_iget", 1);
    v.bmap_read = kobj_getsymvalue("bmap_read", 1);
    v.bmap_write = kobj_getsymvalue("bmap_write", 1);
    v.ufs_itimes_nolock = kobj_getsymvalue("ufs_itimes_nolock", 1);
    v.ufs_vfsops = kobj_getsymvalue("ufs_vfsops", 1);
    // Runs before each test, because a test that has its vectors refused leaves the driver
    // uninitialised for the next one.
    ASSERT_EQ(ufsmap_init(reinterpret_cast<intptr_t>(&v), 0), 0);
  }

  // What one map call left behind: h and ext are decoded from buf, which also keeps the raw bytes
  // for checks on what was not written.
  struct Result {
    int status;
    FSMapInfo h;
    std::vector<CompactExtent> ext;
    std::vector<uint8_t> buf;
  };
  // Sends one request and decodes the reply, a 64-byte header followed by 16-byte extents. The
  // buffer is filled with 0xEE first, so that bytes the driver did not write can be recognised.
  Result map(int64_t start, int64_t end, uint32_t room, int32_t flags = 0, int fd = 3) {
    Result r{};
    r.buf.assign(room, 0xEE);
    UfsMapRequest req{};
    req.fd = fd;
    req.inode = 12;
    req.startOffset = start;
    req.bufferSize = room;
    req.flags = flags;
    req.endOffset = end;
    req.mapBuffer = reinterpret_cast<uintptr_t>(r.buf.data());
    r.status = ufsmap_getmap(reinterpret_cast<intptr_t>(&req), 0);
    // Done whatever the status: if nothing was copied out, h holds the 0xEE filler and its fields
    // mean nothing. With less than 64 bytes of room it stays zero.
    if (room >= 64) std::memcpy(&r.h, r.buf.data(), 64);
    // The check against room keeps the reads inside buf whatever count the header gives: 96 bytes
    // allow two extents, as 64 + 16 * 2 = 96.
    for (int i = 0; i < r.h.nExtents && 64u + 16u * (i + 1) <= room; ++i) {
      CompactExtent e;
      std::memcpy(&e, r.buf.data() + 64 + 16 * i, 16);
      r.ext.push_back(e);
    }
    return r;
  }
};

// The first run's 8 blocks end at 107 and the second starts at 108, so they become one extent of
// 16. The third, at 200, stays apart. Two extents make a message of 64 + 2 * 16 = 96 bytes, and
// byte 96 must still be filler.
TEST_F(Walk, RunsAdjacentOnDiskMerge) {
  g_script.runs = {{0, 4096, 100}, {4096, 4096, 108}, {8192, 4096, 200}};
  Result r = map(0, 12288, 4096);
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.ext.size(), 2u);
  EXPECT_EQ(r.ext[0].BlockOffset, 100);
  EXPECT_EQ(r.ext[0].nBlocks, 16);
  EXPECT_EQ(r.ext[1].BlockOffset, 200);
  EXPECT_EQ(r.ext[1].nBlocks, 8);
  EXPECT_EQ(r.h.msgLen, 96u);
  EXPECT_EQ(r.h.fileBytes, 12288);
  EXPECT_EQ(r.buf[96], 0xEE);
  EXPECT_EQ(g_vnode.v_count, 0u) << "inode released";
}

// Room for the header and two extents only. The third run does not fit, so the map covers the
// first 8192 bytes.
TEST_F(Walk, FullBufferStopsWithPartial) {
  g_script.runs = {{0, 4096, 100}, {4096, 4096, 200}, {8192, 4096, 300}};
  Result r = map(0, 12288, 96);
  EXPECT_EQ(r.status, UFS_STATUS_PARTIAL);
  EXPECT_EQ(r.h.nExtents, 2);
  EXPECT_EQ(r.h.msgLen, 96u);
  EXPECT_EQ(r.h.fileBytes, 8192);
}

// 1000 rounds down to 512, one block into the run: the extent starts at 101 and has (8192 - 512) /
// 512 = 15 blocks.
TEST_F(Walk, StartIsRoundedDownTo512) {
  g_script.runs = {{0, 8192, 100}};
  Result r = map(1000, 8192, 4096);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.h.fileOffset, 512);
  ASSERT_EQ(g_script.reads.size(), 1u);
  EXPECT_EQ(g_script.reads[0], 512u);
  ASSERT_EQ(r.ext.size(), 1u);
  EXPECT_EQ(r.ext[0].BlockOffset, 101);
  EXPECT_EQ(r.ext[0].nBlocks, 15);
}

TEST_F(Walk, HoleStopsOrIsAllocated) {
  g_script.runs = {{0, 4096, 100}, {4096, 4096, -1}, {8192, 4096, 300}};
  Result stop = map(0, 12288, 4096);
  EXPECT_EQ(stop.status, UFS_STATUS_PARTIAL);
  EXPECT_EQ(int32_t(stop.h.vendorStatus), UFS_VENDOR_HOLE);
  EXPECT_EQ(stop.h.nExtents, 1);
  EXPECT_EQ(stop.h.fileBytes, 4096);
  EXPECT_TRUE(g_script.writes.empty());

  g_script.allocBlock = 108;  // lands right after the first run: one extent
  Result all = map(0, 12288, 4096, UFS_MAP_ALLOCATE);
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.h.vendorStatus, 0u);
  // The first map left the log empty, so this one write belongs to the second.
  ASSERT_EQ(g_script.writes, std::vector<uint64_t>{4096});
  EXPECT_EQ(g_script.sizes, std::vector<int>{4096}) << "the whole hole run at once";
  ASSERT_EQ(all.ext.size(), 2u);
  EXPECT_EQ(all.ext[0].nBlocks, 16);
  EXPECT_EQ(all.h.fileBytes, 12288);
}

TEST_F(Walk, LongHoleIsFilledInLargeRunsNeverPastTheRequestedEnd) {
  constexpr int64_t MiB = 1 << 20;
  struct Case {
    const char* what;
    std::vector<::Run> runs;
    int64_t end;
    std::vector<uint64_t> writes;
    std::vector<int> sizes;
  } cases[] = {
      {"a 300 MiB hole: 256 MiB, then the rest",
       {{0, 4096, 100}, {4096, int(300 * MiB), -1}, {4096 + 300 * MiB, 4096, 900000}},
       8192 + 300 * MiB,
       {4096, 4096 + 256 * MiB},
       {int(256 * MiB), int(44 * MiB)}},
      {"a hole run beyond the end asked for is cut at it",
       {{0, 4096, 100}, {4096, int(8 * MiB), -1}},
       4096 + 3 * MiB + 1000,
       {4096},
       {int(3 * MiB + 1000)}},
  };
  for (const Case& c : cases) {
    // Allocation has changed the runs, so each case needs a fresh script.
    g_script = Script{};
    g_script.runs = c.runs;
    g_script.allocBlock = 108;
    Result r = map(0, c.end, 4096, UFS_MAP_ALLOCATE);
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(g_script.writes, c.writes) << c.what;
    EXPECT_EQ(g_script.sizes, c.sizes) << c.what;
    // The map reaches the end rounded up to a block: in the second case the last 1000 bytes count
    // as 1024.
    EXPECT_EQ(r.h.fileOffset + r.h.fileBytes, (c.end + 511) / 512 * 512) << c.what;
    ASSERT_GE(r.ext.size(), 1u) << c.what;
    EXPECT_EQ(r.ext[0].BlockOffset, 100) << c.what;
  }
}

TEST_F(Walk, FailingRoutinesEndTheMapWithTheirOwnStatus) {
  g_script.runs = {{0, 4096, 100}, {4096, 4096, -1}, {8192, 4096, 300}};
  g_script.writeFails = true;
  Result alloc = map(0, 12288, 4096, UFS_MAP_ALLOCATE);
  EXPECT_EQ(alloc.status, UFS_STATUS_ALLOCFAIL);
  EXPECT_EQ(alloc.h.nExtents, 1);
  EXPECT_EQ(alloc.h.fileBytes, 4096);

  g_script.readFailAt = 8192;
  // With the hole gone the walk gets past 4096 and meets the read failure at 8192; writeFails is
  // still set but no longer matters.
  g_script.runs[1].block = 108;
  Result read = map(0, 12288, 4096);
  EXPECT_EQ(read.status, UFS_STATUS_BMAPFAIL);
  EXPECT_EQ(read.h.fileBytes, 8192);
  EXPECT_EQ(read.h.vendorStatus, 0u);
}

TEST_F(Walk, StatusesAreDistinctFromTheHoleMarker) {
  // A caller that sees -8 reads it as a hole, never as a failed map.
  const int statuses[] = {UFS_STATUS_OK,       UFS_STATUS_NOFILE,  UFS_STATUS_NOTINIT,
                          UFS_STATUS_NOVECTOR, UFS_STATUS_BADCMD,  UFS_STATUS_NOMEM,
                          UFS_STATUS_PARTIAL,  UFS_STATUS_ALLOCFAIL, UFS_STATUS_BMAPFAIL};
  for (size_t i = 0; i < std::size(statuses); ++i) {
    EXPECT_NE(statuses[i], UFS_VENDOR_HOLE) << statuses[i];
    for (size_t j = i + 1; j < std::size(statuses); ++j) EXPECT_NE(statuses[i], statuses[j]);
  }
}

TEST_F(Walk, ZeroLengthRunDoesNotSpin) {
  g_script.runs = {{0, 4096, 100}};
  g_script.zeroLength = true;
  Result r = map(0, 4096, 4096);
  EXPECT_EQ(r.status, UFS_STATUS_BMAPFAIL);
  // A zero length gives no progress, so the walk has to give up after the first read.
  EXPECT_EQ(g_script.reads.size(), 1u);
}

TEST_F(Walk, ForgedVectorIsRefused) {
  UfsVectors v{};
  v.ufs_iget = kobj_getsymvalue("ufs_iget", 1);
  // Nonzero but not the address the lookup gives, so a test for null alone would let it through.
  v.bmap_read = kobj_getsymvalue("bmap_read", 1) + 4;
  v.bmap_write = kobj_getsymvalue("bmap_write", 1);
  v.ufs_itimes_nolock = kobj_getsymvalue("ufs_itimes_nolock", 1);
  v.ufs_vfsops = kobj_getsymvalue("ufs_vfsops", 1);
  // The caller's own claim to be initialised must not count.
  v.initialised = 1;
  EXPECT_EQ(ufsmap_init(reinterpret_cast<intptr_t>(&v), 0), UFS_STATUS_NOVECTOR);
  EXPECT_EQ(g_console.back(), "Missing bmap_read vector!\n");
  // The refused call also undoes the initialisation made in SetUp.
  EXPECT_EQ(map(0, 4096, 4096).status, UFS_STATUS_NOTINIT);
  EXPECT_EQ(g_console.back(), "Brimvex UFS driver called prior to initializing vectors!\n");
  EXPECT_TRUE(g_script.reads.empty());
}

TEST_F(Walk, ForeignInodeOrNoFileCopiesNothing) {
  g_script.runs = {{0, 4096, 100}};
  g_igetOther = true;
  Result other = map(0, 4096, 4096);
  EXPECT_EQ(other.status, UFS_STATUS_NOFILE);
  EXPECT_EQ(other.buf, std::vector<uint8_t>(4096, 0xEE));
  EXPECT_EQ(g_other.v_count, 0u) << "foreign inode released";
  g_igetOther = false;
  Result nofd = map(0, 4096, 4096, 0, 7);
  EXPECT_EQ(nofd.status, UFS_STATUS_NOFILE);
  EXPECT_EQ(nofd.buf, std::vector<uint8_t>(4096, 0xEE));
  EXPECT_TRUE(g_script.reads.empty());
}

// Clearing bmap_read, for example, leaves ufs_iget right and puts the three later entries off by
// one; the message must still name bmap_read.
TEST_F(Walk, OrderOfVectorChecks) {
  struct Case {
    const char* clear;
    const char* message;
  } cases[] = {{"ufs_iget", "Missing ufs_iget vector!\n"},
               {"bmap_read", "Missing bmap_read vector!\n"},
               {"bmap_write", "Missing bmap_write vector!\n"},
               {"ufs_itimes_nolock", "Missing ufs_itimes_nolock vector!\n"},
               {"ufs_vfsops", "Missing vfsop vector!\n"}};
  for (const Case& c : cases) {
    UfsVectors v{};
    v.ufs_iget = kobj_getsymvalue("ufs_iget", 1);
    v.bmap_read = kobj_getsymvalue("bmap_read", 1);
    v.bmap_write = kobj_getsymvalue("bmap_write", 1);
    v.ufs_itimes_nolock = kobj_getsymvalue("ufs_itimes_nolock", 1);
    v.ufs_vfsops = kobj_getsymvalue("ufs_vfsops", 1);
    // Everything after the cleared one is wrong too: the first is reported.
    std::string n = c.clear;
    bool after = false;
    for (auto [name, field] : {std::pair{"ufs_iget", &UfsVectors::ufs_iget},
                               {"bmap_read", &UfsVectors::bmap_read},
                               {"bmap_write", &UfsVectors::bmap_write},
                               {"ufs_itimes_nolock", &UfsVectors::ufs_itimes_nolock},
                               {"ufs_vfsops", &UfsVectors::ufs_vfsops}}) {
      if (n == name) {
        v.*field = 0;
        after = true;
      } else if (after) {
        v.*field += 1;
      }
    }
    EXPECT_EQ(ufsmap_init(reinterpret_cast<intptr_t>(&v), 0), UFS_STATUS_NOVECTOR) << c.clear;
    EXPECT_EQ(g_console.back(), c.message);
    EXPECT_EQ(map(0, 4096, 4096).status, UFS_STATUS_NOTINIT);
  }
}

}  // namespace
