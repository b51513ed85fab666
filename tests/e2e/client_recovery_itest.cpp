// A client whose kernel host died (SIGKILL), brought back by the recovery
// sequence (clientstack.sh recover-client: the helper's remains stopped, the
// dead mount unmounted lazily, the kernel host, kmount, the helper, FUSE):
// what the dead host closed or synced keeps its bytes and size, and fused I/O
// works again. And the stack's pids: one that names another process by now is
// neither taken for the daemon nor signalled.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "client_fixtures.h"

namespace e2e {
namespace {

// What the controller's volume holds of a file: its size and bytes.
void expectOnTheController(ClientStack& st, const std::string& rel, const std::string& want) {
  SCOPED_TRACE(rel);
  struct stat sb {};
  ASSERT_EQ(stat((st.vol() + "/" + rel).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_size, static_cast<off_t>(want.size())) << "the size on the controller";
  EXPECT_TRUE(slurp(st.vol() + "/" + rel) == want) << "the bytes through the controller's mount";
  std::vector<uint8_t> disk;
  std::string why;
  ASSERT_TRUE(st.diskBytes(rel, static_cast<int64_t>(want.size()), &disk, &why)) << why;
  EXPECT_TRUE(std::memcmp(disk.data(), want.data(), want.size()) == 0) << "on the disk at the mapped blocks";
}

class KilledClient : public FreshClient {
 protected:
  // Runs cmd on the client host and, the moment it succeeds, SIGKILL to the
  // client's kernel host from that host (nothing comes between), both with
  // the redirections redir; waits until the host has ended, then runs the
  // recovery sequence.
  void killAfter(const std::string& cmd, const std::string& redir = "") {
    const pid_t kh = st().pid("CLI_KH");
    const int fd = kh > 0 ? static_cast<int>(syscall(SYS_pidfd_open, kh, 0)) : -1;
    ASSERT_GE(fd, 0);
    std::string out;
    const int rc = st().client("{ " + cmd + " && kill -KILL " + std::to_string(kh) + "; }" + redir, &out);
    pollfd p{fd, POLLIN, 0};
    const bool ended = poll(&p, 1, 60000) == 1;
    close(fd);
    ASSERT_EQ(rc, 0) << out;
    ASSERT_TRUE(ended) << "the kernel host still runs";
    EXPECT_NE(st().client("ls " + shellQuote(st().mnt()), &out), 0) << "nobody serves the mount now: " << out;
    ASSERT_TRUE(st().recoverClient(1, &out)) << out;
    EXPECT_NE(out.find("Success"), std::string::npos) << out;
    EXPECT_NE(st().pid("CLI_KH"), kh);
  }
  // The file through the new mount.
  void expectThroughTheMount(const std::string& rel, const std::string& want) {
    std::string via;
    ASSERT_EQ(st().client("cat " + shellQuote(st().mnt() + "/" + rel), &via), 0) << via;
    EXPECT_TRUE(via == want) << rel << ": " << via.size() << " bytes through the mount, want " << want.size();
  }
};

// A file closed (cp has returned) right before the kill; after the recovery
// the dead host sends nothing more, so the controller holds now all it ever
// will of it. Then fused I/O works again.
TEST_F(KilledClient, RecoveredAfterTheKernelHostDiedKeepsAClosedFile) {
  fuse();
  std::string out;
  const std::string src = st().scratch() + "/closed.src";
  const std::string closed = randomFile(src, (3 << 20) + 123, 41);
  // Writes of this mount go to the disk directly.
  ASSERT_EQ(st().client("cp " + shellQuote(src) + " " + shellQuote(st().mnt() + "/first.bin"), &out), 0) << out;
  const Stats before = st().stats();
  ASSERT_GE(before.fusedWrite, static_cast<int64_t>(closed.size())) << before.text;
  killAfter("cp " + shellQuote(src) + " " + shellQuote(st().mnt() + "/closed.bin"));
  if (HasFatalFailure()) return;
  expectOnTheController(st(), "closed.bin", closed);
  expectThroughTheMount("closed.bin", closed);

  const std::string afterSrc = st().scratch() + "/after.src";
  const std::string after = randomFile(afterSrc, (4 << 20) + 1, 43);
  ASSERT_EQ(st().client("cp " + shellQuote(afterSrc) + " " + shellQuote(st().mnt() + "/after.bin"), &out), 0)
      << out;
  expectEverywhere(st(), "after.bin", after);
  const Stats now = st().stats();
  EXPECT_GE(now.fusedWrite, static_cast<int64_t>(after.size())) << now.text;
  EXPECT_GE(now.fusedRead, static_cast<int64_t>(closed.size())) << now.text;
  EXPECT_EQ(now.unfusedWrite, 0) << now.text;
}

// A file written and fsync'd, still open when the host dies, keeps what the
// fsync reported: its bytes and its size.
TEST_F(KilledClient, RecoveredAfterTheKernelHostDiedKeepsASyncedOpenFile) {
  fuse();
  std::string out;
  const std::string src = st().scratch() + "/synced.src";
  const std::string synced = randomFile(src, (2 << 20) + 4097, 42);
  // The file stays open (the group's redirection) while the host is killed.
  killAfter("dd if=" + shellQuote(src) + " bs=1M conv=fsync status=none",
            " >" + shellQuote(st().mnt() + "/synced.bin"));
  if (HasFatalFailure()) return;
  expectOnTheController(st(), "synced.bin", synced);
  expectThroughTheMount("synced.bin", synced);
}

// Recovery is for a host that died: with the kernel host running it refuses
// and leaves the client as it was.
TEST_F(FreshClient, RecoveryRefusedWhileTheKernelHostRuns) {
  fuse();
  const pid_t kh = st().pid("CLI_KH");
  std::string out;
  EXPECT_FALSE(st().recoverClient(1, &out)) << out;
  EXPECT_NE(out.find("still runs"), std::string::npos) << out;
  EXPECT_EQ(st().pid("CLI_KH"), kh);
  const std::string src = st().scratch() + "/src.bin";
  const std::string data = randomFile(src, (1 << 20) + 5, 44);
  ASSERT_EQ(st().client("cp " + shellQuote(src) + " " + shellQuote(st().mnt() + "/still.bin"), &out), 0) << out;
  expectEverywhere(st(), "still.bin", data);
  EXPECT_GE(st().stats().fusedWrite, static_cast<int64_t>(data.size()));
}

// The daemon's recorded pid taken over by another process (pid reuse):
// start-mdc starts the daemon all the same and down leaves that process be.
TEST_F(FreshClient, RecordedPidOfAnotherProcessIsNeitherTheDaemonNorSignalled) {
  ASSERT_TRUE(st().killMdc());
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::ofstream(st().dir() + "/stack.state", std::ios::app) << "CTL_MDC=" << other << "\n";
  std::string out;
  EXPECT_TRUE(st().startMdc(&out)) << out;
  EXPECT_NE(st().pid("CTL_MDC"), other);
  EXPECT_EQ(st().down(), 0);
  EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << "down signalled a process that is not the stack's";
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

}  // namespace
}  // namespace e2e
