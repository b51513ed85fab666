// Brimvexconfig against the test module: its argument and input modes, the
// commands passed to the module, fuse and unfuse with their refusals, disk
// names of OWNER and the fuse lock that a dead holder does not keep.
#include <sys/ipc.h>
#include <sys/shm.h>

#include "e2e/support.h"
#include "helper_stack.h"

namespace {

using helpertest::Client;
using helpertest::eventually;
using helpertest::writeFile;

// Runs the real Brimvexconfig binary against the test module and compares its exit status and
// exact output with the counters the module keeps. Each test gets a fresh temporary root with its
// own mount table and its own Client, which starts the module side and launches the tool. Refusals
// are checked from both sides: the tool must print its error, and in the fuse tests the module's
// hook count must also stay at 0.
class Config : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns before client is created, so TearDown must cope with a null pointer, as
    // reset() does.
    if (geteuid() != 0) GTEST_SKIP() << "the kernel host serves root only: run as root";
    client = std::make_unique<Client>(root.path());
    std::string why;
    ASSERT_TRUE(client->start(&why)) << why;
    for (const char* d : {"mnt/a", "mnt/ab", "mnt/b", "mnt/long", "mnt/share"})
      std::filesystem::create_directories(root / d);
    // The table holds near misses on purpose. mnt/a itself has no entry, only the longer mnt/ab
    // and mnt/ax, so a prefix match would be noticed. The host of mnt/long has 64 characters, and
    // the share of mnt/share has 64 too with its slash, each one over the limit of 63.
    writeFile(root / "etc/mnttab",
              "mdc:/vol " + (root / "mnt/ab") + " nfs rw 0 0\n" +
              "mdc:/vol " + (root / "mnt/b") + " nfs rw 0 0\n" +
              std::string(64, 'h') + ":/vol " + (root / "mnt/long") + " nfs rw 0 0\n" +
              "mdc:/" + std::string(63, 's') + " " + (root / "mnt/share") + " nfs rw 0 0\n" +
              "mdc:/vol2 " + (root / "mnt/a") + "x nfs rw 0 0\n");
  }
  void TearDown() override { client.reset(); }

  // Declared before client so that it is destroyed after it; the client works inside this
  // directory.
  e2e::TempRoot root;
  std::unique_ptr<Client> client;
};

TEST_F(Config, CommandsFromArgumentsAndInputReachTheModule) {
  auto r = client->config({"STATS", "now"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "reply:STATS now\n");
  r = client->config({"-d", "RESULT", "7"});
  EXPECT_EQ(r.status, 7);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(client->state().commands, 2);

  // Only VER may reach the module: the comment and the empty line are skipped, and exit ends the
  // input before LATER. The count therefore goes from 2 to 3.
  writeFile(root / "in.txt", "# a comment\n\nVER\nexit\nLATER\n");
  r = client->config({"-d"}, root / "in.txt");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  HtState s = client->state();
  EXPECT_EQ(s.commands, 3);
  EXPECT_EQ(std::string(s.lastCommand), "VER");
  writeFile(root / "in.txt", "VER\n");
  r = client->config({}, root / "in.txt");
  // Without -d the tool prompts before each read, so the second prompt is the one that meets the
  // end of the input.
  EXPECT_EQ(r.out, "Command> reply:VER\nCommand> ");

  r = client->config({"unfuse", "relative/path"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Not a valid fuse path\n\n");
  r = client->config({"SEMCLEAR"});
  EXPECT_EQ(r.out, "OK\n\n");
  r = client->config({"SHUTDOWN"});
  EXPECT_EQ(r.out, "Failed to shutdown:-1\n");
  // An exit status keeps only 8 bits, so -1 is seen as 255.
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(client->state().semclear, 1);

  // No module under this root.
  e2e::TempRoot empty;
  // The second argument puts the tool under an empty root, where it finds no module although the
  // fixture's one is still running.
  helpertest::Spawned p({helpertest::bin("Brimvexconfig"), "VER"}, empty.path(), empty / "out");
  EXPECT_EQ(p.wait(), 1);
}

TEST_F(Config, FuseFindsTheExactMountAndRefusesWhatDoesNotFit) {
  const struct {
    std::string mount;
    std::string reply;
  } cases[] = {
      {root / "mnt/a", "ERROR|Failed to verify NFS mount point [" + (root / "mnt/a") +
                           "]. Make sure the name is correct.\n"},
      {root / "mnt/long", "ERROR|Host or share of [" + (root / "mnt/long") + "] longer than 63 characters.\n"},
      {root / "mnt/share", "ERROR|Host or share of [" + (root / "mnt/share") + "] longer than 63 characters.\n"},
      {"/" + std::string(127, 'm'), "ERROR|Mount point [/" + std::string(199, 'm').substr(0, 127) +
                                        "...] is longer than 127 characters.\n"},
  };
  for (const auto& c : cases) {
    auto r = client->config({"FUSE", c.mount});
    EXPECT_EQ(r.status, 255) << c.mount;
    EXPECT_EQ(r.out, c.reply + "\n");
  }
  EXPECT_EQ(client->state().hooks, 0);
  // The slash and 127 letters make 128 characters, one more than a mount point may have.
  auto r = client->config({"UNFUSE", "/" + std::string(127, 'm')});
  EXPECT_EQ(r.status, 255);

  // The mixed case shows that the command word is matched without regard to case.
  r = client->config({"Fuse", root / "mnt/ab"});
  EXPECT_EQ(r.out, "Success\n");
  HtState s = client->state();
  EXPECT_EQ(s.added, 1);
  EXPECT_EQ(std::string(s.lastHost), "mdc");
  EXPECT_EQ(std::string(s.lastShare), "/vol");
}

TEST_F(Config, OwnerRefusesDeviceWordsThatLeaveTheDiskDirectories) {
  // The last word has no slash and would stay inside the directory, yet it is refused as well
  // because of its two dots.
  for (const char* word : {"../../etc/passwd", "x/c1t0d0s2", "..", "c1..s2"}) {
    auto r = client->config({"OWNER", word, "me"});
    EXPECT_EQ(r.status, 255) << word;
    EXPECT_EQ(r.out, std::string("ERROR|Not a disk name: ") + word + "\n\n");
  }
}

TEST_F(Config, AHolderKilledInAFuseDoesNotBlockTheNext) {
  // With HT_BLOCK set, an add stays inside the module, which holds the first tool in the middle of
  // its fuse.
  ASSERT_EQ(chardev_ioctl(client->fd(), HT_BLOCK, 1), 0);
  helpertest::Spawned holder({helpertest::bin("Brimvexconfig"), "FUSE", root / "mnt/ab"}, root.path(),
                             root / "holder.out");
  ASSERT_TRUE(eventually([&] { return client->state().addActive == 1; }));
  // SIGKILL can't be caught, so the holder gets no chance to release the lock itself.
  holder.stop(SIGKILL);
  ASSERT_TRUE(eventually([&] { return client->state().addActive == 0; }));
  // Unblocking waits until the killed add has left the module; otherwise that add could run on,
  // and with the block still set the next fuse would hang too.
  ASSERT_EQ(chardev_ioctl(client->fd(), HT_BLOCK, 0), 0);
  helpertest::Spawned next({helpertest::bin("Brimvexconfig"), "FUSE", root / "mnt/b"}, root.path(),
                           root / "next.out");
  EXPECT_EQ(next.wait(120), 0);
  EXPECT_EQ(helpertest::slurp(root / "next.out"), "Success\n");
}


// Another user can neither make the fuse lock first nor hold it: what
// nobody makes (the old System V segment, files beside the lock) does not
// stop root's FUSE, and a lock directory others could enter is refused.
TEST_F(Config, FuseLockIsBeyondOtherUsers) {
  const std::string dir = root / "var/run/brimvex";
  const std::string tool = helpertest::bin("Brimvexconfig");
  const std::string mount = root / "mnt/ab";
  ASSERT_EQ(mkdir((root / "var/run").c_str(), 0755) == 0 || errno == EEXIST, true);
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // In an IPC namespace of the test's own, nobody first makes a segment with
  // the old fixed key, open to all, and tries the lock file; then root's
  // FUSE runs there.
  const std::string out = root / "fuse.out";
  const pid_t pid = fork();
  if (pid == 0) {
    if (unshare(CLONE_NEWIPC) != 0) _exit(100);
    const pid_t nobody = fork();
    if (nobody == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
      if (shmget(50004, 52, IPC_CREAT | 0666) < 0) _exit(2);
      _exit(open((dir + "/fuse.lock").c_str(), O_RDWR | O_CREAT, 0666) >= 0 ? 3 : 0);
    }
    int ns = 0;
    if (waitpid(nobody, &ns, 0) != nobody || !WIFEXITED(ns) || WEXITSTATUS(ns) != 0)
      _exit(110 + (WIFEXITED(ns) ? WEXITSTATUS(ns) : 9));
    setenv("BRIMVEX_ROOT", root.path().c_str(), 1);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, 1);
    execl(tool.c_str(), tool.c_str(), "FUSE", mount.c_str(), nullptr);
    _exit(127);
  }
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 100) GTEST_SKIP() << "skipped: no IPC namespaces here";
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(helpertest::slurp(out), "Success\n");
  struct stat ls;
  ASSERT_EQ(stat((dir + "/fuse.lock").c_str(), &ls), 0);
  EXPECT_EQ(ls.st_uid, 0u);
  EXPECT_EQ(ls.st_mode & 077, 0u);

  // A lock directory others may enter is no lock: FUSE refuses, status 1.
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  auto r = client->config({"FUSE", root / "mnt/b"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("Brimvexconfig shmget failed", 0), 0u) << r.out;
  EXPECT_EQ(client->state().added, 1);
  ASSERT_EQ(chmod(dir.c_str(), 0700), 0);
}


TEST_F(Config, OwnerListsTheDisksAndKeepsOffAnotherHostsDisk) {
  // An image file standing in for a disk another host has marked.
  setenv("BRIMVEX_IMAGE_DISKS", "1", 1);
  std::string disk(8192, '\0');
  const std::string mark = "MNGD|db disks|otherhost+";
  // The mark goes in at byte 512 and replaces as many bytes as it has, so the image stays 8192
  // bytes long. The listing must show its second and third fields, without the closing plus sign.
  disk.replace(512, mark.size(), mark);
  const std::string path = root / "dev/rdsk/c9t0d0s2";
  writeFile(path, disk, 0600);
  writeFile(root / "opt/Brimvex/devices.txt", path + "\n");
  auto r = client->config({"OWNER"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\t0\tdb disks\t" + path + "\t\totherhost\n");
  // A bare disk name is enough: the refusal shows that it was resolved to the full path under
  // dev/rdsk.
  r = client->config({"OWNER", "c9t0d0s2"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "ERROR|We do not own " + path + " so we can not change ownership\n\n");
  unsetenv("BRIMVEX_IMAGE_DISKS");
}

}  // namespace
