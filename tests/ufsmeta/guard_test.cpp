/*
 * Passes a table of system calls to guard_freesBlocks and compares its answer with whether the
 * event should be held. The answer depends on the reported range, the call number and, for
 * fallocate, the mode bits.
 */
#include "ufsmeta/guard.h"

#include <linux/falloc.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

namespace {

// What a pre-content event of a file with a locked map is held for: only
// what frees or moves its blocks; writes and allocation pass at once.
TEST(BlockGuard, HoldsOnlyWhatFreesOrMovesBlocks) {
  struct Case {
    const char* what;
    // Whether the event reported a range. With one, a count of 0 marks a truncation, which is how
    // an openat is held; without one, the call number has to decide.
    bool ranged;
    uint64_t count;
    long call;
    // Matters in the fallocate rows only; the others pass 0.
    unsigned long mode;
    bool held;
  } cases[] = {
      {"truncate(2)", true, 0, SYS_truncate, 0, true},
      {"ftruncate(2)", true, 0, SYS_ftruncate, 0, true},
      {"open with O_TRUNC", true, 0, SYS_openat, 0, true},
      {"write(2)", true, 4096, SYS_write, 0, false},
      {"pwrite64(2)", true, 1, SYS_pwrite64, 0, false},
      {"allocation", true, 1 << 20, SYS_fallocate, 0, false},
      {"allocation keeping the size", true, 1 << 20, SYS_fallocate, FALLOC_FL_KEEP_SIZE, false},
      {"hole punch", true, 1 << 20, SYS_fallocate, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, true},
      {"zero range", true, 1 << 20, SYS_fallocate, FALLOC_FL_ZERO_RANGE, true},
      {"collapse range", true, 1 << 20, SYS_fallocate, FALLOC_FL_COLLAPSE_RANGE, true},
      {"insert range", true, 1 << 20, SYS_fallocate, FALLOC_FL_INSERT_RANGE, true},
      {"truncate(2), no range reported", false, 1, SYS_truncate, 0, true},
      {"ftruncate(2), no range reported", false, 1, SYS_ftruncate, 0, true},
      {"write(2), no range reported", false, 1, SYS_write, 0, false},
      {"unknown call, no range reported", false, 1, -1, 0, false},
  };
  for (const Case& c : cases) {
    // The row's text is printed on failure, since the loop gives each case the same source
    // position.
    EXPECT_EQ(guard_freesBlocks(c.ranged, c.count, c.call, c.mode), c.held) << c.what;
  }
}

}  // namespace
