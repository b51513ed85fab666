/*
 * Checks the repair of a disk whose label cannot be read: block 0 is saved over SCSI pass-through,
 * the format program is run, and the block is written back. LabelEnv supplies a temporary root, a
 * shell script in place of the format program and ScsiDisk in place of the pass-through. The
 * script's log and the ScsiDisk log are the evidence that the tests compare. One further test runs
 * the real format program on an image file.
 */
#include "disk/label.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk/rawio.h"
#include "disk/voldisks.h"
#include "support.h"
#include "ufsmeta/vtoc.h"

using namespace disktest;

namespace {

// A disk that only the pass-through reaches: READ(6) and WRITE(6) on memory.
struct ScsiDisk {
  // Static because the hook receives a plain function with no object; LabelEnv resets both members
  // for each test.
  static inline std::vector<uint8_t> data;
  static inline std::vector<std::string> log;
  static int call(int, const uint8_t* cdb, int, void* buf, uint32_t len, bool, int* status) {
    // The 6-byte commands carry a 21-bit block number, high bits first: bytes 0x01, 0x02, 0x03
    // give 0x010203, or 66051.
    uint32_t block = (uint32_t(cdb[1] & 0x1f) << 16) | (uint32_t(cdb[2]) << 8) | cdb[3];
    size_t off = size_t(block) * 512;
    if (off + len > data.size()) return -1;
    if (cdb[0] == 0x08) std::memcpy(buf, data.data() + off, len);
    else if (cdb[0] == 0x0A) std::memcpy(data.data() + off, buf, len);
    else return -1;
    log.push_back((cdb[0] == 0x08 ? "R" : "W") + std::to_string(block));
    *status = 0;
    return 0;
  }
};

// The format program replaced by one that records how it was run, and
// whether two ran at once.
class LabelEnv {
 public:
  LabelEnv() {
    ScsiDisk::data.assign(4 * 512, 0);
    // A recognisable pattern, so that a lost or altered block 0 shows: byte 100 holds 700 modulo
    // 256, which is 188.
    for (size_t i = 0; i < 512; ++i) ScsiDisk::data[i] = static_cast<uint8_t>(i * 7);
    ScsiDisk::log.clear();
    utils_setScsiForTest(ScsiDisk::call);
    const std::string r = root.dir();
    // In the expected call "-s -f file -d disk" the third argument is the command file, so the
    // script can log its text and mode while it still exists. mkdir either creates the directory
    // or fails in one step, so a second run inside the first logs OVERLAP. SLOW lengthens that
    // window.
    writeFile(root / "usr/sbin/format",
              "#!/bin/sh\n"
              "echo \"args: $*\" >> " + r + "/format.log\n"
              "echo \"cmd: $(cat \"$3\")\" >> " + r + "/format.log\n"
              "stat -c 'mode: %a' \"$3\" >> " + r + "/format.log\n"
              "mkdir " + r + "/running 2>/dev/null || echo OVERLAP >> " + r + "/format.log\n"
              "[ -n \"$SLOW\" ] && sleep 0.1\n"
              "rmdir " + r + "/running\n",
              0755);
    missing = root / "dev/rdsk/c2t3d0s2";
  }
  ~LabelEnv() { utils_setScsiForTest(nullptr); }
  std::string formatLog() { return readFile(root / "format.log"); }
  bool scratchGone() {
    struct stat st;
    // lstat does not follow links, so a symbolic link left at this path counts as present even if
    // its target is gone.
    return lstat(label_scratchFile().c_str(), &st) != 0;
  }
  TempRoot root;
  std::string missing;  // a disk the driver cannot open
};

}  // namespace

TEST(LabelRepair, ReadableLabelNeedsNoRepair) {
  LabelEnv env;
  std::string disk = env.root / "dev/rdsk/c1t0d0s2";
  makeImage(disk, 8192);
  EXPECT_EQ(0, mustWeSunFormat(disk.c_str()));
  EXPECT_EQ(0, solarisutils_fixSunFormat(disk.c_str(), "c1t0d0s2"));
  EXPECT_EQ("", env.formatLog());
  // An empty log shows that a label readable through the driver never leads to the pass-through.
  EXPECT_TRUE(ScsiDisk::log.empty());
  EXPECT_TRUE(env.scratchGone());
}

TEST(LabelRepair, UnreadableLabelIsSavedFormattedAndWrittenBack) {
  LabelEnv env;
  const std::vector<uint8_t> before(ScsiDisk::data.begin(), ScsiDisk::data.begin() + 512);
  EXPECT_EQ(-1, mustWeSunFormat(env.missing.c_str()));
  EXPECT_EQ(0, solarisutils_fixSunFormat(env.missing.c_str(), "c2t3d0s2"));
  // The slice suffix is cut off for the format program: c2t3d0s2 becomes c2t3d0.
  EXPECT_EQ("args: -s -f " + label_scratchFile() + " -d c2t3d0\ncmd: label\nmode: 600\n", env.formatLog());
  // One read and one write of block 0. The script never touches the data, so the comparison below
  // checks that the bytes written back are those that were saved.
  EXPECT_EQ((std::vector<std::string>{"R0", "W0"}), ScsiDisk::log);
  EXPECT_EQ(before, std::vector<uint8_t>(ScsiDisk::data.begin(), ScsiDisk::data.begin() + 512));
  EXPECT_TRUE(env.scratchGone());
  struct stat st;
  ASSERT_EQ(0, stat(label_scratchDir().c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
}

TEST(LabelRepair, NameWithoutSliceRunsNothing) {
  LabelEnv env;
  EXPECT_EQ(-1, solarisutils_fixSunFormat(env.missing.c_str(), "c2t3d0p0"));
  EXPECT_EQ("", env.formatLog());
  // The read happens before the name is refused, and with no format run there is nothing to write
  // back.
  EXPECT_EQ((std::vector<std::string>{"R0"}), ScsiDisk::log);
  EXPECT_TRUE(env.scratchGone());
}

TEST(LabelRepair, StaleScratchFileDoesNotBlockAndIsNeverFollowed) {
  LabelEnv env;
  std::string victim = env.root / "victim";
  writeFile(victim, "keep");
  fs::create_directories(label_scratchDir());
  // Set to 0700 explicitly so that the directory is accepted and the test reaches the planted
  // link; the next test shows that an open directory is refused.
  chmod(label_scratchDir().c_str(), 0700);
  fs::create_symlink(victim, label_scratchFile());
  EXPECT_EQ(0, solarisutils_fixSunFormat(env.missing.c_str(), "c2t3d0s2"));
  EXPECT_EQ("keep", readFile(victim));
  EXPECT_NE(std::string::npos, env.formatLog().find("cmd: label\n"));
  EXPECT_TRUE(env.scratchGone());
}

TEST(LabelRepair, ScratchDirectoryOpenToOthersIsRefused) {
  LabelEnv env;
  fs::create_directories(label_scratchDir());
  // A separate chmod is needed because the umask would trim the mode given at creation.
  chmod(label_scratchDir().c_str(), 0777);
  EXPECT_EQ(-1, solarisutils_fixSunFormat(env.missing.c_str(), "c2t3d0s2"));
  EXPECT_EQ("", env.formatLog());
}

TEST(LabelRepair, ProcessesRepairOneAtATime) {
  LabelEnv env;
  // Set before the forks so that the children inherit it; clearing it later in the parent does not
  // change their copies.
  setenv("SLOW", "1", 1);
  std::vector<pid_t> kids;
  for (int k = 0; k < 3; ++k) {
    pid_t pid = fork();
    if (pid == 0) {
      int bad = 0;
      for (int i = 0; i < 3; ++i) bad += solarisutils_fixSunFormat(env.missing.c_str(), "c2t3d0s2") != 0;
      // _exit skips destructors, so a child does not tear down the environment its siblings are
      // using. The status is its number of failed repairs.
      _exit(bad);
    }
    kids.push_back(pid);
  }
  unsetenv("SLOW");
  for (pid_t pid : kids) {
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  std::string log = env.formatLog();
  size_t runs = 0;
  for (size_t p = 0; (p = log.find("args:", p)) != std::string::npos; ++p) ++runs;
  // Three children with three repairs each make nine runs, so waiting for the lock must not turn
  // into skipping the work.
  EXPECT_EQ(9u, runs);
  EXPECT_EQ(std::string::npos, log.find("OVERLAP")) << log;
}

TEST(FormatProgram, WritesDefaultLabelToSectorZeroOnly) {
  TempRoot root;
  std::string disk = root / "dev/rdsk/c4t0d0s2";
  makeImage(disk, 4 << 20);
  std::vector<uint8_t> fill(4 << 20, 0xAB);
  ASSERT_TRUE(writeAt(disk, 0, fill.data(), fill.size()));
  writeFile(root / "cmd", "label\n");
  std::string env = "BRIMVEX_ROOT='" + root.dir() + "' ";
  EXPECT_EQ(0, run(env + FORMAT_PROGRAM " -s -f '" + (root / "cmd") + "' -d c4t0d0 2>&1"));
  std::vector<uint8_t> after = readAt(disk, 0, fill.size());
  ASSERT_EQ(fill.size(), after.size());
  EXPECT_TRUE(vtoc_isValid(after.data()));
  // Starts at 1 so that the expected 0 must come from the call. Slice 2 spans the whole image: 4
  // MiB in 512-byte sectors is 8192.
  uint32_t start = 1, size = 0;
  ASSERT_EQ(0, vtoc_slice(after.data(), 2, &start, &size));
  EXPECT_EQ(0u, start);
  EXPECT_EQ((4u << 20) / 512, size);
  EXPECT_TRUE(std::equal(after.begin() + 512, after.end(), fill.begin() + 512));
  // Another command, or no disk: nothing written.
  writeFile(root / "cmd", "quit\n");
  EXPECT_NE(0, run(env + FORMAT_PROGRAM " -s -f '" + (root / "cmd") + "' -d c4t0d0 2>&1"));
  EXPECT_NE(0, run(env + FORMAT_PROGRAM " -s -f '" + (root / "cmd") + "' -d c9t0d0 2>&1"));
}

TEST(LabelRepair, StartUpWalkRepairsOnlyUnreadableCandidates) {
  LabelEnv env;
  std::string good = env.root / "img/good";
  makeImage(good, 8192);
  // Both disks are listed, but the log may hold a run for the missing one alone. Here the -d
  // argument is the full path without its slice, not a bare disk name.
  writeFile(env.root / "opt/Brimvex/devices.txt", good + "\n" + env.missing + "\n");
  EXPECT_EQ(0, solarisutils_checkSunDisk());
  std::string log = env.formatLog();
  EXPECT_EQ("args: -s -f " + label_scratchFile() + " -d " + env.root.dir() + "/dev/rdsk/c2t3d0\ncmd: label\nmode: 600\n", log);
  EXPECT_TRUE(env.scratchGone());
}
