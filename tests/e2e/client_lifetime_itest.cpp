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
    EXPECT_EQ(between.closes, before.closes + 1) << "a Close besides the other file's:\n" << between.text;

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

class GhostFile : public FusedClient {
 protected:
  // A counted close of a regular file reaches the module after the closes
  // released before it: once its Close is sent, those have gone by too.
  void closesGoneBy() {
    std::string out;
    const int64_t closes = st().stats().closes;
    const std::string f = st().mnt() + "/ghost-sync-" + std::to_string(++syncs_);
    ASSERT_EQ(st().client("head -c 70000 /dev/urandom > " + shellQuote(f), &out), 0) << out;
    ASSERT_TRUE(waitFor([&] { return st().stats().closes >= closes + 1; }, 30000));
  }
  int syncs_ = 0;
};

// Root keeps the command file open in a world-writable directory; nobody has
// it open too, from before root's open and from after it. Nobody's reads and
// writes are the file's own, never commands; nobody's close ends nothing of
// root's open, and root's close nothing nobody still uses: the kernel host
// goes on serving.
TEST_F(GhostFile, NobodyCommandsNothingAndNoCloseEndsAnotherOpen) {
  std::string out;
  const std::string dir = st().mnt() + "/ghostdir";
  const std::string g = dir + "/BrimvexConfig.ghost";
  ASSERT_EQ(st().client("mkdir -p " + shellQuote(dir) + " && chmod 1777 " + shellQuote(dir) + " && : > " +
                            shellQuote(g) + " && chmod 666 " + shellQuote(g),
                        &out),
            0)
      << out;
  closesGoneBy();
  const std::string logBefore = configReply(st(), "LOG");
  const std::string ask = "printf 'VER\\n' >&5\ndd bs=4096 count=1 <&5 > \"$D/ver-$1\" 2>/dev/null\n";
  const std::string nobodyBody =
      "exec 6<>" + shellQuote(g) +
      "\nmark open\nawait write\n"
      "printf 'LOG 11\\n' >&6\ndd bs=4096 count=1 <&6 > \"$D/log-reply\" 2>/dev/null\n"
      "printf 'VSTATS\\n' >&6\ndd bs=4096 count=1 <&6 > \"$D/vstats-reply\" 2>/dev/null\nmark wrote\n"
      "await late\nprintf 'LOG 11\\n' >&6\ndd bs=4096 count=1 <&6 > \"$D/late-reply\" 2>/dev/null\n"
      "mark wrote-late\nawait close\nexec 6>&-\nmark closed";
  auto noReplies = [&](ClientScript& who, const std::string& which) {
    for (const char* f : {"log-reply", "vstats-reply", "late-reply"}) {
      if (which == "early" && std::string(f) == "late-reply") continue;
      // What nobody reads is the file's own bytes (nobody's own writes),
      // never a reply of the module.
      const std::string got = who.file(f);
      EXPECT_EQ(got.find("Statistics"), std::string::npos) << f << ": " << got;
      EXPECT_EQ(got.find("LOG 11 "), std::string::npos) << f << ": " << got;
    }
    EXPECT_EQ(configReply(st(), "LOG"), logBefore);
  };

  ClientScript before(st(), "ghost-nobody-before", nobodyBody, "nobody");
  ASSERT_TRUE(before.reached("open"));
  ClientScript root(st(), "ghost-root",
                    "exec 5<>" + shellQuote(g) + "\nmark open\nask() {\n" + ask +
                        "}\nawait ask1\nask 1\nmark asked1\nawait ask2\nask 2\nmark asked2\n"
                        "await close\nexec 5>&-\nmark closed");
  ASSERT_TRUE(root.reached("open"));
  root.go("ask1");
  ASSERT_TRUE(root.reached("asked1"));
  const std::string version = root.file("ver-1");
  EXPECT_NE(version, "") << "root's command had no reply";
  EXPECT_EQ(version.find("LOG"), std::string::npos) << version;
  before.go("write");
  ASSERT_TRUE(before.reached("wrote"));
  noReplies(before, "early");

  // The open from before root's ends; root's open still commands.
  before.go("late");
  before.go("close");
  ASSERT_TRUE(before.reached("closed"));
  closesGoneBy();
  root.go("ask2");
  ASSERT_TRUE(root.reached("asked2"));
  EXPECT_EQ(root.file("ver-2"), version) << "root's open lost its command file";

  ClientScript after(st(), "ghost-nobody-after", nobodyBody, "nobody");
  ASSERT_TRUE(after.reached("open"));
  after.go("write");
  ASSERT_TRUE(after.reached("wrote"));
  noReplies(after, "early");

  // Root's open ends while nobody's from after it goes on.
  root.go("close");
  ASSERT_TRUE(root.reached("closed"));
  closesGoneBy();
  after.go("late");
  ASSERT_TRUE(after.reached("wrote-late"));
  after.go("close");
  ASSERT_TRUE(after.reached("closed"));
  noReplies(before, "all");
  noReplies(after, "all");

  // The host still serves the mount and the module, and root still commands
  // it through an open of its own.
  ASSERT_EQ(st().client("ls " + shellQuote(dir), &out), 0) << out;
  EXPECT_NE(out.find("BrimvexConfig.ghost"), std::string::npos) << out;
  ASSERT_EQ(st().client("exec 7<>" + shellQuote(g) + "; printf 'VSTATS\\n' >&7; dd bs=4096 count=1 <&7 2>/dev/null",
                        &out),
            0)
      << out;
  EXPECT_NE(out.find("Fused"), std::string::npos) << out;
}

}  // namespace
}  // namespace e2e
