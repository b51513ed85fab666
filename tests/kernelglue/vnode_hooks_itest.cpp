// The vnode hooks for real: the kernel host runs a module that installs them
// over its NFS vector, the rig's export is mounted through FUSE, and cp and
// dd through the mount reach NFS unchanged, for unfiltered files and for
// files whose bytes go through the hooks' unix I/O path (moved by the file
// system's own operations). Bytes are checked through the controller's own
// mount of the volume.
#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/kernelhost.h"
#include "fixtures/nfsrig.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class HookedMount : public ::testing::Test {
 protected:
  void SetUp() override {
    NFSRIG_SKIP_UNLESS_AVAILABLE();
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "skipped: no /dev/fuse";
    r_ = std::make_unique<rig::Rig>(tmp_.path(), 128);
    ASSERT_TRUE(r_->ok()) << r_->error();
    vol_ = r_->volume().vol;
    n_ = std::make_unique<rig::NfsRig>(tmp_.path(), vol_);
    ASSERT_TRUE(n_->ok()) << n_->error();
    const rig::Hosts& h = n_->hosts();
    mnt_ = h.clientRoot + "/mnt";
    std::filesystem::create_directories(mnt_);
    std::filesystem::create_directories(vol_ + "/fused");
    {
      rig::InNetns in(h.clientNs);
      ASSERT_TRUE(in.ok());
      setenv("HOOKTESTMOD_FUSED", (mnt_ + "/fused/").c_str(), 1);
      kh_ = std::make_unique<rig::KernelHost>(h.clientRoot,
                                              std::vector<std::string>{rig::buildDir() + "/lib/hooktestmod.so"});
      unsetenv("HOOKTESTMOD_FUSED");
    }
    ASSERT_TRUE(kh_->ok()) << kh_->error();
    std::string out;
    ASSERT_EQ(kmount("-F nfs " + q(h.controllerName + ":" + vol_) + " " + q(mnt_), &out), 0) << out;
  }
  void TearDown() override {
    if (kh_ && mounted()) kmount("-u " + q(mnt_));
    kh_.reset();
    if (!mnt_.empty() && mounted()) rig::run("umount -l " + q(mnt_) + " 2>/dev/null");
  }
  int kmount(const std::string& args, std::string* out = nullptr) {
    return rig::run("BRIMVEX_ROOT=" + q(n_->hosts().clientRoot) + " " + rig::buildDir() + "/bin/kmount " + args +
                        " 2>&1",
                    out);
  }
  bool mounted() { return slurp("/proc/self/mounts").find(" " + mnt_ + " ") != std::string::npos; }
  int sh(const std::string& cmd, std::string* out = nullptr) { return rig::run("set -e; " + cmd + " 2>&1", out); }
  static std::string q(const std::string& s) { return rig::shellQuote(s); }

  rig::TempDir tmp_;
  std::unique_ptr<rig::Rig> r_;
  std::unique_ptr<rig::NfsRig> n_;
  std::unique_ptr<rig::KernelHost> kh_;
  std::string vol_, mnt_;
};

TEST_F(HookedMount, CpAndDdReachNfsUnchangedThroughTheHooks) {
  const std::string src = tmp_.path() + "/src";
  std::filesystem::create_directories(src);
  std::string out;
  ASSERT_EQ(sh("head -c 5242887 /dev/urandom > " + q(src + "/big") + "; head -c 70001 /dev/urandom > " +
                   q(src + "/odd"),
               &out),
            0)
      << out;
  // An unfiltered file and a filtered one, each way.
  for (const std::string dir : {"", "fused/"}) {
    SCOPED_TRACE(dir.empty() ? "unfiltered" : "filtered");
    for (const char* f : {"big", "odd"}) {
      ASSERT_EQ(sh("cp " + q(src + "/" + f) + " " + q(mnt_ + "/" + dir + f), &out), 0) << out;
      EXPECT_EQ(sh("cmp " + q(src + "/" + f) + " " + q(vol_ + "/" + dir + f), &out), 0) << out;
      EXPECT_EQ(sh("cmp " + q(src + "/" + f) + " " + q(mnt_ + "/" + dir + f), &out), 0) << out;
      EXPECT_EQ(std::filesystem::file_size(mnt_ + "/" + dir + f), std::filesystem::file_size(src + "/" + f));
    }
    ASSERT_EQ(sh("dd if=" + q(src + "/big") + " of=" + q(mnt_ + "/" + dir + "dd") + " bs=12345 status=none"), 0);
    EXPECT_EQ(sh("cmp " + q(src + "/big") + " " + q(vol_ + "/" + dir + "dd")), 0);
    ASSERT_EQ(sh("dd if=" + q(mnt_ + "/" + dir + "dd") + " of=" + q(tmp_.path() + "/back") + " bs=7777 status=none"),
              0);
    EXPECT_EQ(sh("cmp " + q(src + "/big") + " " + q(tmp_.path() + "/back")), 0);
    ASSERT_EQ(sh("printf XYZ | dd of=" + q(mnt_ + "/" + dir + "dd") + " bs=1 seek=100000 conv=notrunc status=none"),
              0);
    EXPECT_EQ(slurp(vol_ + "/" + dir + "dd").substr(100000, 3), "XYZ");
    ASSERT_EQ(sh("printf tail >> " + q(mnt_ + "/" + dir + "odd")), 0);
    std::string odd = slurp(vol_ + "/" + dir + "odd");
    ASSERT_EQ(odd.size(), 70005u);
    EXPECT_EQ(odd.substr(70001), "tail");
  }
  // Unloading restores the vector; the filtered files' bytes went through the
  // hooks' unix I/O path.
  ASSERT_EQ(kmount("-u " + q(mnt_), &out), 0) << out;
  kh_->stop();
  const std::string console = kh_->console();
  EXPECT_NE(console.find("hooktestmod: NFS hooked in slot"), std::string::npos) << console;
  const auto at = console.find("hooktestmod: NFS restored; ");
  ASSERT_NE(at, std::string::npos) << console;
  int reads = 0, writes = 0, opens = 0;
  ASSERT_EQ(sscanf(console.c_str() + at, "hooktestmod: NFS restored; %d reads %d writes %d opens", &reads, &writes,
                   &opens),
            3);
  EXPECT_GT(reads, 0);
  EXPECT_GT(writes, 0);
  EXPECT_GT(opens, 0);
}

}  // namespace
