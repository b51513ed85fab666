/*
 * Identifies files, finds them again and controls how they are cached, through Linux calls beyond
 * plain stat. An identity is read from an open descriptor; the path variant opens the file and
 * passes it on. A handle taken from a path can later be turned back into the file's current path
 * and a fresh identity. Descriptors opened here are closed before returning, with errno kept
 * across the close.
 */
#include "platform/fsinfo.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/prefix.h"

namespace {
// ext2 and ext3 carry the same number, so they count as ext4 here.
constexpr long kExt4Magic = 0xEF53;
}  // namespace

bool operator==(const FsFileId& a, const FsFileId& b) {
  return a.dev == b.dev && a.ino == b.ino && a.generation == b.generation && a.birth == b.birth;
}

int fsinfo_fileIdOfFd(int fd, FsFileId* id) {
  struct statx sx;
  // With AT_EMPTY_PATH the empty name means the descriptor itself.
  if (statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &sx) != 0) return -1;
  id->dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  id->ino = sx.stx_ino;
  // Birth times come from a coarse clock: an inode freed and taken again at
  // once may keep the same one, but not the same generation.
  id->birth = (sx.stx_mask & STATX_BTIME)
                  ? static_cast<uint64_t>(sx.stx_btime.tv_sec) * 1000000000u + sx.stx_btime.tv_nsec
                  : 0;
  int gen = 0;
  // A file system without this ioctl gives generation 0 and not a failure.
  id->generation = ioctl(fd, FS_IOC_GETVERSION, &gen) == 0 ? static_cast<uint32_t>(gen) : 0;
  return 0;
}

int fsinfo_fileIdOfPath(const char* path, FsFileId* id) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = fsinfo_fileIdOfFd(fd, id);
  int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

int fsinfo_handleOfPath(const char* path, FsFileHandle* h) {
  struct {
    file_handle fh;
    unsigned char room[sizeof(FsFileHandle::data)];
  } buf{};
  // Goes in as the room available and comes back as the handle's real size.
  buf.fh.handle_bytes = sizeof buf.room;
  int mountId = 0;
  if (name_to_handle_at(AT_FDCWD, path, &buf.fh, &mountId, AT_SYMLINK_FOLLOW) != 0) return -1;
  h->type = buf.fh.handle_type;
  h->bytes = buf.fh.handle_bytes;
  std::memcpy(h->data, buf.fh.f_handle, h->bytes);
  return 0;
}

int fsinfo_pathOfHandle(const char* within, const FsFileHandle* h, char* path, size_t room, FsFileId* id) {
  // Checked before the copy below, which would otherwise run past the buffer; room of 0 would wrap
  // around in room - 1.
  if (h->bytes == 0 || h->bytes > sizeof h->data || room == 0) {
    errno = EINVAL;
    return -1;
  }
  struct {
    file_handle fh;
    unsigned char room[sizeof(FsFileHandle::data)];
  } buf{};
  buf.fh.handle_bytes = h->bytes;
  buf.fh.handle_type = h->type;
  std::memcpy(buf.fh.f_handle, h->data, h->bytes);
  const int dir = open(within, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  // The directory only selects the mounted file system. The call needs the CAP_DAC_READ_SEARCH
  // capability.
  const int fd = open_by_handle_at(dir, &buf.fh, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  int saved = errno;
  close(dir);
  if (fd < 0) {
    errno = saved;
    return -1;
  }
  struct stat st;
  // A link count of 0 means the file was deleted and is merely still open somewhere, so it has no
  // path to return.
  int rc = fstat(fd, &st) == 0 && st.st_nlink > 0 && fsinfo_fileIdOfFd(fd, id) == 0 ? 0 : -1;
  if (rc == 0) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(self.c_str(), path, room - 1);
    // readlink cuts silently and adds no terminator, so a result that fills the space may be cut
    // and is refused: with room 16, at most 14 characters pass.
    rc = n > 0 && static_cast<size_t>(n) < room - 1 ? 0 : -1;
    if (rc == 0) path[n] = '\0';
  } else {
    errno = ENOENT;
  }
  saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

int fsinfo_isUfs(const char* path) {
  struct statfs sf;
  if (statfs(path, &sf) != 0) return -1;
  return static_cast<long>(sf.f_type) == kExt4Magic ? 1 : 0;
}

const char* fsinfo_ufsTypeName() { return "ext4"; }

std::string fsinfo_mountTable() {
  std::string fixture = prefix_path("/etc/mnttab");
  struct stat st;
  // A mount table under the path prefix takes precedence over the live one.
  if (stat(fixture.c_str(), &st) == 0) return fixture;
  return "/proc/self/mounts";
}

int fsinfo_purgeCache(int fd) {
  // The file's dirty pages written and waited for, without a flush of the
  // device's cache: what is on the disk is what the file holds.
  if (sync_file_range(fd, 0, 0,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
    return -1;
  // This drops only clean pages, so the write above must come first. It returns the error number
  // and does not set errno.
  int rc = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return 0;
}

int fsinfo_directio(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  // Changes only O_DIRECT; F_SETFL replaces all the status flags, so the others must be passed
  // back.
  flags = on ? (flags | O_DIRECT) : (flags & ~O_DIRECT);
  return fcntl(fd, F_SETFL, flags);
}
