// The configuration command interpreter: every keyword's reply and effect,
// the work items it queues, and its bounds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "filter/fsfcmd.h"
#include "filter/fsfconfig.h"
#include "filter/fsfcore.h"
#include "filter/fvi.h"
#include "filter/linecache.h"
#include "filter/mdcclient_testing.h"
#include "kernelglue/hooks.h"
#include "kernelglue/workitem.h"
#include "lan/bodies.h"
#include "tests/filter/fakemdc.h"
#include "tests/filter/fsfcmd_fakes.h"

namespace {

using namespace std::chrono_literals;

FsfConfig g_cfg;
FsfStats g_st;
std::vector<std::vector<uint8_t>> g_sent;  // datagrams to the local controller
// While false, localMdc fails each exchange with 1106, as if no controller ran on this machine.
bool g_mdcAnswers = false;

// The local controller: answers the probe and the string command when it runs.
int32_t localMdc(const char*, uint32_t, const void* request, int32_t length, void* reply,
                 int32_t* replyLength, int32_t) {
  const auto* p = static_cast<const uint8_t*>(request);
  g_sent.emplace_back(p, p + length);
  if (!g_mdcAnswers) return 1106;
  return answerWithHeader(request, reply, replyLength);
}

// Gives each test a zeroed configuration filled with defaults, empty fakes and a controller that
// doesn't answer. Commands within one test share that configuration, so a later command sees what
// an earlier one set.
class Interpreter : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&g_cfg, 0, sizeof(g_cfg));
    std::memset(&g_st, 0, sizeof(g_st));
    fsf_initialize(&g_cfg, &g_st);
    fsf_fillCacheDefaults(&g_cfg.cache);
    // Set by hand after fsf_initialize; the bare PIO and MMAP commands are expected to report
    // these values back as "PIO OFF 10" and "MMAP BAIL".
    g_cfg.pioThreads = 10;
    g_cfg.mmap = MMAP_BAIL;
    fvi_init();
    fakes::reset();
    g_sent.clear();
    g_mdcAnswers = false;
    mdc_setExchange(localMdc);
  }
  void TearDown() override {
    mdc_setExchange(nullptr);
    fvi_destroy();
  }
  // Runs a command with a reply of the given capacity.
  std::string run(const std::string& text, int32_t* result = nullptr,
                  int32_t capacity = FSF_REPLY_BYTES) {
    // fsf_processConfig takes a writable line, so the text is copied and given its own terminator.
    std::vector<char> line(text.begin(), text.end());
    line.push_back(0);
    // Filled with X so that a reply without a terminator shows up as trailing X characters.
    // strnlen then keeps the read inside the buffer.
    std::vector<char> reply(static_cast<size_t>(capacity), 'X');
    const int32_t rc = fsf_processConfig(reply.data(), line.data(), capacity);
    if (result) *result = rc;
    return std::string(reply.data(), strnlen(reply.data(), reply.size()));
  }
};

// One command with its expected outcome. A null check means that only the result, and the reply if
// given, are compared.
struct Case {
  const char* command;
  const char* reply;  // null: not compared
  int32_t result;
  std::function<void(const FsfConfig&)> check;
};

TEST_F(Interpreter, EveryKeywordRepliesAndActs) {
  const Case cases[] = {
      {"VER", "brimvexfsf_3.3.6.14 Fri Aug 19 14:52:35 EDT 2011", 0, nullptr},
      {"version", "brimvexfsf_3.3.6.14 Fri Aug 19 14:52:35 EDT 2011", 0, nullptr},
      {"LEASE 500", "LEASE 1000 3600000", 0,
       [](const FsfConfig& c) { EXPECT_EQ(c.readLease, 1000u); }},
      {"lease 5000 6000", "LEASE 5000 6000", 0,
       [](const FsfConfig& c) { EXPECT_EQ(c.writeLease, 6000u); }},
      {"TACITCLOSE 5k", "TACITCLOSE 5120", 0, [](const FsfConfig& c) { EXPECT_EQ(c.tacitClose, 5120u); }},
      {"RENEW 2000", "RENEW 2000", 0, [](const FsfConfig& c) { EXPECT_EQ(c.renew, 2000u); }},
      {"UPDATESIZE 1m", "UPDATESIZE 1048576", 0, nullptr},
      {"HSMDELAY 5 6", "HSMDELAY 5 6", 0, [](const FsfConfig& c) { EXPECT_EQ(c.hsmRetries, 6u); }},
      {"HSMDELAY 7", "HSMDELAY 7 6", 0, nullptr},
      {"MAPS 10 2000", "MAPS 10 2000", 0, [](const FsfConfig& c) { EXPECT_EQ(c.mapsCount, 10u); }},
      {"LAN 10", "FAILED (LAN: [] is out of range 1-65535)", 1,
       [](const FsfConfig& c) { EXPECT_EQ(c.lanPort, 5501u); }},
      {"LAN 15 20 5501", "LAN 15 20 5501", 0, nullptr},
      {"MIN 4096", "MIN 4096 0 0 0", 0, [](const FsfConfig& c) { EXPECT_EQ(c.getMapOnOpen, 0u); }},
      {"MIN 1 2 1 4", "MIN 1 2 1 4", 0, [](const FsfConfig& c) { EXPECT_EQ(c.minAccum, 4u); }},
      {"HYPER ON", "HYPER OFF 0 0", 0, [](const FsfConfig& c) { EXPECT_EQ(c.hyperNext, 0u); }},
      {"HYPER ON 1m", "HYPER ON 1048576 1048576", 0, nullptr},
      {"HYPER ON 3G 100m", "HYPER ON 3221225472 104857600", 0, nullptr},
      {"HYPER SOME 5", "HYPER ON 3221225472 104857600", 0, nullptr},
      {"HYPER OFF", "HYPER OFF 0 0", 0, nullptr},
      {"HYPER ON -1", "HYPER OFF 0 0", 0, nullptr},
      {"CACHE RW 64m 0 32m", "FAILED (Ex: cache [rw or off] linesize 0 totalsize)", 1,
       [](const FsfConfig& c) { EXPECT_EQ(c.cache.lineSize, 1048576u); }},
      {"CACHE OFF 64m 0 32m", nullptr, 1, [](const FsfConfig& c) { EXPECT_EQ(c.cacheMode, 0u); }},
      {"CACHE WHAT", "FAILED (Ex: cache [rw or off] linesize 0 totalsize)", 1, nullptr},
      {"CACHE OFF", "CACHE OFF 1048576 0 31457280", 0, nullptr},
      {"CACHE RW 2m 4 64m", "CACHE RW 2097152 4 67108864", 0,
       [](const FsfConfig& c) { EXPECT_EQ(c.cache.linesPerFile, 4u); }},
      {"NEOF 3", "NEOF 3\n", 0, nullptr},
      {"ZFILL 0", "ZFILL 0\n", 0, [](const FsfConfig& c) { EXPECT_EQ(c.zfill, 0u); }},
      {"IOQ 7", "IOQ 7\n", 0, nullptr},
      {"NDMA 8", "NDMA 8\n", 0, nullptr},
      {"FAKEIO 1", "FAKEIO 1\n", 0, nullptr},
      {"MAXUNALIGNEDXFER 1M", "MAXUNALIGNEDXFER 1048576\n", 0, nullptr},
      {"PIO ON 300", "PIO ON 10\n", 0, nullptr},
      {"PIO 2", "PIO ON 10\n", 0, nullptr},
      {"PARALLELIO 0 20", "PIO OFF 20\n", 0, [](const FsfConfig& c) { EXPECT_EQ(c.pioThreads, 20u); }},
      {"ONFAIL LAN", "ONFAIL LAN", 0, [](const FsfConfig& c) { EXPECT_EQ(c.onFail, 0u); }},
      {"ONFAIL retry", "ONFAIL RETRY", 0, nullptr},
      {"ONFAIL ERR", "ONFAIL ERROR", 0, nullptr},
      {"ONFAIL sideways", "Unknown onfail option [sideways]\n", 0,
       [](const FsfConfig& c) { EXPECT_EQ(c.onFail, 2u); }},
      {"MULTIPATH ON", "MULTIPATH ON", 0, [](const FsfConfig& c) { EXPECT_EQ(c.multipath, 1u); }},
      {"MULTIPATH x", "Unknown multipath option [x]. Must be ON or OFF.\n", 0, nullptr},
      {"MMAP FAIL", "MMAP FAIL", 0, [](const FsfConfig& c) { EXPECT_EQ(c.mmap, 1u); }},
      {"MMAP x", "Unknown mmap option [x]\n", 0, nullptr},
      {"SYNCIO ON", "SYNCIO ON", 0, [](const FsfConfig& c) { EXPECT_EQ(c.syncIO, 1u); }},
      {"SYNCIO x", "Unknown syncIO option [x]. Must be ON or OFF.\n", 0, nullptr},
      {"SYNCIO OFF", "SYNCIO OFF", 0, nullptr},
      {"EXCLUDE a b", "EXCLUDE FuseExcl:a HyperExcl:b CacheExcl:- CacheIncl:-", 0, nullptr},
      {"EXCLUDE +x y", "EXCLUDE FuseExcl:a HyperExcl:y CacheExcl:- CacheIncl:-", 0,
       [](const FsfConfig& c) { EXPECT_STREQ(c.excludeHyper, "y"); }},
      {"SANMEM WALK", "The walk was printed to the log", 0, nullptr},
      {"SANMEM CHECK 0", "OK", 0, nullptr},
      {"SANMEM", "Unknown sanmem option []\n", 0, nullptr},
      {"VOL", "VOL [Nfs Mount Name]\n", 0, nullptr},
      {"VOL DuMp", "Fused volume info written to the log\n", 0, nullptr},
      {"VOL /mnt/x", "VOL /mnt/x: Not a fused volume\n", 0, nullptr},
      {"STATS now", "0|0|0|0|0|0", 0, nullptr},
      {"FOO bar", "kernel:FOO:bar", 7, nullptr},
      {"LEASE 5000|6000", "kernel:LEASE 5000:6000", 7, nullptr},  // '|' wins over blanks
  };
  for (const Case& k : cases) {
    int32_t rc = -99;
    const std::string reply = run(k.command, &rc);
    if (k.reply) {
      EXPECT_EQ(reply, k.reply) << k.command;
    }
    EXPECT_EQ(rc, k.result) << k.command;
    if (k.check) k.check(*g_BrimvexConfig);
  }
  EXPECT_TRUE(fakes::queued.empty());
}

TEST_F(Interpreter, SuffixesAndSignFlips) {
  const struct {
    const char* command;
    uint32_t renew;
  } cases[] = {{"RENEW 5K", 5120}, {"RENEW 5kb", 5120}, {"RENEW 1G", 1073741824}, {"RENEW 2G", 1073741824},
               {"RENEW -5", 0},    {"RENEW 5-", 0},     {"RENEW --3", 3},         {"RENEW 12abc", 12},
               {"RENEW k5", 0},    {"RENEW 3m", 3145728}};
  for (const auto& k : cases) {
    run(k.command);
    EXPECT_EQ(g_BrimvexConfig->renew, k.renew) << k.command;
  }
  EXPECT_EQ(run("LEASE -5000 --7000"), "LEASE 1000 7000");
  EXPECT_EQ(run("HYPER ON 100m"), "HYPER ON 104857600 104857600");
}

// A number a setting cannot hold is refused and nothing of the command is
// stored; it never wraps into another value.
TEST_F(Interpreter, NumbersOutOfRangeAreRefused) {
  const struct {
    const char* command;
    const char* reply;
  } cases[] = {
      {"LAN 1 1 99999999", "FAILED (LAN: [99999999] is out of range 1-65535)"},
      {"LAN 1 1 65536", "FAILED (LAN: [65536] is out of range 1-65535)"},
      {"LAN 1 1 0", "FAILED (LAN: [0] is out of range 1-65535)"},
      {"LAN 4G 1 5501", "FAILED (LAN: [4G] is out of range 0-2147483647)"},
      {"RENEW 99999999999999999999", "FAILED (RENEW: [99999999999999999999] is out of range 0-2147483647)"},
      {"renew 4G", "FAILED (renew: [4G] is out of range 0-2147483647)"},
      {"LEASE 5000 3G", "FAILED (LEASE: [3G] is out of range 0-2147483647)"},
      {"MAPS 5 4G", "FAILED (MAPS: [4G] is out of range 0-2147483647)"},
      {"MIN 1 2 3 8G", "FAILED (MIN: [8G] is out of range 0-2147483647)"},
      {"CACHE RW 5G", "FAILED (CACHE: [5G] is out of range 0-2147483647)"},
      {"CACHE RW 0 0 9999999999G", "FAILED (CACHE: [9999999999G] is out of range 0-9223372036854775807)"},
      {"HYPER ON 9999999999G", "FAILED (HYPER: [9999999999G] is out of range 0-9223372036854775807)"},
      {"LOG 4294967298 SYSTEM", "FAILED (LOG: [4294967298] is out of range 0-2147483647)"},
  };
  FsfConfig before;
  fsf_getConfig(&before);
  for (const auto& k : cases) {
    int32_t rc = -99;
    EXPECT_EQ(run(k.command, &rc), k.reply) << k.command;
    EXPECT_EQ(rc, 1) << k.command;
    FsfConfig after;
    fsf_getConfig(&after);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0) << k.command;
  }
  EXPECT_EQ(run("PIO ON 4294967297"), "PIO ON 10\n");
  EXPECT_EQ(run("LAN 1 2 65535"), "LAN 1 2 65535");
  EXPECT_EQ(run("LOG 99"), "LOG 11 ");
}

TEST_F(Interpreter, AKeywordWithoutValuesChangesNothing) {
  for (const char* k : {"LEASE", "TACITCLOSE", "RENEW", "HSMDELAY", "UPDATESIZE", "MAPS", "LAN",
                        "HYPER", "EXCLUDE", "CACHE", "MIN", "NEOF", "ZFILL", "PIO", "PARALLELIO",
                        "MAXUNALIGNEDXFER", "IOQ", "NDMA", "FAKEIO", "ONFAIL", "MULTIPATH", "MMAP",
                        "SYNCIO", "LOG"}) {
    // The whole structure is compared, not just the setting that belongs to the keyword, so a side
    // effect on another setting is caught too.
    FsfConfig before;
    fsf_getConfig(&before);
    const std::string reply = run(k);
    FsfConfig after;
    fsf_getConfig(&after);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0) << k;
    EXPECT_FALSE(reply.empty()) << k;
  }
  // With nothing changed by the loop, these replies show the start values. The LOG reply ends in a
  // blank because no destination is set behind the level.
  EXPECT_EQ(run("LEASE"), "LEASE 3600000 3600000");
  EXPECT_EQ(run("LAN"), "LAN 15 20 5501");
  EXPECT_EQ(run("MIN"), "MIN 0 0 1 0");
  EXPECT_EQ(run("HYPER"), "HYPER ON 65536 104857600");
  EXPECT_EQ(run("CACHE"), "CACHE RW 1048576 0 31457280");
  EXPECT_EQ(run("PIO"), "PIO OFF 10\n");
  EXPECT_EQ(run("ONFAIL"), "ONFAIL ERROR");
  EXPECT_EQ(run("MMAP"), "MMAP BAIL");
  EXPECT_EQ(run("LOG"), "LOG 2 ");
  EXPECT_EQ(run("EXCLUDE"), "EXCLUDE FuseExcl:- HyperExcl:- CacheExcl:- CacheIncl:-");
  EXPECT_TRUE(fakes::queued.empty());  // no work for the helper either
}

TEST_F(Interpreter, StatsAndClear) {
  // Six different values, so two counters swapped in the reply would show.
  g_BrimvexStats->directWritten = 1;
  g_BrimvexStats->directRead = 2;
  g_BrimvexStats->cache.bytesWritten = 3;
  g_BrimvexStats->cache.bytesRead = 4;
  g_BrimvexStats->missedWritten = 5;
  g_BrimvexStats->missedRead = 6;
  EXPECT_EQ(run("stats"), "1|2|3|4|5|6");
  EXPECT_EQ(run("CLEAR"), "CLEAR");
  EXPECT_EQ(run("STATS"), "0|0|0|0|0|0");
  // Reads the counter itself as well, to make sure CLEAR did more than change the printed reply.
  EXPECT_EQ(g_BrimvexStats->directRead, 0u);
}

TEST_F(Interpreter, LogLevelsAndTheHelper) {
  // Levels are limited to 0 through 11: 99 becomes 11 and -3 becomes 0. Names work in any letter
  // case, with debug2 as 11 and Print as 1.
  const struct {
    const char* command;
    int32_t level;
    const char* reply;
  } cases[] = {{"LOG debug2", 11, "LOG 11 "},       {"LOG 99", 11, "LOG 11 "},
               {"LOG -3", 0, "LOG 0 "},             {"LOG Print SCREEN", 1, "LOG 1 SCREEN"},
               {"LOG 4 brimvexfs.log", 4, "LOG 4 brimvexfs.log"}};
  for (const auto& k : cases) {
    // Emptied for each command so that queued[0] is the item of this command and not of an earlier
    // one.
    fakes::queued.clear();
    EXPECT_EQ(run(k.command), k.reply) << k.command;
    EXPECT_EQ(g_BrimvexConfig->logLevel, k.level) << k.command;
    ASSERT_EQ(fakes::queued.size(), 1u) << k.command;
    const auto& item = fakes::queued[0];
    EXPECT_EQ(item.function, FSF_COMMAND_SETLOGLEVEL);
    // The level takes the first 4 bytes and the destination text starts right behind it, which
    // leaves 256 bytes for the text.
    ASSERT_EQ(item.payload.size(), 260u);
    int32_t level = -1;
    std::memcpy(&level, item.payload.data(), 4);
    EXPECT_EQ(level, k.level);
    EXPECT_STREQ(item.payload.data() + 4, g_BrimvexConfig->logDest);
  }
  // No local controller answered: only the probes went out.
  for (const auto& d : g_sent) EXPECT_EQ(d.size(), LAN_HEADER_SIZE);

  // A local controller hears the LOG text as a string command.
  g_sent.clear();
  g_mdcAnswers = true;
  run("LOG 5 SYSTEM");
  // The probe comes first and the string command second, which is why the command is read from
  // g_sent[1].
  ASSERT_EQ(g_sent.size(), 2u);
  const auto& cmd = g_sent[1];
  ASSERT_EQ(cmd.size(), LAN_SENDSTRINGCMD_MSG_SIZE);
  LanHeader h;
  std::memcpy(&h, cmd.data(), sizeof(h));
  EXPECT_EQ(h.functionCode, LAN_FN_SendStringCmd);
  std::string text;
  // The command text travels with two bytes per character. Taking the first byte of each pair is
  // enough for this plain ASCII text, and a zero there ends it.
  for (size_t i = offsetof(LanSendStringCmdMsg, command); cmd[i] != 0; i += 2) text += static_cast<char>(cmd[i]);
  EXPECT_EQ(text, "LOG 5 SYSTEM");
}

TEST_F(Interpreter, LogDestinationsOutsideTheLogDirectoryAreRefused) {
  // A slash, a lone dot or two dots in a row is enough to be refused, even inside a name such as
  // "x..y". The last entry is one character longer than the longest accepted name.
  const std::vector<std::string> refused = {"/etc/passwd", "../../etc/cron.d/x", "a/b", "..",
                                            ".", "x..y", std::string(128, 'f')};
  for (const std::string& dest : refused) {
    int32_t rc = 0;
    FsfConfig before;
    fsf_getConfig(&before);
    // The command also asks for level 11, so the comparison below proves that a refused
    // destination stops the level change too.
    const std::string reply = run("LOG 11 " + dest, &rc);
    EXPECT_EQ(rc, 1) << dest;
    EXPECT_NE(reply.find("refused"), std::string::npos) << dest;
    FsfConfig after;
    fsf_getConfig(&after);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0) << dest;
  }
  EXPECT_TRUE(fakes::queued.empty());
  // 127 characters is the longest name that passes, one less than the refused one above.
  EXPECT_EQ(run("LOG 3 " + std::string(127, 'f')), "LOG 3 " + std::string(127, 'f'));
}

TEST_F(Interpreter, ExportAndImportQueueTheirItems) {
  fakes::helper = [](SanqItem* item) {
    // The wait succeeds and the item carries the failure, which is the case that has to produce
    // the FAILED reply.
    if (item->function == FSF_COMMAND_IMPORT) item->result = -1;
    return 0;
  };
  EXPECT_EQ(run("EXPORT"), "EXPORT /opt/Brimvex/Brimvexconfig.txt\n");
  ASSERT_EQ(fakes::queued.size(), 1u);
  EXPECT_EQ(fakes::queued[0].function, FSF_COMMAND_EXPORT);
  EXPECT_EQ(fakes::queued[0].result, 2);  // the module's log level
  ASSERT_EQ(fakes::queued[0].payload.size(), sizeof(FsfConfig));
  // The item carries a byte copy of the live configuration, so the helper can write it out without
  // reaching into the module.
  EXPECT_EQ(std::memcmp(fakes::queued[0].payload.data(), g_BrimvexConfig, sizeof(FsfConfig)), 0);
  EXPECT_EQ(run("IMPORT"), "FAILED|IMPORT|/opt/Brimvex/Brimvexconfig.txt\n");
  EXPECT_EQ(fakes::queued[1].function, FSF_COMMAND_IMPORT);
  EXPECT_TRUE(fakes::queued[1].payload.empty());
  // A dead queue: the replies are the usual ones.
  fakes::helper = [](SanqItem* item) {
    // The item reports -1 just like the failed import above, but here the wait itself fails as
    // well, and then the usual reply is expected.
    item->result = -1;
    return FS_E_SANQ_QKILLED;
  };
  EXPECT_EQ(run("IMPORT"), "IMPORT /opt/Brimvex/Brimvexconfig.txt\n");
  EXPECT_EQ(run("EXPORT"), "EXPORT /opt/Brimvex/Brimvexconfig.txt\n");
}

TEST_F(Interpreter, BlockLunsFetchesTheListAndHooks) {
  fakes::helper = [](SanqItem* item) {
    const char list[] = "c1t0d0s2|c1t1d0s2|";
    std::memcpy(item->payload, list, sizeof(list) - 1);
    // The length leaves out the terminator, so ending the list properly is up to the interpreter.
    item->nvalid = sizeof(list) - 1;
    return 0;
  };
  EXPECT_EQ(run("BLOCKLUNS ON"), "BLOCKLUNS ON /opt/Brimvex/devices.txt\n");
  ASSERT_EQ(fakes::queued.size(), 1u);
  EXPECT_EQ(fakes::queued[0].function, FSF_COMMAND_BLOCKLUNLIST);
  EXPECT_EQ(fakes::queued[0].nalloc, BLOCKLUN_LIST_BYTES);
  // On the way in, the payload holds the name of the file to read. The helper then writes the list
  // over it, which the queued copy doesn't show because it was taken earlier.
  EXPECT_EQ(std::string(fakes::queued[0].payload.begin(), fakes::queued[0].payload.end()),
            "/opt/Brimvex/devices.txt");
  EXPECT_STREQ(g_BlockLunList, "c1t0d0s2|c1t1d0s2|");
  EXPECT_EQ(fakes::hooks, 1);
  EXPECT_EQ(fakes::unhooks, 0);

  // No words: the file name goes back to the default, nothing re-read.
  EXPECT_EQ(run("BLOCKLUNS"), "BLOCKLUNS ON /opt/Brimvex/devices.txt\n");
  EXPECT_EQ(fakes::queued.size(), 1u);
  EXPECT_EQ(fakes::unhooks, 0);

  // Switching off unhooks once and still stores the new file name for later use.
  EXPECT_EQ(run("BLOCKLUNS OFF my.txt"), "BLOCKLUNS OFF my.txt\n");
  EXPECT_EQ(fakes::unhooks, 1);
  EXPECT_STREQ(g_BrimvexConfig->blockLunsFile, "my.txt");

  // A hook that fails switches protection off again.
  fakes::hookResult = -1;
  // The hook is tried after protection is switched on, so a failure has to undo the setting. The
  // unhook count goes from 1 to 2 because the counters run on through the whole test.
  EXPECT_EQ(run("BLOCKLUNS 1"), "FAILED");
  EXPECT_EQ(g_BrimvexConfig->blockLuns, 0u);
  EXPECT_EQ(fakes::unhooks, 2);
}

TEST_F(Interpreter, BlockLunListFromTheHelperIsBoundedAndTerminated) {
  // Old bytes are made nonzero, so a missing terminator can't be hidden by zeros that were there
  // before.
  std::memset(g_BlockLunList, 'Z', BLOCKLUN_LIST_BYTES);
  fakes::helper = [](SanqItem* item) {
    std::memset(item->payload, 'x', item->nalloc + 3);  // every byte, no terminator
    // Claims 100 bytes more than the item has room for. The interpreter has to limit the copy by
    // the size of the list rather than believe this number.
    item->nvalid = item->nalloc + 100;
    return 0;
  };
  run("BLOCKLUNS ON");
  EXPECT_EQ(g_BlockLunList[BLOCKLUN_LIST_BYTES - 1], 0);
  // All bytes but the last are filled, so the bound cuts exactly one character for the terminator.
  EXPECT_EQ(strnlen(g_BlockLunList, BLOCKLUN_LIST_BYTES), BLOCKLUN_LIST_BYTES - 1);

  // A dead queue leaves the item's own file name, which blocks nothing.
  fakes::helper = [](SanqItem*) { return FS_E_SANQ_QKILLED; };
  run("BLOCKLUNS ON /opt/Brimvex/devices.txt");
  EXPECT_STREQ(g_BlockLunList, "/opt/Brimvex/devices.txt");
}

TEST_F(Interpreter, VerboseReportIsCutAtTheReplyCapacity) {
  for (int i = 0; i < 4; ++i) {
    // A plus keeps the list at its position, so each round fills the next one. For i = 2 the
    // command is "EXCLUDE + +" followed by 1000 times c, which sets the third list and leaves the
    // first two as they are.
    std::string words = "EXCLUDE";
    for (int j = 0; j < i; ++j) words += " +";
    run(words + " " + std::string(1000, static_cast<char>('a' + i)));
  }
  // The report divides the bytes by the InitialMap replies received, so 4000 bytes over 4 replies
  // give the average of 1000 checked below.
  g_BrimvexStats->repliesReceived[2] = 4;
  g_BrimvexStats->directRead = 4000;
  // Slot 3 is printed as the 8-byte size, 2 to the power of 3.
  g_BrimvexStats->usrIO[3] = 2;
  // Whole: every line is there.
  const std::string full = run("VSTATS", nullptr, 65536);
  EXPECT_EQ(full.rfind("------------- Verbose Statistics -------------\n", 0), 0u);
  EXPECT_NE(full.find("Average bytes processed per file: 1000\n"), std::string::npos);
  EXPECT_NE(full.find("UsrIO: 8b:2 \n"), std::string::npos);
  EXPECT_NE(full.find("  InitialMap   Sent:0  Received Resp:4\n"), std::string::npos);
  EXPECT_NE(full.find("Hyper ON 65536 104857600 ReadLease:3600000 Write:3600000 \n"),
            std::string::npos);
  EXPECT_NE(full.find("parallelio: pio:OFF pioThreads:10  syncio:OFF\n"), std::string::npos);
  // Makes sure that the 2048-byte run below really has something to cut.
  EXPECT_GT(full.size(), 2048u);
  // A line longer than its bound is cut there and still ends the line.
  const size_t exclude = full.find("Exclude: Fuse:");
  ASSERT_NE(exclude, std::string::npos);
  // The newline sits at offset FSF_REPLY_BYTES - 2, so the line is FSF_REPLY_BYTES - 1 characters
  // long with it, and one byte remains for the terminator.
  EXPECT_EQ(full.find('\n', exclude) - exclude, static_cast<size_t>(FSF_REPLY_BYTES) - 2);
  // Cut: the ghost file's 2048 bytes, the ioctl's 4096, a tiny buffer.
  for (int32_t capacity : {2048, 4096, 40}) {
    // The 32 extra bytes are a guard zone: a write past the given capacity would change one of the
    // G characters.
    std::vector<char> reply(static_cast<size_t>(capacity) + 32, 'G');
    char line[] = "VSTATS";
    EXPECT_EQ(fsf_processConfig(reply.data(), line, capacity), 0);
    const size_t n = strnlen(reply.data(), reply.size());
    ASSERT_LT(n, static_cast<size_t>(capacity)) << capacity;
    for (size_t i = static_cast<size_t>(capacity); i < reply.size(); ++i)
      ASSERT_EQ(reply[i], 'G') << capacity;
    const std::string text(reply.data(), n);
    // Cutting may only drop text from the end, so what is left has to match the start of the uncut
    // report.
    EXPECT_EQ(full.compare(0, n, text), 0) << capacity;  // a prefix of whole lines
    // The heading alone is longer than 40 bytes, so the smallest buffer can hold no whole line and
    // an empty reply is right there.
    if (n > 0) {
      EXPECT_EQ(text.back(), '\n') << capacity;
    }
  }
}

TEST_F(Interpreter, RepliesAreCutAtTheCapacity) {
  run("EXCLUDE " + std::string(1000, 'q'));
  std::vector<char> reply(64, 'G');
  char line[] = "EXCLUDE";
  fsf_processConfig(reply.data(), line, 32);
  // Of the 32 bytes, 31 hold text and the last one the terminator. Index 32 is the first byte
  // outside and must still be G.
  EXPECT_EQ(strnlen(reply.data(), 64), 31u);
  EXPECT_EQ(reply[32], 'G');
  // The kernel-only interpreter's reply too.
  std::vector<char> small(16, 'G');
  char foo[] = "FOO abcdefghijklmnopqrstuvwxyz";
  // The 7 is the fake's own return code, passed through even though the reply was cut. It isn't
  // the length, although "kernel:" happens to have 7 characters and fills the 8 bytes together
  // with its terminator.
  EXPECT_EQ(fsf_processConfig(small.data(), foo, 8), 7);
  EXPECT_STREQ(small.data(), "kernel:");
  EXPECT_EQ(small[8], 'G');
}

TEST_F(Interpreter, HelpEndsWithTheKernelLines) {
  const std::string help = run("HELP");
  EXPECT_EQ(help.rfind("QUIT\nEXIT\nVERSION\n", 0), 0u);
  const std::string tail =
      "SYNCIO [ON OFF]     - ON will serialize all IO through Brimvex (default OFF).\n "
      "[kernel help]\n";
  // Without this check a help text shorter than the tail would make the subtraction below wrap
  // around.
  ASSERT_GE(help.size(), tail.size());
  EXPECT_EQ(help.substr(help.size() - tail.size()), tail);
}

TEST_F(Interpreter, TheCommandLockIsNotHeldWhileAnItemWaits) {
  // While EXPORT waits for the helper, another command on another thread runs.
  std::atomic<bool> other{false};
  // Declared outside the helper so that the thread outlives it and can be joined at the end of the
  // test.
  std::thread t;
  fakes::helper = [&other, &t](SanqItem*) {
    // Started from inside the helper, which is the moment when EXPORT waits for its item. If the
    // lock were still held, RENEW could not finish.
    t = std::thread([&other] {
      std::vector<char> reply(FSF_REPLY_BYTES);
      char line[] = "RENEW 4321";
      fsf_processConfig(reply.data(), line, FSF_REPLY_BYTES);
      other = true;
    });
    // The limit turns a held lock into a failed test instead of a hang.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!other && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    return 0;
  };
  run("EXPORT");
  // Read before the join. Once EXPORT has returned, the other command finishes in either case, and
  // a later look would hide that it had been blocked.
  const bool ran = other.load();
  // EXPORT has ended, so the other command can finish whatever happened.
  if (t.joinable()) t.join();
  // Comes after the join because a failed assertion leaves the function, and destroying a thread
  // that is still joinable ends the whole process.
  ASSERT_TRUE(ran);
  EXPECT_EQ(g_BrimvexConfig->renew, 4321u);
}

// The counts the caches keep while files are open, as the report shows them.
std::string cacheCounts(const std::string& report) {
  const size_t at = report.find("FilesInUse:");
  return at == std::string::npos ? report : report.substr(at, report.find('\n', at) - at);
}

TEST_F(Interpreter, CommandsKeepTheCountsTheCacheChangesMeanwhile) {
  // Commands run for as long as files open and close beside them.
  std::atomic<bool> done{false};
  std::thread files([&done] {
    for (int i = 0; i < 200000; ++i) {
      CacheHandle* cp = nullptr;
      ASSERT_EQ(cache_open(&cp, nullptr), 0);
      EXPECT_EQ(cache_close(cp), 0);
    }
    done = true;
  });
  for (int i = 0; !done || i < 2; ++i) run(i % 2 ? "RENEW 1234" : "LEASE 5000 8000");
  files.join();
  EXPECT_EQ(cacheCounts(run("VSTATS")), "FilesInUse:0 MemInUse:0");
  EXPECT_EQ(g_BrimvexConfig->renew, 1234u);
  EXPECT_EQ(g_BrimvexConfig->writeLease, 8000u);
}

TEST_F(Interpreter, AWholeRecordStoredBackKeepsTheCacheCounts) {
  // What the configuration tool or the helper's IMPORT does: a copy taken
  // while files were open is stored after they closed.
  CacheHandle* open[3] = {};
  for (auto*& cp : open) ASSERT_EQ(cache_open(&cp, nullptr), 0);
  FsfConfig copy{};
  fsf_getConfig(&copy);
  EXPECT_EQ(copy.cache.filesInUse, 3u);
  EXPECT_GT(copy.cache.memoryInUse, 0u);
  for (auto* cp : open) EXPECT_EQ(cache_close(cp), 0);
  copy.renew = 777;
  ASSERT_EQ(fsf_setConfig(&copy), 0);
  EXPECT_EQ(cacheCounts(run("VSTATS")), "FilesInUse:0 MemInUse:0");
  // Later opens count from there, not from the copy.
  ASSERT_EQ(cache_open(&open[0], nullptr), 0);
  EXPECT_EQ(cache_close(open[0]), 0);
  EXPECT_EQ(cacheCounts(run("VSTATS")), "FilesInUse:0 MemInUse:0");
  EXPECT_EQ(g_BrimvexConfig->renew, 777u);
}

}  // namespace

// The records the control device's users share with the module, in the
// layout of this build's data model.
#include "kernelglue/ioctl.h"

// Pins sizes, offsets and command numbers as plain figures. Adding or reordering a field in one of
// these records fails here, before callers built with the old layout pass records the module would
// misread.
TEST(IoctlRecords, LayoutsOfTheDataModel) {
  EXPECT_EQ(sizeof(FuseRecord), 520u);
  EXPECT_EQ(offsetof(FuseRecord, index), 256u);
  EXPECT_EQ(FSF_IOCTL_COMMAND, 14);
  EXPECT_EQ(FSF_IOCTL_HOOKALL, 2001);
#if defined(__x86_64__)
  // Between the two data models RawDiskRecord and FsfConfig differ by 8 bytes and FsfStats by 12,
  // so a record from a 32-bit program can't be read with the 64-bit layout.
  EXPECT_EQ(sizeof(RawDiskRecord), 1584016u);
  EXPECT_EQ(sizeof(FsfConfig), 5448u);
  EXPECT_EQ(sizeof(FsfStats), 824u);
#elif defined(__i386__)
  EXPECT_EQ(sizeof(RawDiskRecord), 1584008u);
  EXPECT_EQ(sizeof(FsfConfig), 5440u);
  EXPECT_EQ(sizeof(FsfStats), 812u);
#endif
}
