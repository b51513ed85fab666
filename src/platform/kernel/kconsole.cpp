// Console messages: the console log under the path prefix and standard error.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/kernel/khost.h"
#include "platform/prefix.h"

namespace {

// Held for a whole message, so that lines from several threads do not mix in the log.
std::mutex g_console_m;

// Creates the directories above the last slash from the top down: "/a/b/c" makes "/a", then
// "/a/b". Results are ignored, so a directory that already exists does no harm.
void make_parent_dirs(const std::string& path) {
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
    mkdir(path.substr(0, pos).c_str(), 0755);
}

void write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void emit(const std::string& text, bool to_log, bool to_stderr) {
  std::lock_guard lk(g_console_m);
  std::string line = text + "\n";
  if (to_log) {
    std::string path = kconsole_path();
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      // Directories are made only after an open has failed, and the open is then tried once more.
      // If that fails too, standard error can still get the line.
      make_parent_dirs(path);
      fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    if (fd >= 0) {
      write_all(fd, line);
      close(fd);
    }
  }
  if (to_stderr) write_all(2, line);
}

void console_v(int ce, const char* fmt, va_list ap) {
  char buf[2048];
  // A longer message is cut to 2047 characters.
  vsnprintf(buf, sizeof buf, fmt, ap);
  const char* text = buf;
  bool to_log = true, to_stderr = true;
  if (*text == '!') {
    to_stderr = false;
    ++text;
  } else if (*text == '^') {
    to_log = false;
    ++text;
  }
  // Line ends at the tail are stripped because emit adds its own.
  std::string s(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  switch (ce) {
    case CE_WARN: s = "WARNING: " + s; break;
    case CE_PANIC: s = "panic: " + s; break;
    case CE_IGNORE: return;
    default: break;
  }
  emit(s, to_log, to_stderr);
  // Aborting comes after emit, so the reason for the panic is written first.
  if (ce == CE_PANIC) std::abort();
}

}  // namespace

std::string kconsole_path() { return prefix_path("/var/adm/messages"); }

void kconsole_line(const std::string& line) { emit(line, true, true); }

extern "C" {

void vcmn_err(int ce, const char* fmt, va_list ap) { console_v(ce, fmt, ap); }

void cmn_err(int ce, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  console_v(ce, fmt, ap);
  va_end(ap);
}

void panic(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  console_v(CE_PANIC, fmt, ap);
  va_end(ap);
  // console_v already aborts for CE_PANIC; this call keeps the declared promise not to return.
  std::abort();
}

}  // extern "C"
