/*
 * Walks the list of candidate disks, and for each one whose first sector does not read through the
 * driver, has the system's format program write a label. Sector 0 is read by the fallback path
 * beforehand and written back afterwards, and that write decides the result. The program takes its
 * command from a scratch file at a fixed path, so only one repair may run at a time. The semaphore
 * is taken first, then the lock between processes, and they are released in the reverse order.
 */
#include "disk/label.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "disk/privlock.h"
#include "disk/rawio.h"
#include "disk/voldisks.h"
#include "platform/prefix.h"
#include "runtime/log.h"
#include "runtime/osl.h"
#include "runtime/sanmem.h"

namespace {

OslSemaphore g_sun_sem = nullptr;
// 1 while the semaphore exists, 0 otherwise. Destroying it brings this back to 0, so the next call
// of sun_sem makes a new one.
int32_t g_semCreated = 0;
// Changed only by the holder of the semaphore: raised after taking it and lowered before giving it
// back. It is therefore 0 at each entry unless the pairing of calls is broken.
int32_t g_semDepth = 0;

// Looks for the scratch file's removal this many times, 500 us apart.
constexpr int kUnlinkLooks = 20000;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Takes the lock between processes, after checking the scratch directory.
int lockScratch(const std::string& dir) {
  std::string why;
  const int fd = privlock_take(dir, "sanfmt.lock", &why);
  if (fd < 0) OSL_Log(LOG_Error, "solarisutils: %s\n", why.c_str());
  return fd;
}

// Runs the format program on the disk; the saved sector goes back whatever it did.
void runFormat(const char* path, const std::string& scratch, const std::string& disk) {
  std::string prog = prefix_path("/usr/sbin/format");
  // The path and the arguments are built before the fork, so the child has nothing to do but exec.
  // In a process with several threads, allocating memory in the child could hang on a lock another
  // thread held.
  const char* argv[] = {"format", "-s", "-f", scratch.c_str(), "-d", disk.c_str(), nullptr};
  pid_t child = fork();
  if (child == 0) {
    execv(prog.c_str(), const_cast<char* const*>(argv));
    // Leaves without running the parent's exit handlers or flushing its copied stdio buffers. The
    // parent reads 127 as a program that could not be run.
    _exit(127);
  }
  if (child < 0) {
    OSL_Log(LOG_Error, "set label failed for %s (%s)\n", path, std::strerror(errno));
    return;
  }
  OSL_Log(LOG_Debug1, "%d solarisutils: format -s -f %s -d %s", static_cast<int>(child), scratch.c_str(),
          disk.c_str());
  int status = 0;
  pid_t rc;
  do {
    // A signal can interrupt the wait while the child still runs. Returning then would let the
    // saved sector be written back under a working format program.
    rc = waitpid(child, &status, 0);
  } while (rc < 0 && errno == EINTR);
  OSL_Log(LOG_Debug1, "solarisutils: Child %d exited with RC=%d status:%d\n", static_cast<int>(child),
          static_cast<int>(rc), status);
  if (rc < 0) {
    OSL_Log(LOG_Error, "set label failed for %s [%s] (%s) status %d\n", path, disk.c_str(),
            std::strerror(errno), status);
  } else if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 127)
      OSL_Log(LOG_Error, "set label failed for %s (%s cannot be run)\n", path, prog.c_str());
    OSL_Log(LOG_Debug1, "solarisutils: Child exited with RC=%d\n", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    OSL_Log(LOG_Debug1, "solarisutils: Child exited via signal %d\n", WTERMSIG(status));
  }
}

}  // namespace

std::string label_scratchDir() { return prefix_path("/var/run/brimvex"); }
std::string label_scratchFile() { return label_scratchDir() + "/sanfmt.dat"; }

void sun_sem(int op) {
  if (g_semCreated == 0) {
    g_sun_sem = OSL_SemCreate(1);
    if (!g_sun_sem) {
      OSL_Log(LOG_Panic, "solarisutils:Failed to create semaphore!\n");
      return;
    }
    ++g_semCreated;
  }
  if (op == 1) {
    OSL_SemDown(g_sun_sem);
    if (g_semDepth++ > 0) OSL_Log(LOG_Panic, "solarisutils lock entered twice!!!");
  } else if (op == 0) {
    --g_semDepth;
    OSL_SemUp(g_sun_sem);
  } else {
    OSL_SemDestroy(g_sun_sem);
    g_sun_sem = nullptr;
    --g_semCreated;
  }
}

int mustWeSunFormat(const char* path) {
  sanmem_ptr<uint8_t> buf(static_cast<uint8_t*>(sanmem_memalign(512, 512, "msf0")));
  if (!buf) return -1;
  Fd fd{raw_open(path)};
  if (fd.fd < 0) return -1;
  // Only a failing read counts as unreadable; a short one passes.
  return pread(fd.fd, buf.get(), 512, 0) < 0 ? -1 : 0;
}

int solarisutils_fixSunFormat(const char* path, const char* name) {
  int result = -1;
  // Held from the test to the end of the repair, so both returns below have to release it.
  sun_sem(1);
  if (mustWeSunFormat(path) == 0) {
    sun_sem(0);
    return 0;
  }
  const std::string dir = label_scratchDir();
  const std::string scratch = label_scratchFile();
  Fd lock;
  if ((lock.fd = lockScratch(dir)) >= 0) {
    // Under the lock a scratch file left behind is stale: its maker died.
    unlink(scratch.c_str());
    // O_EXCL and O_NOFOLLOW make the open fail rather than use a file or link that appeared after
    // the unlink.
    Fd cmd{open(scratch.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (cmd.fd < 0) {
      OSL_Log(LOG_Error, "Failed to create [%s] for USCSI commands. %s\n", scratch.c_str(), std::strerror(errno));
    } else {
      bool written = write(cmd.fd, "label\n", 6) == 6;
      close(cmd.fd);
      // Marks the descriptor as closed, so that the destructor does not close the number again
      // after it may have been reused.
      cmd.fd = -1;
      if (!written) {
        OSL_Log(LOG_Error, "Failed to write to [%s] for USCSI commands.\n", scratch.c_str());
      } else if (sanmem_ptr<uint8_t> sector{static_cast<uint8_t*>(sanmem_memalign(512, 512, "sfsv"))}) {
        // The slice suffix is cut at the last 's': c1t0d0s2 gives the disk name c1t0d0.
        const char* s = std::strrchr(name, 's');
        // Comes before the format run, and a failure here skips it, since there would be no sector
        // to put back.
        if (utils_accessDevice(0, path, sector.get(), 0, 1) == -1) {
          OSL_Log(LOG_Error, "USCSI_READ failed device:[%s] error:%s\n", path, std::strerror(errno));
        } else if (!s) {
          OSL_Log(LOG_Error, "Solarisutils: Parse of [%s] for slice failed.\n", path);
        } else {
          runFormat(path, scratch, std::string(name, static_cast<size_t>(s - name)));
          if (utils_accessDevice(1, path, sector.get(), 0, 1) == -1)
            OSL_Log(LOG_Error, "USCSI_WRITE failed device:[%s] error:%s\n", path, std::strerror(errno));
          else
            result = 0;
        }
      }
      unlink(scratch.c_str());
      struct stat st;
      // Ends as soon as the file is gone, and after 20000 looks of 500 us, about 10 seconds, in
      // any case.
      for (int i = 0; i < kUnlinkLooks && lstat(scratch.c_str(), &st) == 0; ++i) usleep(500);
    }
  }
  // Unlocked explicitly because the descriptor is closed only on return, after the semaphore has
  // been released.
  if (lock.fd >= 0) flock(lock.fd, LOCK_UN);
  sun_sem(0);
  return result;
}

int solarisutils_checkSunDisk() {
  sanmem_ptr<char> list(static_cast<char*>(sanmem_memalign(-8, 65536, "scsd")));
  if (!list) return -1;
  utils_getVolOwnerList(list.get(), 65536);
  OSL_Log(LOG_Debug1, "solarisutils [%s]\n", list.get());
  const char* p = list.get();
  while (*p) {
    const char* a = std::strchr(p, ';');
    const char* end = std::strchr(p, '|');
    if (!end) end = p + std::strlen(p);
    // strchr may run on into the next record, so a separator beyond this record's end counts as
    // missing. Such a record ends the whole scan.
    if (!a || a > end) break;
    const char* b = std::strchr(a + 1, ';');
    if (!b || b > end) break;
    char name[256];
    // Takes the second field: from "0;c1t0d0s2;x|" the separators enclose c1t0d0s2. Names over 255
    // characters are cut.
    std::snprintf(name, sizeof name, "%.*s", static_cast<int>(b - a - 1), a + 1);
    char path[DISK_PATH_MAX];
    utils_devName2FullName(name, path);
    OSL_Log(LOG_Debug1, "solarisutils devname [%s] fname [%s]\n", name, path);
    // A device without a full path is skipped. A failed repair is only logged, and the remaining
    // disks still get their turn.
    if (path[0] && solarisutils_fixSunFormat(path, name) == -1)
      OSL_Log(LOG_Error, "Sun sd fixup has failed during getVolumeInformation on %s.\n", path);
    p = *end ? end + 1 : end;
  }
  return 0;
}
