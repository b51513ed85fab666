// perf's command line: refusals and their statuses, sizes, settings shown in
// the banner, and the interactive set-up.
#include "perf_run.h"

namespace perftest {
namespace {

// Runs the table through perf() without input. The rows show three kinds of refusal: status 1 ends
// standard error with the usage text, status 2 prints the reason and then the usage on standard
// output, status 3 prints the usage on standard output and the reason last on standard error.
TEST(PerfOptions, RefusedCommandLines) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // Named here but not created, so the check at the end of the loop shows that a refused command
  // line ended before its file was made.
  std::string f = dir.file("f");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;   // what standard output must hold exactly
    std::string err;   // what standard error must end with
  } cases[] = {
      {{"-?"}, 1, "", usageText()},
      {{"-x", f}, 1, "", usageText()},
      {{"-o", "w", "-b"}, 1, "", usageText()},
      {{"-d", "2", f}, 2, "-d must have an argument of 1 or 0\n" + usageText(), ""},
      {{"-a", "x", f}, 2, "-a must have an argument of 1 or 0\n" + usageText(), ""},
      {{"-r", "-1", f}, 2, "-r must have an argument of 1 or 0\n" + usageText(), ""},
      {{"-w", "10", f}, 2, "-w must have an argument of 1 or 0\n" + usageText(), ""},
      {{"-h", "", f}, 2, "-h must have an argument of 1 or 0\n" + usageText(), ""},
      // A refusal ends option processing: the later bad letter is not seen.
      {{"-d", "5", "-x", f}, 2, "-d must have an argument of 1 or 0\n" + usageText(), ""},
      {{"-b", "0", f}, 2, "-b must have a size greater than 0\n" + usageText(), ""},
      {{"-b", "-4k", f}, 2, "-b must have a size greater than 0\n" + usageText(), ""},
      {{"-b", "abc", f}, 2, "-b must have a size greater than 0\n" + usageText(), ""},
      {{"-s", "0m", f}, 2, "-s must have a size greater than 0\n" + usageText(), ""},
      {{"-s", "99999999999999999999", f}, 2, "-s must have a size greater than 0\n" + usageText(), ""},
      {{"-s", "9000000000g", f}, 2, "-s must have a size greater than 0\n" + usageText(), ""},
      {{"-o", "w"}, 3, usageText(), " No file name specified.\n"},
      {{"-o", "w", std::string(1024, 'n')}, 3, usageText(), " File name longer than 1023 characters.\n"},
  };
  for (const Case& c : cases) {
    std::string name;
    // Cuts an argument longer than 40 characters in the failure message; otherwise the
    // 1024-character file name would fill it.
    for (const std::string& a : c.args) name += (a.size() > 40 ? a.substr(0, 40) + "..." : a) + " ";
    PerfResult r = perf(c.args);
    EXPECT_EQ(r.status, c.status) << name;
    EXPECT_EQ(r.out, c.out) << name;
    // The sizes are unsigned: were the output shorter than the expected ending, the subtraction
    // below would wrap and substr would throw, so the test stops here first.
    ASSERT_GE(r.err.size(), c.err.size()) << name << r.err;
    // Compares just the tail, so text printed ahead of it is accepted, and an empty expected
    // ending accepts whatever standard error holds.
    EXPECT_EQ(r.err.substr(r.err.size() - c.err.size()), c.err) << name;
    EXPECT_FALSE(exists(f)) << name;
  }
}

// The banner of a run whose pass fails at once (a read of a missing file).
std::string bannerOf(const std::vector<std::string>& args, const std::string& file, int* status) {
  std::vector<std::string> a = args;
  a.push_back(file);
  PerfResult r = perf(a);
  *status = r.status;
  // The banner closes with the line that holds "threads:". Without that text or its newline the
  // whole output is returned, so a failed comparison still shows what was printed.
  size_t end = r.out.find("threads:");
  end = end == std::string::npos ? end : r.out.find('\n', end);
  return end == std::string::npos ? r.out : r.out.substr(0, end + 1);
}

TEST(PerfOptions, BannerShowsSettings) {
  TempDir dir;
  std::string f = dir.file("missing");
  int status;
  std::string banner = bannerOf({"-o", "r"}, f, &status);
  EXPECT_EQ(status, 4);
  // The path is quoted because its dots would act as regex operators. 1048576 is the default
  // record size of 1m and 104857600 the default total of 100m; the leading number is left open.
  std::regex shape("[0-9]+ Perf \n\tfile:\"" + quote(f) +
                   "\" mode:READ \n\trecordSize:1048576 ioSize:104857600 \n"
                   "\tvalidate:OFF direct:ON align:ON \n\tremove:ON loops:0 threads:0\n");
  EXPECT_TRUE(std::regex_match(banner, shape)) << banner;

  // The size rows show that one letter after the digits scales the number, in either case, and the
  // rest is ignored: "3kM" gives 3 * 1024 = 3072, "2mg" gives 2 * 1048576 = 2097152, and "12x"
  // stays 12. The 8G and 5000000000 rows need a total wider than 32 bits.
  struct Case {
    std::vector<std::string> args;
    // Text the banner must contain. The space that ends a size keeps 12 from matching 120.
    std::string shows;
  } cases[] = {
      {{"-o", "r", "-b", "4k"}, "recordSize:4096 "},
      {{"-o", "r", "-b", "4K"}, "recordSize:4096 "},
      {{"-o", "r", "-b", "12x"}, "recordSize:12 "},
      {{"-o", "r", "-b", "3kM"}, "recordSize:3072 "},
      {{"-o", "r", "-b", "2mg"}, "recordSize:2097152 "},
      {{"-o", "r", "-s", "2M"}, "ioSize:2097152 "},
      {{"-o", "r", "-s", "1g"}, "ioSize:1073741824 "},
      {{"-o", "r", "-s", "8G"}, "ioSize:8589934592 "},
      {{"-o", "r", "-s", "5000000000"}, "ioSize:5000000000 "},
      {{"-o", "r", "-v", "-"}, "validate:ON direct:ON align:ON "},
      {{"-o", "r", "-v", "xyz"}, "validate:ON "},
      {{"-o", "r", "-d", "0", "-a", "0"}, "validate:OFF direct:OFF align:OFF "},
      {{"-o", "r", "-r", "0"}, "remove:OFF loops:0 threads:0"},
      {{"-o", "r", "-l", "-1"}, "loops:-1 threads:0"},
      {{"-o", "r", "-l", "7"}, "loops:7 threads:0"},
      {{"-o", "r", "-t", "-3"}, "threads:0"},
      {{"-o", "r", "-t", "2"}, "threads:2"},
      {{"-o", "bogus", "-o", "r"}, "mode:READ "},
      {{"-o", "r", "-o", "bogus"}, "mode:READ "},
      {{"-o", "e"}, "mode:READ_EOF_TEST \n\trecordSize:1048576 ioSize:0 "},
      {{"-o", "e", "-s", "3k"}, "ioSize:3072 "},
      {{"-o", "t", "-s", "3k"}, "mode:TRUNCATE "},
      // Append mode: no removal before writing, unless chosen twice.
      {{"-o", "a", "-s", "4k", "-b", "4k", "-d", "0"}, "mode:APPEND "},
      {{"-o", "a", "-s", "4k", "-b", "4k", "-d", "0"}, "remove:OFF"},
      {{"-o", "a", "-o", "a", "-s", "4k", "-b", "4k", "-d", "0"}, "remove:ON"},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += a + " ";
    banner = bannerOf(c.args, f, &status);
    EXPECT_NE(banner.find(c.shows), std::string::npos) << name << "\n" << banner;
    // The append rows may leave a file behind; a later read would then find it instead of failing
    // at once.
    std::remove(f.c_str());
  }
  // Options end at the file operand.
  banner = bannerOf({"-o", "r", f, "-o"}, "w", &status);
  // bannerOf adds "w" at the end, so the program gets -o r f -o w. The READ banner shows that the
  // second -o was not taken as an option.
  EXPECT_NE(banner.find("file:\"" + f + "\" mode:READ "), std::string::npos) << banner;
  EXPECT_EQ(status, 4);
  EXPECT_FALSE(exists(f));
}

TEST(PerfOptions, InteractiveQuit) {
  PerfResult r = perf({}, "q\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, usageText() + "\nEnter to continue interactive setup or \"q\" to exit.\n");
}

TEST(PerfOptions, InteractiveAnswersSetTheRun) {
  TempDir dir;
  std::string f = dir.file("inter");
  // An existing larger file: a removal setting of 2 opens it without
  // truncation, so it keeps its size.
  writeAll(f, std::string(32768, 'z'));
  // The answers in prompt order: Enter, file name, mode w, record 4k, total 16k, direct 0, aligned
  // 1, remove first 2, remove after 0, validate '-', loops 2.
  PerfResult r = perf({}, "\n" + f + "\nw\n4k\n16k\n0\n1\n2\n0\n-\n2\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The answers come through a pipe and are not echoed, so the prompts follow one another on a
  // single line. The unset validate character is printed as a null byte, which a plain literal
  // could not add, as it would end there.
  std::string prompts = std::string("\nEnter to continue interactive setup or \"q\" to exit.\n") +
                        "filename\t() : " + "mode    \t(WRITE_READ) (r,w,wr,a) : " +
                        "recordsize\t(1048576) : " + "fileSize\t(104857600) : " +
                        "direct IO\t(1) (1 or 0) : " + "aligned IO\t(1) (1 or 0) : " +
                        "Remove file prior to write\t(1) (1 or 0) : " +
                        "Remove file after each loop\t(0) (1 or 0) : " + "validate\t(" +
                        std::string(1, '\0') + "): " + "loops   \t(0) : " + "\n";
  ASSERT_EQ(r.out.substr(0, usageText().size() + prompts.size()), usageText() + prompts);
  EXPECT_NE(r.out.find("\tfile:\"" + f + "\" mode:WRITE \n\trecordSize:4096 ioSize:16384 \n"
                       "\tvalidate:ON direct:OFF align:ON \n\tremove:ON loops:2 threads:0\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(linesMatching(r.out, "Loop [0-9]+ starting WRITE at .*").size(), 2u);
  // Both loops write 16384 bytes into a file that stays 32768 long, so the size message comes
  // twice.
  EXPECT_EQ(count(r.out, "Write size requested (16384). Stat size reported (32768).\n"), 2u);
  std::string data = readAll(f);
  ASSERT_EQ(data.size(), 32768u);
  // 16384 / 4096 = 4 records, and the letter ramp starts again at 'A' in each.
  EXPECT_EQ(data.substr(0, 16384), repeat(record(4096), 4));
  EXPECT_EQ(data.substr(16384), std::string(16384, 'z'));
}

TEST(PerfOptions, InteractiveKeepsShownValues) {
  TempDir dir;
  std::string f = dir.file("kept");
  struct Case {
    std::string answers;
    std::string shows;   // in the banner
    std::string prints;  // elsewhere on standard output
  } cases[] = {
      // Empty answers keep the defaults; mode and sizes are refused as on the
      // command line, other modes ignored.
      {"\n" + f + "\n\n\n\n\n\n\n\n\n\n",
       "mode:WRITE_READ \n\trecordSize:1048576 ioSize:104857600 \n\tvalidate:OFF direct:ON align:ON "
       "\n\tremove:ON loops:0",
       ""},
      {"\n" + f + "\ne\n0\n-1m\n", "mode:WRITE_READ \n\trecordSize:1048576 ioSize:104857600 ",
       "recordsize\t(1048576) : recordsize must be greater than 0\n"
       "fileSize\t(104857600) : fileSize must be greater than 0\n"},
      {"\n" + f + "\na\n2k\n", "mode:APPEND \n\trecordSize:2048 ", ""},
      {"\n" + f + "\nt\n", "mode:TRUNCATE ", ""},
      {"\n" + f + "\nr\n\n\n0\n0\n0\n0\nx\n-1\n",
       "mode:READ \n\trecordSize:1048576 ioSize:104857600 \n\tvalidate:ON direct:OFF align:OFF "
       "\n\tremove:OFF loops:-1",
       ""},
      // An over-long answer is dropped whole, and does not spill into the next.
      {"\n" + f + "\n" + std::string(2000, 'w') + "\nr\n", "mode:WRITE_READ \n\trecordSize:1048576 ",
       "(r,w,wr,a) : Answer longer than 1023 characters ignored.\nrecordsize\t(1048576) : "},
  };
  for (const Case& c : cases) {
    // Each pass fails quickly: there is no file to read, or the set-up
    // picked a test of the missing file.
    std::remove(f.c_str());
    // The extra empty lines answer the prompts a short row leaves open, which keeps their shown
    // values; otherwise input would end in the middle of the set-up.
    Child child({perfProgram()}, c.answers + "\n\n\n\n\n\n\n\n\n\n\n");
    ASSERT_TRUE(child.started());
    // The wait ends with the banner, so the run itself, with its default 100m of IO or endless
    // loops, need not finish.
    ASSERT_TRUE(child.readUntil("threads:0\n", 60000)) << child.out();
    std::string out = child.out();
    EXPECT_NE(out.find(c.shows), std::string::npos) << c.shows << "\n" << out;
    if (!c.prints.empty()) {
      EXPECT_NE(out.find(c.prints), std::string::npos) << out;
    }
    // The result is ignored because the child may already have exited by itself.
    child.stop(SIGKILL);
  }
}

TEST(PerfOptions, InteractiveWithoutFileName) {
  // The first newline starts the set-up, the second leaves the file name empty. Status and message
  // match those of a command line without a file.
  PerfResult r = perf({}, "\n\n");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, " No file name specified.\n");
  EXPECT_EQ(r.out.substr(r.out.size() - usageText().size()), usageText());
}

}  // namespace
}  // namespace perftest
