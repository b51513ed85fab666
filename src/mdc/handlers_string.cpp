// The string command: LOG <threshold> <destination>, from this host only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "lan/bodies.h"
#include "mdc/daemon.h"
#include "mdc/handlers.h"
#include "platform/prefix.h"
#include "runtime/log.h"
#include "runtime/cmdtext.h"
#include "runtime/text.h"

namespace {

// Handles a text command that can change the log threshold and destination of the daemon and its
// back end libraries while they run. SP_LanSendStringCmd checks the sender, converts the UTF-16
// command to UTF-8, splits it into words and has logDestination vet the third one. Only then are
// the threshold, the daemon's log and the libraries changed, in that order. A command whose first
// word is not LOG changes nothing and still gets result 0.
constexpr int COMMAND_BYTES = 1024;
constexpr int WORDS = 10;

// The destination for OSL_SetLog: "" (system log), "SCREEN", or the full path
// of a plain file name created in the log directory. False when refused.
bool logDestination(const char* word, std::string* dest) {
  if (word[0] == 0 || mystrcasecmp(word, "SYSTEM") == 0) {
    dest->clear();
    return true;
  }
  if (mystrcasecmp(word, "SCREEN") == 0) {
    *dest = "SCREEN";
    return true;
  }
  // Refuses a slash or two dots anywhere in the word, so "a..b" is turned down as well as "../a",
  // and the file stays directly inside the log directory.
  if (std::strchr(word, '/') != nullptr || std::strstr(word, "..") != nullptr) return false;
  const std::string dir = prefix_path("/opt/Brimvex/log");
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  const std::string path = dir + "/" + word;
  // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from hanging on a
  // FIFO without a reader. The descriptor serves only to create and check the file; the caller
  // gets the path.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK |
                                        O_CLOEXEC, 0640);
  if (fd < 0) return false;
  struct stat st;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  if (!regular) return false;
  *dest = path;
  return true;
}

}  // namespace

LanHeader* SP_LanSendStringCmd(LanHeader* request, const CommCookie* sender) {
  auto* m = reinterpret_cast<LanSendStringCmdMsg*>(request);
  FSLONG status = 0;
  // Leaves four characters for each command byte plus the terminator, 4097 in all, for the text
  // that log_escape writes.
  char shown[4 * COMMAND_BYTES + 1];

  // The sender is checked before the body is translated or read; only addresses starting with 127,
  // the loopback range, pass.
  if (sender == nullptr || sender->bytes[0] != 127) {
    if (sender != nullptr) {
      OSL_Log(LOG_Error, "SP_LanSendStringCmd: refused from %u.%u.%u.%u\n", sender->bytes[0],
              sender->bytes[1], sender->bytes[2], sender->bytes[3]);
    }
    status = FS_E_FAILED;
  } else if (SPSUP_TransLanSendStringCmd(m, request->length) != 0) {
    status = FS_E_FAILED;
  } else {
    char text[COMMAND_BYTES];
    const int n = static_cast<int>(fsuni_strnlen(m->command, LAN_FSUNI_FIELD_UNITS));
    utf16array_to_utf8asciz(m->command, n, text, sizeof(text));
    OSL_Log(LOG_Debug1, "Got command [%s]\n", log_escape(text, shown, sizeof(shown)));
    char* words[WORDS];
    fsf_breakCommand(words, text);
    if (GetLogLevel() >= LOG_Debug1) {
      char w[4][4 * COMMAND_BYTES + 1];
      OSL_Log(LOG_Debug1, "strs 1:%s  2:%s  3:%s  4:%s\n",
              log_escape(words[0], w[0], sizeof(w[0])), log_escape(words[1], w[1], sizeof(w[1])),
              log_escape(words[2], w[2], sizeof(w[2])), log_escape(words[3], w[3], sizeof(w[3])));
    }
    if (mystrcasecmp(words[0], "LOG") == 0) {
      std::string dest;
      // Comes before the threshold is stored, so a refused destination leaves the logging setup as
      // it was.
      if (!logDestination(words[2], &dest)) {
        OSL_Log(LOG_Error, "SP_LanSendStringCmd: refused log destination [%s]\n",
                log_escape(words[2], shown, sizeof(shown)));
        status = FS_E_FAILED;
      } else {
        // Other threads read the threshold while it changes.
        const auto level = static_cast<int32_t>(myatoi(words[1]));
        std::atomic_ref<int32_t>(g_LocalLogLevel).store(level, std::memory_order_relaxed);
        OSL_SetLog(&g_LocalLogLevel, dest.c_str(), "brimvexd");
        for (int i = 0; i < FSMDCSP_MAX_LIBS; ++i) {
          FSLibTable* lib = libs[i];
          // The order matters: the null test guards the version call. Libraries at version 231 or
          // above, or without FS_SetLog, are skipped; the others receive the address of the shared
          // threshold, not a copy.
          if (lib == nullptr || lib->FS_GetVersion() >= 231 || lib->FS_SetLog == nullptr) continue;
          OSL_Log(LOG_Print, "setting lib %d log level to %d\n", i, static_cast<int>(level));
          lib->FS_SetLog(&g_LocalLogLevel, nullptr);
        }
      }
    }
  }

  LanHeader* reply = SP_InitReply(request, LAN_SENDSTRINGCMD_REPLY_SIZE, nullptr);
  if (reply == nullptr) return nullptr;
  reinterpret_cast<LanSendStringCmdReply*>(reply)->result = status;
  return reply;
}
