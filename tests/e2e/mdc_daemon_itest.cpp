// brimvexd end to end: the real program in a private network namespace with
// the test back end in its library directory, driven over UDP port 5501.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mdc/testbackend/testbackend.h"
#include "support.h"

using namespace e2e;

namespace {

using Msg = std::vector<uint8_t>;

constexpr const char* kLib = "libtestbackend.so";
// Room for an answer on a busy machine; only a lost daemon takes this long.
constexpr int kAnswerMs = 60000;

// One request and the daemon's answer to it.
Msg exchange(const Msg& request) { return udpExchange(request, kAnswerMs); }

class MdcDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    ns = std::make_unique<NetNamespace>();
    if (!ns->ok()) GTEST_SKIP() << ns->error();
    ASSERT_FALSE(root.path().empty());
    root.write("smb.conf", "[vol1]\n   path = /export/vol1\n");
    env["BRIMVEX_SMBPATH"] = root / "smb.conf";
  }
  void TearDown() override {
    daemon.stop();
    ns.reset();
  }

  void installBackend(const std::string& script = "volume vol1 /export/vol1 2\n") {
    root.install(libPath(kLib), std::string("opt/Brimvex/lib/") + kLib);
    root.write(std::string("opt/Brimvex/testbackend/") + kLib + ".script", script);
  }
  bool start(std::vector<std::string> options = {}) {
    return daemon.start(options, env, kAnswerMs);
  }
  std::vector<std::string> calls() { return testbackend::readCalls(root.path(), kLib); }
  int countCalls(const std::string& prefix) {
    int n = 0;
    for (auto& c : calls()) n += c.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
  bool logHas(const std::string& text, int timeoutMs = 0) {
    return fileContains(daemon.logPath(), text, timeoutMs);
  }

  Msg stringCmd(const std::string& text) {
    Msg m = lanRequest(7, 2128, ++id);
    putFsuni(m, 80, text);
    return m;
  }
  // The lease granted at 52: the one asked for, plus the time the handler
  // took (however long that was on a busy machine).
  static void expectLease(const Msg& reply, uint32_t lease) {
    EXPECT_GE(get<uint32_t>(reply, 52), lease);
    EXPECT_LE(get<uint32_t>(reply, 52), lease + kAnswerMs);
  }
  static std::string cookie(const Msg& m, size_t off) {
    std::string s;
    for (size_t i = off; i < off + 32 && i < m.size() && m[i] != 0; ++i) s += char(m[i]);
    return s;
  }
  // A reply to request: its code negated, its message ID, its length field.
  static void expectReplyTo(const Msg& reply, const Msg& request, size_t length) {
    ASSERT_GE(reply.size(), 48u);
    EXPECT_EQ(get<int32_t>(reply, 24), -get<int32_t>(request, 24));
    EXPECT_EQ(get<uint64_t>(reply, 8), get<uint64_t>(request, 8));
    EXPECT_EQ(get<uint32_t>(reply, 28), reply.size());
    if (length != 0) {
      EXPECT_EQ(reply.size(), length);
    }
  }

  std::unique_ptr<NetNamespace> ns;
  TempRoot root;
  std::map<std::string, std::string> env;
  Brimvexd daemon{root};
  uint64_t id = 0;
};

TEST_F(MdcDaemonTest, ServesEveryFunction) {
  installBackend();
  ASSERT_TRUE(start());

  Msg probe = lanRequest(99, 48, ++id);
  Msg r = exchange(probe);
  expectReplyTo(r, probe, 48);
  EXPECT_EQ(get<uint32_t>(r, 36), 8u);

  Msg gv = getVolumeMsg(++id, "vol1");
  r = exchange(gv);
  expectReplyTo(r, gv, 192 + 80 * 2);
  EXPECT_EQ(get<int32_t>(r, 48), 0);
  EXPECT_EQ(get<uint32_t>(r, 88 + 20), 2u);  // nDisks
  EXPECT_EQ(cookie(r, 88 + 32), "vol:vol1");

  Msg im = getInitialMapMsg(++id, "vol1", "/dir/f", 1);
  r = exchange(im);
  expectReplyTo(r, im, 0);
  ASSERT_GE(r.size(), 160u + 64u + 16u);
  EXPECT_EQ(get<int32_t>(r, 48), 0);
  expectLease(r, 5000);  // default read lease
  uint32_t key = get<uint32_t>(r, 56);
  EXPECT_EQ(cookie(r, 96), "file:0");
  EXPECT_EQ(cookie(r, 128), "vol:vol1");
  EXPECT_EQ(get<int32_t>(r, 160 + 24), 1);  // nExtents
  EXPECT_EQ(countCalls("FS_GetCookies /export/vol1/dir/f"), 1);

  Msg em = extendedMapMsg(++id, key, 4096, 0);
  r = exchange(em);
  expectReplyTo(r, em, 0);
  EXPECT_EQ(get<int32_t>(r, 48), 0);
  expectLease(r, 5000);
  EXPECT_EQ(countCalls("FS_GetLockedMap vol:vol1 file:0 4096 -1 "), 1);

  Msg ss = setSizeMsg(++id, key, 8192);
  r = exchange(ss);
  expectReplyTo(r, ss, 72);
  EXPECT_EQ(get<int32_t>(r, 48), 0);
  expectLease(r, 5000);
  EXPECT_EQ(countCalls("FS_SetFileSizes vol:vol1 file:0 0 8192 -1 -1"), 1);

  Msg cl = closeMsg(++id, key, 8192);
  r = exchange(cl);
  expectReplyTo(r, cl, 88);
  EXPECT_EQ(get<int32_t>(r, 48), 0);
  EXPECT_EQ(countCalls("FS_UnlockMap vol:vol1 file:0"), 1);

  // The lease is gone.
  Msg again = closeMsg(++id, key, -1);
  r = exchange(again);
  expectReplyTo(r, again, 88);
  EXPECT_EQ(get<int32_t>(r, 48), 407);
  Msg em2 = extendedMapMsg(++id, key, 0, 0);
  r = exchange(em2);
  expectReplyTo(r, em2, 0);
  EXPECT_EQ(get<int32_t>(r, 48), 407);

  Msg unknownShare = getVolumeMsg(++id, "nosuchshare");
  r = exchange(unknownShare);
  expectReplyTo(r, unknownShare, 274);
  EXPECT_EQ(get<int32_t>(r, 48), 3);

  Msg sc = stringCmd("HELLO there");
  r = exchange(sc);
  expectReplyTo(r, sc, 2132);
  EXPECT_EQ(get<int32_t>(r, 48), 0);

  Msg dump = lanRequest(6, 48, ++id);
  r = exchange(dump);
  expectReplyTo(r, dump, 48);
  EXPECT_EQ(get<uint32_t>(r, 36), 8u);
}

TEST_F(MdcDaemonTest, StartupLinesAndOneSharedLog) {
  installBackend();
  ASSERT_TRUE(start());
  EXPECT_TRUE(logHas("Brimvex mdc daemon logging started."));
  EXPECT_TRUE(logHas("brimvexd started. Threads:10 Sem:FALSE Tracker:100", kAnswerMs));
  // The back end's own log line lands in the daemon's log file.
  EXPECT_TRUE(logHas("testbackend libtestbackend.so: FS_Init 0"));
  EXPECT_TRUE(logHas("Successfully loaded library " + root.path() + "/opt/Brimvex/lib/" + kLib));
  EXPECT_EQ(countCalls("FS_SetLog 2 -"), 1);
  daemon.stop();

  ASSERT_TRUE(start({"-t", "3", "-s", "1", "-m", "0"}));
  EXPECT_TRUE(logHas("brimvexd started. Threads:3 Sem:TRUE Tracker:0", kAnswerMs));
  Msg gv = getVolumeMsg(++id, "vol1");
  EXPECT_EQ(get<int32_t>(exchange(gv), 48), 0);
}

TEST_F(MdcDaemonTest, DuplicateRequestsRunTheHandlerOnce) {
  const std::string fifo = root / "map.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string script = std::string("opt/Brimvex/testbackend/") + kLib + ".script";
  for (const char* sem : {"0", "1"}) {
    SCOPED_TRACE(std::string("-s ") + sem);
    daemon.stop();
    std::filesystem::remove(testbackend::callsPath(root.path(), kLib));
    installBackend("volume vol1 /export/vol1 1\nblock " + fifo + "\n");
    ASSERT_TRUE(start({"-l", "4", "-s", sem}));

    // Two copies of one request from two ports of this host, the second
    // while the first is being handled (its map waits on the FIFO): one
    // handler run. With the handler semaphore off the second copy is
    // dropped; with it on, it waits and gets the stored reply.
    Msg im = getInitialMapMsg(++id, "vol1", "/f", 1);
    Msg first, second;
    std::thread t([&] { first = exchange(im); });
    EXPECT_TRUE(waitFor([&] { return countCalls("FS_GetLockedMap ") == 1; }, kAnswerMs));
    std::thread t2;
    if (sem[0] == '0') {
      udpSend(im);
      EXPECT_TRUE(logHas("Dropping duplicate message.", kAnswerMs));
    } else {
      t2 = std::thread([&] { second = exchange(im); });
    }
    int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "g", 1), 1);
    close(fd);
    t.join();
    if (t2.joinable()) t2.join();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(get<int32_t>(first, 48), 0);
    if (sem[0] == '1') {
      EXPECT_EQ(second, first);
    }
    // A later copy is answered from the stored reply.
    root.write(script, "volume vol1 /export/vol1 1\n");
    Msg third = exchange(im);
    EXPECT_EQ(third, first);
    EXPECT_EQ(countCalls("FS_GetCookies "), 1);
    EXPECT_EQ(countCalls("FS_GetLockedMap "), 1);

    // Without the tracking flag the handler runs again, for the same lease.
    Msg untracked = im;
    put<uint32_t>(untracked, 32, 0);
    Msg r = exchange(untracked);
    EXPECT_EQ(get<int32_t>(r, 48), 0);
    EXPECT_EQ(get<uint32_t>(r, 56), get<uint32_t>(first, 56));
    EXPECT_EQ(countCalls("FS_GetCookies "), 2);
  }
}

// Handlers in parallel (-s 0) on a few files: every request is answered, and
// every map under a live lease finds its file locked (the back end answers
// 101 otherwise).
TEST_F(MdcDaemonTest, ParallelHandlersKeepLiveMapsLocked) {
  installBackend("volume vol1 /export/vol1 1\nstrict\nquiet\n");
  ASSERT_TRUE(start({"-s", "0", "-t", "16"}));
  constexpr int kClients = 12;
  constexpr int kRounds = 40;
  std::atomic<int> good{0}, bad{0};
  std::atomic<uint64_t> nextId{1000};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string name = "/p" + std::to_string((c + i) % 3);
        Msg im = exchange(getInitialMapMsg(++nextId, "vol1", name, 1));
        if (get<int32_t>(im, 48) != 0 || im.size() < 160) {
          ++bad;
          continue;
        }
        const uint32_t key = get<uint32_t>(im, 56);
        Msg em = exchange(extendedMapMsg(++nextId, key, 4096, 0));
        Msg cl = exchange(closeMsg(++nextId, key, -1));
        if (em.size() >= 52 && get<int32_t>(em, 48) == 0 && cl.size() == 88 &&
            get<int32_t>(cl, 48) == 0) {
          ++good;
        } else {
          ++bad;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(good.load(), kClients * kRounds);
}

// Processes whose parent is this one and whose command is brimvexd.
std::vector<pid_t> brimvexdChildren() {
  std::vector<pid_t> pids;
  DIR* d = opendir("/proc");
  while (dirent* e = d ? readdir(d) : nullptr) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::string status = readFile("/proc/" + std::string(e->d_name) + "/status");
    if (status.find("Name:\tbrimvexd\n") == std::string::npos) continue;
    if (status.find("\nPPid:\t" + std::to_string(getpid()) + "\n") == std::string::npos) continue;
    pids.push_back(pid);
  }
  if (d) closedir(d);
  return pids;
}

TEST_F(MdcDaemonTest, SecondDaemonExitsOne) {
  installBackend();
  ASSERT_TRUE(start());

  Process second;
  std::string log2 = root / "second.log";
  env["BRIMVEX_ROOT"] = root.path();
  ASSERT_TRUE(second.start({binPath("brimvexd"), "-d", "-f", log2}, env, root / "second.out",
                           root / "second.err"));
  EXPECT_EQ(second.wait(kAnswerMs), 1);
  EXPECT_TRUE(fileContains(log2, "DGRAM_BindListener failed 1104.  May be another brimvexd running."));

  // Forking: the starting command itself reports the failed bind.
  Process forking;
  ASSERT_TRUE(forking.start({binPath("brimvexd"), "-f", root / "third.log"}, env,
                            root / "third.out", root / "third.err"));
  EXPECT_EQ(forking.wait(kAnswerMs), 1);

  // With the port free the starting command returns 0 once the child serves.
  daemon.stop();
  becomeSubreaper();
  Process background;
  ASSERT_TRUE(background.start({binPath("brimvexd"), "-f", root / "fourth.log"}, env,
                               root / "fourth.out", root / "fourth.err"));
  EXPECT_EQ(background.wait(kAnswerMs), 0);
  Msg probe = lanRequest(99, 48, ++id);
  EXPECT_EQ(exchange(probe).size(), 48u);
  std::vector<pid_t> children = brimvexdChildren();
  EXPECT_EQ(children.size(), 1u);
  for (pid_t p : children) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
}

TEST_F(MdcDaemonTest, RefusedOptions) {
  std::string usageHead = "Usage: " + binPath("brimvexd") + " [-d] [-l(value)] [-t(value)]\n";
  env["BRIMVEX_ROOT"] = root.path();
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-x"}, {"-d", "-l"}, {"-d", "-f", std::string(100, 'f')}}) {
    Process p;
    args.insert(args.begin(), binPath("brimvexd"));
    ASSERT_TRUE(p.start(args, env, root / "opt.out", root / "opt.err"));
    EXPECT_EQ(p.wait(kAnswerMs), 1) << args[1];
    EXPECT_EQ(readFile(root / "opt.err").rfind(usageHead, 0), 0u) << args[1];
  }
}

TEST_F(MdcDaemonTest, BadInputGetsClearAnswersAndTheDaemonKeepsServing) {
  installBackend();
  ASSERT_TRUE(start());

  // Short datagrams, lying lengths and bodies shorter than their function's.
  struct Bad {
    const char* what;
    Msg m;
  };
  std::vector<Bad> bad;
  Msg short47 = lanRequest(99, 48, ++id);
  short47.pop_back();
  bad.push_back({"47 bytes", short47});
  Msg len20 = lanRequest(1, 48, ++id);
  put<uint32_t>(len20, 28, 20);
  bad.push_back({"length field 20", len20});
  Msg lying = getInitialMapMsg(++id, "vol1", "/f", 1);
  lying.resize(100);
  bad.push_back({"length field above the datagram", lying});
  Msg shortBody = lanRequest(2, 100, ++id);
  bad.push_back({"GetInitialMap of 100 bytes", shortBody});
  Msg shortClose = lanRequest(5, 60, ++id);
  bad.push_back({"Close of 60 bytes", shortClose});
  for (const Bad& b : bad) {
    Msg r = exchange(b.m);
    ASSERT_EQ(r.size(), 48u) << b.what;
    EXPECT_EQ(get<uint32_t>(r, 36), 6u) << b.what;
  }
  EXPECT_EQ(countCalls("FS_GetCookies "), 0);

  // Random datagrams, some with a plausible header.
  std::mt19937 rng(20240601);
  const int32_t codes[] = {1, 2, 3, 4, 5, 6, 7, 99, -1, 150};
  for (int i = 0; i < 400; ++i) {
    Msg m(rng() % 2400);
    for (auto& b : m) b = static_cast<uint8_t>(rng());
    if (m.size() >= 48 && i % 2 == 0) {
      put<uint32_t>(m, 0, i % 4 == 0 ? 1u : 0x01000000u);
      put<int32_t>(m, 24, codes[rng() % 10]);
      put<uint32_t>(m, 28, rng() % 2 ? static_cast<uint32_t>(m.size()) : rng());
    }
    udpSend(m);
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Msg probe = lanRequest(99, 48, ++id);
  EXPECT_TRUE(waitFor([&] { return udpExchange(probe, 200).size() == 48; }, kAnswerMs));
  Msg gv = getVolumeMsg(++id, "vol1");
  Msg r = exchange(gv);
  expectReplyTo(r, gv, 352);
  EXPECT_EQ(get<int32_t>(r, 48), 0);
  EXPECT_TRUE(daemon.process().running() && daemon.process().wait(0) == -1);
}

TEST_F(MdcDaemonTest, NoBackEndStillAnswers) {
  std::filesystem::create_directories(root / "opt/Brimvex/lib");
  ASSERT_TRUE(start());
  EXPECT_TRUE(logHas("it seems to be empty."));
  Msg gv = getVolumeMsg(++id, "vol1");
  EXPECT_EQ(get<int32_t>(exchange(gv), 48), 405);
  Msg im = getInitialMapMsg(++id, "vol1", "/f", 1);
  EXPECT_EQ(get<int32_t>(exchange(im), 48), 405);
  for (Msg m : {extendedMapMsg(++id, 1, 0, 0), setSizeMsg(++id, 1, 10), closeMsg(++id, 1, 10)}) {
    EXPECT_EQ(get<int32_t>(exchange(m), 48), 407) << get<int32_t>(m, 24);
  }
}

TEST_F(MdcDaemonTest, LogCommandSetsThresholdAndBackEnds) {
  installBackend();
  ASSERT_TRUE(start());
  Msg sc = stringCmd("LOG 5 mdc.log");
  Msg r = exchange(sc);
  expectReplyTo(r, sc, 2132);
  EXPECT_EQ(get<int32_t>(r, 48), 0);
  EXPECT_EQ(countCalls("FS_SetLog 5 -"), 1);
  Msg probe = lanRequest(99, 48, ++id);
  exchange(probe);
  EXPECT_TRUE(fileContains(root / "opt/Brimvex/log/mdc.log", "LANSERVER", kAnswerMs));
}

// The string command is served to this host only: from another address of
// the namespace it is refused and changes nothing.
TEST_F(MdcDaemonTest, StringCommandOnlyFromLoopback) {
  installBackend();
  ASSERT_TRUE(NetNamespace::addLoopbackAlias("10.55.0.1")) << std::strerror(errno);
  ASSERT_TRUE(start());
  Msg sc = stringCmd("LOG 11 other.log");
  Msg r = udpExchange(sc, kAnswerMs, 5501, "10.55.0.1", "10.55.0.1");
  expectReplyTo(r, sc, 2132);
  EXPECT_EQ(get<int32_t>(r, 48), 408);
  EXPECT_EQ(countCalls("FS_SetLog 11"), 0);
  EXPECT_FALSE(std::filesystem::exists(root / "opt/Brimvex/log/other.log"));
  EXPECT_TRUE(logHas("SP_LanSendStringCmd: refused from 10.55.0.1"));

  // Other requests from that address are served.
  Msg gv = getVolumeMsg(++id, "vol1");
  EXPECT_EQ(get<int32_t>(udpExchange(gv, kAnswerMs, 5501, "10.55.0.1", "10.55.0.1"), 48), 0);
}

// Log lines to a standard output nobody reads any more (-f SCREEN on a pipe
// whose reader is gone) are lost; the daemon keeps serving.
TEST_F(MdcDaemonTest, ClosedStandardOutputDoesNotEndTheDaemon) {
  installBackend();
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  close(fds[0]);
  env["BRIMVEX_ROOT"] = root.path();
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) envText.push_back(*e);
  for (auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string prog = binPath("brimvexd");
  std::vector<std::string> argv = {prog, "-d", "-f", "SCREEN"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(fds[1], 1);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(fds[1]);
  auto alive = [&] { return waitpid(pid, nullptr, WNOHANG) == 0; };
  Msg probe = lanRequest(99, 48, ++id);
  const bool served =
      waitFor([&] { return !alive() || udpExchange(probe, 200).size() == 48; }, kAnswerMs) && alive();
  if (served) {
    // A refused path is logged at level 2.
    Msg im = getInitialMapMsg(++id, "vol1", "/dir/../../etc/passwd", 1);
    Msg r = exchange(im);
    EXPECT_EQ(get<int32_t>(r, 48), 406);
    Msg again = lanRequest(99, 48, ++id);
    EXPECT_EQ(exchange(again).size(), 48u);
  }
  EXPECT_TRUE(served);
  EXPECT_TRUE(alive());
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The one test that waits for a real expiry: lease plus 30 s of grace, found
// by a purge pass at most 5 s later.
TEST_F(MdcDaemonTest, ExpiredLeaseIsPurgedAndTheMapUnlocked) {
  installBackend();
  ASSERT_TRUE(start());
  Msg im = getInitialMapMsg(++id, "vol1", "/expiring", 1, -1, -1, 1000);
  Msg r = exchange(im);
  ASSERT_EQ(get<int32_t>(r, 48), 0);
  expectLease(r, 1000);
  uint32_t key = get<uint32_t>(r, 56);
  EXPECT_EQ(countCalls("FS_UnlockMap "), 0);
  EXPECT_TRUE(waitFor([&] { return countCalls("FS_UnlockMap vol:vol1 file:0") == 1; }, 180000));
  Msg em = extendedMapMsg(++id, key, 0, 0);
  EXPECT_EQ(get<int32_t>(exchange(em), 48), 407);
}

}  // namespace
