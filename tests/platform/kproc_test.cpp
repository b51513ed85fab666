// Which installed program a process runs, judged by its executable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/kernel/ddi.h"

namespace {

namespace fs = std::filesystem;

// A child running the program at path, stopped at its end of the test.
class Child {
 public:
  Child(const std::string& path, const char* arg) {
    pid_ = fork();
    if (pid_ == 0) {
      execl(path.c_str(), path.c_str(), arg, static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Child() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // Waits until the child runs its program (not this test's any more).
  bool started(const std::string& self) const {
    for (int i = 0; i < 6000; ++i) {
      char buf[PATH_MAX];
      const ssize_t n = readlink(("/proc/" + std::to_string(pid_) + "/exe").c_str(), buf, sizeof buf - 1);
      if (n > 0 && std::string(buf, static_cast<size_t>(n)) != self) return true;
      usleep(10000);
    }
    return false;
  }

 private:
  pid_t pid_;
};

TEST(ProcRuns, JudgedByTheExecutableNotTheName) {
  char tmpl[] = "/tmp/brimvex-kproc-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  // The prefix is read once: set it before the first look.
  setenv("BRIMVEX_ROOT", root.c_str(), 1);
  fs::create_directories(root + "/opt/Brimvex/bin");
  const std::string self = fs::canonical("/proc/self/exe");
  fs::create_symlink(self, root + "/opt/Brimvex/bin/brimvexfs");
  const std::string sleeper = fs::canonical("/bin/sleep");
  fs::copy_file(sleeper, root + "/opt/Brimvex/bin/Brimvexconfig");
  // Another program that takes the same command name.
  fs::copy_file(sleeper, root + "/brimvexfs");

  EXPECT_EQ(ddi_proc_runs(getpid(), "/opt/Brimvex/bin/brimvexfs"), 1);
  EXPECT_EQ(ddi_proc_runs(getpid(), "/opt/Brimvex/bin/Brimvexconfig"), 0);
  EXPECT_EQ(ddi_proc_runs(getpid(), "/opt/Brimvex/bin/missing"), 0);
  EXPECT_EQ(ddi_proc_runs(0, "/opt/Brimvex/bin/brimvexfs"), 0);
  EXPECT_EQ(ddi_proc_runs(-1, "/opt/Brimvex/bin/brimvexfs"), 0);
  {
    Child impostor(root + "/brimvexfs", "60");
    ASSERT_TRUE(impostor.started(self));
    EXPECT_EQ(ddi_proc_runs(impostor.pid(), "/opt/Brimvex/bin/brimvexfs"), 0);
    Child tool(root + "/opt/Brimvex/bin/Brimvexconfig", "60");
    ASSERT_TRUE(tool.started(self));
    EXPECT_EQ(ddi_proc_runs(tool.pid(), "/opt/Brimvex/bin/Brimvexconfig"), 1);
  }
  fs::remove_all(root);
}

}  // namespace
