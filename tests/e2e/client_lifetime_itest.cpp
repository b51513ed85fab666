// The open-file record's lifetime on the whole stack: opens the record never
// counted (made before FUSE, declined by MIN or EXCLUDE) close while a
// counted writer goes on, and the ghost file opened by root and by nobody.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <regex>
#include <string>

#include "client_fixtures.h"

namespace e2e {
namespace {

// A bash script in the background on the client host, run by user (root
// when empty). It waits for and leaves marks, files of a directory of its
// own: "mark NAME" leaves one, "await NAME" waits for the test's.
class ClientScript {
 public:
  ClientScript(ClientStack& st, const std::string& name, const std::string& body, const std::string& user = "")
      : st_(st), dir_(st.scratch() + "/" + name) {
    mkdir(dir_.c_str(), 0777);
    chmod(dir_.c_str(), 0777);
    chmod(st.scratch().c_str(), 0755);
    const std::string script = dir_ + "/script.sh";
    std::ofstream(script) << "D=" << shellQuote(dir_) << "\n"
                          << "echo $$ > \"$D/pid\"\n"
                          << "mark() { : > \"$D/$1\"; }\n"
                          << "await() { for i in $(seq 1 6000); do [ -e \"$D/$1\" ] && return 0; sleep 0.02; "
                             "done; echo \"no $1\" >&2; exit 1; }\n"
                          << "set -e\n"
                          << body << "\nmark exited\n";
    const std::string as = user.empty() ? "" : "runuser -u " + user + " -- ";
    std::string out;
    started_ = st.client("setsid " + as + "bash " + shellQuote(script) + " >" + shellQuote(dir_ + "/log") +
                             " 2>&1 </dev/null &",
                         &out) == 0;
  }
  ~ClientScript() {
    const pid_t pid = static_cast<pid_t>(std::atoi(slurp(dir_ + "/pid").c_str()));
    if (pid <= 0 || access((dir_ + "/exited").c_str(), F_OK) == 0) return;
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }
  ClientScript(const ClientScript&) = delete;
  ClientScript& operator=(const ClientScript&) = delete;

  // Waits for the script's mark; false (with its log) when it never came.
  ::testing::AssertionResult reached(const std::string& mark) {
    if (started_ && waitFor([&] { return access((dir_ + "/" + mark).c_str(), F_OK) == 0; }, 120000))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no mark " << mark << "; the script's log:\n" << slurp(dir_ + "/log");
  }
  void go(const std::string& mark) { std::ofstream(dir_ + "/" + mark) << ""; }
  std::string file(const std::string& name) { return slurp(dir_ + "/" + name); }

 private:
  ClientStack& st_;
  std::string dir_;
  bool started_ = false;
};

// The reply of a configuration command with its name, as the tool prints it.
std::string configReply(ClientStack& st, const std::string& cmd) {
  std::string out;
  EXPECT_EQ(st.config(cmd, &out), 0) << out;
  std::smatch m;
  const std::string word = cmd.substr(0, cmd.find(' '));
  if (std::regex_search(out, m, std::regex(word + "[^\\n]*"))) return m[0];
  return out;
}

// ---- Uncounted opens --------------------------------------------------------------

class UncountedOpens : public FreshClient {};

// A writer holds the file open and writes in two parts; between them an open
// of the same file that no record counted closes. The writer's record lives
// on: its second part is fused too, no Close reaches the controller before
// the writer's own, and its bytes and size arrive.
TEST_F(UncountedOpens, CloseLeavesTheCountedWriterFused) {
  std::string out;
  const std::string mnt = st().mnt();
  struct Case {
    const char* name;
    bool readerFirst;            // the reader opens before the writer
    std::function<void()> arm;   // before the reader's open
    std::function<void()> done;  // after it
  };
  std::string minBefore, excludeBefore;
  int i = 0;
  auto rel = [&] { return "lifetime-" + std::to_string(i) + ".bin"; };
  const Case cases[] = {
      {"opened before FUSE", true,
       [&] { ASSERT_EQ(st().client(": > " + shellQuote(mnt + "/" + rel()), &out), 0) << out; },
       [&] { fuse(); }},
      {"declined by MIN", true,
       [&] {
         // A file too small for a read to fuse, its writer's close gone by.
         const int64_t closes = st().stats().closes;
         ASSERT_EQ(st().client("head -c 100 /dev/urandom > " + shellQuote(mnt + "/" + rel()), &out), 0) << out;
         ASSERT_TRUE(waitFor([&] { return st().stats().closes >= closes + 1; }, 30000));
         minBefore = configReply(st(), "MIN");
         std::smatch m;
         ASSERT_TRUE(std::regex_search(minBefore, m, std::regex(R"(MIN (\d+) (\d+) (\d+) (\d+))"))) << minBefore;
         minBefore = m[0];
         ASSERT_EQ(st().config("MIN 4096 " + std::string(m[2]) + " " + std::string(m[3]) + " " + std::string(m[4]),
                               &out),
                   0)
             << out;
       },
       [&] { ASSERT_EQ(st().config(minBefore, &out), 0) << out; }},
      {"declined by EXCLUDE", false,
       [&] {
         excludeBefore = configReply(st(), "EXCLUDE");
         ASSERT_EQ(st().config("EXCLUDE " + rel(), &out), 0) << out;
       },
       [&] {
         std::smatch m;
         ASSERT_TRUE(std::regex_search(excludeBefore, m, std::regex(R"(FuseExcl:(\S*))"))) << excludeBefore;
         const std::string was = std::string(m[1]).empty() ? "-" : std::string(m[1]);
         ASSERT_EQ(st().config("EXCLUDE " + was, &out), 0) << out;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++i;
    const std::string f = mnt + "/" + rel();
    const std::string src1 = st().scratch() + "/one-" + std::to_string(i);
    const std::string src2 = st().scratch() + "/two-" + std::to_string(i);
    const std::string want = randomFile(src1, 1048576 + 333, 40 + i) + randomFile(src2, 2 * 1048576 + 77, 50 + i);
    const std::string readerBody = "exec 3<" + shellQuote(f) + "\nmark open\nawait close\nexec 3<&-\nmark closed";
    const std::string writerBody = "exec 4<>" + shellQuote(f) + "\ncat " + shellQuote(src1) +
                                   " >&4\nmark one\nawait two\ncat " + shellQuote(src2) +
                                   " >&4\nexec 4>&-\nmark closed";
    std::unique_ptr<ClientScript> reader, writer;
    auto openReader = [&] {
      c.arm();
      reader = std::make_unique<ClientScript>(st(), "reader-" + std::to_string(i), readerBody);
      ASSERT_TRUE(reader->reached("open"));
      c.done();
    };
    if (c.readerFirst) openReader();
    if (HasFatalFailure()) return;
    writer = std::make_unique<ClientScript>(st(), "writer-" + std::to_string(i), writerBody);
    ASSERT_TRUE(writer->reached("one"));
    if (!c.readerFirst) openReader();
    if (HasFatalFailure()) return;

    const Stats before = st().stats();
    ASSERT_GE(before.closes, 0) << before.text;
    reader->go("close");
    ASSERT_TRUE(reader->reached("closed"));
    // The reader's close reaches the module after close(2) returned; a
    // counted close of another file, released after it, shows it went by.
    const std::string other = mnt + "/other-" + std::to_string(i) + ".bin";
    ASSERT_EQ(st().client("cp " + shellQuote(src1) + " " + shellQuote(other), &out), 0) << out;
    ASSERT_TRUE(waitFor([&] { return st().stats().closes >= before.closes + 1; }, 30000));
    const Stats between = st().stats();
    EXPECT_EQ(between.closes, before.closes + 1) << "the writer's lease was given back:\n" << between.text;

    writer->go("two");
    ASSERT_TRUE(writer->reached("closed"));
    ASSERT_TRUE(waitFor([&] { return st().stats().closes >= before.closes + 2; }, 30000));
    const Stats after = st().stats();
    EXPECT_EQ(after.closes, before.closes + 2) << after.text;
    // The writer's second part went by the disk.
    EXPECT_GE(after.fusedWrite - between.fusedWrite, 2 * 1048576 + 77) << after.text;
    EXPECT_EQ(after.unfusedWrite, before.unfusedWrite) << after.text;
    expectEverywhere(st(), rel(), want);
  }
}

// ---- The ghost file ------------------------------------------------------------------

class GhostFile : public FusedClient {};

// Root keeps the command file open in a world-writable directory; nobody
// opens it too. Nobody's reads and writes are the file's own, never
// commands, and root's close while nobody still has it open ends nothing
// nobody uses: the kernel host goes on serving.
TEST_F(GhostFile, NobodyCommandsNothingAndRootsCloseLeavesTheHostServing) {
  std::string out;
  const std::string dir = st().mnt() + "/ghostdir";
  ASSERT_EQ(st().client("mkdir -p " + shellQuote(dir) + " && chmod 1777 " + shellQuote(dir), &out), 0) << out;
  const std::string g = dir + "/BrimvexConfig.ghost";
  const std::string logBefore = configReply(st(), "LOG");

  ClientScript root(st(), "ghost-root",
                    "umask 0\nexec 5<>" + shellQuote(g) + "\nchmod 666 " + shellQuote(g) +
                        "\nprintf 'VER\\n' >&5\ndd bs=4096 count=1 <&5 > \"$D/ver\" 2>/dev/null\nmark open\n"
                        "await close\nexec 5>&-\nmark closed");
  ASSERT_TRUE(root.reached("open"));
  EXPECT_NE(root.file("ver"), "") << "root's command had no reply";

  ClientScript nobody(st(), "ghost-nobody",
                      "exec 6<>" + shellQuote(g) +
                          "\nprintf 'LOG 11\\n' >&6\ndd bs=4096 count=1 <&6 > \"$D/log-reply\" 2>/dev/null\n"
                          "printf 'VSTATS\\n' >&6\ndd bs=4096 count=1 <&6 > \"$D/vstats-reply\" 2>/dev/null\n"
                          "mark wrote\nawait close\nprintf 'LOG 11\\n' >&6\n"
                          "dd bs=4096 count=1 <&6 > \"$D/late-reply\" 2>/dev/null\nexec 6>&-\nmark closed",
                      "nobody");
  ASSERT_TRUE(nobody.reached("wrote"));
  EXPECT_EQ(nobody.file("log-reply").find("LOG"), std::string::npos) << nobody.file("log-reply");
  EXPECT_EQ(nobody.file("vstats-reply").find("Fused"), std::string::npos) << nobody.file("vstats-reply");
  EXPECT_EQ(configReply(st(), "LOG"), logBefore);

  root.go("close");
  ASSERT_TRUE(root.reached("closed"));
  nobody.go("close");
  ASSERT_TRUE(nobody.reached("closed"));
  EXPECT_EQ(nobody.file("late-reply").find("LOG"), std::string::npos) << nobody.file("late-reply");
  EXPECT_EQ(configReply(st(), "LOG"), logBefore);

  // The host still serves the mount and the module.
  const Stats s = st().stats();
  EXPECT_GE(s.fusedWrite, 0) << s.text;
  ASSERT_EQ(st().client("ls " + shellQuote(dir), &out), 0) << out;
  EXPECT_NE(out.find("BrimvexConfig.ghost"), std::string::npos) << out;
  // And root still commands it, through an open of its own.
  ASSERT_EQ(st().client("exec 7<>" + shellQuote(g) + "; printf 'VSTATS\\n' >&7; dd bs=4096 count=1 <&7 2>/dev/null",
                        &out),
            0)
      << out;
  EXPECT_NE(out.find("Fused"), std::string::npos) << out;
}

}  // namespace
}  // namespace e2e
