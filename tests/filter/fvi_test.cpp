// The fused-volume registry.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "filter/fvi.h"
#include "runtime/sanmem.h"

namespace {

// Exercises the registry in the two steps its callers use: an add with a name makes a pending
// entry, and an add with a null name hands that entry the disk list from a record. Record() builds
// such a list, and vol() fetches the one-line reply, which shows -99 while the entry is pending
// and the count and names after the hand-over. The fixture starts and destroys the registry around
// each test and compares allocation counts, so a leaked name or entry fails the test that made it.
std::unique_ptr<RawDiskRecord> record(const std::vector<std::string>& names, int32_t count = -1) {
  auto r = std::make_unique<RawDiskRecord>();
  r->count = count >= -1 && count != -1 ? count : static_cast<int32_t>(names.size());
  for (size_t i = 0; i < names.size(); ++i) std::strcpy(r->name[i], names[i].c_str());
  return r;
}

std::string vol(const char* name, int32_t size = FVI_REPLY_BYTES, int32_t* rc = nullptr) {
  // The 'x' bytes run 16 past the size given to the call, so a reply without its NUL in bounds
  // would show them.
  std::vector<char> reply(static_cast<size_t>(size) + 16, 'x');
  const int32_t r = fvi_getFusedVolInfo(name, reply.data(), size);
  if (rc != nullptr) *rc = r;
  return reply.data();
}

struct Registry : ::testing::Test {
  uint32_t before = 0;
  void SetUp() override {
    fvi_init();
    // This is counted after the start, so the count after destroy may be lower but not higher.
    sanmem_stats(&before, nullptr);
  }
  void TearDown() override {
    fvi_destroy();
    uint32_t after = 0;
    sanmem_stats(&after, nullptr);
    EXPECT_LE(after, before);  // every name and entry freed
  }
};

TEST_F(Registry, PendingThenHandedOver) {
  fvi_addFusedVolInfo("/mnt/a", nullptr);
  int32_t rc = 1;
  EXPECT_EQ(vol("/mnt/a", FVI_REPLY_BYTES, &rc), "/mnt/a:-99|\n");
  EXPECT_EQ(rc, 0);
  // The record is freed at the end of this statement, so the registry must have copied the names.
  fvi_addFusedVolInfo(nullptr, record({"/dev/rdsk/c1t0d0s2", "/dev/rdsk/c1t1d0s2"}).get());
  EXPECT_EQ(vol("/mnt/a"), "/mnt/a:2|/dev/rdsk/c1t0d0s2|/dev/rdsk/c1t1d0s2|\n");
  EXPECT_EQ(vol("/mnt/b", FVI_REPLY_BYTES, &rc), "VOL /mnt/b: Not a fused volume\n");
  EXPECT_EQ(rc, -1);
  fvi_dump();
}

TEST_F(Registry, SecondAddMakesTheEntryPendingAndTheNextHandOverReplacesItsList) {
  fvi_addFusedVolInfo("/mnt/a", nullptr);
  fvi_addFusedVolInfo(nullptr, record({"d1", "d2", "d3"}).get());
  fvi_addFusedVolInfo("/mnt/a", nullptr);
  EXPECT_EQ(vol("/mnt/a"), "/mnt/a:-99|\n");
  fvi_addFusedVolInfo(nullptr, record({"e1"}).get());
  // The new list replaces the three old names and is not added to them.
  EXPECT_EQ(vol("/mnt/a"), "/mnt/a:1|e1|\n");
  // No pending entry: a hand-over changes nothing.
  fvi_addFusedVolInfo(nullptr, record({"f1", "f2"}).get());
  EXPECT_EQ(vol("/mnt/a"), "/mnt/a:1|e1|\n");
}

TEST_F(Registry, RemovalByNameAndOfThePendingEntry) {
  fvi_addFusedVolInfo("/mnt/a", nullptr);
  fvi_addFusedVolInfo(nullptr, record({"d1"}).get());
  fvi_addFusedVolInfo("/mnt/b", nullptr);
  fvi_removeFusedVolInfo("/mnt/none");
  fvi_removeFusedVolInfo(nullptr);  // /mnt/b, pending
  EXPECT_EQ(vol("/mnt/b"), "VOL /mnt/b: Not a fused volume\n");
  EXPECT_EQ(vol("/mnt/a"), "/mnt/a:1|d1|\n");
  fvi_removeFusedVolInfo("/mnt/a");
  EXPECT_EQ(vol("/mnt/a"), "VOL /mnt/a: Not a fused volume\n");
}

TEST_F(Registry, CountsAndRepliesStayInBounds) {
  fvi_addFusedVolInfo("/mnt/big", nullptr);
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back("/dev/rdsk/c" + std::to_string(i) + "t0d0s2");
  auto r = record(names);
  r->count = 1000000;  // more than the record holds: bounded
  for (int i = 300; i < RAW_DISK_MAX; ++i) std::strcpy(r->name[i], "x");
  fvi_addFusedVolInfo(nullptr, r.get());
  const std::string line = vol("/mnt/big");
  EXPECT_EQ(line.size(), static_cast<size_t>(FVI_REPLY_BYTES - 1));
  EXPECT_EQ(line.rfind("/mnt/big:6000|/dev/rdsk/c0t0d0s2|", 0), 0u);
  EXPECT_EQ(vol("/mnt/big", 12), "/mnt/big:60");
  std::memset(r->name[0], 'n', RAW_DISK_NAME_BYTES);  // no NUL in its field
  r->count = -5;
  fvi_addFusedVolInfo("/mnt/big", nullptr);
  fvi_addFusedVolInfo(nullptr, r.get());
  EXPECT_EQ(vol("/mnt/big"), "/mnt/big:0|\n");
  r->count = 1;
  fvi_addFusedVolInfo("/mnt/big", nullptr);
  fvi_addFusedVolInfo(nullptr, r.get());
  EXPECT_EQ(vol("/mnt/big"), "/mnt/big:1|" + std::string(255, 'n') + "|\n");
  fvi_dump();
}

}  // namespace
