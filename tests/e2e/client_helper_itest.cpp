// End to end on the whole system: the helper daemon stopped and started
// again, and the removal of fused mounts while files are open on them. Every
// acknowledged byte stays where the file says, and fused mounts stay fused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "client_fixtures.h"

namespace e2e {
namespace {

// Whether the list of fused mounts names path.
bool listed(ClientStack& st, const std::string& path) {
  std::string list;
  st.config("FUSE", &list);
  return list.find("|" + path + ",") != std::string::npos;
}

// Copies src to rel through the mount dir; then the bytes everywhere, and
// the copy was fused.
void copyFused(ClientStack& st, const std::string& src, const std::string& data, const std::string& dir,
               const std::string& rel) {
  SCOPED_TRACE(dir + "/" + rel);
  const Stats before = st.stats();
  std::string out;
  ASSERT_EQ(st.client("cp " + shellQuote(src) + " " + shellQuote(dir + "/" + rel), &out), 0) << out;
  expectEverywhere(st, rel, data);
  Stats after;
  EXPECT_TRUE(waitFor(
      [&] {
        after = st.stats();
        return after.fusedWrite - before.fusedWrite >= static_cast<int64_t>(data.size());
      },
      30000))
      << after.text;
  EXPECT_EQ(after.unfusedWrite, before.unfusedWrite) << after.text;
}

TEST_F(FreshClient, HelperStoppedAndStartedAgainServes) {
  fuse();
  const std::string src = st().scratch() + "/src.bin";
  const std::string data = randomFile(src, 1048576 + 4099, 21);
  copyFused(st(), src, data, st().mnt(), "before.bin");

  ASSERT_TRUE(st().stopHelper());
  std::string out;
  ASSERT_TRUE(st().startHelper(1, &out)) << out;

  // New files get their maps through the new helper and move on the disk.
  copyFused(st(), src, data, st().mnt(), "after.bin");
  expectEverywhere(st(), "before.bin", data);

  // Its disks can be handed over again: unfused and fused anew, it serves.
  ASSERT_EQ(st().config("UNFUSE " + shellQuote(st().mnt()), &out), 0) << out;
  ASSERT_FALSE(listed(st(), st().mnt()));
  fuse();
  EXPECT_TRUE(listed(st(), st().mnt()));
  copyFused(st(), src, data, st().mnt(), "refused.bin");

  // A second stop and start serves as well.
  ASSERT_TRUE(st().stopHelper());
  ASSERT_TRUE(st().startHelper(1, &out)) << out;
  copyFused(st(), src, data, st().mnt(), "again.bin");
}

// Two processes appending to one fused file at once: every record lands
// whole, once, after the others.
TEST_F(FusedClient, ConcurrentAppendsKeepEveryRecord) {
  const std::string script = st().scratch() + "/append.py";
  std::ofstream(script) << "import os, sys\n"
                           "path, tag, n = sys.argv[1], sys.argv[2], int(sys.argv[3])\n"
                           "fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)\n"
                           "for i in range(n):\n"
                           "    rec = ('%s%06d' % (tag, i)).encode() * 600\n"
                           "    rec = rec[:4098] + b'\\n'\n"
                           "    if os.write(fd, rec) != len(rec):\n"
                           "        sys.exit('short write')\n"
                           "os.close(fd)\n";
  constexpr int kRecords = 300;
  const std::string file = st().mnt() + "/appended.txt";
  const Stats before = st().stats();
  std::string out;
  const std::string one = "python3 " + shellQuote(script) + " " + shellQuote(file) + " ";
  ASSERT_EQ(st().client(one + "a " + std::to_string(kRecords) + " & a=$!; " + one + "b " +
                            std::to_string(kRecords) + " & b=$!; wait $a && wait $b",
                        &out),
            0)
      << out;
  std::string want;
  std::vector<std::string> records;
  for (const char* tag : {"a", "b"}) {
    for (int i = 0; i < kRecords; ++i) {
      char head[16];
      std::snprintf(head, sizeof head, "%s%06d", tag, i);
      std::string rec;
      while (rec.size() < 4098) rec += head;
      records.push_back(rec.substr(0, 4098) + "\n");
    }
  }
  const size_t size = records.size() * 4099;
  std::string got;
  waitFor([&] { return (got = slurp(st().vol() + "/appended.txt")).size() >= size; }, 30000);
  ASSERT_EQ(got.size(), size);
  std::vector<std::string> seen;
  for (size_t at = 0; at < got.size(); at += 4099) seen.push_back(got.substr(at, 4099));
  std::sort(seen.begin(), seen.end());
  std::sort(records.begin(), records.end());
  size_t same = 0;
  for (size_t i = 0; i < seen.size(); ++i) same += seen[i] == records[i] ? 1 : 0;
  EXPECT_EQ(same, records.size()) << "records lost or torn";
  std::string viaMount;
  ASSERT_EQ(st().client("cat " + shellQuote(file), &viaMount), 0);
  EXPECT_TRUE(viaMount == got) << "the client reads " << viaMount.size() << " bytes";
  Stats after;
  EXPECT_TRUE(waitFor(
      [&] { return (after = st().stats()).fusedWrite - before.fusedWrite >= static_cast<int64_t>(size); }, 30000))
      << after.text;
}

// A second NFS mount of the volume on the client host, the same file-system
// type as the first; unmounted at the end.
class TwoMountsClient : public FreshClient {
 protected:
  void SetUp() override {
    FreshClient::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    other_ = st().clientRoot() + "/other";
    std::string out;
    ASSERT_EQ(st().client("mkdir -p " + shellQuote(other_) + " && " +
                              shellQuote(stackBuild() + "/bin/kmount") + " -F nfs " +
                              shellQuote("controller:" + st().vol()) + " " + shellQuote(other_),
                          &out),
              0)
        << out;
    mounted_ = true;
  }
  void TearDown() override {
    if (!mounted_) return;
    // Unfused first, or the module keeps the mount's disks.
    st().config("UNFUSE " + shellQuote(other_));
    if (st().client(shellQuote(stackBuild() + "/bin/kmount") + " -u " + shellQuote(other_)) != 0)
      rig::run("umount -l " + shellQuote(other_) + " 2>/dev/null");
  }
  std::string other_;
  bool mounted_ = false;
};

// A writer on the client host: the first half of src to path, left in the
// client's caches (no fsync); then, once go exists, the rest, fsync and close.
// ready and done mark its progress; its errors go to done.err.
void startHeldWriter(ClientStack& st, const std::string& src, const std::string& path, const std::string& flags) {
  const std::string script = flags + "/writer.py";
  std::ofstream(script) << "import os, sys, time\n"
                           "src, path, flags = sys.argv[1:4]\n"
                           "data = open(src, 'rb').read()\n"
                           "half = len(data) // 2\n"
                           "fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)\n"
                           "def put(b):\n"
                           "    while b:\n"
                           "        b = b[os.write(fd, b):]\n"
                           "put(data[:half])\n"
                           "open(flags + '/ready', 'w').close()\n"
                           "while not os.path.exists(flags + '/go'):\n"
                           "    time.sleep(0.05)\n"
                           "put(data[half:])\n"
                           "os.fsync(fd)\n"
                           "os.close(fd)\n"
                           "open(flags + '/done', 'w').close()\n";
  std::string out;
  ASSERT_EQ(st.client("python3 " + shellQuote(script) + " " + shellQuote(src) + " " + shellQuote(path) + " " +
                          shellQuote(flags) + " </dev/null >" + shellQuote(flags + "/done.err") + " 2>&1 &",
                      &out),
            0)
      << out;
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// An UNFUSE refused while a file is open changes nothing: the open file stays
// fused and its bytes whole, and the other fused mount of the type stays
// fused. The last of the type's mounts to stay fused keeps the hooks even
// when the others are unfused.
TEST_F(TwoMountsClient, RefusedUnfuseLeavesEveryMountFused) {
  fuse();
  std::string out;
  ASSERT_EQ(st().config("FUSE " + shellQuote(other_), &out), 0) << out;
  ASSERT_NE(out.find("Success"), std::string::npos) << out;
  const std::string src = st().scratch() + "/src.bin";
  const std::string data = randomFile(src, 2 * 1048576 + 12345, 22);

  const Stats start = st().stats();
  const std::string flags = st().scratch();
  startHeldWriter(st(), src, st().mnt() + "/held.bin", flags);
  ASSERT_TRUE(waitFor([&] { return exists(flags + "/ready") || exists(flags + "/done"); }, 60000));
  ASSERT_FALSE(exists(flags + "/done")) << slurp(flags + "/done.err");

  EXPECT_NE(st().config("UNFUSE " + shellQuote(st().mnt()), &out), 0) << out;
  EXPECT_NE(out.find("Failed"), std::string::npos) << out;
  EXPECT_TRUE(listed(st(), st().mnt()));
  EXPECT_TRUE(listed(st(), other_));
  copyFused(st(), src, data, other_, "other.bin");

  // The other mount goes; the first, still fused, keeps its hooks.
  ASSERT_EQ(st().config("UNFUSE " + shellQuote(other_), &out), 0) << out;
  EXPECT_NE(out.find("Success"), std::string::npos) << out;
  EXPECT_FALSE(listed(st(), other_));
  EXPECT_TRUE(listed(st(), st().mnt()));

  std::ofstream(flags + "/go").close();
  ASSERT_TRUE(waitFor([&] { return exists(flags + "/done"); }, 120000)) << slurp(flags + "/done.err");
  EXPECT_EQ(slurp(flags + "/done.err"), "");
  expectEverywhere(st(), "held.bin", data);
  // Both copies of the bytes, the held file's and other.bin, moved on the disk.
  Stats held;
  EXPECT_TRUE(waitFor(
      [&] {
        held = st().stats();
        return held.fusedWrite - start.fusedWrite >= static_cast<int64_t>(2 * data.size());
      },
      30000))
      << held.text;
  EXPECT_EQ(held.unfusedWrite, start.unfusedWrite) << held.text;
  copyFused(st(), src, data, st().mnt(), "after.bin");

  // With no file open the removal goes through; NFS then serves alone.
  ASSERT_EQ(st().config("UNFUSE " + shellQuote(st().mnt()), &out), 0) << out;
  EXPECT_FALSE(listed(st(), st().mnt()));
  const Stats unfused = st().stats();
  ASSERT_EQ(st().client("cp " + shellQuote(src) + " " + shellQuote(st().mnt() + "/nfs.bin"), &out), 0) << out;
  expectEverywhere(st(), "nfs.bin", data);
  EXPECT_EQ(st().stats().fusedWrite, unfused.fusedWrite);
}

}  // namespace
}  // namespace e2e
