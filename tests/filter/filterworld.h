// A filter core with a scripted controller and fake disks: fusing, opening
// and closing as the glue does them.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "runtime/log.h"

#include "fake_glue.h"
#include "fakemdc.h"
#include "filter/callbacks.h"
#include "filter/fsfconfig.h"
#include "filter/fsfcore.h"
#include "filter/fsfrw.h"
#include "filter/mapcache.h"
#include "filter/mdcclient.h"
#include "filter/mount.h"
#include "filter/open.h"
#include "runtime/sanmem.h"

struct FilterWorld : ::testing::Test {
  FsfConfig config{};
  FsfStats stats{};
  FsfConfig* savedConfig = g_BrimvexConfig;
  FsfStats* savedStats = g_BrimvexStats;
  FakeMdc mdc;

  void SetUp() override {
    g_fakeGlue = FakeGlue{};
    fsf_initialize(&config, &stats);
    if (getenv("FW_LOG")) { static int32_t lvl = 11; OSL_SetLog(&lvl, "SCREEN", "t"); }
    mdc.install();
  }
  void TearDown() override {
    fsf_shutdown();
    FakeMdc::uninstall();
    mdc_setRefuse(nullptr, nullptr);
    LAN_SetupCounters(nullptr, nullptr);  // they count into this case's statistics
    EXPECT_EQ(g_fakeGlue.heldDisks, 0) << "every disk is let go at unload";
    g_BrimvexConfig = savedConfig;
    g_BrimvexStats = savedStats;
  }

  static FuseRecord fuseRecord(const char* name, const char* share = "/export/vol") {
    FuseRecord f{};
    std::strcpy(f.name, name);
    std::strcpy(f.host, "mdc");
    std::strcpy(f.share, share);
    return f;
  }
  FsfMount* fuse(const char* name) {
    FuseRecord f = fuseRecord(name);
    FsfMount* m = nullptr;
    EXPECT_EQ(fsf_GetAndAddMount(&f, nullptr, &m), 0);
    return m;
  }
  static int mountCount() {
    int n = 0;
    while (fsf_volGet_cb(n) != nullptr) ++n;
    return n;
  }
  // The glue's open: mount by path with a reference, the core's open, the
  // reference given back when no record counts the open.
  int32_t open(const char* path, uint64_t inode, uint32_t mode, int64_t size = -1) {
    FsfMount* m = fsf_FindMountForOpen(path);
    if (m == nullptr) return -9999;
    const int32_t r = fsf_open(m, path, inode, 0, mode, size, inode, 0);
    if (r != 0 || fsf_findIR(inode, 0) == nullptr) fsf_UnrefMount(m);
    fsf_OpenDone(m);
    return r;
  }
  // The glue's close: the core's own.
  static void close(uint64_t inode) {
    IR* ir = fsf_findIR(inode, 0);
    ASSERT_NE(ir, nullptr);
    EXPECT_EQ(fsf_close(ir), 0);
  }
};
