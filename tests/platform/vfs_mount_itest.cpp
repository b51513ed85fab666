// Applications on the client host's NFS mount: the kernel host runs in the
// client's namespace, kmount asks it to mount the controller's export, and
// ordinary programs (cp, dd, tar, fio, a seeded sequence of file operations)
// work through the mount with nothing hooked. Bytes are checked through the
// controller's own mount of the volume.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <map>
#include <random>
#include <set>

#include "fixtures/kernelhost.h"
#include "fixtures/nfsrig.h"
#include "platform/chardev_proto.h"
#include "platform/mnttab.h"
#include "platform/prefix.h"

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file, so a test that
// must tell them apart checks existence or size as well.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Returns the reason to skip, or an empty string when everything is there. The device must open
// for both reading and writing, and each program is looked up by the shell, so it is found through
// the same PATH that the tests' commands use.
std::string fuseUnavailable() {
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
  for (const char* t : {"fio", "tar", "sha256sum", "cmp", "dd"}) {
    if (rig::run(std::string("command -v ") + t + " >/dev/null 2>&1") != 0) return std::string(t) + " not installed";
  }
  return "";
}

// Each test gets a fresh volume, a two-host rig exporting it, a kernel host and one NFS mount made
// by kmount. Tests write through mnt_ and check through vol_, the controller's view of the same
// files, so an error in the client cannot hide itself by being read back through the client.
class ClientMount : public ::testing::Test {
 protected:
  void SetUp() override {
    NFSRIG_SKIP_UNLESS_AVAILABLE();
    // A skip or a failed ASSERT returns from SetUp at once, but TearDown still runs, so TearDown
    // has to cope with kh_ unset and mnt_ empty.
    if (std::string why = fuseUnavailable(); !why.empty()) GTEST_SKIP() << "skipped: " << why;
    r_ = std::make_unique<rig::Rig>(tmp_.path(), 128);
    ASSERT_TRUE(r_->ok()) << r_->error();
    vol_ = r_->volume().vol;
    n_ = std::make_unique<rig::NfsRig>(tmp_.path(), vol_);
    ASSERT_TRUE(n_->ok()) << n_->error();
    const rig::Hosts& h = n_->hosts();
    mnt_ = h.clientRoot + "/mnt";
    std::filesystem::create_directories(mnt_);
    {
      // Started from this thread while it is on the client host: the kernel
      // host and its NFS connections live there.
      rig::InNetns in(h.clientNs);
      ASSERT_TRUE(in.ok());
      kh_ = std::make_unique<rig::KernelHost>(h.clientRoot,
                                              std::vector<std::string>{rig::buildDir() + "/lib/khtestmod.so"});
    }
    ASSERT_TRUE(kh_->ok()) << kh_->error();
    // The host:path form names the export. The tests look for this exact string in the mount
    // tables, so it must be spelled as it was passed to kmount.
    special_ = h.controllerName + ":" + vol_;
    std::string out;
    ASSERT_EQ(kmount("-F nfs " + rig::shellQuote(special_) + " " + rig::shellQuote(mnt_), &out), 0) << out;
  }
  void TearDown() override {
    // The unmount goes through the kernel host, so it has to come before kh_ is reset. The test of
    // kh_ comes first because a skipped SetUp leaves no host to ask.
    if (kh_ && mounted()) kmount("-u " + rig::shellQuote(mnt_));
    kh_.reset();
    // A mount left by a failed test goes before the volume does.
    if (!mnt_.empty() && mounted()) rig::run("umount -l " + rig::shellQuote(mnt_) + " 2>/dev/null");
  }
  // Runs the real kmount binary with the client's root in its environment, so that it looks for
  // the host there and not under the default root. Its error output is merged into out, which lets
  // tests match the messages; the result is whatever rig::run reports, 0 being success.
  int kmount(const std::string& args, std::string* out = nullptr) {
    return rig::run("BRIMVEX_ROOT=" + rig::shellQuote(n_->hosts().clientRoot) + " " + rig::buildDir() +
                        "/bin/kmount " + args + " 2>&1",
                    out);
  }
  // The space on each side makes the path match a whole field, so /x/mnt is not found in /x/mnt2.
  // The path itself must hold no space, since the kernel writes one as \040 in this table.
  bool mounted() {
    return slurp("/proc/self/mounts").find(" " + mnt_ + " ") != std::string::npos;
  }
  // With set -e the first failing command of a list joined by semicolons ends it, instead of being
  // masked by a later success. A pipeline still counts by its last command alone.
  int sh(const std::string& cmd, std::string* out = nullptr) { return rig::run("set -e; " + cmd + " 2>&1", out); }
  std::string q(const std::string& s) { return rig::shellQuote(s); }

  // Members are destroyed in reverse order: the kernel host, then the NFS rig, then the volume's
  // rig, and last the directory they were all built in. Keep this order when adding one.
  rig::TempDir tmp_;
  std::unique_ptr<rig::Rig> r_;
  std::unique_ptr<rig::NfsRig> n_;
  std::unique_ptr<rig::KernelHost> kh_;
  std::string vol_, mnt_, special_;
};

TEST_F(ClientMount, ShowsAsFuseNfsAndTheMountTableSaysNfs) {
  std::string mounts = slurp("/proc/self/mounts");
  // The fields are source, mount point and type, and the trailing space stops a longer type name
  // from matching.
  EXPECT_NE(mounts.find(special_ + " " + mnt_ + " fuse.nfs "), std::string::npos) << mounts;
  bool found = false;
  for (const MntEntry& e : mnttab_read())
    if (e.mountp == mnt_) {
      found = true;
      EXPECT_EQ(e.special, special_);
      EXPECT_EQ(e.fstype, "nfs");
    }
  // Without this flag a table lacking the mount would pass, because the checks in the loop would
  // never run.
  EXPECT_TRUE(found);
  std::string listing;
  ASSERT_EQ(kmount("-p", &listing), 0);
  // The line follows the vfstab field order: special, device to fsck, mount point, type, fsck
  // pass, mount at boot. The dashes stand for the two fsck fields, which have no value here.
  EXPECT_NE(listing.find(special_ + " - " + mnt_ + " nfs - no "), std::string::npos) << listing;
  // A second mount at the same place is refused; a bad special too.
  std::string out;
  EXPECT_NE(kmount("-F nfs " + q(special_) + " " + q(mnt_), &out), 0);
  EXPECT_NE(out.find("already mounted"), std::string::npos) << out;
  // The temporary directory exists and has nothing mounted on it, so it is the special without a
  // colon that has to cause the refusal.
  EXPECT_NE(kmount("-F nfs nocolon " + q(tmp_.path()), &out), 0);
  // Unmounted: the name goes and the directory is the client's again.
  ASSERT_EQ(kmount("-u " + q(mnt_), &out), 0) << out;
  EXPECT_FALSE(mounted());
  EXPECT_NE(kmount("-u " + q(mnt_), &out), 0);
}

// Only root may ask the host to mount or unmount.
TEST_F(ClientMount, MountSocketRefusesOthersThanRoot) {
  std::string sock = n_->hosts().clientRoot + "/var/run/kernelhost/mount";
  struct stat st {};
  ASSERT_EQ(stat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // On Linux, connecting to a Unix socket needs write permission on its file, so mode 0600 with
  // root as owner is what keeps other users out.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  // Dropping root cannot be undone in this process, so a child does it. It reports by exit code: 0
  // refused as expected, 1 connected, 2 could not change ids, 3 path too long, 4 failed with
  // another errno. It leaves by _exit so that the fixture's cleanup and the exit handlers do not
  // run twice.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after the user id has changed the process may no longer change
    // its groups. Setting real, effective and saved ids leaves no way back to root.
    if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    int dirfd = -1;
    std::string via = chardev_sockpath(sock, &dirfd);
    // sun_path is a small fixed array, and snprintf would cut a longer path short without an
    // error, so the child would try some other name.
    if (dirfd < 0 && via.size() >= sizeof a.sun_path) _exit(3);
    snprintf(a.sun_path, sizeof a.sun_path, "%s", via.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) _exit(1);
    // Only a permission error counts as a refusal. A missing socket or one with no listener would
    // also fail to connect, but proves nothing about access, and so gives 4.
    _exit(errno == EACCES || errno == EPERM ? 0 : 4);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a non-root caller reached the mount socket";
  EXPECT_TRUE(mounted());
}

TEST_F(ClientMount, CpAndDdOfLargeAndOddSizedFiles) {
  const std::string src = tmp_.path() + "/src";
  std::filesystem::create_directories(src);
  std::string out;
  // 25165831 is 24 MiB plus 7 bytes and 1052673 is 1 MiB plus 4097, so both files end in a partial
  // page. The empty file covers a copy in which no data is written at all.
  ASSERT_EQ(sh("head -c 25165831 /dev/urandom > " + q(src + "/large") + "; head -c 1052673 /dev/urandom > " +
                   q(src + "/odd") + "; : > " + q(src + "/empty"),
               &out),
            0)
      << out;
  for (const char* f : {"large", "odd", "empty"}) {
    SCOPED_TRACE(f);
    ASSERT_EQ(sh("cp " + q(src + "/" + f) + " " + q(mnt_ + "/" + f), &out), 0) << out;
    // The first cmp shows that the bytes reached the server's volume, the second that the mount
    // reads them back. cmp also fails when one file is longer than the other.
    EXPECT_EQ(sh("cmp " + q(src + "/" + f) + " " + q(vol_ + "/" + f), &out), 0) << out;
    EXPECT_EQ(sh("cmp " + q(src + "/" + f) + " " + q(mnt_ + "/" + f), &out), 0) << out;
  }
  // dd with large and odd block sizes, each way, and into the middle of a file.
  ASSERT_EQ(sh("dd if=" + q(src + "/large") + " of=" + q(mnt_ + "/dd1") + " bs=1M status=none"), 0);
  EXPECT_EQ(sh("cmp " + q(src + "/large") + " " + q(vol_ + "/dd1")), 0);
  // Blocks of 12345 bytes never line up with pages for long: the file takes 85 full blocks and a
  // last one of 3348 bytes. Reading back in blocks of 7777 puts the boundaries elsewhere again.
  ASSERT_EQ(sh("dd if=" + q(src + "/odd") + " of=" + q(mnt_ + "/dd2") + " bs=12345 status=none"), 0);
  EXPECT_EQ(sh("cmp " + q(src + "/odd") + " " + q(vol_ + "/dd2")), 0);
  ASSERT_EQ(sh("dd if=" + q(mnt_ + "/dd2") + " of=" + q(tmp_.path() + "/back") + " bs=7777 status=none"), 0);
  EXPECT_EQ(sh("cmp " + q(src + "/odd") + " " + q(tmp_.path() + "/back")), 0);
  // With bs=1 the seek counts bytes. Without notrunc dd would cut the file at offset 100000 first
  // and leave 100003 bytes, which the size check below would catch.
  ASSERT_EQ(sh("printf XYZ | dd of=" + q(mnt_ + "/dd2") + " bs=1 seek=100000 conv=notrunc status=none"), 0);
  std::string got = slurp(vol_ + "/dd2");
  ASSERT_EQ(got.size(), 1052673u);
  EXPECT_EQ(got.substr(100000, 3), "XYZ");
  // O_DIRECT from the application, with aligned buffers.
  ASSERT_EQ(sh("dd if=" + q(src + "/large") + " of=" + q(mnt_ + "/dd3") + " bs=1M count=4 oflag=direct status=none", &out), 0) << out;
  // Four blocks of 1 MiB were copied, 4194304 bytes, so the comparison stops there; the source
  // goes on.
  EXPECT_EQ(sh("cmp -n 4194304 " + q(src + "/large") + " " + q(vol_ + "/dd3")), 0);
}

TEST_F(ClientMount, TarOfASourceTreeOutAndBackKeepsItsChecksums) {
  // Three parents up from this source file is the top of the source tree: tests/platform, then
  // tests, then the root. The path comes from the compiler, so the check below ensures that it
  // still leads somewhere at run time.
  std::string tree =
      (std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "src/runtime").string();
  ASSERT_TRUE(std::filesystem::is_directory(tree)) << tree;
  std::string out, before, after, onVol;
  // The names are relative and sorted, so the output depends only on the files' names and contents
  // and can be compared as text between trees. NUL separators keep odd file names whole.
  ASSERT_EQ(sh("cd " + q(tree) + " && find . -type f -print0 | sort -z | xargs -0 sha256sum", &before), 0);
  ASSERT_EQ(sh("mkdir " + q(mnt_ + "/tree") + " && tar -C " + q(tree) + " -cf - . | tar -C " + q(mnt_ + "/tree") +
                   " -xf -",
               &out),
            0)
      << out;
  ASSERT_EQ(sh("cd " + q(vol_ + "/tree") + " && find . -type f -print0 | sort -z | xargs -0 sha256sum", &onVol), 0);
  EXPECT_EQ(onVol, before);
  std::string back = tmp_.path() + "/back";
  ASSERT_EQ(sh("mkdir " + q(back) + " && tar -C " + q(mnt_ + "/tree") + " -cf - . | tar -C " + q(back) + " -xf -", &out),
            0)
      << out;
  ASSERT_EQ(sh("cd " + q(back) + " && find . -type f -print0 | sort -z | xargs -0 sha256sum", &after), 0);
  EXPECT_EQ(after, before);
  EXPECT_FALSE(before.empty());
}

TEST_F(ClientMount, FioVerifiesWithSeveralJobs) {
  std::string out;
  // Each of the four jobs writes its own 8 MiB file in random order, 128 blocks of 64 KiB, then
  // reads the blocks back and checks their checksums. verify_fatal stops a job at its first bad
  // block.
  int rc = sh("fio --name=vjob --directory=" + q(mnt_) +
                  " --size=8M --bs=64k --rw=randwrite --verify=crc32c --verify_fatal=1 --numjobs=4"
                  " --ioengine=psync --group_reporting",
              &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("err= 0"), std::string::npos) << out;
  EXPECT_EQ(out.find("verify failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("bad magic"), std::string::npos) << out;
  // Smaller blocks with reads and writes mixed: 4 MiB in 4 KiB blocks is 1024 blocks for each of
  // the three jobs.
  rc = sh("fio --name=mixed --directory=" + q(mnt_) +
              " --size=4M --bs=4k --rw=randrw --verify=md5 --numjobs=3 --ioengine=psync --group_reporting",
          &out);
  EXPECT_EQ(rc, 0) << out;
}

// Looks for names that begin with .nfs, which stand in for files removed while still open. It
// reads only the directory itself and not those below it. rfind with position 0 can match only at
// the start of the name.
bool hiddenLeft(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().rfind(".nfs", 0) == 0) return true;
  return false;
}

TEST_F(ClientMount, UnlinkedOpenFilesHardLinksAndDirectoriesBehaveAsOnADisk) {
  // A file unlinked while open stays readable and writable through the open.
  std::ofstream(vol_ + "/x") << "data";
  int fd = open((mnt_ + "/x").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(unlink((mnt_ + "/x").c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(mnt_ + "/x"));
  char buf[16] = {};
  // The read asks for 16 bytes and must stop at the file's end, 4 bytes in, although the file no
  // longer has its name.
  EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf, 4), "data");
  // Written at offset 4, just past "data", so the nameless file must also be able to grow, to 8
  // bytes.
  EXPECT_EQ(pwrite(fd, "more", 4, 4), 4);
  EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 8);
  EXPECT_EQ(std::string(buf, 8), "datamore");
  // Unlink right after close meets the kernel's release coming later.
  ASSERT_EQ(close(fd), 0);
  int wfd = open((mnt_ + "/w").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(wfd, 0);
  ASSERT_EQ(write(wfd, "w", 1), 1);
  ASSERT_EQ(close(wfd), 0);
  ASSERT_EQ(unlink((mnt_ + "/w").c_str()), 0);
  EXPECT_FALSE(std::filesystem::exists(vol_ + "/w"));
  // The hidden names go once the kernel has released the files (it does so
  // after close has returned): waited for, with lots of time.
  for (int i = 0; i < 600 && hiddenLeft(vol_); ++i) usleep(100000);
  // By here no hidden name is left, or 600 waits of 0.1 seconds, a minute in all, have gone by.
  EXPECT_FALSE(hiddenLeft(vol_));

  // Hard links: one inode, two names.
  std::ofstream(mnt_ + "/y") << "linked";
  ASSERT_EQ(link((mnt_ + "/y").c_str(), (mnt_ + "/z").c_str()), 0);
  struct stat sy {}, sz {};
  ASSERT_EQ(stat((mnt_ + "/y").c_str(), &sy), 0);
  ASSERT_EQ(stat((mnt_ + "/z").c_str(), &sz), 0);
  EXPECT_EQ(sy.st_ino, sz.st_ino);
  EXPECT_EQ(sy.st_nlink, 2u);
  ASSERT_EQ(unlink((mnt_ + "/y").c_str()), 0);
  // Removing one name must leave the data reachable by the other, and the volume's own link count
  // must drop from 2 to 1.
  EXPECT_EQ(slurp(mnt_ + "/z"), "linked");
  struct stat sv {};
  ASSERT_EQ(stat((vol_ + "/z").c_str(), &sv), 0);
  EXPECT_EQ(sv.st_nlink, 1u);

  // A directory renamed with files open inside it.
  std::filesystem::create_directories(mnt_ + "/d1/d2");
  std::ofstream(mnt_ + "/d1/d2/f") << "deep";
  int dfd = open((mnt_ + "/d1/d2/f").c_str(), O_RDONLY);
  ASSERT_GE(dfd, 0);
  ASSERT_EQ(rename((mnt_ + "/d1").c_str(), (mnt_ + "/moved").c_str()), 0);
  // The open was made under d1, a path that no longer exists, so the descriptor must follow the
  // file and not its old name.
  EXPECT_EQ(pread(dfd, buf, sizeof buf, 0), 4);
  close(dfd);
  EXPECT_EQ(slurp(mnt_ + "/moved/d2/f"), "deep");
  EXPECT_EQ(slurp(vol_ + "/moved/d2/f"), "deep");
  // The directory still holds d2, so rmdir must fail with that very errno coming through the
  // mount. remove_all then works from the leaves up.
  EXPECT_NE(rmdir((mnt_ + "/moved").c_str()), 0);
  EXPECT_EQ(errno, ENOTEMPTY);
  std::filesystem::remove_all(mnt_ + "/moved");
  EXPECT_FALSE(std::filesystem::exists(vol_ + "/moved"));
  // Symbolic links, permissions and times.
  ASSERT_EQ(symlink("z", (mnt_ + "/sl").c_str()), 0);
  EXPECT_EQ(std::filesystem::read_symlink(mnt_ + "/sl"), "z");
  EXPECT_EQ(slurp(mnt_ + "/sl"), "linked");
  ASSERT_EQ(chmod((mnt_ + "/z").c_str(), 0600), 0);
  ASSERT_EQ(stat((vol_ + "/z").c_str(), &sv), 0);
  EXPECT_EQ(sv.st_mode & 07777, 0600u);
  // The first entry is the access time and the second the modification time; only the second is
  // checked.
  timespec ts[2] = {{1000000, 0}, {2000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (mnt_ + "/z").c_str(), ts, 0), 0);
  ASSERT_EQ(stat((vol_ + "/z").c_str(), &sv), 0);
  EXPECT_EQ(sv.st_mtim.tv_sec, 2000000);
  // O_TRUNC and O_APPEND opens.
  int tfd = open((mnt_ + "/z").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(tfd, 0);
  close(tfd);
  // Nothing was written through the descriptor, so the size drops from the 6 bytes of "linked" to
  // 0 by the open alone.
  EXPECT_EQ(std::filesystem::file_size(vol_ + "/z"), 0u);
  int afd = open((mnt_ + "/z").c_str(), O_WRONLY | O_APPEND);
  ASSERT_EQ(write(afd, "ab", 2), 2);
  ASSERT_EQ(write(afd, "cd", 2), 2);
  close(afd);
  EXPECT_EQ(slurp(vol_ + "/z"), "abcd");
}

// One file operation applied alike to the mount and to a local directory.
struct Ops {
  std::mt19937 rng;
  // So few names make operations collide often: renames onto existing files, reads of removed
  // ones. Two lie in a subdirectory, which has to exist before the first step.
  std::vector<std::string> names = {"a", "b", "c", "d/e", "d/f", "g"};
  explicit Ops(uint32_t seed) : rng(seed) {}
  std::string pick() { return names[rng() % names.size()]; }
};

// The outcome of an operation: its result and errno, and what it read.
struct Outcome {
  // err is 0 whenever the call succeeded, since errno means nothing then and could differ between
  // the two sides.
  int rc, err;
  std::string data;
  bool operator==(const Outcome&) const = default;
};

// One line for each entry, such as "a 1234" for a file with its size or "d/" for a directory.
// Directories get no size because it depends on the file system. The set sorts the lines, so the
// order in which entries are read does not matter.
std::string listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string rel = std::filesystem::relative(e.path(), dir).string();
    // The volume's file system has this directory of its own, and the local one does not.
    if (rel == "lost+found" || rel.rfind("lost+found/", 0) == 0) continue;
    struct stat st {};
    lstat(e.path().c_str(), &st);
    names.insert(rel + (S_ISDIR(st.st_mode) ? "/" : " " + std::to_string(st.st_size)));
  }
  std::string out;
  for (auto& n : names) out += n + "\n";
  return out;
}

TEST_F(ClientMount, SeededRandomOperationsMatchALocalDirectory) {
  const std::string local = tmp_.path() + "/local";
  std::filesystem::create_directories(local + "/d");
  std::filesystem::create_directories(mnt_ + "/d");
  // Files are not cleared between seeds: each run starts from what the last one left, which is the
  // same on both sides.
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Ops gen(seed);
    for (int step = 0; step < 300; ++step) {
      // All random values are drawn here, before apply runs. Drawn inside it, they would differ
      // between the two roots, and the comparison would mean nothing.
      int op = int(gen.rng() % 8);
      std::string a = gen.pick(), b = gen.pick();
      // Offsets run from 0 to 299999 and lengths from 1 to 70000, so no file grows past 369999
      // bytes. Writes beyond the end leave gaps, which must read as zeros on both sides.
      int64_t off = int64_t(gen.rng() % 300000);
      size_t len = 1 + gen.rng() % 70000;
      uint32_t fill = gen.rng();
      auto apply = [&](const std::string& root) -> Outcome {
        std::string pa = root + "/" + a, pb = root + "/" + b;
        errno = 0;
        switch (op) {
          case 0: {  // create
            int fd = open(pa.c_str(), O_CREAT | O_WRONLY, 0644);
            // Saved before close, which could overwrite errno.
            int e = errno;
            if (fd >= 0) close(fd);
            return {fd >= 0 ? 0 : -1, fd >= 0 ? 0 : e, ""};
          }
          case 1: {  // write at a random offset
            std::string data(len, '\0');
            // Content depends on fill and position, so misplaced bytes show up. With fill 0 the
            // first bytes are 0, 16 and 32, from 0, 131 and 262 shifted right by 3.
            for (size_t i = 0; i < len; ++i) data[i] = char((fill + i * 131) >> 3);
            // There is no O_CREAT, so a name that does not exist must give the same error on both
            // sides.
            int fd = open(pa.c_str(), O_WRONLY);
            if (fd < 0) return {-1, errno, ""};
            ssize_t n = pwrite(fd, data.data(), data.size(), off);
            int e = errno;
            close(fd);
            return {int(n), n < 0 ? e : 0, ""};
          }
          case 2: {  // read at a random offset
            int fd = open(pa.c_str(), O_RDONLY);
            if (fd < 0) return {-1, errno, ""};
            std::string buf(len, '\0');
            ssize_t n = pread(fd, buf.data(), len, off);
            int e = errno;
            close(fd);
            // Cuts the buffer to what was read, so a short read or one past the end compares by
            // its real bytes; a failed read compares as empty.
            buf.resize(n > 0 ? size_t(n) : 0);
            return {int(n), n < 0 ? e : 0, buf};
          }
          case 3: {  // truncate
            // The new size is 0 to 149999, so this extends short files with zeros as well as
            // cutting long ones.
            int rc = truncate(pa.c_str(), off / 2);
            return {rc, rc ? errno : 0, ""};
          }
          case 4: {  // rename
            // Both names can be the same, and then an existing file must stay untouched and the
            // call succeed.
            int rc = rename(pa.c_str(), pb.c_str());
            return {rc, rc ? errno : 0, ""};
          }
          case 5: {  // unlink
            int rc = unlink(pa.c_str());
            return {rc, rc ? errno : 0, ""};
          }
          case 6: {  // readdir
            return {0, 0, listing(root)};
          }
          default: {  // stat
            struct stat st {};
            int rc = stat(pa.c_str(), &st);
            // Only size and mode are compared, because inode numbers and times differ between two
            // file systems.
            return {rc, rc ? errno : 0, rc ? "" : std::to_string(st.st_size) + " " + std::to_string(st.st_mode)};
          }
        }
      };
      Outcome want = apply(local);
      Outcome got = apply(mnt_);
      // Stops at the first difference, because the two trees have parted there and later steps
      // would only repeat it. The message has the step and names needed to find the operation
      // again.
      ASSERT_EQ(got.rc, want.rc) << "step " << step << " op " << op << " " << a << " " << b;
      ASSERT_EQ(got.err, want.err) << "step " << step << " op " << op << " " << a << " " << b;
      // ASSERT_TRUE on the comparison keeps up to 70000 binary bytes out of the failure message.
      ASSERT_TRUE(got.data == want.data) << "step " << step << " op " << op << " " << a;
    }
    EXPECT_EQ(listing(mnt_), listing(local));
    EXPECT_EQ(listing(vol_), listing(local));
    // The listings have already compared which names exist and their sizes, so this needs to
    // compare only contents, for the names that are left.
    for (const std::string& n : gen.names)
      if (std::filesystem::exists(local + "/" + n)) {
        EXPECT_EQ(slurp(vol_ + "/" + n), slurp(local + "/" + n)) << n;
      }
  }
}

}  // namespace
