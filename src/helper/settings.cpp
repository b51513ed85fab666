// The settings file: export of the module's settings, import through the
// configuration tool.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "helper/helper.h"
#include "platform/prefix.h"
#include "runtime/log.h"

namespace {

// A text field as exported: "-" when empty or when it would break its line.
std::string word(const char* field, size_t bytes) {
  // The field may fill its array without a terminator, so the length is bounded by the array size.
  std::string s(field, strnlen(field, bytes));
  if (s.empty() || s.find_first_of("\r\n") != std::string::npos) return "-";
  return s;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  // Output is cut at 8191 characters, so a caller with longer text must join strings instead.
  char line[8192];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  return line;
}

const char* onFailString(uint32_t v) {
  switch (v) {
    case ONFAIL_LAN: return "LAN";
    case ONFAIL_RETRY: return "RETRY";
    case ONFAIL_ERROR: return "ERROR";
    default: return "UNKNOWN";
  }
}

const char* mmapString(uint32_t v) {
  switch (v) {
    case MMAP_LAN: return "LAN";
    case MMAP_FAIL: return "FAIL";
    case MMAP_BAIL: return "BAIL";
    default: return "UNKNOWN";
  }
}

const char* onOff(uint32_t v) { return v ? "ON" : "OFF"; }

// A settings file the daemon may trust: a regular file of root's that
// nobody else can write. The open descriptor, or -1 (logged).
int openTrusted(const std::string& path, bool quiet) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from hanging on a FIFO before the type check below can reject it.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // quiet hides only a missing file; any other failure to open is still logged.
    if (!quiet || errno != ENOENT)
      OSL_Log(LOG_Error, "daemon: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return -1;
  }
  struct stat st;
  // The checks run on the open descriptor, so they hold for the very file that is read later, even
  // if the path is replaced meanwhile.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    OSL_Log(LOG_Error, "daemon: %s refused: not a regular file of root's closed to others\n",
            path.c_str());
    close(fd);
    return -1;
  }
  // Blocking mode comes back because the descriptor is read directly or becomes the tool's
  // standard input.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  // An interrupted read is tried again; n is negative then, so nothing is appended for that round.
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

// write may take only part of the text, so done advances by what was accepted and the loop goes on
// from there.
bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string helper_settingsPath() { return prefix_path("/opt/Brimvex/Brimvexconfig.txt"); }

// FsfConfig supplies the settings but not the fuse lines, so those are carried over from the old
// text and come first. Comments, blank lines and old settings are dropped, which keeps repeated
// exports from piling up duplicates of the settings.
std::string helper_settingsText(const std::string& old, const FsfConfig& c) {
  std::string text;
  size_t at = 0;
  while (at < old.size()) {
    size_t end = old.find('\n', at);
    // A last line without a newline ends at the text's end; at then passes old.size() and the loop
    // stops.
    if (end == std::string::npos) end = old.size();
    std::string line = old.substr(at, end - at);
    at = end + 1;
    if (line.size() > 1023) line.resize(1023);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Only the first four characters count, in either case: "FUSE /a" is kept, while "unfuse /a"
    // or a line with a leading blank is not.
    if (line.size() >= 4 && strncasecmp(line.c_str(), "fuse", 4) == 0) text += line + "\n";
  }
  const CacheConfig& k = c.cache;
  // One non-zero value is enough for ON: hyperFirst 0 and hyperNext 8 give "Hyper ON 0 8".
  text += format("Hyper %s %lld %lld\n", c.hyperFirst || c.hyperNext ? "ON" : "OFF",
                 static_cast<long long>(c.hyperFirst), static_cast<long long>(c.hyperNext));
  text += format("Lease %d %d\n", static_cast<int>(c.readLease), static_cast<int>(c.writeLease));
  text += format("TacitClose %d\n", static_cast<int>(c.tacitClose));
  text += format("Renew %d\n", static_cast<int>(c.renew));
  text += format("UpdateSize %d\n", static_cast<int>(c.updateSize));
  text += format("nEOF %d\n", static_cast<int>(c.neof));
  text += format("EOFDelay %d\n", static_cast<int>(c.eofDelay));
  text += format("HSMdelay %d %d\n", static_cast<int>(c.hsmInterval), static_cast<int>(c.hsmRetries));
  text += format("zfill %d\n", static_cast<int>(c.zfill));
  text += format("Min %d %d %d %d\n", static_cast<int>(c.minRead), static_cast<int>(c.minWrite),
                 static_cast<int>(c.getMapOnOpen), static_cast<int>(c.minAccum));
  text += format("LAN %d %d %d\n", static_cast<int>(c.lanTimeout), static_cast<int>(c.lanTries),
                 static_cast<int>(c.lanPort));
  text += format("Maps %d %d\n", static_cast<int>(c.mapsCount), static_cast<int>(c.mapsTime));
  text += format("IOQ %d\n", static_cast<int>(c.ioq));
  text += format("ndma %d\n", static_cast<int>(c.ndma));
  // The sense is reversed here: a non-zero cacheMode is written as OFF, zero as RW.
  text += format("Cache %s %d %d %lld\n", c.cacheMode ? "OFF" : "RW", static_cast<int>(k.lineSize),
                 static_cast<int>(k.linesPerFile), static_cast<long long>(k.maxMemory));
  text += format("OnFail %s\n", onFailString(c.onFail));
  text += format("mmap %s\n", mmapString(c.mmap));
  text += format("MaxUnalignedXfer %d\n", static_cast<int>(c.maxUnalignedXfer));
  text += format("MultiPath %s\n", onOff(c.multipath));
  // The four words are told apart by position, so word() puts "-" in place of an empty field. With
  // only excludeCache set to "x" the line is "Exclude - - x -".
  text += "Exclude " + word(c.excludeFuse, sizeof c.excludeFuse) + " " +
          word(c.excludeHyper, sizeof c.excludeHyper) + " " +
          word(c.excludeCache, sizeof c.excludeCache) + " " +
          word(c.forceInclude, sizeof c.forceInclude) + "\n";
  text += format("pio %s %d\n", onOff(c.pio), static_cast<int>(c.pioThreads));
  // An empty device-list file name stays empty, as the module keeps it.
  std::string lunFile(c.blockLunsFile, strnlen(c.blockLunsFile, sizeof c.blockLunsFile));
  // A line break inside the name would split the line and start a false setting, so such a name is
  // replaced.
  if (lunFile.find_first_of("\r\n") != std::string::npos) lunFile = "-";
  text += std::string("blockluns ") + onOff(c.blockLuns) + " " + lunFile + "\n";
  text += format("Syncio %s\n", onOff(c.syncIO));
  text += "exit\n";
  return text;
}

// A missing or refused old file is not an error: old stays empty and the new text simply has no
// fuse lines. The previous file stays in place until the rename, so a failure before that leaves
// it as it was.
int32_t exportBrimvexConfigSettings(const FsfConfig* config) {
  const std::string path = helper_settingsPath();
  std::string old;
  const int in = openTrusted(path, true);
  if (in >= 0) {
    old = readAll(in);
    close(in);
  }
  OSL_Log(LOG_FSF, "daemon: Exporting BrimvexConfig\n");
  const std::string text = helper_settingsText(old, *config);
  // A new file beside the old one, synced, then renamed over it.
  const std::string tmp = path + ".new";
  // O_EXCL below fails on an existing file, so a leftover from an interrupted export has to go
  // first.
  unlink(tmp.c_str());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    OSL_Log(LOG_Error, "daemon: Failed to open %s: %s\n", tmp.c_str(), std::strerror(errno));
    return -1;
  }
  // fchmod sets the exact mode whatever the umask, and fsync must come before the rename, or a
  // crash could leave the settings name on incomplete data.
  bool ok = fchmod(fd, 0600) == 0 && writeAll(fd, text) && fsync(fd) == 0;
  // close can overwrite errno, so the value from the steps above is saved for the log.
  const int err = errno;
  // close stands first in the expression so that it runs even when ok is already false.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    OSL_Log(LOG_Error, "daemon: Failed to write %s: %s\n", path.c_str(),
            std::strerror(ok ? errno : err));
    unlink(tmp.c_str());
    return -1;
  }
  // The path is cut after its last slash, giving the directory. Syncing it makes the rename itself
  // durable; a failure here does not fail the export.
  const std::string dir = path.substr(0, path.rfind('/') + 1);
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

int32_t importBrimvexConfigSettings() {
  const std::string path = helper_settingsPath();
  struct stat st;
  // A missing file returns without a log line. lstat does not follow links, so a dangling link
  // gets past this and is logged by openTrusted.
  if (lstat(path.c_str(), &st) != 0) return -1;
  const int fd = openTrusted(path, false);
  if (fd < 0) return -1;
  const char* const args[] = {"-d", nullptr};
  const int status = helper_runTool(args, fd);
  close(fd);
  OSL_Log(LOG_FSF, "daemon: Brimvexconfig < %s result:%d\n", path.c_str(), status);
  // Only a tool that could not be run or did not exit normally counts as failure: exit status 3
  // still returns 0, and the status appears only in the log.
  return status < 0 ? -1 : 0;
}
