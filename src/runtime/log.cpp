// Leveled log: system log, standard output or a file appended line by line.
#include "runtime/log.h"

#include <fcntl.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "platform/prefix.h"
#include "runtime/osl.h"

namespace {

constexpr int kNameBytes = 1024;
constexpr int kMessageBytes = 1024;
constexpr int kLevelFileBytes = 32;

int32_t g_defaultThreshold = LOG_Error;
// Points at the caller's own variable, so a later change to that variable takes effect without
// another call. The variable must outlive its use here.
std::atomic<int32_t*> g_threshold{&g_defaultThreshold};

// Destination name: "SYSTEM" (any case) is the system log, "" standard output,
// anything else a file name. A message takes its own reference to the name in
// force, so a change of destination never frees a name still in use.
using Name = std::shared_ptr<const std::string>;
std::atomic<Name>& g_dest() {
  static auto* dest = new std::atomic<Name>(std::make_shared<const std::string>("SYSTEM"));
  return *dest;  // never destroyed: logging may outlive main
}

// Keeps idents for the life of the process (openlog keeps the pointer). Idents
// are the programs' own constants, so the set stays small.
std::mutex g_identLock;
const char* internIdent(const char* ident) {
  // A list never moves its elements, so pointers handed out earlier stay valid as it grows.
  static auto* store = new std::list<std::string>;
  std::lock_guard<std::mutex> hold(g_identLock);
  for (const auto& s : *store)
    if (s == ident) return s.c_str();
  store->push_back(ident);
  return store->back().c_str();
}

bool isSystem(const char* name) { return strcasecmp(name, "SYSTEM") == 0; }

int32_t readThreshold() {
  int32_t* p = g_threshold.load(std::memory_order_acquire);
  // The caller's variable is a plain int, so the atomic view is made here for the read.
  return std::atomic_ref<int32_t>(*p).load(std::memory_order_relaxed);
}

// Continues after short writes and interrupted calls; on another error the rest is dropped without
// a report.
void writeAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
}

void toStdout(const char* line) {
  std::fputs(line, stdout);
  // Flushed at once, so the text is out before a panic aborts the process.
  std::fflush(stdout);
}

}  // namespace

const char* logLevelName(int32_t level) {
  // Indexed by level, so the names must keep the order of the level values, with LOG_High last.
  static const char* const kNames[] = {"Panic", "Print",  "Error",  "Info",   "SP",
                                       "Hook",  "FSF",    "Cache",  "LogIO",  "PhysIO",
                                       "Debug1", "Debug2", "High"};
  if (level < 0 || level > LOG_High) return "Unknown";
  return kNames[level];
}

// A null or empty destination means the system log; "SCREEN" leaves the name empty, which stands
// for standard output. Longer file names are cut to 1023 bytes.
void OSL_SetLog(int32_t* threshold, const char* destination, const char* ident) {
  g_threshold.store(threshold ? threshold : &g_defaultThreshold, std::memory_order_release);
  if (!ident) ident = "brimvex";
  std::string name;
  if (!destination || !*destination)
    name = "SYSTEM";
  else if (strcasecmp(destination, "SCREEN") != 0)
    name.assign(destination, strnlen(destination, kNameBytes - 1));
  // Worked out before the name is moved away on the next statement.
  bool system = isSystem(name.c_str());
  g_dest().store(std::make_shared<const std::string>(std::move(name)));
  if (system) openlog(internIdent(ident), LOG_CONS, LOG_DAEMON);
  // Runs after the new threshold is stored, because san_setLogLevel writes out the threshold in
  // force.
  if (strcasecmp(ident, "BRIMVEXFS") == 0) san_setLogLevel();
}

void OSL_SetLogThreshold(int32_t* threshold) {
  g_threshold.store(threshold ? threshold : &g_defaultThreshold, std::memory_order_release);
}

void OSL_Log(int32_t level, const char* format, ...) {
  // Lower levels are more urgent: a message passes when its level is at or below the threshold.
  if (level <= readThreshold() && format) {
    char text[kMessageBytes];
    va_list ap;
    va_start(ap, format);
    // Longer messages are cut to 1023 bytes.
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);

    // Holding this reference keeps dest valid while another thread changes the destination.
    Name name = g_dest().load();
    const char* dest = name->c_str();
    if (isSystem(dest)) {
      // The text goes through "%s" so that percent signs in it are not read as a format. The
      // priority is the same for all levels.
      syslog(LOG_DAEMON | LOG_ERR, "%s", text);
    } else {
      // The 16 extra bytes hold the level name and a blank: at most "Unknown" and the blank, 8
      // bytes, before the text. No newline is added, so the message must bring its own.
      char line[kMessageBytes + 16];
      std::snprintf(line, sizeof line, "%s %s", logLevelName(level), text);
      if (dest[0]) {
        // Opened anew for each message, so a file that was moved away is created again. A symbolic
        // link as the last path component makes the open fail, and the line goes to standard
        // output.
        int fd = ::open(dest, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
        if (fd >= 0) {
          writeAll(fd, line, std::strlen(line));
          ::close(fd);
        } else {
          toStdout(line);
        }
      } else {
        toStdout(line);
      }
    }
  }
  // Outside the threshold test, so a panic ends the process even when its message was filtered
  // out.
  if (level == LOG_Panic) {
    OSL_SleepMS(3000);
    std::abort();
  }
}

int32_t GetLogLevel() { return readThreshold(); }

// The temporary reference lives until the comparison is done, so the name cannot be freed under
// it.
bool syslogfile() { return isSystem(g_dest().load()->c_str()); }

void san_setLogLevel() {
  std::string path = prefix_path("/opt/Brimvex/loglevel.txt");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char buf[kLevelFileBytes] = {};
  std::snprintf(buf, sizeof buf, "%d", static_cast<int>(readThreshold()));
  // Writes the whole 32-byte buffer, not just the digits: threshold 2 becomes "2" followed by 31
  // NUL bytes.
  writeAll(fd, buf, sizeof buf);
  ::close(fd);
}

// Writes src to dst with control characters as visible escapes, cutting the result to fit dstBytes
// including the NUL. A null src gives "". Bytes from 0x80 up are copied unchanged.
char* log_escape(const char* src, char* dst, int dstBytes) {
  if (!dst || dstBytes <= 0) return dst;
  int len = 0;
  for (const char* p = src; p && *p; ++p) {
    // Unsigned, so bytes above 0x7F do not compare as negative and fall into the control range.
    unsigned char c = static_cast<unsigned char>(*p);
    char esc[5];
    int n;
    if (c == '\n') {
      n = 2, esc[0] = '\\', esc[1] = 'n';
    } else if (c == '\r') {
      n = 2, esc[0] = '\\', esc[1] = 'r';
    } else if (c == '\t') {
      n = 2, esc[0] = '\\', esc[1] = 't';
    } else if (c < 0x20 || c == 0x7F) {
      static const char kHex[] = "0123456789abcdef";
      // Byte 0x1B becomes the four characters \x1b.
      n = 4, esc[0] = '\\', esc[1] = 'x', esc[2] = kHex[c >> 4], esc[3] = kHex[c & 0xF];
    } else {
      n = 1, esc[0] = static_cast<char>(c);
    }
    // Stops before an escape that does not fit whole: with dstBytes 4, "ab" and a newline give
    // "ab", since 2 + 2 exceeds 3.
    if (len + n > dstBytes - 1) break;
    std::memcpy(dst + len, esc, static_cast<size_t>(n));
    len += n;
  }
  dst[len] = '\0';
  return dst;
}
