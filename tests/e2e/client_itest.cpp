// End to end on the whole system: applications on the client host write and
// read files through the fused NFS mount; the bytes are checked through the
// mount, through the controller's own mount and on the shared disk at the
// blocks the controller maps; faults end in NFS or a clear error, never in
// wrong or lost bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client_fixtures.h"

namespace e2e {
namespace {

TEST_F(FusedClient, CommonToolsMoveTheBytesOnTheSharedDisk) {
  const std::string src = st().scratch() + "/src.bin";
  const std::string data = randomFile(src, 3000017, 1);
  const Stats before = st().stats();
  ASSERT_GE(before.fusedWrite, 0) << before.text;

  struct Case {
    const char* name;
    std::string cmd;  // %S the source, %D the destination
    std::string want;
  };
  // dd with seek and notrunc: the model applies the same writes.
  std::string seekModel = data;
  {
    const std::string part = data.substr(0, 7777 * 20);
    seekModel.replace(7777 * 3, part.size(), part);
  }
  std::string shortDirect = data.substr(0, 1048576 * 2);
  const std::vector<Case> cases = {
      {"cp", "cp %S %D", data},
      {"dd4k", "dd if=%S of=%D bs=4096 status=none", data},
      {"dd64kdirect", "dd if=%S of=%D bs=65536 count=45 oflag=direct status=none && dd if=%S of=%D bs=65536 "
                      "skip=45 seek=45 conv=notrunc status=none",
       data},
      {"dd1mdirect", "dd if=%S of=%D bs=1M count=2 oflag=direct status=none", shortDirect},
      {"ddseek", "cp %S %D && dd if=%S of=%D bs=7777 count=20 seek=3 conv=notrunc status=none", seekModel},
      {"ddodd", "dd if=%S of=%D bs=12345 status=none", data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cmd = c.cmd, out;
    const std::string dst = st().mnt() + "/" + c.name + ".bin";
    for (size_t p; (p = cmd.find("%S")) != std::string::npos;) cmd.replace(p, 2, shellQuote(src));
    for (size_t p; (p = cmd.find("%D")) != std::string::npos;) cmd.replace(p, 2, shellQuote(dst));
    ASSERT_EQ(st().client(cmd, &out), 0) << out;
    expectEverywhere(st(), std::string(c.name) + ".bin", c.want);
    // Read back with O_DIRECT and several block sizes through the mount.
    for (const char* bs : {"4096", "65536", "1M"}) {
      std::string back;
      ASSERT_EQ(st().client("dd if=" + shellQuote(dst) + " bs=" + bs + " iflag=direct status=none", &back), 0);
      EXPECT_TRUE(back == c.want) << "dd iflag=direct bs=" << bs << " read " << back.size() << " bytes";
    }
  }

  // tar: a tree into the mount, then extracted from the mount into the mount.
  const std::string tree = st().scratch() + "/tree";
  std::filesystem::create_directories(tree + "/sub");
  std::map<std::string, std::string> files;
  files["a.txt"] = randomFile(tree + "/a.txt", 1, 2);
  files["sub/b.bin"] = randomFile(tree + "/sub/b.bin", 70001, 3);
  files["sub/c.bin"] = randomFile(tree + "/sub/c.bin", 1048576 + 513, 4);
  files["empty"] = randomFile(tree + "/empty", 0, 5);
  std::string out;
  ASSERT_EQ(st().client("tar -C " + shellQuote(tree) + " -cf " + shellQuote(st().mnt() + "/t.tar") + " .", &out), 0)
      << out;
  ASSERT_EQ(st().client("mkdir -p " + shellQuote(st().mnt() + "/x") + " && tar -C " +
                            shellQuote(st().mnt() + "/x") + " -xf " + shellQuote(st().mnt() + "/t.tar"),
                        &out),
            0)
      << out;
  for (auto& [rel, want] : files) expectEverywhere(st(), "x/" + rel, want);

  // The small program: odd offsets, appends.
  const std::string ref = st().scratch() + "/pattern.ref";
  ASSERT_EQ(st().client(shellQuote(tool()) + " pattern " + shellQuote(st().mnt() + "/pattern.bin") + " " +
                            shellQuote(ref),
                        &out),
            0)
      << out;
  expectEverywhere(st(), "pattern.bin", slurp(ref));

  const Stats after = st().stats();
  EXPECT_GT(after.fusedWrite, before.fusedWrite + 6 * 3000000) << after.text;
  EXPECT_GT(after.fusedRead, before.fusedRead + 3000000) << after.text;
  EXPECT_EQ(after.unfusedWrite, before.unfusedWrite) << after.text;
  EXPECT_EQ(after.unfusedRead, before.unfusedRead) << after.text;
  EXPECT_GT(after.initialMaps, before.initialMaps) << after.text;
  EXPECT_GT(after.closes, before.closes) << after.text;
}

// Everyday rewrites of files that already exist: a smaller file over a
// larger one, appends, truncations down and up, in-place edits. Each is run
// on the mount and on a local copy; the results match everywhere.
TEST_F(FusedClient, RewritesAndTruncationsOfExistingFiles) {
  const std::string big = st().scratch() + "/rw-big", small = st().scratch() + "/rw-small";
  randomFile(big, 3000000, 31);
  randomFile(small, 7777, 32);
  const std::string ref = st().scratch() + "/rw-ref";
  ASSERT_EQ(rig::run("mkdir -p " + shellQuote(ref)), 0);
  const std::string b = shellQuote(big), s = shellQuote(small);
  struct Case {
    const char* name;
    std::string script;  // on the file $F
  } cases[] = {
      {"smaller-over", "cp " + b + " \"$F\" && cp " + s + " \"$F\""},
      {"redirect-over", "cp " + b + " \"$F\" && cat " + s + " > \"$F\""},
      {"appends", "cp " + s + " \"$F\" && cat " + s + " >> \"$F\" && cat " + b + " >> \"$F\""},
      {"overwrite-inside", "cp " + b + " \"$F\" && dd if=" + s + " of=\"$F\" bs=1000 seek=7 conv=notrunc status=none"},
      {"down-then-up", "cp " + b + " \"$F\" && truncate -s 100000 \"$F\" && truncate -s 2000000 \"$F\""},
      {"emptied-then-written", "cp " + b + " \"$F\" && truncate -s 0 \"$F\" && cat " + s + " > \"$F\""},
      {"cut-then-appended", "cp " + b + " \"$F\" && truncate -s -1000 \"$F\" && echo tail >> \"$F\""},
      {"edited-in-place", "cp " + b + " \"$F\" && sed -i s/a/b/g \"$F\""},
      {"grown-by-truncation", "truncate -s 3M \"$F\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    for (const std::string& f : {st().mnt() + "/" + c.name, ref + "/" + c.name}) {
      ASSERT_EQ(st().client("F=" + shellQuote(f) + "; " + c.script, &out), 0) << out;
    }
    expectEverywhere(st(), c.name, slurp(ref + "/" + c.name));
  }
}

// A write past the end of a file shrunk by ftruncate: read back whole, the
// gap as zeros.
TEST_F(FusedClient, TruncateThenExtend) {
  const std::string ref = st().scratch() + "/truncextend.ref";
  std::string out;
  ASSERT_EQ(st().client(shellQuote(tool()) + " truncextend " + shellQuote(st().mnt() + "/truncextend.bin") + " " +
                            shellQuote(ref),
                        &out),
            0)
      << out;
  expectEverywhere(st(), "truncextend.bin", slurp(ref));
}

TEST_F(FusedClient, OpensAndClosesOfOneFileAtOnce) {
  std::string out;
  const Stats before = st().stats();
  ASSERT_EQ(st().client(shellQuote(tool()) + " openclose " + shellQuote(st().mnt() + "/oc.bin") + " 8 200", &out), 0)
      << out;
  const Stats after = st().stats();
  EXPECT_GT(after.fusedRead, before.fusedRead) << after.text;
  // The kernel host still serves the mount.
  ASSERT_EQ(st().client("cat " + shellQuote(st().mnt() + "/oc.bin") + " >/dev/null", &out), 0) << out;
}

// fio with verification: numjobs jobs writing their own files at once, each
// file read back and checked, the controller's copy of the right size.
void fioVerifies(ClientStack& st, int jobs, const std::string& dir) {
  if (rig::run("command -v fio >/dev/null 2>&1") != 0) GTEST_SKIP() << "skipped: fio not installed";
  std::string out;
  const Stats before = st.stats();
  const int rc = st.client("mkdir -p " + shellQuote(st.mnt() + "/" + dir) + " && fio --name=verify --directory=" +
                               shellQuote(st.mnt() + "/" + dir) +
                               " --rw=randwrite --bs=4k --size=4m --numjobs=" + std::to_string(jobs) +
                               " --ioengine=psync --verify=crc32c --do_verify=1 --verify_fatal=1 --group_reporting",
                           &out);
  ASSERT_EQ(rc, 0) << out;
  Stats after;
  EXPECT_TRUE(waitFor(
      [&] {
        after = st.stats();
        return after.fusedWrite - before.fusedWrite >= jobs * 4 * 1048576 &&
               after.fusedRead - before.fusedRead >= jobs * 4 * 1048576;
      },
      30000))
      << after.text;
  EXPECT_EQ(after.unfusedWrite, before.unfusedWrite) << after.text;
  for (int j = 0; j < jobs; ++j) {
    std::string name = dir + "/verify." + std::to_string(j) + ".0";
    struct stat sb {};
    ASSERT_EQ(stat((st.vol() + "/" + name).c_str(), &sb), 0) << name;
    EXPECT_EQ(sb.st_size, 4 * 1048576) << name;
  }
}

TEST_F(FusedClient, FioVerifiesWithOneJob) { fioVerifies(st(), 1, "fio1"); }

TEST_F(FusedClient, FioVerifiesWithFourJobs) { fioVerifies(st(), 4, "fio4"); }

TEST_F(FusedClient, SettingsExportAndImportThroughTheHelper) {
  std::string out;
  ASSERT_EQ(st().config("LEASE 7000 8000", &out), 0) << out;
  ASSERT_EQ(st().config("ONFAIL LAN", &out), 0) << out;
  ASSERT_EQ(st().config("NEOF 5", &out), 0) << out;
  ASSERT_EQ(st().config("EXPORT", &out), 0) << out;
  const std::string file = st().clientRoot() + "/opt/Brimvex/Brimvexconfig.txt";
  ASSERT_TRUE(waitFor([&] { return slurp(file).find("exit\n") != std::string::npos; }, 30000)) << slurp(file);
  const std::string text = slurp(file);
  EXPECT_NE(text.find("Lease 7000 8000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("OnFail LAN\n"), std::string::npos) << text;
  EXPECT_NE(text.find("nEOF 5\n"), std::string::npos) << text;
  struct stat sb {};
  ASSERT_EQ(stat(file.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // Back to other values, then the import puts the exported ones back.
  ASSERT_EQ(st().config("LEASE 3600000 3600000", &out), 0) << out;
  ASSERT_EQ(st().config("ONFAIL ERROR", &out), 0) << out;
  ASSERT_EQ(st().config("NEOF 2", &out), 0) << out;
  ASSERT_EQ(st().config("IMPORT", &out), 0) << out;
  EXPECT_TRUE(waitFor(
      [&] {
        std::string v;
        st().config("VSTATS", &v);
        return v.find("ReadLease:7000 Write:8000") != std::string::npos &&
               v.find("OnFailure:LAN") != std::string::npos && v.find("Neofs:5") != std::string::npos;
      },
      30000))
      << st().stats().text;
  // The defaults again, for the cases after this one.
  st().config("LEASE 3600000 3600000");
  st().config("ONFAIL ERROR");
  st().config("NEOF 2");
}


// A volume without room for the preallocation still takes a file that fits:
// the client asks again for what its writes need; one that does not fit
// fails without harming the others.
TEST(SmallVolume, FileThatFitsIsWrittenWithoutThePreallocation) {
  const std::string why = stackUnavailable();
  if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
  ClientStack st(256);
  ASSERT_TRUE(st.ok()) << st.error();
  std::string out;
  ASSERT_EQ(st.fuse(&out), 0) << out;
  const std::string first = st.scratch() + "/first.bin", second = st.scratch() + "/second.bin";
  randomFile(first, 150u << 20, 41);
  const std::string data = randomFile(second, 40u << 20, 42);
  for (const std::string& f : {first, second}) {
    const std::string to = st.mnt() + "/" + f.substr(f.rfind('/') + 1);
    ASSERT_EQ(st.client("dd if=" + shellQuote(f) + " of=" + shellQuote(to) + " bs=1M status=none", &out), 0)
        << out;
  }
  expectEverywhere(st, "second.bin", data);
  const Stats s = st.stats();
  EXPECT_GE(s.fusedWrite, (190u << 20)) << s.text;
  EXPECT_EQ(s.unfusedWrite, 0u) << s.text;
  // A file that does not fit fails when the volume is full, and harms no
  // other file.
  EXPECT_NE(st.client("dd if=" + shellQuote(second) + " of=" + shellQuote(st.mnt() + "/third.bin") +
                          " bs=1M status=none",
                      &out),
            0);
  expectEverywhere(st, "second.bin", data);
}

TEST_F(FreshClient, UnfuseLeavesNfsWorking) {
  fuse();
  const std::string src = st().scratch() + "/src.bin";
  const std::string data = randomFile(src, 2000003, 7);
  std::string out;
  ASSERT_EQ(st().client("cp " + shellQuote(src) + " " + shellQuote(st().mnt() + "/before.bin"), &out), 0) << out;
  // close(2) returned after the Close.
  const Stats fused = st().stats();
  ASSERT_TRUE(fused.fusedWrite >= 2000003 && fused.closes >= 1) << fused.text;

  ASSERT_EQ(st().config("UNFUSE " + shellQuote(st().mnt()), &out), 0) << out;
  EXPECT_NE(out.find("Success"), std::string::npos) << out;
  std::string list;
  st().config("FUSE", &list);
  EXPECT_EQ(list.find(st().mnt()), std::string::npos) << list;

  expectEverywhere(st(), "before.bin", data);
  ASSERT_EQ(st().client("cp " + shellQuote(src) + " " + shellQuote(st().mnt() + "/after.bin"), &out), 0) << out;
  expectEverywhere(st(), "after.bin", data);
  const Stats after = st().stats();
  EXPECT_EQ(after.fusedWrite, fused.fusedWrite) << after.text;
  EXPECT_EQ(after.fusedRead, fused.fusedRead) << after.text;
  EXPECT_EQ(after.initialMaps, fused.initialMaps) << after.text;
}

TEST_F(FreshClient, FuseWithoutTheDiskFailsAndNfsServes) {
  // The client's only candidate disk is gone: the volume's disks are not all found.
  ASSERT_EQ(unlink((st().clientRoot() + "/dev/rdsk/c1t0d0s2").c_str()), 0);
  std::string out;
  EXPECT_NE(st().fuse(&out), 0) << out;
  EXPECT_NE(out.find("Unable to find all the disks for [" + st().mnt() + "]"), std::string::npos) << out;
  std::string list;
  st().config("FUSE", &list);
  EXPECT_EQ(list.find(st().mnt()), std::string::npos) << list;

  const std::string src = st().scratch() + "/src.bin";
  const std::string data = randomFile(src, 500009, 8);
  ASSERT_EQ(st().client("cp " + shellQuote(src) + " " + shellQuote(st().mnt() + "/nfs.bin"), &out), 0) << out;
  expectEverywhere(st(), "nfs.bin", data);
  const Stats s = st().stats();
  EXPECT_EQ(s.fusedWrite, 0) << s.text;
  EXPECT_EQ(s.fusedRead, 0) << s.text;

  // With the disk back the same mount fuses.
  ASSERT_EQ(symlink(st().whole().c_str(), (st().clientRoot() + "/dev/rdsk/c1t0d0s2").c_str()), 0);
  fuse();
  ASSERT_EQ(st().client("cp " + shellQuote(src) + " " + shellQuote(st().mnt() + "/fused.bin"), &out), 0) << out;
  expectEverywhere(st(), "fused.bin", data);
  EXPECT_TRUE(waitFor([&] { return st().stats().fusedWrite >= 500009; }, 30000)) << st().stats().text;
}

// A copy in 1 MiB pieces, slowed so that brimvexd is killed (SIGKILL) in the
// middle and started again; the copy goes on on the map it has. Returns the
// source bytes.
std::string copyAcrossControllerRestart(ClientStack& st, const std::string& rel) {
  const std::string src = st.scratch() + "/src.bin";
  const std::string data = randomFile(src, 24 * 1048576 + 1234, 9);
  const std::string dst = st.mnt() + "/" + rel;
  Process copy;
  const std::string cmd = "bash " + shellQuote(stackScript()) + " run-client " + shellQuote(st.dir()) +
                          " bash -c " +
                          shellQuote("for i in $(seq 0 24); do dd if=" + shellQuote(src) +
                                     " bs=1048576 skip=$i count=1 status=none || exit 1; sleep 0.1; done | dd of=" +
                                     shellQuote(dst) + " bs=65536 iflag=fullblock status=none");
  EXPECT_TRUE(copy.start({"/bin/bash", "-c", cmd}, {}, st.scratch() + "/copy.out", st.scratch() + "/copy.err"));
  EXPECT_TRUE(waitFor([&] { return st.stats().fusedWrite >= 2 * 1048576; }, 60000)) << st.stats().text;
  EXPECT_TRUE(st.killMdc());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string out;
  EXPECT_TRUE(st.startMdc(&out)) << out;
  EXPECT_EQ(copy.wait(240000), 0) << readFile(st.scratch() + "/copy.err");
  return data;
}

TEST_F(FreshClient, ControllerKilledMidCopyThenRestarted) {
  fuse();
  const std::string data = copyAcrossControllerRestart(st(), "big.bin");
  if (HasFailure()) return;
  // Every acknowledged byte is there, through both mounts and on the disk.
  std::string viaMount;
  ASSERT_EQ(st().client("head -c " + std::to_string(data.size()) + " " + shellQuote(st().mnt() + "/big.bin"),
                        &viaMount),
            0);
  EXPECT_TRUE(viaMount == data) << "through the client's mount";
  EXPECT_TRUE(slurp(st().vol() + "/big.bin").substr(0, data.size()) == data) << "through the controller's mount";
  std::vector<uint8_t> disk;
  std::string why;
  ASSERT_TRUE(st().diskBytes("big.bin", static_cast<int64_t>(data.size()), &disk, &why)) << why;
  EXPECT_TRUE(std::memcmp(disk.data(), data.data(), data.size()) == 0) << "on the disk";
  // A new file after the restart goes fused again.
  const Stats before = st().stats();
  std::string out;
  const std::string src = st().scratch() + "/src.bin";
  ASSERT_EQ(st().client("cp " + shellQuote(src) + " " + shellQuote(st().mnt() + "/again.bin"), &out), 0) << out;
  expectEverywhere(st(), "again.bin", data);
  Stats after;
  EXPECT_TRUE(waitFor(
      [&] { return (after = st().stats()).fusedWrite - before.fusedWrite >= static_cast<int64_t>(data.size()); },
      30000))
      << after.text;
}

// The restarted controller knows no lease and refuses the last close (407):
// the final size reaches the file over NFS all the same.
TEST_F(FreshClient, ControllerRestartKeepsTheFileSize) {
  fuse();
  const std::string data = copyAcrossControllerRestart(st(), "big.bin");
  if (HasFailure()) return;
  expectEverywhere(st(), "big.bin", data);
}

// The shared disk refuses writes (the whole-disk device made read-only while
// the module holds it): with ONFAIL LAN the write is done again over NFS and
// the bytes are right; with ONFAIL ERROR the application gets EIO.
void diskRefusesWrites(ClientStack& st, const char* cache) {
  std::string out;
  ASSERT_EQ(st.fuse(&out), 0) << out;
  ASSERT_EQ(st.config(std::string("CACHE ") + cache, &out), 0) << out;
  const std::string src = st.scratch() + "/src.bin";
  const std::string data = randomFile(src, 2000003, 13);
  ReadOnlyDisk ro(st.whole());
  ASSERT_TRUE(ro.ok);

  ASSERT_EQ(st.config("ONFAIL LAN", &out), 0) << out;
  const Stats before = st.stats();
  ASSERT_EQ(st.client("cp " + shellQuote(src) + " " + shellQuote(st.mnt() + "/lan.bin"), &out), 0) << out;
  Stats after = st.stats();
  EXPECT_GT(after.closes, before.closes) << after.text;
  EXPECT_TRUE(slurp(st.vol() + "/lan.bin") == data) << "the controller has " << slurp(st.vol() + "/lan.bin").size()
                                                    << " bytes";
  std::string viaMount;
  ASSERT_EQ(st.client("cat " + shellQuote(st.mnt() + "/lan.bin"), &viaMount), 0);
  EXPECT_TRUE(viaMount == data) << "the client reads " << viaMount.size() << " bytes";
  EXPECT_GT(after.unfusedWrite, before.unfusedWrite) << after.text;

  // Odd offsets read back in the same open, appends, truncation and a write
  // past a gap, all once the file went over to NFS: NFS gets what the cache
  // held first, and keeps to the size the client knows, not to the space the
  // controller gave the writer.
  for (const char* mode : {"pattern", "truncextend"}) {
    SCOPED_TRACE(mode);
    const std::string name = std::string("lan-") + mode + ".bin", ref = st.scratch() + "/" + name + ".ref";
    ASSERT_EQ(st.client(shellQuote(tool()) + " " + mode + " " + shellQuote(st.mnt() + "/" + name) + " " +
                            shellQuote(ref),
                        &out),
              0)
        << out;
    const std::string want = slurp(ref);
    EXPECT_TRUE(slurp(st.vol() + "/" + name) == want) << "through the controller's mount";
    ASSERT_EQ(st.client("cat " + shellQuote(st.mnt() + "/" + name), &viaMount), 0);
    EXPECT_TRUE(viaMount == want) << "through the client's mount";
  }

  // With ONFAIL ERROR the application hears the error: at the write, or
  // at close(2) for what the cache took.
  ASSERT_EQ(st.config("ONFAIL ERROR", &out), 0) << out;
  EXPECT_NE(st.client("cp " + shellQuote(src) + " " + shellQuote(st.mnt() + "/error.bin"), &out), 0) << out;
  EXPECT_NE(out.find("Input/output error"), std::string::npos) << out;
}

TEST_F(FreshClient, DiskRefusingWritesWithoutTheLineCache) { diskRefusesWrites(st(), "OFF"); }

TEST_F(FreshClient, DiskRefusingWritesThroughTheLineCache) { diskRefusesWrites(st(), "RW"); }

TEST_F(FreshClient, HelperKilledLeavesNfs) {
  fuse();
  const std::string src = st().scratch() + "/src.bin";
  const std::string data = randomFile(src, 1048576 + 77, 10);
  std::string out;
  ASSERT_EQ(st().client("cp " + shellQuote(src) + " " + shellQuote(st().mnt() + "/one.bin"), &out), 0) << out;
  const Stats fused = st().stats();
  ASSERT_TRUE(fused.fusedWrite >= 1048576 + 77 && fused.closes >= 1) << fused.text;

  // Every serving process of the helper (the session of the first).
  const pid_t helper = st().pid("CLI_HELPER");
  ASSERT_GT(helper, 0);
  ASSERT_EQ(rig::run("pkill -KILL -s " + std::to_string(helper)), 0);
  ASSERT_TRUE(waitFor([&] { return kill(helper, 0) != 0; }, 30000));

  // No datagram reaches the controller now: a new file cannot get its map
  // and stays on NFS; its bytes are right.
  ASSERT_EQ(st().client("cp " + shellQuote(src) + " " + shellQuote(st().mnt() + "/two.bin"), &out), 0) << out;
  expectEverywhere(st(), "two.bin", data);
  expectEverywhere(st(), "one.bin", data);
  const Stats after = st().stats();
  EXPECT_EQ(after.fusedWrite, fused.fusedWrite) << after.text;
}

TEST_F(FreshClient, ShortLeaseRunsOutWhileTheFileIsOpen) {
  fuse();
  std::string out;
  // Five seconds (the least the module keeps), renewed only once run out.
  ASSERT_EQ(st().config("LEASE 5000 5000", &out), 0) << out;
  EXPECT_NE(out.find("LEASE 5000 5000"), std::string::npos) << out;
  ASSERT_EQ(st().config("RENEW 0", &out), 0) << out;
  const Stats before = st().stats();
  ASSERT_EQ(st().client(shellQuote(tool()) + " slowwrite " + shellQuote(st().mnt() + "/slow.bin") + " 4 2500", &out),
            0)
      << out;
  std::string want;
  {
    // The same bytes as the tool writes, chunk by chunk.
    const std::string ref = st().scratch() + "/slow.ref";
    ASSERT_EQ(rig::run(shellQuote(tool()) + " slowwrite " + shellQuote(ref) + " 4 0 >/dev/null"), 0);
    want = slurp(ref);
  }
  expectEverywhere(st(), "slow.bin", want);
  const Stats after = st().stats();
  EXPECT_GE(after.fusedWrite - before.fusedWrite, 4 * 65536) << after.text;
  EXPECT_EQ(after.unfusedWrite, before.unfusedWrite) << after.text;
}

TEST(SecondClient, ReadsWhatTheFirstWroteAfterClose) {
  const std::string why = stackUnavailable();
  if (!why.empty()) GTEST_SKIP() << "skipped: " << why;
  ClientStack st(1024, 2);
  ASSERT_TRUE(st.ok()) << st.error();
  std::string out;
  ASSERT_TRUE(fuseBothHosts(st, &out)) << out;

  // One host writes and closes, the other reads; then the other way round.
  const std::string src1 = st.scratch() + "/one.bin", src2 = st.scratch() + "/two.bin";
  const std::string data1 = randomFile(src1, 3 * 1048576 + 4321, 11);
  const std::string data2 = randomFile(src2, 777777, 12);
  ASSERT_EQ(st.client("cp " + shellQuote(src1) + " " + shellQuote(st.mnt() + "/from1.bin"), &out), 0) << out;
  // The first host's close(2) set the size on the controller.
  ASSERT_EQ(slurp(st.vol() + "/from1.bin").size(), data1.size());
  std::string got;
  ASSERT_EQ(st.client2("cat " + shellQuote(st.mnt2() + "/from1.bin"), &got), 0) << got;
  EXPECT_TRUE(got == data1) << "the second host read " << got.size() << " bytes";
  ASSERT_EQ(st.client2("cp " + shellQuote(src2) + " " + shellQuote(st.mnt2() + "/from2.bin"), &out), 0) << out;
  ASSERT_EQ(slurp(st.vol() + "/from2.bin").size(), data2.size());
  got.clear();
  ASSERT_EQ(st.client("cat " + shellQuote(st.mnt() + "/from2.bin"), &got), 0) << got;
  EXPECT_TRUE(got == data2) << "the first host read " << got.size() << " bytes";
  expectEverywhere(st, "from1.bin", data1);
  expectEverywhere(st, "from2.bin", data2);

  // Both hosts moved the bytes on the disk themselves.
  Stats s1, s2;
  EXPECT_TRUE(waitFor(
      [&] {
        s1 = st.stats(1);
        s2 = st.stats(2);
        return s1.fusedWrite >= static_cast<int64_t>(data1.size()) &&
               s2.fusedRead >= static_cast<int64_t>(data1.size()) &&
               s2.fusedWrite >= static_cast<int64_t>(data2.size()) &&
               s1.fusedRead >= static_cast<int64_t>(data2.size());
      },
      30000))
      << s1.text << s2.text;
  EXPECT_EQ(s1.unfusedRead + s1.unfusedWrite + s2.unfusedRead + s2.unfusedWrite, 0) << s1.text << s2.text;
}

}  // namespace
}  // namespace e2e
