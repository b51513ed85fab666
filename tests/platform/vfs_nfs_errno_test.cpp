// What applications see of the NFS server's statuses: the error numbers of a
// kernel NFS client, also where libnfs's own translation differs.
#include <gtest/gtest.h>
#include <nfsc/libnfs-raw-nfs.h>

#include <cerrno>

#include "platform/kernel/vfs_nfs.h"

namespace {

TEST(NfsErrno, EveryStatusHasTheKernelClientsErrorNumber) {
  const struct {
    int status, err;
  } cases[] = {
      {NFS3_OK, 0},
      {NFS3ERR_PERM, EPERM},
      {NFS3ERR_NOENT, ENOENT},
      {NFS3ERR_IO, EIO},
      {NFS3ERR_NXIO, ENXIO},
      {NFS3ERR_ACCES, EACCES},
      {NFS3ERR_EXIST, EEXIST},
      {NFS3ERR_XDEV, EXDEV},
      {NFS3ERR_NODEV, ENODEV},
      {NFS3ERR_NOTDIR, ENOTDIR},
      {NFS3ERR_ISDIR, EISDIR},
      {NFS3ERR_INVAL, EINVAL},
      {NFS3ERR_FBIG, EFBIG},
      {NFS3ERR_NOSPC, ENOSPC},
      {NFS3ERR_ROFS, EROFS},
      {NFS3ERR_MLINK, EMLINK},
      {NFS3ERR_NAMETOOLONG, ENAMETOOLONG},
      {NFS3ERR_NOTEMPTY, ENOTEMPTY},
      {NFS3ERR_DQUOT, EDQUOT},
      {NFS3ERR_STALE, ESTALE},
      {NFS3ERR_REMOTE, EREMOTE},
      {NFS3ERR_BADHANDLE, ESTALE},
      {NFS3ERR_NOT_SYNC, EIO},
      {NFS3ERR_BAD_COOKIE, EIO},
      {NFS3ERR_NOTSUPP, EOPNOTSUPP},
      {NFS3ERR_TOOSMALL, EIO},
      {NFS3ERR_SERVERFAULT, EREMOTEIO},
      {NFS3ERR_BADTYPE, EINVAL},
      {NFS3ERR_JUKEBOX, EAGAIN},
      {12345, EIO},
      {-1, EIO},
  };
  for (const auto& c : cases) EXPECT_EQ(nfs_statusErrno(c.status), c.err) << "status " << c.status;
}

TEST(NfsErrno, AFailedCallIsJudgedByTheStatusItsTextNames) {
  const struct {
    int rc;
    const char* text;
    int err;
  } cases[] = {
      // libnfs turns these statuses into other numbers; the text keeps them.
      {-ERANGE, "truncate call failed with \"NFS: Setattr failed with NFS3ERR_DQUOT(-34)\"", EDQUOT},
      {-EINVAL, "NFS: Write failed with NFS3ERR_NOTSUPP(-22)", EOPNOTSUPP},
      {-EIO, "NFS: Commit failed with NFS3ERR_SERVERFAULT(-5)", EREMOTEIO},
      {-ENOSPC, "NFS: Write failed with NFS3ERR_NOSPC(-28)", ENOSPC},
      {-EFBIG, "truncate call failed with \"NFS: Setattr failed with NFS3ERR_FBIG(-27)\"", EFBIG},
      // A text left from an earlier failure does not decide this one.
      {-ETIMEDOUT, "NFS: Write failed with NFS3ERR_NOSPC(-28)", ETIMEDOUT},
      {-EACCES, "NFS3ERR_NOSPCX", EACCES},
      // Without a status: the call's own number, EIO for a bare -1.
      {-ENOENT, nullptr, ENOENT},
      {-EAGAIN, "RPC: timed out", EAGAIN},
      {-1, "", EIO},
      {-1, nullptr, EIO},
  };
  for (const auto& c : cases) EXPECT_EQ(nfs_callErrno(c.rc, c.text), c.err) << c.rc << " " << (c.text ? c.text : "");
}

}  // namespace
