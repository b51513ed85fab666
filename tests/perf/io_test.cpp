// perf's tests of a file: what each writes and reads, the result lines and
// messages, validation of the data read, and failures with their statuses.
#include "perf_run.h"

namespace perftest {
namespace {

constexpr int64_t kMiB = 1048576;

class PerfIo : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  TempDir dir_;
};

TEST_F(PerfIo, WriteThenReadHundredRecords) {
  std::string f = file("wr");
  writeAll(f, std::string(300 * 1024, 'o'));  // removed first, not overwritten
  PerfResult r = perf({"-o", "wr", "-b", "1m", "-s", "100m", f});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> lines = linesMatching(
      r.out, "[0-9]+ Perf started at .*|Loop 1 starting WRITE_READ at .*|" + resultLine("wrote", f, 100 * kMiB) +
                 "|" + resultLine("read", f, 100 * kMiB));
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_NE(lines[0].find("Perf started at"), std::string::npos);
  EXPECT_EQ(lines[1].find("Loop 1"), 0u);
  EXPECT_EQ(lines[2].find("\twrote\t"), 0u);
  EXPECT_EQ(lines[3].find("\tread\t"), 0u);
  EXPECT_EQ(r.out.find("Stat size reported"), std::string::npos);
  EXPECT_EQ(readAll(f), repeat(record(kMiB), 100));
  EXPECT_EQ(r.err, "");
}

TEST_F(PerfIo, WritesWholeRecords) {
  std::string f = file("w");
  PerfResult r = perf({"-o", "w", "-s", "10m", "-b", "3m", f});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(linesMatching(r.out, resultLine("wrote", f, 12 * kMiB)).size(), 1u) << r.out;
  EXPECT_NE(r.out.find("Write size requested (10485760). Stat size reported (12582912).\n"
                       "The mount may not have been done with \"-o noac\"\n"
                       "Or the file size is not a multiple of the record size.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(fileSize(f), 12 * kMiB);
}

TEST_F(PerfIo, ReadsWhatThePassAsksFor) {
  std::string ten = file("ten"), twelve = file("twelve"), empty = file("empty");
  writeAll(ten, repeat(record(kMiB), 10));
  writeAll(twelve, repeat(record(3 * kMiB), 4));
  writeAll(empty, "");
  struct Case {
    std::vector<std::string> args;
    int64_t bytes;
    std::string message;
  } cases[] = {
      // The file is shorter than the pass: only the file is read.
      {{"-o", "r", "-s", "100m", "-v", "-", ten}, 10 * kMiB,
       "Read size requested (104857600) is greater than the filesize (10485760). Reading (10485760).\n\n"},
      // The last read of the pass asks only for the rest.
      {{"-o", "r", "-s", "10m", "-b", "3m", "-v", "-", twelve}, 10 * kMiB, ""},
      {{"-o", "r", "-s", "7k", "-b", "3m", "-d", "0", twelve}, 7168, ""},
      {{"-o", "r", empty}, 0, ""},
      // To the end of the file, whatever -s says.
      {{"-o", "e", "-b", "3m", "-v", "-", twelve}, 12 * kMiB, ""},
      {{"-s", "1k", "-o", "e", "-v", "-", ten}, 10 * kMiB, ""},
      {{"-o", "e", empty}, 0, ""},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    PerfResult r = perf(c.args);
    EXPECT_EQ(r.status, 0) << name << r.out;
    EXPECT_EQ(linesMatching(r.out, resultLine("read", c.args.back(), c.bytes)).size(), 1u)
        << name << r.out;
    EXPECT_EQ(r.out.find("Mismatch"), std::string::npos) << name << r.out;
    if (!c.message.empty()) {
      EXPECT_NE(r.out.find(c.message), std::string::npos) << name << r.out;
    }
    EXPECT_EQ(r.out.find("Read size requested") != std::string::npos, !c.message.empty()) << name;
  }
  EXPECT_EQ(fileSize(ten), 10 * kMiB);  // read tests leave files alone
}

// Direct I/O on and off, with transfers off the device's alignment (odd
// records, an unaligned buffer): every combination moves the right bytes.
TEST_F(PerfIo, DirectAndAlignedSettings) {
  struct Case {
    std::string direct, aligned, record, size;
    int64_t recordBytes, bytes;
  } cases[] = {
      {"1", "1", "64k", "1m", 65536, kMiB},   {"1", "0", "64k", "1m", 65536, kMiB},
      {"0", "0", "64k", "1m", 65536, kMiB},   {"1", "1", "1000", "5000", 1000, 5000},
      {"1", "0", "1000", "5000", 1000, 5000}, {"0", "1", "1000", "5000", 1000, 5000},
  };
  for (const Case& c : cases) {
    std::string name = "-d " + c.direct + " -a " + c.aligned + " -b " + c.record;
    std::string f = file("direct");
    PerfResult r = perf({"-d", c.direct, "-a", c.aligned, "-b", c.record, "-s", c.size, "-v", "-", f});
    EXPECT_EQ(r.status, 0) << name << r.out;
    EXPECT_EQ(linesMatching(r.out, resultLine("wrote", f, c.bytes) + "|" + resultLine("read", f, c.bytes)).size(),
              2u)
        << name << r.out;
    EXPECT_EQ(readAll(f), repeat(record(static_cast<size_t>(c.recordBytes)),
                                 static_cast<size_t>(c.bytes / c.recordBytes)))
        << name;
  }
}

TEST_F(PerfIo, AppendThenTruncate) {
  std::string f = file("append");
  writeAll(f, std::string(8192, 'o'));
  PerfResult r = perf({"-o", "a", "-s", "8k", "-b", "4k", "-l", "3", "-v", "x", f});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(linesMatching(r.out, "Loop [1-3] starting APPEND at .*").size(), 3u) << r.out;
  EXPECT_EQ(linesMatching(r.out, resultLine("wrote", f, 8192)).size(), 3u) << r.out;
  EXPECT_EQ(count(r.out, "Write size requested (8192). Stat size reported (16384).\n"), 3u) << r.out;
  // Each pass appended 8 KiB and cut the file back to 8 KiB.
  EXPECT_EQ(readAll(f), std::string(8192, 'o'));

  std::string g = file("appendnew");
  r = perf({"-o", "a", "-s", "8k", "-b", "4k", "-v", "x", g});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readAll(g), std::string(8192, 'x'));
}

TEST_F(PerfIo, TruncateSetsTheLength) {
  std::string f = file("trunc");
  writeAll(f, std::string(12288, 'o'));
  PerfResult r = perf({"-o", "t", "-s", "5k", f});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readAll(f), std::string(5120, 'o'));
  r = perf({"-o", "t", "-s", "20k", "-d", "0", f});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readAll(f), std::string(5120, 'o') + std::string(15360, '\0'));

  std::string missing = file("nothere");
  r = perf({"-o", "t", "-s", "5k", missing});
  EXPECT_EQ(r.status, 4);
  EXPECT_NE(r.out.find("Failed to do the create for " + missing +
                       "; \n\tLastError = No such file or directory\n\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(exists(missing));
}

TEST_F(PerfIo, RemoveSettings) {
  std::string f = file("rm");
  struct Case {
    std::vector<std::string> args;
    bool remains;
  } cases[] = {
      {{"-o", "w", "-w", "1"}, false},  {{"-o", "w", "-w", "0"}, true},
      {{"-o", "wr", "-w", "1"}, false}, {{"-o", "r", "-w", "1"}, false},
      {{"-o", "e", "-w", "1"}, true},   {{"-o", "t", "-w", "1"}, true},
  };
  for (const Case& c : cases) {
    writeAll(f, repeat(record(4096), 4));
    std::vector<std::string> args = c.args;
    for (const char* a : {"-b", "4k", "-s", "16k", "-v", "-"}) args.push_back(a);
    args.push_back(f);
    PerfResult r = perf(args);
    EXPECT_EQ(r.status, 0) << c.args[1] << " " << r.out;
    EXPECT_EQ(exists(f), c.remains) << c.args[1];
  }
  // Removal before writing leaves another link to the old file alone;
  // without it, that same file is truncated and written.
  std::string link = file("rmlink");
  writeAll(f, std::string(65536, 'o'));
  ASSERT_EQ(::link(f.c_str(), link.c_str()), 0);
  PerfResult r = perf({"-o", "w", "-b", "4k", "-s", "16k", f});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readAll(f), repeat(record(4096), 4));
  EXPECT_EQ(readAll(link), std::string(65536, 'o'));
  std::remove(f.c_str());
  ASSERT_EQ(::link(link.c_str(), f.c_str()), 0);
  r = perf({"-o", "w", "-r", "0", "-b", "4k", "-s", "16k", f});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readAll(f), repeat(record(4096), 4));
  EXPECT_EQ(readAll(link), repeat(record(4096), 4));
}

// The record header and the ramp that follows it, for header lengths that
// start the ramp at 'A' (a multiple of 26), 'Z' and another letter.
TEST_F(PerfIo, HeaderAndRampStart) {
  struct Case {
    size_t headerMod26;
    char first;
  } cases[] = {{0, 'A'}, {1, 'Z'}, {13, 'N'}, {25, 'B'}};
  for (const Case& c : cases) {
    std::string base = file("h");
    // "***" + name + "***+" is the header: pad the name to the length wanted.
    size_t pad = (26 + c.headerMod26 - (base.size() + 7) % 26) % 26;
    std::string f = base + std::string(pad, 'p');
    std::string header = "***" + f + "***+";
    ASSERT_EQ(header.size() % 26, c.headerMod26);
    PerfResult r = perf({"-o", "w", "-h", "1", "-v", "-", "-b", "4k", "-s", "12k", f});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Adding header [" + header + "]\n"), std::string::npos) << r.out;
    std::string data = readAll(f);
    EXPECT_EQ(data, repeat(record(4096, header), 3));
    ASSERT_GT(data.size(), header.size());
    EXPECT_EQ(data[header.size()], c.first) << header.size();

    // A new process learns the header's length from the first '+'.
    r = perf({"-o", "r", "-h", "1", "-v", "-", "-b", "4k", "-s", "12k", f});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(linesMatching(r.out, resultLine("read", f, 12288)).size(), 1u) << r.out;
    // Read without the header setting, the header is data that does not match.
    r = perf({"-o", "r", "-v", "-", "-b", "4k", "-s", "12k", f});
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_NE(r.out.find("**** Data Mismatch: found [*] at 0 in record 1 (file position 0) expected [A]\n"),
              std::string::npos)
        << r.out;
    std::remove(f.c_str());
  }
  // A header that does not fit the record is left out.
  std::string f = file("hsmall");
  PerfResult r = perf({"-o", "wr", "-h", "1", "-v", "-", "-b", "16", "-s", "64", f});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(readAll(f), repeat(record(16), 4));
  // A file without headers read with the header setting: nothing skipped.
  writeAll(f, repeat(record(4096), 3));
  r = perf({"-o", "r", "-h", "1", "-v", "-", "-b", "4k", "-s", "12k", f});
  EXPECT_EQ(r.status, 0) << r.out;
}

// A byte changed between the write and the read is found and reported where
// it lies; the pass fails and shows no result line.
TEST_F(PerfIo, ValidationFindsACorruptedByte) {
  struct Case {
    std::string name;
    std::vector<std::string> write, read;
    size_t recordBytes;
    char validate;
    int64_t offset;
  } cases[] = {
      {"ramp", {"-v", "-", "-b", "64k", "-s", "256k"}, {"-o", "r", "-v", "-", "-b", "64k", "-s", "256k"},
       65536, '-', 70000},
      {"ramp to end", {"-v", "-", "-b", "64k", "-s", "256k"}, {"-o", "e", "-v", "-", "-b", "64k"}, 65536,
       '-', 200000},
      {"ramp, first byte", {"-v", "-", "-b", "4k", "-s", "8k"}, {"-o", "r", "-v", "-", "-b", "4k"}, 4096,
       '-', 0},
      {"byte", {"-v", "x", "-b", "4k", "-s", "16k"}, {"-o", "r", "-v", "x", "-b", "4k", "-s", "16k"}, 4096,
       'x', 1000},
      {"byte, last", {"-v", "x", "-b", "1000", "-s", "5000"}, {"-o", "r", "-v", "x", "-b", "1000", "-s", "5000"},
       1000, 'x', 4999},
      {"byte to end", {"-v", "x", "-b", "4k", "-s", "16k"}, {"-o", "e", "-v", "x", "-b", "4k"}, 4096, 'x',
       12288},
  };
  for (const Case& c : cases) {
    std::string f = file("v");
    std::vector<std::string> w = {"-o", "w"};
    w.insert(w.end(), c.write.begin(), c.write.end());
    w.push_back(f);
    PerfResult r = perf(w);
    ASSERT_EQ(r.status, 0) << c.name << r.out;
    std::vector<std::string> rd = c.read;
    rd.push_back(f);
    r = perf(rd);
    EXPECT_EQ(r.status, 0) << c.name << r.out;
    EXPECT_EQ(r.out.find("Mismatch"), std::string::npos) << c.name << r.out;

    corrupt(f, c.offset, 'q');
    r = perf(rd);
    EXPECT_EQ(r.status, 4) << c.name << r.out;
    int64_t index = c.offset % static_cast<int64_t>(c.recordBytes);
    std::string mismatch = "**** Data Mismatch: found [q] at " + std::to_string(index) + " in record " +
                           std::to_string(c.offset / static_cast<int64_t>(c.recordBytes) + 1) +
                           (c.validate == '-' ? " " : "  ") + "(file position " + std::to_string(c.offset) +
                           ") expected [" + record(c.recordBytes, "", c.validate)[static_cast<size_t>(index)] +
                           "]\n";
    EXPECT_NE(r.out.find(mismatch), std::string::npos) << c.name << "\n" << mismatch << r.out;
    EXPECT_EQ(count(r.out, "Mismatch"), 1u) << c.name;
    EXPECT_EQ(r.out.find("\tread\t"), std::string::npos) << c.name << r.out;
    // Without validation the same file reads without complaint.
    rd.erase(rd.begin() + 2, rd.begin() + 4);
    r = perf(rd);
    EXPECT_EQ(r.status, 0) << c.name << r.out;
  }
}

TEST_F(PerfIo, CorruptionAfterALearnedHeader) {
  std::string f = file("hv");
  std::string header = "***" + f + "***+";
  PerfResult r = perf({"-o", "w", "-h", "1", "-v", "-", "-b", "4k", "-s", "16k", f});
  ASSERT_EQ(r.status, 0) << r.out;
  // In the header of a later record nothing is checked; after it, all is.
  corrupt(f, 2 * 4096 + 3, 'q');
  r = perf({"-o", "r", "-h", "1", "-v", "-", "-b", "4k", f});
  EXPECT_EQ(r.status, 0) << r.out;
  int64_t at = 2 * 4096 + static_cast<int64_t>(header.size()) + 5;
  char want = record(4096, header)[header.size() + 5];
  corrupt(f, at, 'q');
  r = perf({"-o", "r", "-h", "1", "-v", "-", "-b", "4k", f});
  EXPECT_EQ(r.status, 4) << r.out;
  std::string line = "**** Data Mismatch: found [q] at " + std::to_string(header.size() + 5) +
                     " in record 3 (file position " + std::to_string(at) + ") expected [" + want + "]\n";
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
}

// The close delay comes after the result line, with the file still open.
TEST_F(PerfIo, CloseDelayKeepsTheFileOpen) {
  std::string f = file("delay");
  writeAll(f, repeat(record(4096), 2));
  for (const char* mode : {"w", "r"}) {
    Child child({perfProgram(), "-o", mode, "-b", "4k", "-s", "8k", "-c", "600", f});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.readUntil(std::string(*mode == 'w' ? "\twrote\t" : "\tread\t") + f + ":", 120000))
        << child.out();
    EXPECT_TRUE(holdsOpen(child.pid(), f)) << mode;
    EXPECT_TRUE(child.stop(SIGKILL));
  }
}

TEST_F(PerfIo, PassesThatCannotRunFail) {
  std::string missing = file("missing");
  std::string subdir = file("sub");
  ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-o", "r", missing}, "Stat failed for " + missing + " errno:2 \n\tLastError=No such file or directory\n"},
      {{"-o", "e", missing}, "Stat failed for " + missing + "; \n\tLastError=No such file or directory\n"},
      {{"-o", "w", file("missing/x")},
       "Failed to do the create for " + file("missing/x") + "; \n\tLastError = No such file or directory\n\n"},
      // The device takes no direct I/O.
      {{"-o", "r", "-s", "1m", "/dev/zero"}, "directio ioctl failed: Invalid argument\n"},
      {{"-o", "e", "/dev/zero"}, "directio ioctl failed: Invalid argument\n"},
      {{"-o", "t", "-s", "1m", "/dev/zero"}, "directio ioctl failed: Invalid argument\n"},
      // A read that fails once the file is open ends the pass as failed.
      {{"-o", "r", "-d", "0", "-l", "3", subdir}, "Failed during the read. nBytes:0 errno:21 LastError=Is a directory\n\n"},
      {{"-o", "e", "-d", "0", "-l", "3", subdir}, "Failed during the read. nBytes:0 errno:21 LastError=Is a directory\n\n"},
      // Byte checks of a device full of zeros.
      {{"-o", "r", "-s", "64k", "-d", "0", "-v", "z", "/dev/zero"},
       std::string("**** Data Mismatch: found [") + '\0' + "] at 0 in record 1  (file position 0) expected [z]\n"},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    PerfResult r = perf(c.args);
    EXPECT_EQ(r.status, 4) << name << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << name << r.out;
    EXPECT_EQ(r.out.find("\tread\t"), std::string::npos) << name << r.out;
    // The failed pass is the last one.
    EXPECT_EQ(count(r.out, "Loop "), 1u) << name << r.out;
  }
  EXPECT_FALSE(exists(missing));
}

TEST_F(PerfIo, FailedWriteFailsThePass) {
  if (!exists(kPrlimit)) GTEST_SKIP() << kPrlimit << " is missing";
  std::string f = file("limited");
  // A file-size limit of 3 MiB; the limit's signal ignored, so the fourth
  // record's write fails with EFBIG.
  PerfResult r = perf({"-o", "wr", "-b", "1m", "-s", "10m", "-d", "0", "-l", "2", f}, "",
               {"/bin/sh", "-c", std::string("trap '' XFSZ; exec ") + kPrlimit + " --fsize=3145728 -- \"$@\"", "sh"});
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_NE(r.out.find("Failed during the write. nBytes:3145728. LastError=File too large\n\n"), std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(r.out.find("\twrote\t"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\tread\t"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Stat size reported (3145728)"), std::string::npos) << r.out;
  EXPECT_EQ(count(r.out, "Loop "), 1u) << r.out;
}

}  // namespace
}  // namespace perftest
