// The NFS type's pass-through form (BRIMVEX_NFS_CLIENT=kernel): every
// operation goes to the directory that lay beneath the mount point when it
// was mounted, a kernel NFS mount on machines that have one.
#include <gtest/gtest.h>

#include "fixtures/kernelhost.h"
#include "fixtures/nfsrig.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

bool mounted(const std::string& mnt, const std::string& type) {
  return slurp("/proc/self/mounts").find(" " + mnt + " " + type + " ") != std::string::npos;
}

class Passthrough : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "skipped: needs root";
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "skipped: no /dev/fuse";
    root_ = tmp_.path() + "/root";
    std::filesystem::create_directories(root_ + "/etc");
    setenv("BRIMVEX_NFS_CLIENT", "kernel", 1);
    kh_ = std::make_unique<rig::KernelHost>(root_, std::vector<std::string>{rig::buildDir() + "/lib/khtestmod.so"});
    unsetenv("BRIMVEX_NFS_CLIENT");
    ASSERT_TRUE(kh_->ok()) << kh_->error();
  }
  void TearDown() override {
    if (!mnt_.empty() && mounted(mnt_, "fuse.nfs")) kmount("-u " + rig::shellQuote(mnt_));
    kh_.reset();
    if (!mnt_.empty() && mounted(mnt_, "fuse.nfs")) rig::run("umount -l " + rig::shellQuote(mnt_));
  }
  int kmount(const std::string& args, std::string* out = nullptr) {
    return rig::run("BRIMVEX_ROOT=" + rig::shellQuote(root_) + " " + rig::buildDir() + "/bin/kmount " + args +
                        " 2>&1",
                    out);
  }
  // Mounts the pass-through type over dir and checks that it serves what
  // lies beneath.
  void serveBeneath(const std::string& special, const std::string& dir, const std::string& seen) {
    mnt_ = dir;
    std::string out;
    ASSERT_EQ(kmount("-F nfs " + rig::shellQuote(special) + " " + rig::shellQuote(dir), &out), 0) << out;
    EXPECT_TRUE(mounted(dir, "fuse.nfs"));
    EXPECT_EQ(slurp(dir + "/beneath"), "below");
    std::ofstream(dir + "/written") << "through";
    ASSERT_EQ(rename((dir + "/written").c_str(), (dir + "/renamed").c_str()), 0);
    ASSERT_EQ(kmount("-u " + rig::shellQuote(dir), &out), 0) << out;
    for (int i = 0; i < 600 && mounted(dir, "fuse.nfs"); ++i) usleep(100000);
    EXPECT_FALSE(mounted(dir, "fuse.nfs"));
    EXPECT_EQ(slurp(seen + "/renamed"), "through");
  }

  rig::TempDir tmp_;
  std::string root_, mnt_;
  std::unique_ptr<rig::KernelHost> kh_;
};

// An ordinary directory plays the kernel's NFS mount: the mechanism itself.
TEST_F(Passthrough, ServesTheDirectoryBeneathTheMountPoint) {
  std::string dir = tmp_.path() + "/under";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/beneath") << "below";
  serveBeneath("server:/export", dir, dir);
}

// Over a real kernel NFS mount of the rig's export, where the kernel has an
// NFS client.
TEST_F(Passthrough, ServesAKernelNfsMount) {
  if (slurp("/proc/filesystems").find("\tnfs\n") == std::string::npos &&
      rig::run("modprobe nfs 2>/dev/null") != 0)
    GTEST_SKIP() << "skipped: the kernel has no NFS client";
  if (rig::run("command -v mount.nfs >/dev/null 2>&1") != 0) GTEST_SKIP() << "skipped: mount.nfs not installed";
  NFSRIG_SKIP_UNLESS_AVAILABLE();
  rig::Rig r(tmp_.path() + "/ctl", 32);
  ASSERT_TRUE(r.ok()) << r.error();
  std::ofstream(r.volume().vol + "/beneath") << "below";
  rig::NfsRig n(tmp_.path() + "/ctl", r.volume().vol);
  ASSERT_TRUE(n.ok()) << n.error();
  std::string knfs = tmp_.path() + "/knfs";
  std::filesystem::create_directories(knfs);
  std::string out;
  ASSERT_EQ(rig::run("nsenter --net=/run/netns/" + n.hosts().clientNs + " mount -t nfs -o vers=4,nolock " +
                         n.hosts().controllerAddr + ":" + r.volume().vol + " " + rig::shellQuote(knfs) + " 2>&1",
                     &out),
            0)
      << out;
  serveBeneath("controller:" + r.volume().vol, knfs, r.volume().vol);
  rig::run("umount " + rig::shellQuote(knfs) + " || umount -l " + rig::shellQuote(knfs));
}

}  // namespace
