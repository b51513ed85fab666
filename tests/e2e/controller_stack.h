// The controller stack of the end-to-end tests: a private network namespace,
// the loop-device rig, the block-map module in the kernel host and brimvexd
// with libufsmeta installed under a temporary root.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "fixtures/rig.h"
#include "support.h"

namespace e2e {

// Skips without root or the rig; populate() runs on the fresh volume before
// the kernel host and the daemon start.
class ControllerStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    RIG_SKIP_UNLESS_AVAILABLE();
    for (const std::string& p : {binPath("kernelhost"), binPath("brimvexd"), binPath("ksyms_nm"),
                                 libPath("libufsmeta.so"), libPath("brimvexufsmod.so")})
      ASSERT_EQ(access(p.c_str(), R_OK), 0) << p << " not built";
    ns = std::make_unique<NetNamespace>();
    if (!ns->ok()) GTEST_SKIP() << ns->error();
    rg = std::make_unique<rig::Rig>(root.path());
    ASSERT_TRUE(rg->ok()) << rg->error();
    vol = rg->volume();
    populate();
    if (HasFatalFailure() || IsSkipped()) return;

    ASSERT_TRUE(kh.start({binPath("kernelhost"), libPath("brimvexufsmod.so")}, {{"BRIMVEX_ROOT", root.path()}},
                         root / "kernelhost.out", root / "kernelhost.err"));
    const std::string dev = root / "devices/pseudo/brimvexufsmod@0:character";
    ASSERT_TRUE(waitFor([&] { return access(dev.c_str(), F_OK) == 0; }, 60000))
        << readFile(root / "kernelhost.err");
    root.install(libPath("libufsmeta.so"), "opt/Brimvex/lib/libufsmeta.so");
    root.install(binPath("ksyms_nm"), "opt/Brimvex/bin/ksyms_nm");
    ASSERT_TRUE(daemon.start()) << readFile(daemon.errPath());
  }
  void TearDown() override {
    daemon.stop();
    kh.kill(SIGTERM);
    kh.kill(SIGKILL);
    rg.reset();
    ns.reset();
  }
  virtual void populate() {}

  TempRoot root;
  std::unique_ptr<NetNamespace> ns;
  std::unique_ptr<rig::Rig> rg;
  rig::Volume vol;
  Process kh;
  Brimvexd daemon{root};
  uint64_t id = 0;
};

}  // namespace e2e
