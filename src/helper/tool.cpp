// Running the configuration tool and work that nobody waits for.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstring>
#include <string>
#include <vector>

#include "helper/helper.h"
#include "platform/mnttab.h"
#include "platform/prefix.h"
#include "runtime/log.h"

namespace {

// stat follows links, so owner and mode are those of the target. The target must belong to root,
// be executable by its owner and be closed to writes by group and others.
bool trustedProgram(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && (st.st_mode & S_IXUSR) != 0;
}

void daemonSleep(unsigned seconds) {
  // For 1 the wait is 0 s and 999999000 ns, a microsecond short of the second. seconds must be at
  // least 1, since 0 would make the time negative.
  struct timespec t {static_cast<time_t>(seconds) - 1, 999999000};
  // nanosleep stores the remaining time back in t, so an interrupted sleep continues instead of
  // starting over.
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

int runFuse(const char* verb, const char* path) {
  const char* const args[] = {verb, path, nullptr};
  return helper_runTool(args, -1);
}

}  // namespace

// The first path that passes the check wins, and the lookup is repeated for each run of the tool.
std::string helper_toolPath() {
  for (const char* p : {"/opt/Brimvex/Brimvexconfig", "/opt/Brimvex/bin/Brimvexconfig"}) {
    const std::string path = prefix_path(p);
    if (trustedProgram(path)) return path;
  }
  return "";
}

int helper_runTool(const char* const* args, int stdinFd) {
  const std::string tool = helper_toolPath();
  if (tool.empty()) {
    OSL_Log(LOG_Error, "daemon: no trusted Brimvexconfig installed\n");
    return -1;
  }
  std::vector<char*> argv{const_cast<char*>("Brimvexconfig")};
  // args must end with a null pointer, which stops this loop; execv needs the same ending, added
  // below.
  for (const char* const* a = args; *a; ++a) argv.push_back(const_cast<char*>(*a));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    OSL_Log(LOG_Error, "daemon: fork for Brimvexconfig failed: %s\n", std::strerror(errno));
    return -1;
  }
  if (pid == 0) {
    helper_resetTermHandler();
    // The copy made by dup2 does not inherit close-on-exec, so the settings file opened with
    // O_CLOEXEC still reaches the tool as descriptor 0.
    if (stdinFd >= 0 && stdinFd != 0 && dup2(stdinFd, 0) != 0) _exit(127);
    execv(tool.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent. The caller sees a
    // failed execv as status 127, not as -1.
    _exit(127);
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The child exits right after the second fork and is reaped here, so the grandchild is left to the
// system and never becomes this process's zombie. arg stays valid there because fork copies the
// memory.
bool helper_detach(void (*work)(const char* arg), const char* arg) {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    helper_resetTermHandler();
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      work(arg);
      _exit(0);
    }
    _exit(grandchild < 0 ? 1 : 0);
  }
  int st = 0;
  while (waitpid(child, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void doFuseCommand(const char* path) {
  daemonSleep(1);
  const int rc = runFuse("fuse", path);
  OSL_Log(LOG_FSF, "daemon: ScanMounts: Fuse of %s result:%d\n", path, rc);
}

void doUnfuseCommand(const char* path) {
  daemonSleep(1);
  const int rc = runFuse("unfuse", path);
  OSL_Log(LOG_FSF, "daemon: ScanMounts: Unfuse of %s result:%d\n", path, rc);
}

// Passes repeat until one has tried to fuse at least one NFS mount, whatever the tool returned; a
// onePass starting with '1' stops after the first pass.
void ScanMounts(const char* onePass) {
  const bool once = onePass && onePass[0] == '1';
  for (;;) {
    daemonSleep(1);
    std::vector<std::string> seen;
    bool fused = false;
    const std::string table = mnttab_mount_p();
    size_t at = 0;
    while (at < table.size()) {
      size_t end = table.find('\n', at);
      if (end == std::string::npos) end = table.size();
      std::string line = table.substr(at, end - at);
      at = end + 1;
      if (line.size() > 1023) line.resize(1023);
      if (line.find(" nfs ") == std::string::npos) continue;
      // The third blank-separated word: the mount point.
      size_t w = 0, start = std::string::npos;
      std::string mount;
      // The end of the line counts as a blank so that a last word is closed too. "srv:/x on /mnt
      // type nfs rw" gives "/mnt".
      for (size_t i = 0; i <= line.size(); ++i) {
        const bool blank = i == line.size() || line[i] == ' ';
        if (!blank && start == std::string::npos) start = i;
        if (blank && start != std::string::npos) {
          if (++w == 3) {
            mount = line.substr(start, i - start);
            break;
          }
          start = std::string::npos;
        }
      }
      if (mount.empty() || mount.size() >= 1000) continue;
      bool isNew = true;
      for (const auto& s : seen) isNew = isNew && s != mount;
      if (!isNew) continue;
      // Beyond 100 entries a mount point is still fused but no longer remembered.
      if (seen.size() < 100) seen.push_back(mount);
      const int rc = runFuse("fuse", mount.c_str());
      OSL_Log(LOG_FSF, "daemon: ScanMounts: Fuse of %s result:%d\n", mount.c_str(), rc);
      fused = true;
    }
    if (once || fused) return;
    daemonSleep(2);
  }
}
