// The configuration tool's commands.
#include "config/configtool.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "disk/owner.h"
#include "disk/voldisks.h"
#include "kernelglue/ioctl.h"
#include "platform/chardev.h"
#include "platform/mnttab.h"
#include "platform/prefix.h"
#include "runtime/cmdtext.h"
#include "runtime/log.h"

// Turns one text command line into ioctls on a control device or a disk ownership change, and
// hands back a text reply plus an integer result. processCommand splits the line and picks a
// handler by its first word; a line with an unrecognised first word goes whole to the driver,
// whose answer replaces it in the reply buffer. The ioctls share g_fd, which starts at -1 and is
// not opened here, so it has to be set before any command that reaches the driver. Reply buffers
// must hold CONFIG_REPLY_BYTES, because the formatting helpers write up to that limit.
int g_fd = -1;

namespace {

void put(char* reply, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Replaces the whole reply and cuts text that does not fit, always leaving a terminator. The
// arguments must not point into reply, since vsnprintf may not read from the buffer it is writing.
void put(char* reply, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(reply, CONFIG_REPLY_BYTES, fmt, ap);
  va_end(ap);
}

void append(char* reply, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void append(char* reply, const char* fmt, ...) {
  // The search stops one byte short of the end, so at least one byte is left for the terminator
  // and a full reply simply stays as it is.
  const size_t used = strnlen(reply, CONFIG_REPLY_BYTES - 1);
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(reply + used, CONFIG_REPLY_BYTES - used, fmt, ap);
  va_end(ap);
}

// The driver's answer to an ioctl: its return value, or -1 with *error set
// to the error number it reported (any value, negative ones included).
int fsfIoctl(int cmd, intptr_t arg, int* error = nullptr) {
  // Cleared first so that a stale errno is not taken for the driver's. A return of -1 with errno
  // 1106 gives *error 1106, -1 with errno still 0 gives -1, and any other return value is passed
  // through, 0 meaning success.
  errno = 0;
  const int rc = chardev_ioctl_raw(g_fd, cmd, arg);
  if (error) *error = rc == -1 ? (errno != 0 ? errno : -1) : rc;
  return rc;
}

// The mount's host and share from the mount table (exact mount-point
// match, special "host:share"): 0, -1 when absent, -2 when a name is too long.
int findServerName(const char* mount, char* host, char* share) {
  for (const MntEntry& e : mnttab_read()) {
    if (e.mountp != mount) continue;
    // The first colon divides the names: "mdc:/vol" gives host "mdc" and share "/vol".
    const size_t colon = e.special.find(':');
    if (colon == std::string::npos) return -1;
    const std::string h = e.special.substr(0, colon);
    std::string s = e.special.substr(colon + 1);
    s = s.substr(0, s.find_first_of(" \t"));
    // Both lengths are checked before either copy, so host and share are left untouched unless the
    // result is 0.
    if (h.size() > sizeof(FuseRecord::host) - 1 || s.size() > sizeof(FuseRecord::share) - 1) return -2;
    std::strcpy(host, h.c_str());
    std::strcpy(share, s.c_str());
    return 0;
  }
  return -1;
}

int doHook(const char* path, char* reply) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    put(reply, "Failed to open nfs file.");
    return -1;
  }
  int32_t descriptor = fd;
  // The driver gets the address of a 32-bit copy of the descriptor, and the file stays open until
  // the call returns. On success reply is not written, so the caller's earlier text remains.
  const int rc = fsfIoctl(FSF_IOCTL_HOOK, reinterpret_cast<intptr_t>(&descriptor));
  close(fd);
  if (rc != 0) put(reply, "Failed to hook:%d", rc);
  return rc;
}

int listFused(char* reply) {
  put(reply, "OK");
  FuseRecord rec;
  // Records are asked for by index until the driver answers nonzero, which is the normal end of
  // the list; the bound stops a driver that never does.
  for (int32_t i = 0; i < 100000; ++i) {
    std::memset(&rec, 0, sizeof rec);
    rec.index = i;
    if (fsfIoctl(FSF_IOCTL_LISTFUSED, reinterpret_cast<intptr_t>(&rec)) != 0) break;
    rec.name[sizeof rec.name - 1] = 0;
    rec.host[sizeof rec.host - 1] = 0;
    rec.share[sizeof rec.share - 1] = 0;
    // sizeof rec covers the three strings at their longest, and the 4 covers "|", two commas and
    // the terminator. A list that would overflow therefore ends at a whole record, still with
    // result 0.
    if (strnlen(reply, CONFIG_REPLY_BYTES) + sizeof rec + 4 >= CONFIG_REPLY_BYTES) break;
    append(reply, "|%s,%s,%s", rec.name, rec.host, rec.share);
  }
  return 0;
}

int fuseMount(const char* mount, char* reply) {
  FuseRecord rec;
  std::memset(&rec, 0, sizeof rec);
  if (std::strlen(mount) >= sizeof rec.name) {
    put(reply, "ERROR|Mount point [%.200s...] is longer than %d characters.\n", mount,
        static_cast<int>(sizeof rec.name) - 1);
    return -1;
  }
  std::strcpy(rec.name, mount);
  const int found = findServerName(mount, rec.host, rec.share);
  if (found == -2) {
    put(reply, "ERROR|Host or share of [%s] longer than %d characters.\n", mount,
        static_cast<int>(sizeof rec.host) - 1);
    return -1;
  }
  if (found != 0) {
    put(reply,
        "ERROR|Failed to verify NFS mount point [%s]. Make sure the name is correct.\n", mount);
    return -1;
  }
  OSL_Log(LOG_SP, "do_fuse: [%s] [%s] [%s]\n", rec.name, rec.host, rec.share);
  // The mount point is hooked before its record is added, and a failure here returns without
  // adding anything. The text doHook left is overwritten by the fuller message below.
  const int hooked = doHook(mount, reply);
  if (hooked != 0) {
    put(reply, "ERROR|Invalid NFS mount point [%s] result=%d\n", mount, hooked);
    OSL_Log(LOG_Error, "Failed to hook, code:%d [%s]\n", hooked, mount);
    return hooked;
  }
  rec.result = 0;
  int error = 0;
  // The decision rests on error, not on the return value, because the codes told apart below may
  // arrive either through errno or as the return value itself.
  fsfIoctl(FSF_IOCTL_ADDFUSED, reinterpret_cast<intptr_t>(&rec), &error);
  if (error == 0) {
    put(reply, "Success");
    return 0;
  }
  put(reply, "QDX1028W getVolumeInfo: Transaction failed with  %d do_fuse: [%s] [%s] [%s]\n", error,
      rec.name, rec.host, rec.share);
  switch (error) {
    case 1106:
      append(reply, "ERROR|Host [%s] is not responding; \nProbably not running Brimvex. Fuse [%s] failed.\n",
             rec.host, rec.name);
      break;
    case 10:
      append(reply,
             "ERROR|Unable to find all the disks for [%s].  Check error log for more information.\n",
             rec.name);
      break;
    case -124:
      append(reply, "ERROR|MDC [%s] returned no disk information for mount point [%s].\n", rec.host,
             rec.name);
      break;
    case -125:
      append(reply,
             "ERROR|MDC Initiailization error for [%s] mounted on [%s].\nCheck error log for more "
             "information.\n",
             rec.name, rec.host);
      break;
    default:
      break;
  }
  // Logged through "%s" because the reply holds mount and host names, where a percent sign would
  // otherwise be read as a format.
  OSL_Log(LOG_Error, "%s", reply);
  return error;
}

// Holds the fuse lock across both the listing and the mount, so each return path of the two
// helpers passes through the release. Failing to get the lock ends the process instead of
// returning a reply.
int doFuse(const char* mount, char* reply) {
  std::string why;
  if (fuseLock_take(&why) != 0) {
    std::printf("Brimvexconfig shmget failed: %s\n", why.c_str());
    std::fflush(stdout);
    std::exit(1);
  }
  const int rc = mount[0] ? fuseMount(mount, reply) : listFused(reply);
  fuseLock_give();
  return rc;
}

int doUnfuse(const char* path, char* reply) {
  if (path[0] != '/') {
    put(reply, "Not a valid fuse path\n");
    return 0;
  }
  char name[FSF_IOCTL_PATH_BYTES] = {};
  if (std::strlen(path) >= sizeof name) {
    put(reply, "ERROR|Mount point [%.200s...] is longer than %d characters.\n", path,
        static_cast<int>(sizeof name) - 1);
    return -1;
  }
  std::strcpy(name, path);
  // Under the fuse lock: no fuse of the same type sits between its hook and
  // its entry while the removal decides whether the type stays hooked.
  std::string why;
  if (fuseLock_take(&why) != 0) {
    put(reply, "ERROR|Unfuse [%s] could not take the fuse lock: %s\n", name, why.c_str());
    return -1;
  }
  const int rc = fsfIoctl(FSF_IOCTL_REMOVEFUSED, reinterpret_cast<intptr_t>(name));
  fuseLock_give();
  if (rc == 0)
    put(reply, "Success");
  else
    put(reply, "Failed to unfuse:%d", rc);
  return rc;
}

// The word is appended to a device directory, so a slash or ".." could lead out of it. "c1t0d0"
// passes; "../x", "a/b" and an empty word do not.
bool safeDeviceWord(const char* word) {
  return word[0] != 0 && std::strchr(word, '/') == nullptr && std::strstr(word, "..") == nullptr;
}

int doOwner(const char* device, const char* owner, const char* labelWord, char* reply) {
  if (device[0] == 0) {
    put(reply, "OWNER LIST|");
    const size_t used = std::strlen(reply);
    // The list is written straight after the prefix, with only the remaining space offered;
    // displayOwnerList relies on the "|" that ends the prefix.
    utils_getVolOwnerList(reply + used, static_cast<int>(CONFIG_REPLY_BYTES - used));
    return 0;
  }
  if (!safeDeviceWord(device)) {
    put(reply, "ERROR|Not a disk name: %.200s\n", device);
    return -1;
  }
  std::string path = prefix_path("/dev/rdsk/") + device;
  struct stat st;
  // A name not found in the first directory is taken to be in the second, without another check.
  if (stat(path.c_str(), &st) != 0) path = prefix_path("/dev/BrimvexCDev/") + device;
  char currentOwner[1024] = "", currentLabel[1024] = "";
  utils_getOwner(path.c_str(), currentOwner, currentLabel);
  const bool mine = utils_DoIOwnIt(path.c_str()) == 0;
  std::string newOwner = owner;
  std::string label = labelWord;
  // With no owner word the disk must already be ours, and a missing label is filled from the
  // current one.
  if (newOwner.empty()) {
    if (!mine) {
      OSL_Log(LOG_Print, "We do not own %s so we can not change ownership\n", path.c_str());
      put(reply, "ERROR|We do not own %s so we can not change ownership\n", path.c_str());
      return -1;
    }
    if (label.empty()) label = currentLabel;
  } else if (newOwner[0] == '-') {
    // A leading "-" becomes an empty owner only when the disk is ours or has no owner; otherwise
    // the word goes to utils_setOwner unchanged.
    if (mine || currentOwner[0] == 0) {
      newOwner.clear();
      if (label.empty()) label = currentLabel;
    }
  } else if (label.empty()) {
    label = currentLabel;
  }
  char errText[1024] = "";
  const int rc = utils_setOwner(device, newOwner.c_str(), errText, label.c_str());
  if (rc < 0) put(reply, "ERROR|Could not change the owner info for %s. %s %d", device, errText, rc);
  return rc;
}

}  // namespace

std::string config_devicePath() { return prefix_path(FSF_CONTROL_DEVICE); }

int32_t san_getLogLevel() {
  const std::string path = prefix_path("/opt/Brimvex/loglevel.txt");
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 2;
  char buf[33] = {};
  const ssize_t n = read(fd, buf, 32);
  close(fd);
  if (n <= 0) return 2;
  const long level = std::strtol(buf, nullptr, 10);
  // Results are held to 0 through 11: "15" gives 11, "-3" gives 0, and text without digits gives 0
  // as well. The default of 2 applies only when the file cannot be read or is empty.
  return level < 0 ? 0 : level > 11 ? 11 : static_cast<int32_t>(level);
}

int processCommand(const char* line, char* reply) {
  // Some handlers succeed without writing a reply, so it must start empty. For the same reason
  // line must not share this buffer.
  reply[0] = 0;
  char copy[CONFIG_LINE_BYTES];
  std::snprintf(copy, sizeof copy, "%s", line);
  char* words[10];
  fsf_breakCommand(words, copy);
  const char* w0 = words[0];
  if (strcasecmp(w0, "QUIT") == 0 || strcasecmp(w0, "EXIT") == 0) return CONFIG_EXIT;
  if (strcasecmp(w0, "FUSE") == 0) return doFuse(words[1], reply);
  if (strcasecmp(w0, "UNFUSE") == 0) return doUnfuse(words[1], reply);
  if (strcasecmp(w0, "HOOK") == 0) return doHook(words[1], reply);
  if (strcasecmp(w0, "OWNER") == 0) return doOwner(words[1], words[2], words[3], reply);
  if (strcasecmp(w0, "SEMCLEAR") == 0) {
    const int rc = fsfIoctl(FSF_IOCTL_SEMCLEAR, 0);
    if (rc == 0) std::printf("OK\n");
    return rc;
  }
  if (strcasecmp(w0, "UP") == 0 || strcasecmp(w0, "DOWN") == 0) {
    const bool up = strcasecmp(w0, "UP") == 0;
    const int n = std::atoi(words[1]);
    std::printf("do sem f:%d up:%d shared:%d\n", g_fd, up ? 1 : 0, n);
    // The count travels as the ioctl argument itself, not as a pointer; atoi makes it 0 when the
    // word has no digits.
    const int rc = fsfIoctl(up ? FSF_IOCTL_SEMUP : FSF_IOCTL_SEMDOWN, n);
    if (rc == 0) std::printf("OK\n");
    return rc;
  }
  if (strcasecmp(w0, "SHUTDOWN") == 0) {
    char empty[8] = "";
    const int rc = fsfIoctl(FSF_IOCTL_SHUTDOWN, reinterpret_cast<intptr_t>(empty));
    if (rc == 0)
      put(reply, "Success");
    else
      put(reply, "Failed to shutdown:%d", rc);
    return rc;
  }
  // Anything else is the module's: the line goes in, its reply comes back in place.
  std::memset(reply, 0, FSF_IOCTL_REPLY_BYTES + 1);
  // The original line is sent, not the copy given to fsf_breakCommand.
  std::snprintf(reply, CONFIG_LINE_BYTES, "%s", line);
  // The interpreter's result comes back as the driver's answer.
  int result = 0;
  fsfIoctl(FSF_IOCTL_COMMAND, reinterpret_cast<intptr_t>(reply), &result);
  reply[FSF_IOCTL_REPLY_BYTES] = 0;
  return result;
}

void displayOwnerList(const char* reply) {
  std::string text = reply;
  size_t at = text.find('|');
  if (at == std::string::npos) return;
  ++at;
  while (at < text.size()) {
    size_t end = text.find('|', at);
    if (end == std::string::npos) end = text.size();
    const std::string rec = text.substr(at, end - at);
    at = end + 1;
    if (rec.empty()) continue;
    std::string f[5];
    size_t p = 0;
    for (int i = 0; i < 5; ++i) {
      const size_t q = rec.find(';', p);
      // Once the fields run out, p is set past the end of rec, and this test avoids a substr that
      // would throw. Missing fields stay empty, and anything after a fifth field is ignored.
      if (p <= rec.size()) f[i] = rec.substr(p, q == std::string::npos ? std::string::npos : q - p);
      if (q == std::string::npos) {
        p = rec.size() + 1;
      } else {
        p = q + 1;
      }
    }
    // Drops everything from the first "+", so "hostA+3" shows as "hostA"; a lone "-" shows as
    // blank.
    std::string owner = f[3] == "-" ? "" : f[3].substr(0, f[3].find('+'));
    std::string label = f[4] == "-" ? "" : f[4];
    // The label is the fifth field but prints second: "d1;a;b;h+2;L" comes out as d1, L, a, b, h.
    std::printf("\t%s\t%s\t%s\t%s\t%s\n", f[0].c_str(), label.c_str(), f[1].c_str(), f[2].c_str(),
                owner.c_str());
  }
}
