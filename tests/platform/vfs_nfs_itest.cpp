// The NFS type's own operations, called through its vector against the
// two-host rig's server from the client's namespace; bytes are checked
// through the controller's own mount.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <future>
#include <atomic>
#include <thread>

#include "fixtures/nfsrig.h"
#include "platform/kernel/vfs_host.h"
#include "platform/kernel/vfs_io.h"
#include "platform/kernel/vfs_nfs.h"
#include "platform/kernel/vfs_nfs_testing.h"
#include "platform/prefix.h"
#include "platform/prefix_testing.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The same length and seed give the same bytes, and a shorter pattern is the start of a longer
// one, so tests can regenerate expected data instead of keeping it. The arithmetic wraps at 32
// bits on purpose.
std::string pattern(size_t n, uint32_t seed) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    // Takes bits 16 to 23, since the low bits of such a generator repeat after short cycles.
    b[i] = char(seed >> 16);
  }
  return b;
}

// Describes one buffer in the caller's own address space. The uio points at the caller's iovec,
// which must outlive it. uio_resid starts at the full length, and what is left of it after a call
// tells how much was moved.
uio_t sysuio(iovec* iov, offset_t off) {
  uio_t u{};
  u.uio_iov = iov;
  u.uio_iovcnt = 1;
  u.uio_loffset = off;
  u.uio_segflg = UIO_SYSSPACE;
  u.uio_resid = ssize_t(iov->iov_len);
  return u;
}

int readAt(vnode_t* vp, offset_t off, size_t n, std::string* out) {
  out->assign(n, '\0');
  iovec iov{out->data(), n};
  uio_t u = sysuio(&iov, off);
  int rc = VOP_READ(vp, &u, 0, CRED(), nullptr);
  // Bytes read are those asked for less those left over: asking for 100 of a 10-byte file leaves
  // 90 and gives a string of 10. A read that meets the end of the file is therefore short but not
  // an error.
  out->resize(n - size_t(u.uio_resid));
  return rc;
}

// Works on a copy because the iovec needs a writable pointer. A write that reports success but
// leaves bytes over is turned into EIO, so callers need to check only for 0.
int writeAt(vnode_t* vp, offset_t off, const std::string& data, int ioflag = 0) {
  std::string copy = data;
  iovec iov{copy.data(), copy.size()};
  uio_t u = sysuio(&iov, off);
  int rc = VOP_WRITE(vp, &u, ioflag, CRED(), nullptr);
  return rc != 0 ? rc : (u.uio_resid == 0 ? 0 : EIO);
}

// A new regular file name in dvp, made exclusively; its vnode in *vpp.
int createFile(vnode_t* dvp, std::string name, vnode_t** vpp, uint32_t mode = 0644) {
  vattr_t va{};
  va.va_mask = AT_TYPE | AT_MODE;
  va.va_type = VREG;
  va.va_mode = mode;
  return VOP_CREATE(dvp, name.data(), &va, EXCL, 0, vpp, CRED(), 0, nullptr, nullptr);
}

// The small buffer makes a longer directory take several calls, each going on from the offset the
// last one left, so resuming is tested too. An error ends the list early, and the round limit
// stops a directory that never reports its end.
std::vector<std::string> listDir(vnode_t* dvp) {
  std::vector<std::string> names;
  offset_t off = 0;
  for (int eof = 0, rounds = 0; !eof && rounds < 1000; ++rounds) {
    char buf[256];
    iovec iov{buf, sizeof buf};
    uio_t u = sysuio(&iov, off);
    if (VOP_READDIR(dvp, &u, CRED(), &eof, nullptr, 0) != 0) break;
    for (auto& e : vfs_parse_dirents(buf, sizeof buf - size_t(u.uio_resid))) names.push_back(e.name);
    off = u.uio_loffset;
  }
  std::sort(names.begin(), names.end());
  return names;
}

class VfsNfs : public ::testing::Test {
 protected:
  void SetUp() override {
    NFSRIG_SKIP_UNLESS_AVAILABLE();
    r_ = std::make_unique<rig::Rig>(tmp_.path(), 64);
    ASSERT_TRUE(r_->ok()) << r_->error();
    vol_ = r_->volume().vol;
    n_ = std::make_unique<rig::NfsRig>(tmp_.path(), vol_);
    ASSERT_TRUE(n_->ok()) << n_->error();
    // This thread, and every thread it starts, is on the client host.
    int fd = open(("/run/netns/" + n_->hosts().clientNs).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    prefix_set_for_test(n_->hosts().clientRoot.c_str());
    ASSERT_EQ(vfs_start(), 0);
    started_ = true;
  }
  void TearDown() override {
    if (started_) vfs_stop();
    prefix_set_for_test(nullptr);
    if (saved_ >= 0) {
      if (setns(saved_, CLONE_NEWNET) != 0) perror("setns");
      close(saved_);
    }
  }
  int mount(vfs_t** v, const std::string& opts = "", const std::string& at = "") {
    NfsMountOptions o;
    if (!nfs_parse_options(opts, &o)) return EINVAL;
    return nfs_mount(n_->hosts().controllerAddr + ":" + vol_, at.empty() ? mnt_ : at, o, v);
  }
  vnode_t* lookup(const std::string& rel, const std::string& in = "") {
    vnode_t* vp = nullptr;
    const std::string& mnt = in.empty() ? mnt_ : in;
    std::string p = rel.empty() ? mnt : mnt + "/" + rel;
    return lookupname(p.c_str(), UIO_SYSSPACE, NO_FOLLOW, nullptr, &vp) == 0 ? vp : nullptr;
  }

  rig::TempDir tmp_;
  std::unique_ptr<rig::Rig> r_;
  std::unique_ptr<rig::NfsRig> n_;
  std::string vol_;
  std::string mnt_ = "/brimvex-nfs-test";
  int saved_ = -1;
  bool started_ = false;
};

TEST_F(VfsNfs, OperationsReachTheServersFiles) {
  const std::string local = pattern(200000 + 3, 7);
  std::ofstream(vol_ + "/ctl", std::ios::binary) << local;
  ASSERT_EQ(chown((vol_ + "/ctl").c_str(), 1234, 567), 0);
  vfs_t* v = nullptr;
  ASSERT_EQ(mount(&v), 0);
  EXPECT_EQ(vfs_fstype_of(v), VFSTYPE_NFS);
  vnode_t* root = lookup("");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->v_type, VDIR);

  vnode_t* f = lookup("ctl");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->v_op, vfs_getvnodeops(VFSTYPE_NFS));
  vattr_t va{};
  va.va_mask = AT_ALL;
  ASSERT_EQ(VOP_GETATTR(f, &va, 0, CRED(), nullptr), 0);
  EXPECT_EQ(va.va_size, local.size());
  EXPECT_EQ(va.va_uid, 1234u);
  EXPECT_EQ(va.va_gid, 567u);
  std::string got;
  // Asks for 100 bytes more than the file has, so the comparison also checks that the read stops
  // at the end.
  ASSERT_EQ(readAt(f, 0, local.size() + 100, &got), 0);
  EXPECT_EQ(got, local);
  ASSERT_EQ(readAt(f, 150001, 10, &got), 0);
  EXPECT_EQ(got, local.substr(150001, 10));
  EXPECT_EQ(lookup("ctl"), f);  // same file, same vnode
  VN_RELE(f);

  // Create, write at odd offsets, append, truncate: seen by the controller.
  vattr_t cva{};
  cva.va_mask = AT_TYPE | AT_MODE;
  cva.va_type = VREG;
  cva.va_mode = 0640;
  vnode_t* nf = nullptr;
  char name[] = "made";
  // EXCL makes an existing name an error, which the repeated call below relies on.
  ASSERT_EQ(VOP_CREATE(root, name, &cva, EXCL, 0, &nf, CRED(), 0, nullptr, nullptr), 0);
  EXPECT_EQ(VOP_CREATE(root, name, &cva, EXCL, 0, &nf, CRED(), 0, nullptr, nullptr), EEXIST);
  // 1 MiB plus 4097 bytes, so that the write does not end on a round boundary.
  const std::string big = pattern((1 << 20) + 4097, 9);
  ASSERT_EQ(writeAt(nf, 0, big), 0);
  ASSERT_EQ(writeAt(nf, 5, "hello"), 0);
  // With FAPPEND the offset 12345 must be ignored: the expected content has "tail" after the last
  // byte, and nothing changed at 12345.
  ASSERT_EQ(writeAt(nf, 12345, "tail", FAPPEND | FSYNC), 0);
  std::string expect = big;
  expect.replace(5, 5, "hello");
  expect += "tail";
  EXPECT_EQ(slurp(vol_ + "/made"), expect);
  EXPECT_EQ(std::filesystem::status(vol_ + "/made").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0640));
  vattr_t sz{};
  // The mask selects what is set; here only the size changes, from 1052677 bytes to 100.
  sz.va_mask = AT_SIZE;
  sz.va_size = 100;
  ASSERT_EQ(VOP_SETATTR(nf, &sz, 0, CRED(), nullptr), 0);
  EXPECT_EQ(std::filesystem::file_size(vol_ + "/made"), 100u);
  struct flock64 fl {};
  fl.l_start = 10;
  // A range inside the file cannot be freed over NFS: refused, nothing cut.
  fl.l_len = 20;
  EXPECT_EQ(VOP_SPACE(nf, F_FREESP, &fl, 0, 0, CRED(), nullptr), ENOTSUP);
  EXPECT_EQ(std::filesystem::file_size(vol_ + "/made"), 100u);
  fl.l_len = 0;
  // A length of 0 means up to the end of the file, so this cuts it at offset 10, leaving five
  // pattern bytes and "hello".
  ASSERT_EQ(VOP_SPACE(nf, F_FREESP, &fl, 0, 0, CRED(), nullptr), 0);
  EXPECT_EQ(slurp(vol_ + "/made"), expect.substr(0, 10));

  // Directories, renames, links.
  vnode_t* d = nullptr;
  char dname[] = "dir";
  ASSERT_EQ(VOP_MKDIR(root, dname, &cva, &d, CRED(), nullptr, 0, nullptr), 0);
  EXPECT_TRUE(std::filesystem::is_directory(vol_ + "/dir"));
  char from[] = "made", to[] = "moved";
  ASSERT_EQ(VOP_RENAME(root, from, d, to, CRED(), nullptr, 0), 0);
  EXPECT_TRUE(std::filesystem::exists(vol_ + "/dir/moved"));
  ASSERT_EQ(readAt(nf, 0, 100, &got), 0);  // the vnode follows its file
  EXPECT_EQ(got, expect.substr(0, 10));
  char lname[] = "ln", target[] = "dir/moved";
  ASSERT_EQ(VOP_SYMLINK(root, lname, &cva, target, CRED(), nullptr, 0), 0);
  vnode_t* ln = lookup("ln");
  ASSERT_NE(ln, nullptr);
  EXPECT_EQ(ln->v_type, VLNK);
  char lbuf[64];
  iovec liov{lbuf, sizeof lbuf};
  uio_t lu = sysuio(&liov, 0);
  ASSERT_EQ(VOP_READLINK(ln, &lu, CRED(), nullptr), 0);
  // The link's text is not taken to end in a NUL; its length comes from the bytes left over, 64
  // less 55 for these nine characters.
  EXPECT_EQ(std::string(lbuf, sizeof lbuf - size_t(lu.uio_resid)), "dir/moved");
  VN_RELE(ln);
  vnode_t* viaLink = nullptr;
  ASSERT_EQ(lookupname((mnt_ + "/ln").c_str(), UIO_SYSSPACE, FOLLOW, nullptr, &viaLink), 0);
  // Following the link must lead to the vnode already held for the file, though that was created
  // under another name.
  EXPECT_EQ(viaLink, nf);
  VN_RELE(viaLink);
  EXPECT_EQ(listDir(root), (std::vector<std::string>{".", "..", "ctl", "dir", "ln", "lost+found"}));
  char rm[] = "moved", rd[] = "dir", rl[] = "ln";
  // The directory still holds the moved file, so it can be removed only after the file is.
  EXPECT_EQ(VOP_RMDIR(root, rd, nullptr, CRED(), nullptr, 0), ENOTEMPTY);
  ASSERT_EQ(VOP_REMOVE(d, rm, CRED(), nullptr, 0), 0);
  ASSERT_EQ(VOP_REMOVE(root, rl, CRED(), nullptr, 0), 0);
  ASSERT_EQ(VOP_RMDIR(root, rd, nullptr, CRED(), nullptr, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(vol_ + "/dir"));
  VN_RELE(nf);
  VN_RELE(d);
  VN_RELE(root);
}

TEST_F(VfsNfs, RemovedOpenFileStaysReadableUntilItsVnodeGoes) {
  std::ofstream(vol_ + "/open") << "still here";
  vfs_t* v = nullptr;
  ASSERT_EQ(mount(&v), 0);
  vnode_t* root = lookup("");
  vnode_t* f = lookup("open");
  ASSERT_TRUE(root && f);
  // Open takes the address of the vnode pointer because an open may put another vnode in its
  // place.
  ASSERT_EQ(VOP_OPEN(&f, FREAD, CRED(), nullptr), 0);
  char nm[] = "open";
  ASSERT_EQ(VOP_REMOVE(root, nm, CRED(), nullptr, 0), 0);
  EXPECT_EQ(lookup("open"), nullptr);
  std::string got;
  ASSERT_EQ(readAt(f, 0, 100, &got), 0);
  EXPECT_EQ(got, "still here");
  // Close and release are separate steps: the loop below expects the server's hidden name to be
  // gone only after both.
  ASSERT_EQ(VOP_CLOSE(f, FREAD, 1, 0, CRED(), nullptr), 0);
  VN_RELE(f);
  // Gone from the server once the vnode went.
  for (auto& e : std::filesystem::directory_iterator(vol_))
    EXPECT_EQ(e.path().filename().string().rfind(".nfs", 0), std::string::npos) << e.path();
  VN_RELE(root);
}

TEST_F(VfsNfs, ParallelCallersAllAnswered) {
  constexpr int kThreads = 8;
  // Every file has its own seed, so an answer handed to the wrong caller would show as wrong
  // content.
  for (int i = 0; i < kThreads; ++i) std::ofstream(vol_ + "/p" + std::to_string(i)) << pattern(300000, uint32_t(i));
  vfs_t* v = nullptr;
  // Eight threads share at most four connections, so calls must queue or take turns.
  ASSERT_EQ(mount(&v, "conns=4"), 0);
  // The threads only count their successes, and the main thread does the checking. A thread whose
  // lookup fails returns early and leaves the count below eight.
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; ++i)
    ts.emplace_back([&, i] {
      vnode_t* f = lookup("p" + std::to_string(i));
      if (!f) return;
      std::string got;
      bool ok = true;
      for (int round = 0; round < 5; ++round)
        ok = ok && readAt(f, 0, 300000, &got) == 0 && got == pattern(300000, uint32_t(i));
      if (ok) ++good;
      VN_RELE(f);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), kThreads);
}

// A call waits for no other: with one connection busy (a call in progress),
// the next call is served on another; with the pool's only one busy, it waits
// for it.
TEST_F(VfsNfs, ACallInProgressDoesNotHoldUpTheNext) {
  std::ofstream(vol_ + "/f") << "contents";
  vfs_t* v = nullptr;
  ASSERT_EQ(mount(&v, "conns=2"), 0);
  vnode_t* f = lookup("f");
  ASSERT_NE(f, nullptr);
  // Takes a connection out of use as a call in progress would, until it is released.
  void* busy = nfs_testing_hold(v);
  ASSERT_NE(busy, nullptr);
  // Read on another thread so that a stuck call becomes a timeout here. An error gives a text that
  // cannot be mistaken for the file's content.
  auto read = std::async(std::launch::async, [&] {
    std::string got;
    return readAt(f, 0, 100, &got) == 0 ? got : std::string("<error>");
  });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "held up by the busy connection";
  EXPECT_EQ(read.get(), "contents");
  EXPECT_EQ(nfs_testing_connections(v), 2);
  // Both busy: the next call waits until one is free, then is served.
  void* busy2 = nfs_testing_hold(v);
  ASSERT_NE(busy2, nullptr);
  auto waiting = std::async(std::launch::async, [&] {
    std::string got;
    return readAt(f, 0, 100, &got) == 0 ? got : std::string("<error>");
  });
  // The second connection stays held, so the waiting read can be served only on the one freed
  // here.
  nfs_testing_release(busy);
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "contents");
  nfs_testing_release(busy2);
  VN_RELE(f);
}

TEST_F(VfsNfs, ServerGoneGivesAnErrorNotAHang) {
  std::ofstream(vol_ + "/f") << pattern(100000, 3);
  vfs_t* v = nullptr;
  ASSERT_EQ(mount(&v, "timeo=3000,retries=1"), 0);
  vnode_t* f = lookup("f");
  ASSERT_NE(f, nullptr);
  std::string got;
  // Shows that the mount works before the server is killed, so the later error can be put down to
  // the kill.
  ASSERT_EQ(readAt(f, 0, 100, &got), 0);
  ASSERT_EQ(kill(n_->hosts().ganeshaPid, SIGKILL), 0);
  // Signal 0 only asks whether the process still exists; the wait is at most 300 times 0.1
  // seconds, 30 seconds.
  for (int i = 0; i < 300 && kill(n_->hosts().ganeshaPid, 0) == 0; ++i) usleep(100000);
  int rc = readAt(f, 0, 100000, &got);
  // Any error will do; what matters is that the call returns.
  EXPECT_NE(rc, 0);
  VN_RELE(f);
  // Unmounting the mount of a vanished server does not wait on it.
  EXPECT_EQ(vfs_remove(v, CRED()), 0);
}

ino_t inoOf(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Another host removes a file this one has seen and makes a new file or
// directory that the server gives the same inode number: the name gives the
// new one, a vnode of its own; the old vnode's file is gone (ESTALE).
TEST_F(VfsNfs, ANewFileWithAnOldInodeNumberIsANewFile) {
  vfs_t* v = nullptr;
  ASSERT_EQ(mount(&v), 0);
  for (bool dir : {false, true}) {
    SCOPED_TRACE(dir ? "a new directory" : "a new file");
    std::ofstream(vol_ + "/old") << "old bytes";
    const ino_t ino = inoOf(vol_ + "/old");
    vnode_t* old = lookup("old");
    ASSERT_NE(old, nullptr);
    std::string got;
    ASSERT_EQ(unlink((vol_ + "/old").c_str()), 0);
    // The controller's file system hands the inode number out again once
    // the server has let go of the removed file.
    std::string made;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; made.empty() && std::chrono::steady_clock::now() < until; ++i) {
      std::string p = vol_ + "/new" + std::to_string(i);
      if (dir)
        ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
      else
        std::ofstream(p) << "new bytes";
      if (inoOf(p) == ino)
        made = "new" + std::to_string(i);
      else
        std::filesystem::remove(p), usleep(200000);
    }
    if (made.empty()) GTEST_SKIP() << "skipped: the server's file system gave no inode number twice";
    vnode_t* now = lookup(made);
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now, old);
    EXPECT_EQ(now->v_type, dir ? VDIR : VREG);
    if (dir) {
      vnode_t* inside = nullptr;
      ASSERT_EQ(createFile(now, "inside", &inside), 0);
      ASSERT_EQ(writeAt(inside, 0, "in the new directory"), 0);
      EXPECT_EQ(slurp(vol_ + "/" + made + "/inside"), "in the new directory");
      VN_RELE(inside);
    } else {
      ASSERT_EQ(readAt(now, 0, 100, &got), 0);
      EXPECT_EQ(got, "new bytes");
      ASSERT_EQ(VOP_OPEN(&now, FREAD | FWRITE, CRED(), nullptr), 0);
      ASSERT_EQ(writeAt(now, 0, "NEW"), 0);
      EXPECT_EQ(slurp(vol_ + "/" + made), "NEW bytes");
      EXPECT_EQ(VOP_CLOSE(now, FREAD | FWRITE, 1, 0, CRED(), nullptr), 0);
    }
    // The old file is gone: its vnode never reaches the new one.
    if (!dir) {
      EXPECT_EQ(readAt(old, 0, 100, &got), ESTALE);
    }
    VN_RELE(old);
    VN_RELE(now);
    std::filesystem::remove_all(vol_ + "/" + made);
  }
}

// A setattr of the times of a symbolic link is a SETATTR of the link's own
// handle, a dangling link's too: its target keeps its times. (This server's
// file system keeps a link's times as they were.)
TEST_F(VfsNfs, TimesOfASymbolicLinkAreTheLinksOwn) {
  std::ofstream(vol_ + "/target") << "t";
  const timespec targetTimes[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (vol_ + "/target").c_str(), targetTimes, 0), 0);
  ASSERT_EQ(symlink("target", (vol_ + "/link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", (vol_ + "/dangling").c_str()), 0);
  vfs_t* v = nullptr;
  ASSERT_EQ(mount(&v), 0);
  for (const char* name : {"link", "dangling"}) {
    SCOPED_TRACE(name);
    vnode_t* ln = lookup(name);
    ASSERT_NE(ln, nullptr);
    ASSERT_EQ(ln->v_type, VLNK);
    vattr_t va{};
    va.va_mask = AT_ATIME | AT_MTIME;
    va.va_atime = {1500000000, 0};
    va.va_mtime = {1600000000, 0};
    EXPECT_EQ(VOP_SETATTR(ln, &va, 0, CRED(), nullptr), 0);
    VN_RELE(ln);
  }
  struct stat st {};
  ASSERT_EQ(stat((vol_ + "/target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000);
  EXPECT_FALSE(std::filesystem::exists(vol_ + "/nowhere"));
}

// A rename over a file this host has open: the opener goes on reading and
// writing the old file, the name gives the new one (here and on another
// host), and the next new file is written normally; the old one goes with
// its last holder.
TEST_F(VfsNfs, RenameOverAnOpenFileLeavesItToItsOpener) {
  std::ofstream(vol_ + "/f") << "old file";
  std::ofstream(vol_ + "/g") << "new file";
  vfs_t* v = nullptr;
  ASSERT_EQ(mount(&v), 0);
  const std::string other = mnt_ + "-other";
  vfs_t* v2 = nullptr;
  ASSERT_EQ(mount(&v2, "", other), 0);
  vnode_t* root = lookup("");
  vnode_t* f = lookup("f");
  ASSERT_TRUE(root && f);
  ASSERT_EQ(VOP_OPEN(&f, FREAD | FWRITE, CRED(), nullptr), 0);
  char g[] = "g", fn[] = "f";
  ASSERT_EQ(VOP_RENAME(root, g, root, fn, CRED(), nullptr, 0), 0);
  std::string got;
  ASSERT_EQ(readAt(f, 0, 100, &got), 0);
  EXPECT_EQ(got, "old file");
  ASSERT_EQ(writeAt(f, 0, "OLD"), 0);
  ASSERT_EQ(readAt(f, 0, 100, &got), 0);
  EXPECT_EQ(got, "OLD file");
  EXPECT_EQ(slurp(vol_ + "/f"), "new file");
  for (const std::string& in : {mnt_, other}) {
    vnode_t* named = lookup("f", in);
    ASSERT_NE(named, nullptr);
    EXPECT_NE(named, f);
    ASSERT_EQ(readAt(named, 0, 100, &got), 0);
    EXPECT_EQ(got, "new file") << in;
    VN_RELE(named);
  }
  vnode_t* next = nullptr;
  ASSERT_EQ(createFile(root, "next", &next), 0);
  ASSERT_EQ(VOP_OPEN(&next, FWRITE, CRED(), nullptr), 0);
  ASSERT_EQ(writeAt(next, 0, "next file"), 0);
  EXPECT_EQ(VOP_CLOSE(next, FWRITE, 1, 0, CRED(), nullptr), 0);
  VN_RELE(next);
  EXPECT_EQ(slurp(vol_ + "/next"), "next file");
  EXPECT_EQ(VOP_CLOSE(f, FREAD | FWRITE, 1, 0, CRED(), nullptr), 0);
  VN_RELE(f);
  for (auto& e : std::filesystem::directory_iterator(vol_))
    EXPECT_EQ(e.path().filename().string().rfind(".nfs", 0), std::string::npos) << e.path();
  VN_RELE(root);
  EXPECT_EQ(vfs_remove(v2, CRED()), 0);
}

// A rename over an open file that the server refuses (its source is
// immutable) leaves that file under its name, for its opener and for
// everyone; a directory and a file never take each other's name.
TEST_F(VfsNfs, FailedRenameOverAnOpenFileLeavesItsName) {
  std::ofstream(vol_ + "/f") << "kept file";
  std::ofstream(vol_ + "/g") << "new file";
  std::filesystem::create_directory(vol_ + "/d");
  struct Mutable {
    std::string path;
    ~Mutable() { rig::run("chattr -i " + rig::shellQuote(path)); }  // else the rig cannot go
  } mutableAgain{vol_ + "/g"};
  ASSERT_EQ(rig::run("chattr +i " + rig::shellQuote(vol_ + "/g")), 0);
  vfs_t* v = nullptr;
  ASSERT_EQ(mount(&v), 0);
  vnode_t* root = lookup("");
  vnode_t* f = lookup("f");
  ASSERT_TRUE(root && f);
  ASSERT_EQ(VOP_OPEN(&f, FREAD | FWRITE, CRED(), nullptr), 0);
  char g[] = "g", fn[] = "f", d[] = "d";
  EXPECT_NE(VOP_RENAME(root, g, root, fn, CRED(), nullptr, 0), 0);
  EXPECT_EQ(slurp(vol_ + "/f"), "kept file");
  EXPECT_EQ(VOP_RENAME(root, d, root, fn, CRED(), nullptr, 0), ENOTDIR);
  EXPECT_EQ(VOP_RENAME(root, fn, root, d, CRED(), nullptr, 0), EISDIR);
  EXPECT_EQ(slurp(vol_ + "/f"), "kept file");
  ASSERT_EQ(writeAt(f, 0, "KEPT"), 0);
  EXPECT_EQ(slurp(vol_ + "/f"), "KEPT file") << "the opener writes the file of the name";
  EXPECT_EQ(VOP_CLOSE(f, FREAD | FWRITE, 1, 0, CRED(), nullptr), 0);
  VN_RELE(f);
  EXPECT_EQ(slurp(vol_ + "/f"), "KEPT file") << "the last close removed nothing";
  for (auto& e : std::filesystem::directory_iterator(vol_))
    EXPECT_EQ(e.path().filename().string().rfind(".nfs", 0), std::string::npos) << e.path();
  VN_RELE(root);
}

}  // namespace
