// brimvexfs against a module serving the real control-device channel: the
// datagram relay to a real controller, the disk hand-over of the rig's
// disk found by signature, settings export and import, the block-LUN list,
// item checks, start and stop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "e2e/controller_stack.h"
#include "filter/fsfconfig.h"
#include "filter/sanq.h"
#include "helper_stack.h"
#include "kernelglue/workitem.h"
#include "lan/records.h"

namespace {

using helpertest::Client;
using helpertest::eventually;
using helpertest::slurp;
using helpertest::writeFile;

constexpr size_t kVolInfo = 88;  // VolInfo in the GetVolume reply

// The controller of the end-to-end tests with a client host beside it.
class HelperE2E : public e2e::ControllerStackTest {
 protected:
  void SetUp() override {
    ControllerStackTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    client = std::make_unique<Client>(clientRoot.path());
    std::string why;
    ASSERT_TRUE(client->start(&why)) << why;
    // The shared disk among the client's candidates.
    std::filesystem::create_directories(clientRoot / "dev/rdsk");
    std::filesystem::create_symlink(vol.whole, clientRoot / "dev/rdsk/c1t0d0s2");
    ASSERT_TRUE(client->startDaemon()) << slurp(clientRoot / "brimvexfs.log");
  }
  void TearDown() override {
    client.reset();
    ControllerStackTest::TearDown();
  }
  // One LAN exchange relayed by the helper; the reply.
  std::vector<uint8_t> relay(const std::vector<uint8_t>& request, int32_t* result, uint32_t port = 5501,
                             int32_t timeout = 30) {
    std::vector<uint8_t> reply(65536);
    HtSend s{};
    std::strcpy(s.host, "127.0.0.1");
    s.port = port;
    s.timeout = timeout;
    s.request = reinterpret_cast<uint64_t>(request.data());
    s.requestLength = static_cast<int32_t>(request.size());
    s.capacity = static_cast<int32_t>(reply.size());
    s.reply = reinterpret_cast<uint64_t>(reply.data());
    EXPECT_EQ(chardev_ioctl(client->fd(), HT_SEND, &s), 0);
    *result = s.result;
    reply.resize(static_cast<size_t>(s.replyLength > 0 ? s.replyLength : 0));
    return reply;
  }

  e2e::TempRoot clientRoot;
  std::unique_ptr<Client> client;
};

TEST_F(HelperE2E, RelaysToTheControllerAndHandsOverTheDiskFoundBySignature) {
  int32_t result = -1;
  const std::vector<uint8_t> reply = relay(e2e::getVolumeMsg(++id, vol.vol), &result);
  ASSERT_EQ(result, 0);
  ASSERT_GT(reply.size(), kVolInfo + VOLINFO_FIXED_SIZE);
  EXPECT_EQ(e2e::get<int32_t>(reply, 24), -1);  // the GetVolume reply
  EXPECT_EQ(e2e::get<int32_t>(reply, 48), 0);
  std::vector<uint8_t> volume(reply.begin() + kVolInfo, reply.end());
  const uint32_t nDisks = e2e::get<uint32_t>(volume, 20);
  ASSERT_GE(nDisks, 1u);
  volume.resize(VOLINFO_FIXED_SIZE + FSDISK_SIZE * nDisks);

  // The helper finds the disk by the signature the controller wrote and hands
  // its own open descriptor over.
  HtGetFds g{};
  g.address = reinterpret_cast<uint64_t>(volume.data());
  g.length = static_cast<uint32_t>(volume.size());
  ASSERT_EQ(chardev_ioctl(client->fd(), HT_GETFDS, &g), 0);
  EXPECT_EQ(g.result, 0);
  EXPECT_EQ(g.held, static_cast<int32_t>(nDisks));
  struct stat whole {};
  ASSERT_EQ(stat(vol.whole.c_str(), &whole), 0);
  EXPECT_EQ(g.rdev[0], whole.st_rdev);

  // A signature no candidate carries: not all disks found.
  volume[0 + VOLINFO_FIXED_SIZE] ^= 0xFF;
  ASSERT_EQ(chardev_ioctl(client->fd(), HT_GETFDS, &g), 0);
  EXPECT_EQ(g.result, 10);
  EXPECT_EQ(g.held, 0);

  // A controller that does not answer: 1106 and no reply bytes.
  const int quiet = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(quiet, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(quiet, reinterpret_cast<sockaddr*>(&a), &len);
  EXPECT_TRUE(relay(e2e::lanRequest(99, 48, ++id), &result, ntohs(a.sin_port), 1).empty());
  EXPECT_EQ(result, 1106);
  close(quiet);
}

TEST_F(HelperE2E, FuseThroughTheToolHandsTheDisksToTheModule) {
  int32_t result = -1;
  const std::vector<uint8_t> reply = relay(e2e::getVolumeMsg(++id, vol.vol), &result);
  ASSERT_EQ(result, 0);
  ASSERT_GT(reply.size(), kVolInfo + VOLINFO_FIXED_SIZE);
  std::vector<uint8_t> volume(reply.begin() + kVolInfo, reply.end());
  volume.resize(VOLINFO_FIXED_SIZE + FSDISK_SIZE * e2e::get<uint32_t>(volume, 20));
  HtBytes b{reinterpret_cast<uint64_t>(volume.data()), static_cast<uint32_t>(volume.size()), 0};
  ASSERT_EQ(chardev_ioctl(client->fd(), HT_SETVOL, &b), 0);

  const std::string mnt = clientRoot / "mnt";
  std::filesystem::create_directories(mnt);
  writeFile(clientRoot / "etc/mnttab", "127.0.0.1:" + vol.vol + " " + mnt + " nfs rw 0 0\n");
  auto r = client->config({"FUSE", mnt});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Success\n");
  HtState s = client->state();
  EXPECT_EQ(s.hooks, 1);
  EXPECT_EQ(s.added, 1);
  EXPECT_EQ(std::string(s.lastHost), "127.0.0.1");
  EXPECT_EQ(std::string(s.lastShare), vol.vol);
  EXPECT_EQ(s.held, 1);
  struct stat whole {};
  ASSERT_EQ(stat(vol.whole.c_str(), &whole), 0);
  EXPECT_EQ(s.rdev[0], whole.st_rdev);

  r = client->config({"fuse"});
  EXPECT_EQ(r.out, "OK|" + mnt + ",127.0.0.1," + vol.vol + "\n");
  r = client->config({"UNFUSE", mnt});
  EXPECT_EQ(r.out, "Success\n");
  r = client->config({"-d", "UNFUSE", mnt});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 255);
  r = client->config({"FUSE"});
  EXPECT_EQ(r.out, "OK\n");
}

// The client host alone.
class Helper : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the kernel host serves root only: run as root";
    client = std::make_unique<Client>(root.path());
    std::string why;
    ASSERT_TRUE(client->start(&why)) << why;
  }
  void TearDown() override { client.reset(); }
  std::string settings() const { return root / "opt/Brimvex/Brimvexconfig.txt"; }
  static FsfConfig defaults() {
    FsfConfig c{};
    fsf_fillDefaults(&c);
    fsf_fillCacheDefaults(&c.cache);
    c.pioThreads = 10;  // as the module sets them at load
    c.logLevel = 2;
    c.mmap = MMAP_BAIL;
    return c;
  }
  HtItem exportConfig(const FsfConfig& c) {
    std::vector<char> p(sizeof c);
    std::memcpy(p.data(), &c, sizeof c);
    return client->item(FSF_COMMAND_EXPORT, p, sizeof c, sizeof c);
  }
  HtItem import() {
    std::vector<char> p;
    return client->item(FSF_COMMAND_IMPORT, p, 0, 0);
  }

  e2e::TempRoot root;
  std::unique_ptr<Client> client;
};

const char* const kDefaultLines =
    "Hyper ON 65536 104857600\nLease 3600000 3600000\nTacitClose 0\nRenew 10000\n"
    "UpdateSize 7000\nnEOF 2\nEOFDelay 1000\nHSMdelay 10000 360\nzfill 1\nMin 0 0 1 0\n"
    "LAN 15 20 5501\nMaps 0 30000\nIOQ 30\nndma 16\nCache RW 1048576 0 31457280\n"
    "OnFail ERROR\nmmap BAIL\nMaxUnalignedXfer 2097152\nMultiPath OFF\nExclude - - - -\n"
    "pio OFF 10\nblockluns OFF \nSyncio OFF\nexit\n";

TEST_F(Helper, SettingsExportAndImportRoundTrip) {
  ASSERT_TRUE(client->startDaemon());
  // Nothing to import yet: nothing runs.
  EXPECT_EQ(import().result, -1);
  EXPECT_EQ(client->state().commands, 0);

  writeFile(settings(), "# old settings\nFUSE /mnt/Upper\nLease 1 1\n", 0600);
  EXPECT_EQ(exportConfig(defaults()).result, 0);
  EXPECT_EQ(slurp(settings()), std::string("FUSE /mnt/Upper\n") + kDefaultLines);
  struct stat st {};
  ASSERT_EQ(stat(settings().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);

  // A value with a line end cannot smuggle a command into the file.
  FsfConfig c = defaults();
  std::strcpy(c.excludeFuse, "a\nSEMCLEAR");
  std::strcpy(c.blockLunsFile, "/x\nSEMCLEAR");
  EXPECT_EQ(exportConfig(c).result, 0);
  const std::string text = slurp(settings());
  EXPECT_EQ(text.find("SEMCLEAR"), std::string::npos) << text;
  EXPECT_NE(text.find("Exclude - - - -\n"), std::string::npos);

  // The import replays the file through the tool: every setting line reaches
  // the module's interpreter; the fuse line is the tool's own.
  writeFile(settings(), kDefaultLines, 0600);
  EXPECT_EQ(import().result, 0);
  HtState s = client->state();
  EXPECT_EQ(s.commands, 23);
  EXPECT_EQ(std::string(s.lastCommand), "Syncio OFF");

  // A file others could have written, or not root's, is not replayed.
  chmod(settings().c_str(), 0620);
  EXPECT_EQ(import().result, -1);
  chmod(settings().c_str(), 0600);
  ASSERT_EQ(chown(settings().c_str(), 1234, 0), 0);
  EXPECT_EQ(import().result, -1);
  EXPECT_EQ(client->state().commands, 23);

  // An export that cannot replace the file says so.
  unlink(settings().c_str());
  std::filesystem::create_directories(settings() + "/blocker");
  EXPECT_EQ(exportConfig(defaults()).result, -1);
}

TEST_F(Helper, BlockLunListFromATrustedFile) {
  ASSERT_TRUE(client->startDaemon());
  const std::string list = root / "luns.txt";
  struct Case {
    std::string content;
    mode_t mode;
    bool link;
    int32_t result;
    std::string out;
  } cases[] = {
      {"/dev/rdsk/c1t0d0s2\n\nc2t1d0s2\n", 0644, false, 0, "c1t0d0s2|c2t1d0s2|"},
      {"c1t0d0s2\n", 0646, false, -1, ""},  // writable by others
      {"c1t0d0s2\n", 0644, true, -1, ""},   // a symbolic link
      {"", 0, false, -1, ""},               // missing
  };
  for (const Case& c : cases) {
    unlink(list.c_str());
    unlink((list + ".real").c_str());
    if (c.mode != 0) {
      writeFile(c.link ? list + ".real" : list, c.content, c.mode);
      if (c.link) {
        ASSERT_EQ(symlink((list + ".real").c_str(), list.c_str()), 0);
      }
    }
    std::vector<char> p(list.begin(), list.end());
    const HtItem h = client->item(FSF_COMMAND_BLOCKLUNLIST, p, static_cast<uint32_t>(list.size()), 73728);
    EXPECT_EQ(h.result, c.result) << c.content << c.mode;
    if (c.result == 0) {
      EXPECT_EQ(h.nvalidOut, c.out.size());
      EXPECT_EQ(std::string(p.data(), h.nvalidOut), c.out);
    } else {
      EXPECT_EQ(h.nvalidOut, list.size());
      EXPECT_EQ(std::string(p.data(), h.nvalidOut), list);  // the payload as it was
    }
  }
}

TEST_F(Helper, ItemsAreCheckedAndUnknownOnesComeBackMarked) {
  // One serving process: the level and destination are each process's own.
  ASSERT_TRUE(client->startDaemon({}, 1));
  std::vector<char> p(100, 'x');
  HtItem h = client->item(12, p, 100, 100);
  EXPECT_EQ(h.functionOut, -1);
  EXPECT_EQ(h.result, 2);  // the level the module sent, unchanged
  EXPECT_EQ(h.nvalidOut, 100u);

  // A datagram item whose message states another length is not sent.
  std::vector<uint8_t> msg = e2e::lanRequest(99, 48, 1);
  e2e::put<uint32_t>(msg, 28, 500);
  p.assign(72 + msg.size(), 0);
  std::strcpy(p.data(), "127.0.0.1");
  const uint32_t port = 5501;
  std::memcpy(p.data() + 64, &port, 4);
  std::memcpy(p.data() + 72, msg.data(), msg.size());
  h = client->item(FSF_COMMAND_SP, p, static_cast<uint32_t>(p.size()), 72 + 1024);
  EXPECT_EQ(h.result, 1102);
  EXPECT_EQ(h.nvalidOut, 72u);
  // One too short to hold a message at all.
  p.assign(80, 0);
  h = client->item(FSF_COMMAND_SP, p, 80, 1024);
  EXPECT_EQ(h.result, 1102);
  EXPECT_EQ(h.nvalidOut, 72u);
  // A hand-over item shorter than the volume it describes.
  std::vector<char> v(VOLINFO_FIXED_SIZE, 0);
  const uint32_t three = 3;
  std::memcpy(v.data() + 20, &three, 4);
  h = client->item(FSF_COMMAND_GETFDS, v, VOLINFO_FIXED_SIZE, VOLINFO_FIXED_SIZE);
  EXPECT_EQ(h.result, -1);
  EXPECT_EQ(h.nvalidOut, 0u);

  // An item too large for the helper's buffer fails alone; serving goes on.
  std::vector<char> big(VOLINFO_FIXED_SIZE + FSDISK_SIZE * 920, 0);
  h = client->item(FSF_COMMAND_GETFDS, big, static_cast<uint32_t>(big.size() - 1),
                   static_cast<uint32_t>(big.size() - 1));
  EXPECT_EQ(h.rc, FSF_E_READER_TOO_SMALL);
  ASSERT_TRUE(eventually([&] { return client->readers() == 1; }));
  p.assign(8, 0);
  EXPECT_EQ(client->item(12, p, 8, 8).functionOut, -1);

  // A new level and destination from the module.
  const std::string newLog = root / "new.log";
  p.assign(260, 0);
  const int32_t five = 5;
  std::memcpy(p.data(), &five, 4);
  std::strcpy(p.data() + 4, newLog.c_str());
  h = client->item(FSF_COMMAND_SETLOGLEVEL, p, 260, 260, 0);
  EXPECT_EQ(h.nvalidOut, 0u);
  EXPECT_NE(slurp(root / "brimvexfs.log").find("FSF_COMMAND_SETLOGLEVEL level:5, file:" + newLog), std::string::npos);
  p.assign(8, 0);
  client->item(12, p, 8, 8, 0);
  EXPECT_NE(slurp(newLog).find("daemon: Item function:12"), std::string::npos);

  // The module's level is adopted, at most 11.
  p.assign(8, 0);
  client->item(12, p, 8, 8, 20);
  EXPECT_TRUE(eventually([&] { return std::atoi(slurp(root / "opt/Brimvex/loglevel.txt").c_str()) == 11; }));
}

TEST_F(Helper, StartsOnlyWithTheModuleAndStopsOnTerm) {
  using helpertest::Spawned;
  // No module under this root: the device cannot be opened, status 1.
  e2e::TempRoot empty;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{helpertest::bin("brimvexfs"), "-d"},
        std::vector<std::string>{helpertest::bin("brimvexfs")}}) {
    Spawned p(args, empty.path(), empty / "out");
    EXPECT_EQ(p.wait(), 1) << args.size();
  }
  {
    Spawned p({helpertest::bin("brimvexfs"), "-x"}, empty.path(), empty / "out");
    EXPECT_EQ(p.wait(), 1);
    EXPECT_NE(slurp(empty / "out").find("Usage: "), std::string::npos);
  }
  // -t 0 is refused and 3 serve; SIGTERM to one ends that one and tells the module once.
  ASSERT_TRUE(client->startDaemon({"-t", "0"}, 3)) << slurp(root / "brimvexfs.out");
  EXPECT_NE(slurp(root / "brimvexfs.out").find("Illegal value: [0]"), std::string::npos);
  EXPECT_EQ(client->state().started, 1);
  kill(client->daemon()->pid(), SIGTERM);
  EXPECT_EQ(client->daemon()->wait(), 0);
  EXPECT_TRUE(eventually([&] { return client->state().halted == 1; }));
}


// A volume of one metadata-only disk: handed over without opening anything.
std::vector<uint8_t> metadataVolume() {
  std::vector<uint8_t> v(VOLINFO_FIXED_SIZE + FSDISK_SIZE, 0);
  e2e::put<uint32_t>(v, 0, static_cast<uint32_t>(v.size()));
  e2e::put<uint32_t>(v, 20, 1);
  e2e::put<uint32_t>(v, 24, 512);
  e2e::put<uint32_t>(v, VOLINFO_FIXED_SIZE + 44, FS_DISK_METADATA);
  return v;
}

// Zombies left among the daemon's processes.
int zombiesOf(pid_t group) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = slurp(e.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 &&
        state == 'Z' && pgrp == group)
      ++n;
  }
  return n;
}

class HelperFuse : public Helper {
 protected:
  void SetUp() override {
    Helper::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    std::filesystem::create_directories(root / "mnt/b");
    writeFile(root / "etc/mnttab", "mdc:/vol " + (root / "mnt/b") + " nfs rw 0 0\n");
    const std::vector<uint8_t> v = metadataVolume();
    HtBytes b{reinterpret_cast<uint64_t>(v.data()), static_cast<uint32_t>(v.size()), 0};
    ASSERT_EQ(chardev_ioctl(client->fd(), HT_SETVOL, &b), 0);
  }
};

TEST_F(HelperFuse, OneServingProcessServesTheFusesOfItsStartUpImport) {
  writeFile(settings(), "FUSE " + (root / "mnt/b") + "\nVER\nexit\n", 0600);
  ASSERT_TRUE(client->startDaemon({}, 1));
  EXPECT_TRUE(eventually([&] {
    const HtState s = client->state();
    return s.added == 1 && s.commands == 1;
  })) << slurp(root / "brimvexfs.log");
  EXPECT_EQ(client->state().held, 0);
}

TEST_F(HelperFuse, FuseAndUnfuseItemsRunTheToolInChildrenNobodyLeavesBehind) {
  ASSERT_TRUE(client->startDaemon());
  const std::string mnt = root / "mnt/b";
  std::vector<char> p(mnt.begin(), mnt.end());
  HtItem h = client->item(FSF_COMMAND_FUSE, p, static_cast<uint32_t>(mnt.size()),
                          static_cast<uint32_t>(mnt.size()));
  EXPECT_EQ(h.result, 0);
  EXPECT_EQ(h.nvalidOut, 0u);
  EXPECT_TRUE(eventually([&] { return client->state().added == 1; })) << slurp(root / "brimvexfs.log");
  p.assign(mnt.begin(), mnt.end());
  h = client->item(FSF_COMMAND_UNFUSE, p, static_cast<uint32_t>(mnt.size()),
                   static_cast<uint32_t>(mnt.size()));
  EXPECT_EQ(h.result, 0);
  EXPECT_TRUE(eventually([&] { return client->state().removed == 1; }));
  EXPECT_TRUE(eventually([&] { return zombiesOf(client->daemon()->pid()) == 0; }));
}


TEST_F(HelperFuse, AScanFusesTheNfsMountsOfTheMountTable) {
  std::filesystem::create_directories(root / "mnt/c");
  writeFile(root / "etc/mnttab", "/dev/sda1 " + (root / "mnt/c") + " ext4 rw 0 0\n" + "mdc:/vol " +
                                     (root / "mnt/b") + " nfs rw 0 0\n");
  ASSERT_TRUE(client->startDaemon({"-l", "6"}));
  std::vector<char> p;
  EXPECT_EQ(client->item(FSF_COMMAND_SCANMOUNTS, p, 0, 0, 6).result, 0);  // the module logs at 6
  EXPECT_TRUE(eventually([&] { return client->state().added == 1; })) << slurp(root / "brimvexfs.log");
  EXPECT_EQ(std::string(client->state().lastMount), root / "mnt/b");
  EXPECT_TRUE(eventually([&] { return slurp(root / "brimvexfs.log").find("daemon: ScanMounts: Fuse of " + (root / "mnt/b") + " result:0") != std::string::npos; }));
  EXPECT_EQ(client->state().hooks, 1);
}


TEST_F(Helper, ForkingStartReturnsOnceItServes) {
  using helpertest::Spawned;
  Spawned p({helpertest::bin("brimvexfs"), "-t", "2", "-f", root / "forked.log"}, root.path(),
            root / "forked.out");
  const pid_t group = p.pid();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_TRUE(eventually([&] { return client->readers() == 2; }));
  EXPECT_EQ(client->state().started, 1);
  kill(-group, SIGTERM);
  // Each serving process reports its end once; a signalled read ends the queue for all.
  EXPECT_TRUE(eventually([&] { return client->readers() == 0 && client->state().halted >= 1; }));
  EXPECT_LE(client->state().halted, 2);
}

}  // namespace
