/*
 * Pins the contract of the client's result numbers with tables of constants and plain loops. Each
 * table pairs a constant with what is expected of it: the system error number fsf_errno turns it
 * into, its uniqueness among the results of one transfer, or its literal value. The last test
 * covers fsf_firstError, which picks the result to report when two steps have each returned one.
 * The tests share no state and can run in any order. The tables are kept by hand, so a new result
 * is checked only once a row is added for it.
 */
#include "lan/results.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

namespace {

// A constant's spelling next to its value, so that a failed row can be reported by name instead of
// as a bare number.
struct Named {
  const char* name;
  int32_t value;
};
// The # operator takes the argument before macro expansion, so the name stays readable even if the
// constant is a macro: NAMED(FSF_E_QUOTA) gives {"FSF_E_QUOTA", 411}. The braces also make a value
// that does not fit int32_t a compile error.
#define NAMED(x) Named{#x, x}

// Success maps to 0, and just four failures here have a number of their own: quota, full volume,
// no extents and a failed copy. The other rows expect EIO. The sign alone cannot decide the
// mapping, since FSF_E_QUOTA is positive (411) while FSF_E_VOLFULL is negative (-332).
TEST(ClientResults, EveryNameHasItsSystemErrorNumber) {
  const struct {
    Named res;
    int err;
  } table[] = {
      {NAMED(BLKIO_OK), 0},
      {NAMED(FSF_E_QUOTA), EDQUOT},
      {NAMED(FSF_E_VOLFULL), ENOSPC},
      {NAMED(MDC_E_NOEXTENTS), ENOSPC},
      {NAMED(BLKIO_E_COPY), EFAULT},
      {NAMED(BLKIO_PHYSIO_ERROR), EIO},
      {NAMED(BLKIO_BAD_STATE), EIO},
      {NAMED(BLKIO_WRITE_HOLE), EIO},
      {NAMED(BLKIO_WRITE_UNWRITTEN), EIO},
      {NAMED(BLKIO_OFFLINE), EIO},
      {NAMED(BLKIO_E_INTERNAL), EIO},
      {NAMED(BLKIO_E_INTERNAL2), EIO},
      {NAMED(BLKIO_PROCESS_TERM_ERROR), EIO},
      {NAMED(BLKIO_READ_HOLE), EIO},
      {NAMED(BLKIO_E_NO_EXTENT), EIO},
      {NAMED(BLKIO_E_RANGE), EIO},
      {NAMED(BLKIO_E_NOMEM), EIO},
      {NAMED(BLKIO_E_LAYOUT), EIO},
      {NAMED(CANONMAP_E_RANGE), EIO},
      {NAMED(CANONMAP_E_NOMEM), EIO},
      {NAMED(CANONMAP_E_LAYOUT), EIO},
      {NAMED(ALIGN_E_NOT_WHOLE_BLOCKS), EIO},
      {NAMED(DIRECTIO_E_NOMEM), EIO},
      {NAMED(AIXLVM_E_NOEXTENT), EIO},
      {NAMED(FSF_IOCTL_E_INVALID), EIO},
      {NAMED(STRIPEIO_E_NO_POOL), EIO},
      {NAMED(MAPUTILS_E_NOT_AT_ZERO), EIO},
      {NAMED(MAPUTILS_E_TYPES), EIO},
      {NAMED(MAPUTILS_E_OLD_NOT_AT_ZERO), EIO},
      {NAMED(MAPUTILS_E_ARGUMENT), EIO},
      {NAMED(FSF_E_NOEXTEND), EIO},
      {NAMED(FSF_E_READHOLES), EIO},
      {NAMED(MDC_E_BADID), EIO},
      {NAMED(MDC_E_BADFUNC), EIO},
      {NAMED(MDC_E_OVERFLOW), EIO},
      {NAMED(MDC_E_NOMOUNT), EIO},
      {NAMED(MDC_E_NORECORD), EIO},
      {NAMED(MDC_E_RECNOMOUNT), EIO},
      {NAMED(MDC_E_RECNOPATH), EIO},
      {NAMED(MDC_E_NAMETOOLONG), EIO},
      {NAMED(MDC_E_NOVOLDISKS), EIO},
      {NAMED(SANQ_E_INTERRUPTED), EIO},
      {NAMED(SANQ_E_EMPTY), EIO},
      {NAMED(FS_E_SANQ_QKILLED), EIO},
      {NAMED(FSF_E_BAD_WRITEBACK), EIO},
      {NAMED(FSF_E_READER_TOO_SMALL), EIO},
      {NAMED(FSF_E_NO_SUCH_ITEM), EIO},
      {NAMED(CACHE_E_NOMEM), EIO},
      {NAMED(UNIX_E_EXCLUDED), EIO},
      {NAMED(UNIX_E_FORCED_LAN), EIO},
      {NAMED(UNIX_E_NFS), EIO},
      // The controller's codes passed on.
      {NAMED(FS_E_PARTIAL), EIO},
      {NAMED(FS_E_NOMEM), EIO},
      {NAMED(FS_E_IVPARAM), EIO},
      {NAMED(FS_E_UNKNOWN_OFFSET), EIO},
      {NAMED(FS_E_INVALID_MAP), EIO},
      {NAMED(FS_E_NOLIB), EIO},
      {NAMED(FS_E_BADKEY), EIO},
      {NAMED(FS_E_FAILED), EIO},
      {NAMED(FS_E_NOKERNEL), EIO},
      {NAMED(FS_E_REDOVOL), EIO},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
  for (const auto& t : table) EXPECT_EQ(fsf_errno(t.res.value), t.err) << t.res.name;
}

// An NFS transfer's error travels as UNIX_E_NFS - e and comes back as e;
// anything outside that band is a plain I/O error.
TEST(ClientResults, AnNfsErrorNumberComesBackAsItWas) {
  // The rows probe both edges of the band: e = 4095 still comes back as 4095, while e = 0
  // (UNIX_E_NFS itself) and e = 4096 give EIO. The last two rows form their values directly, one
  // just past each end, so they do not depend on unix_nfsResult.
  const struct {
    int32_t res;
    int err;
  } table[] = {
      {unix_nfsResult(ENOSPC), ENOSPC}, {unix_nfsResult(EDQUOT), EDQUOT}, {unix_nfsResult(EFBIG), EFBIG},
      {unix_nfsResult(ESTALE), ESTALE}, {unix_nfsResult(4095), 4095},     {unix_nfsResult(0), EIO},
      {unix_nfsResult(4096), EIO},      {UNIX_E_NFS - 4096, EIO},         {UNIX_E_NFS + 1, EIO},
  };
  for (const auto& t : table) EXPECT_EQ(fsf_errno(t.res), t.err) << t.res;
}

// Every result fsf_directIO can end with names one meaning: the engine's,
// the map helpers', the controller requests' and its own policy's.
TEST(ClientResults, TheResultsOfADirectTransferAreDistinct) {
  // Uniqueness is asserted among these entries alone. Names from the first table that are absent
  // here, such as CANONMAP_E_RANGE or FS_E_NOMEM, may share a number without failing this test.
  const Named meanings[] = {
      NAMED(BLKIO_PHYSIO_ERROR),     NAMED(BLKIO_BAD_STATE),     NAMED(BLKIO_WRITE_HOLE),
      NAMED(BLKIO_WRITE_UNWRITTEN),  NAMED(BLKIO_OFFLINE),       NAMED(BLKIO_E_INTERNAL),
      NAMED(BLKIO_E_INTERNAL2),      NAMED(BLKIO_PROCESS_TERM_ERROR), NAMED(BLKIO_READ_HOLE),
      NAMED(BLKIO_E_COPY),           NAMED(BLKIO_E_NO_EXTENT),   NAMED(BLKIO_E_RANGE),
      NAMED(BLKIO_E_NOMEM),          NAMED(BLKIO_E_LAYOUT),      NAMED(MAPUTILS_E_NOT_AT_ZERO),
      NAMED(MAPUTILS_E_TYPES),       NAMED(MAPUTILS_E_OLD_NOT_AT_ZERO), NAMED(MAPUTILS_E_ARGUMENT),
      NAMED(FSF_E_NOEXTEND),         NAMED(FSF_E_READHOLES),     NAMED(FSF_E_VOLFULL),
      NAMED(MDC_E_BADID),            NAMED(MDC_E_BADFUNC),       NAMED(MDC_E_OVERFLOW),
      NAMED(MDC_E_NOMOUNT),          NAMED(MDC_E_RECNOMOUNT),    NAMED(MDC_E_RECNOPATH),
      NAMED(MDC_E_NAMETOOLONG),      NAMED(MDC_E_NOVOLDISKS),    NAMED(FS_E_SANQ_QKILLED),
      NAMED(DIRECTIO_E_NOMEM),          NAMED(FS_E_IVPARAM),        NAMED(FS_E_UNKNOWN_OFFSET),
      NAMED(FS_E_INVALID_MAP),       NAMED(FS_E_NOKERNEL),       NAMED(FS_E_REDOVOL),
      NAMED(FS_E_NOLIB),             NAMED(FS_E_BADKEY),         NAMED(FS_E_FAILED),
  };
  std::set<int32_t> seen;
  // insert reports false in second when the value is already in the set. The message names the
  // later of the two colliding entries; the printed value leads to the earlier one.
  for (const Named& m : meanings) EXPECT_TRUE(seen.insert(m.value).second) << m.name << " " << m.value;
}

// The numbers the helper daemon, the logs and the controller see.
TEST(ClientResults, NumbersOthersSeeStayAsTheyAre) {
  const Named table[] = {
      NAMED(FSF_E_NO_SUCH_ITEM), NAMED(FSF_E_READER_TOO_SMALL), NAMED(FSF_E_BAD_WRITEBACK),
      NAMED(FSF_E_NOEXTEND),     NAMED(FSF_E_READHOLES),        NAMED(FSF_E_VOLFULL),
      NAMED(FSF_E_QUOTA),        NAMED(FS_E_SANQ_QKILLED),      NAMED(UNIX_E_EXCLUDED),
      NAMED(UNIX_E_FORCED_LAN),  NAMED(BLKIO_PROCESS_TERM_ERROR), NAMED(BLKIO_E_LAYOUT),
  };
  // Literals on purpose: renumbering a constant must fail here. Entries pair with the table above
  // by position, so -334 belongs to FSF_E_NO_SUCH_ITEM and -63 to BLKIO_E_LAYOUT.
  const int32_t expected[] = {-334, -390, -1554, -358, -393, -332, 411, -391, -370, -359, -8, -63};
  // Stops the loop from reading past the shorter array when a row is added to one side only. It
  // cannot notice two swapped entries.
  static_assert(std::size(table) == std::size(expected));
  for (size_t i = 0; i < std::size(table); i++) EXPECT_EQ(table[i].value, expected[i]) << table[i].name;
}

// Zero means no error, so the second argument counts only when the first is 0. With two failures
// the later one is dropped, and a partial result is kept even though the second step succeeded.
TEST(ClientResults, TheFirstErrorWins) {
  EXPECT_EQ(fsf_firstError(0, 0), 0);
  EXPECT_EQ(fsf_firstError(0, BLKIO_PHYSIO_ERROR), BLKIO_PHYSIO_ERROR);
  EXPECT_EQ(fsf_firstError(FSF_E_VOLFULL, BLKIO_PHYSIO_ERROR), FSF_E_VOLFULL);
  EXPECT_EQ(fsf_firstError(FS_E_PARTIAL, 0), FS_E_PARTIAL);
}

}  // namespace
