// kernelhost MODULE.so ...: loads driver modules, serves their devices and
// unloads them on SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "platform/kernel/khost.h"
#include "platform/kernel/khost_testing.h"
#include "platform/kernel/vfs_host.h"

namespace {

void usage(const char* prog) {
  fprintf(stderr,
          "Usage: %s [--ready FILE] MODULE.so ...\n"
          "  Loads each module, serves its devices under the path prefix and prints\n"
          "  \"kernelhost: ready\" once they are up (and writes FILE when given).\n"
          "  SIGTERM or SIGINT unloads every module; the host ends when none is left.\n",
          prog);
}

bool write_ready(const std::string& file) {
  std::string tmp = file + ".tmp";
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) return false;
  fprintf(f, "%d\n", static_cast<int>(getpid()));
  bool ok = fclose(f) == 0;
  return ok && rename(tmp.c_str(), file.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Standard descriptors left closed would be taken by the first files and
  // sockets opened, and console lines would go into them.
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) != fd) _exit(1);
  // A write to a closed peer or to a closed console pipe is an error, not
  // the end; lease breaks of the UFS routines are not either.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGIO, SIG_IGN);
  std::string ready;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--ready" && i + 1 < argc) {
      ready = argv[++i];
    } else if (a == "-h" || a == "--help") {
      usage(argv[0]);
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      usage(argv[0]);
      return 2;
    } else {
      paths.push_back(a);
    }
  }
  if (paths.empty()) {
    usage(argv[0]);
    return 2;
  }

  // Signals are taken by this thread only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  if (const char* off = getenv("BRIMVEX_KCLOCK_OFFSET_MS")) kclock_set_offset_ms(atoll(off));
  if (!ksyms_publish())
    cmn_err(CE_WARN, "kernelhost: cannot write the symbol table %s", ksyms_own_path().c_str());

  if (int rc = vfs_start(); rc != 0) cmn_err(CE_WARN, "kernelhost: file systems not started: %d", rc);

  std::vector<KModule*> mods;
  for (const std::string& p : paths) {
    KModule* m = nullptr;
    std::string why = kmod_load(p, &m);
    if (!why.empty()) {
      cmn_err(CE_WARN, "kernelhost: cannot load %s: %s", p.c_str(), why.c_str());
      for (auto it = mods.rbegin(); it != mods.rend(); ++it) kmod_unload(*it);
      ksyms_withdraw();
      _exit(1);
    }
    mods.push_back(m);
  }
  printf("kernelhost: ready\n");
  fflush(stdout);
  if (!ready.empty() && !write_ready(ready))
    cmn_err(CE_WARN, "kernelhost: cannot write %s", ready.c_str());

  while (!mods.empty()) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0 || sig == SIGHUP) continue;
    for (auto it = mods.rbegin(); it != mods.rend();) {
      if (kmod_unload(*it) == 0) {
        it = decltype(it)(mods.erase(std::next(it).base()));
      } else {
        ++it;
      }
    }
  }
  vfs_stop();
  ksyms_withdraw();
  if (!ready.empty()) unlink(ready.c_str());
  fflush(stdout);
  _exit(0);
}
