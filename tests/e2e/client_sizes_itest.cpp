// End to end on the whole system: the size a writer was acknowledged stays
// the file's size, through other opens of the file, a stopped helper and a
// lease that ran out while another client wrote the file anew.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "client_fixtures.h"

namespace e2e {
namespace {

// Waits until file exists (a writer on the client host signals a step).
bool appears(const std::string& file) {
  return waitFor([&] { return access(file.c_str(), F_OK) == 0; }, 120000);
}

// The controller forgets a lease only when it has run out and its grace has
// passed (write lease 8 s with "LEASE 5000 8000", 30 s of grace, a purge
// every 5 s): the cases that need a lease gone let that time pass.
void letTheLeaseRunOut() { std::this_thread::sleep_for(std::chrono::seconds(50)); }

// Writes n bytes of src from offset off through the shell's descriptor 3.
std::string writeStep(const std::string& src, int64_t off, int64_t n) {
  return "dd if=" + shellQuote(src) + " bs=" + std::to_string(n) + " skip=" + std::to_string(off) +
         " count=1 iflag=skip_bytes,fullblock status=none >&3";
}

// A writer grows a file inside its preallocation while readers open, read
// and close it between its writes: their opens share its record, and the
// size NFS shows them (older than the writer's) must not become the size the
// writer's close sends.
TEST_F(FusedClient, ReadersOpeningAGrowingFileLeaveTheWritersSize) {
  const std::string src = st().scratch() + "/grow.src";
  const std::string data = randomFile(src, 30000, 51);
  const std::string f = st().mnt() + "/grow.bin";
  std::string out;
  const std::string script = "exec 3>" + shellQuote(f) + " && " + writeStep(src, 0, 15000) +
                             " && md5sum " + shellQuote(f) + " && tail -c 100 " + shellQuote(f) +
                             " >/dev/null && " + writeStep(src, 15000, 15000) + " && md5sum " +
                             shellQuote(f) + " && exec 3>&-";
  ASSERT_EQ(st().client(script, &out), 0) << out;
  expectEverywhere(st(), "grow.bin", data);
}

// The helper is stopped (SIGTERM) while writers hold their files: their
// closes cannot reach the controller, so the sizes go over NFS and the files
// keep them after the leases ran out; opens meanwhile go to NFS, and once a
// helper is started again fused opens work.
TEST_F(FreshClient, HelperStoppedUnderWritersKeepsTheClosedFilesSizes) {
  fuse();
  std::string out;
  ASSERT_EQ(st().config("LEASE 5000 8000", &out), 0) << out;
  const std::string src = st().scratch() + "/w.src";
  const std::string data = randomFile(src, 3 * 1048576 + 4321, 52);
  const std::string gate = st().scratch() + "/go";
  std::string outs[2];
  int rcs[2] = {-1, -1};
  std::thread writers[2];
  for (int i = 0; i < 2; ++i) {
    const std::string f = st().mnt() + "/w" + std::to_string(i) + ".bin";
    const std::string ready = st().scratch() + "/ready" + std::to_string(i);
    const std::string script = "exec 3>" + shellQuote(f) + " && " + writeStep(src, 0, 3 * 1048576 + 4321) +
                               " && touch " + shellQuote(ready) + " && while [ ! -e " + shellQuote(gate) +
                               " ]; do sleep 0.05; done; exec 3>&-";
    writers[i] = std::thread([&, i, script] { rcs[i] = st().client(script, &outs[i]); });
  }
  struct Join {
    std::thread* t;
    std::string gate;
    ~Join() {
      rig::run("touch " + shellQuote(gate));
      for (int i = 0; i < 2; ++i)
        if (t[i].joinable()) t[i].join();
    }
  } join{writers, gate};
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(appears(st().scratch() + "/ready" + std::to_string(i))) << i;

  const pid_t helper = st().pid("CLI_HELPER");
  ASSERT_GT(helper, 0);
  ASSERT_EQ(kill(helper, SIGTERM), 0);
  ASSERT_TRUE(waitFor([&] { return kill(helper, 0) != 0; }, 60000));
  rig::run("touch " + shellQuote(gate));
  for (auto& t : writers) t.join();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(rcs[i], 0) << outs[i];

  // A new file meanwhile: NFS serves it.
  ASSERT_EQ(st().client("cp " + shellQuote(src) + " " + shellQuote(st().mnt() + "/nfs.bin"), &out), 0) << out;
  letTheLeaseRunOut();
  for (const char* name : {"w0.bin", "w1.bin", "nfs.bin"}) expectEverywhere(st(), name, data);

  // A helper again (its processes ended by this case).
  std::string pidText;
  ASSERT_EQ(st().client("setsid " + shellQuote(st().clientRoot() + "/opt/Brimvex/bin/brimvexfs") +
                            " -d -l 4 -f " + shellQuote(st().clientRoot() + "/log/brimvexfs2.log") +
                            " </dev/null >/dev/null 2>&1 & echo $!",
                        &pidText),
            0)
      << pidText;
  const pid_t again = static_cast<pid_t>(std::atoi(pidText.c_str()));
  ASSERT_GT(again, 0) << pidText;
  struct Stop {
    pid_t p;
    ~Stop() {
      rig::run("pkill -TERM -s " + std::to_string(p));
      waitFor([&] { return kill(p, 0) != 0; }, 30000);
      rig::run("pkill -KILL -s " + std::to_string(p));
    }
  } stop{again};
  const Stats before = st().stats();
  int n = 0;
  EXPECT_TRUE(waitFor(
      [&] {
        const std::string name = st().mnt() + "/again" + std::to_string(n++) + ".bin";
        st().client("cp " + shellQuote(src) + " " + shellQuote(name));
        return st().stats().fusedWrite >= before.fusedWrite + static_cast<int64_t>(data.size());
      },
      120000))
      << st().stats().text;
  expectEverywhere(st(), "again" + std::to_string(n - 1) + ".bin", data);
}

// The controller restarts under a writer that goes on writing long after,
// renewing its lease (30 s) on the way: the lease the controller forgot is
// taken anew, so the writer (ONFAIL ERROR, the default) sees no error, and
// every byte and the size, not the forgotten preallocation, are there.
TEST_F(FreshClient, WriterRidesThroughAControllerRestart) {
  fuse();
  std::string out;
  ASSERT_EQ(st().config("LEASE 5000 30000", &out), 0) << out;
  const std::string src = st().scratch() + "/long.src";
  constexpr int kMiB = 48;
  const std::string data = randomFile(src, kMiB * 1048576 + 999, 55);
  const std::string dst = st().mnt() + "/long.bin";
  Process writer;
  const std::string cmd = "bash " + shellQuote(stackScript()) + " run-client " + shellQuote(st().dir()) +
                          " bash -c " +
                          shellQuote("for i in $(seq 0 " + std::to_string(kMiB) + "); do dd if=" + shellQuote(src) +
                                     " bs=1048576 skip=$i count=1 status=none || exit 1; sleep 0.6; done | dd of=" +
                                     shellQuote(dst) + " bs=65536 iflag=fullblock status=none");
  ASSERT_TRUE(writer.start({"/bin/bash", "-c", cmd}, {}, st().scratch() + "/long.out", st().scratch() + "/long.err"));
  ASSERT_TRUE(waitFor([&] { return st().stats().fusedWrite >= 2 * 1048576; }, 60000)) << st().stats().text;
  ASSERT_TRUE(st().killMdc());
  ASSERT_TRUE(st().startMdc(&out)) << out;
  EXPECT_EQ(writer.wait(300000), 0) << readFile(st().scratch() + "/long.err");
  expectEverywhere(st(), "long.bin", data);
}

// Client 1 writes a file and is stopped past its lease; client 2 writes the
// file anew, larger, and closes it; client 1 goes on: its write fails, and
// its close must not cut what client 2 was acknowledged.
TEST(TwoClients, ALeaseThatRanOutNeverCutsAnotherClientsNewerFile) {
  const std::string why = stackUnavailable();
  if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
  ClientStack st(1024, 2);
  ASSERT_TRUE(st.ok()) << st.error();
  std::string out;
  ASSERT_EQ(st.fuse(&out), 0) << out;
  ASSERT_EQ(st.config2("FUSE " + shellQuote(st.mnt2()), &out), 0) << out;
  ASSERT_EQ(st.config("LEASE 5000 8000", &out), 0) << out;
  const std::string src1 = st.scratch() + "/one.src", src2 = st.scratch() + "/two.src";
  randomFile(src1, 4 << 20, 53);
  const std::string data2 = randomFile(src2, 8 << 20, 54);
  const std::string ready = st.scratch() + "/ready", gate = st.scratch() + "/go";
  const std::string f1 = st.mnt() + "/shared.bin";
  // One open, no duplicate closed in between: the lease stays the one it
  // took for the first write.
  const std::string py =
      "import os, sys, time\n"
      "src, f, ready, gate = sys.argv[1:5]\n"
      "data = open(src, 'rb').read()\n"
      "fd = os.open(f, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)\n"
      "os.write(fd, data)\n"
      "open(ready, 'w').close()\n"
      "while not os.path.exists(gate): time.sleep(0.05)\n"
      "try:\n"
      "    os.write(fd, data[:65536]); print('write=0')\n"
      "except OSError as e:\n"
      "    print('write=1', e)\n"
      "try:\n"
      "    os.close(fd); print('close=0')\n"
      "except OSError as e:\n"
      "    print('close=1', e)\n";
  const std::string script = "python3 -c " + shellQuote(py) + " " + shellQuote(src1) + " " + shellQuote(f1) + " " +
                             shellQuote(ready) + " " + shellQuote(gate);
  std::string out1;
  std::thread writer([&] { st.client(script, &out1); });
  const pid_t kh = st.pid("CLI_KH");
  struct Resume {
    pid_t kh;
    std::string gate;
    std::thread* t;
    ~Resume() {
      kill(kh, SIGCONT);
      rig::run("touch " + shellQuote(gate));
      if (t->joinable()) t->join();
    }
  } resume{kh, gate, &writer};
  ASSERT_TRUE(appears(ready)) << out1;
  const Stats before = st.stats();
  ASSERT_GT(kh, 0);
  ASSERT_EQ(kill(kh, SIGSTOP), 0);
  letTheLeaseRunOut();

  ASSERT_EQ(st.client2("dd if=" + shellQuote(src2) + " of=" + shellQuote(st.mnt2() + "/shared.bin") +
                           " bs=1M conv=fsync status=none",
                       &out),
            0)
      << out;
  ASSERT_TRUE(waitFor([&] { return slurp(st.vol() + "/shared.bin") == data2; }, 60000))
      << "client 2's file reached the controller";

  ASSERT_EQ(kill(kh, SIGCONT), 0);
  rig::run("touch " + shellQuote(gate));
  writer.join();
  Stats after;
  EXPECT_NE(out1.find("write=1"), std::string::npos) << "client 1's write after its lease ran out: " << out1;
  EXPECT_TRUE(waitFor([&] { return (after = st.stats()).closes > before.closes; }, 60000)) << after.text << out1;
  expectEverywhere(st, "shared.bin", data2);
  std::string via2;
  ASSERT_EQ(st.client2("cat " + shellQuote(st.mnt2() + "/shared.bin"), &via2), 0);
  EXPECT_TRUE(via2 == data2) << "client 2 reads " << via2.size() << " bytes";
}

}  // namespace
}  // namespace e2e
