// A caller's buffer that cannot be copied fails the direct transfer: no
// block padded with zeros or stale bytes is written or reported as moved.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "directio/blockio.h"
#include "fakes.h"
#include "filter/fsfdio.h"
#include "filter/fsfrw.h"

namespace {

VmemDesc userDesc(void* p, size_t n) { return VmemDesc{reinterpret_cast<uintptr_t>(p), n, VMEM_ADDR_USER, 1}; }

struct FusedCopy : ::testing::Test {
  FusedFile f;
  void SetUp() override { f.setUp(4096); }
  void TearDown() override { f.tearDown(); }
};

TEST_F(FusedCopy, WriteWhoseLastBlockCannotBeCopiedFailsBeforeTheDisk) {
  for (uint32_t onFail : {ONFAIL_ERROR, ONFAIL_LAN}) {
    SCOPED_TRACE(onFail);
    f.config.onFail = onFail;
    f.stats = FsfStats{};
    g_engine.reset();
    IR* ir = f.open(IR_MODE_WRITE, false, 0);
    ASSERT_NE(ir, nullptr);
    std::vector<uint8_t> data(100, 'x');
    VmemDesc d = userDesc(data.data(), data.size());
    int64_t pos = 0, moved = 0;
    g_failUserCopies = 1;
    EXPECT_EQ(fsf_write(ir, &pos, &d, &moved), BLKIO_E_COPY);
    EXPECT_TRUE(g_engine.calls.empty());  // no padded block of zeros went out
    EXPECT_EQ(pos, 0);
    EXPECT_EQ(f.stats.directWritten, 0u);
    // The caller's fault does not send the file to NFS.
    EXPECT_EQ(ir->forceLAN, 0u);
    g_failUserCopies = 0;
    pos = 0;
    ASSERT_EQ(fsf_write(ir, &pos, &d, &moved), 0);
    EXPECT_EQ(moved, 100);
    ASSERT_GE(g_engine.image.size(), 100u);
    EXPECT_EQ(g_engine.image[99], 'x');
  }
}

}  // namespace
