// The counters of the live statistics: added to from many threads at once,
// and the exchange's counts going to the record it is given.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "filter/fsfconfig.h"
#include "filter/fsfcore.h"
#include "filter/maputils.h"
#include "filter/mdcclient.h"
#include "filter/mdcclient_testing.h"
#include "lan/bodies.h"
#include "lan/dgram.h"

namespace {

constexpr int THREADS = 8;

// Answers every request with its bare reply header.
int32_t answering(const char*, uint32_t, const void* request, int32_t, void* reply,
                  int32_t* replyLength, int32_t) {
  LanHeader h;
  std::memcpy(&h, request, sizeof(h));
  LanHeader r{};
  LANSUP_InitReplyHeader(&r, &h, LAN_HEADER_SIZE, LanRevision);
  std::memcpy(reply, &r, sizeof(r));
  *replyLength = LAN_HEADER_SIZE;
  return 0;
}

int32_t unanswered(const char*, uint32_t, const void*, int32_t, void*, int32_t*, int32_t) {
  return DGRAM_E_TIMEOUT;
}

struct Counters : ::testing::Test {
  FsfConfig config{};
  FsfStats stats{};
  FsfConfig* savedConfig = g_BrimvexConfig;
  FsfStats* savedStats = g_BrimvexStats;
  void SetUp() override {
    g_BrimvexConfig = &config;
    g_BrimvexStats = &stats;
    fsf_fillDefaults(&config);
    fsf_fillCacheDefaults(&config.cache);
    config.pioThreads = 10;
    config.lanTries = 1;
  }
  void TearDown() override {
    mdc_setExchange(nullptr);
    g_BrimvexConfig = savedConfig;
    g_BrimvexStats = savedStats;
  }
  template <typename F>
  static void inThreads(int perThread, F each) {
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < perThread; ++i) each();
      });
    for (auto& t : threads) t.join();
  }
};

TEST_F(Counters, NoCountIsLostToThreadsAddingAtOnce) {
  constexpr int N = 20000;
  mdc_setExchange(answering);
  inThreads(N, [] {
    LanHeader req{};
    fsfsp_InitMsgHeader(&req, LAN_HEADER_SIZE, LAN_FN_SetSize, LAN_FLAG_TRACK);
    LanHeader reply{};
    int32_t length = sizeof(reply);
    EXPECT_EQ(fsfLAN_SendAndReceiveWithTimeout("mdc", &req, &reply, &length, nullptr), 0);
    IncIOStats(4096, g_BrimvexStats->fsfIO);
    IncIOStats(1, g_BrimvexStats->physIO);
  });
  const uint32_t all = THREADS * N;
  EXPECT_EQ(stats.lanSent, all);
  EXPECT_EQ(stats.requestsSent[LAN_FN_SetSize], all);
  EXPECT_EQ(stats.repliesReceived[LAN_FN_SetSize], all);
  EXPECT_EQ(stats.fsfIO[12], all);
  EXPECT_EQ(stats.physIO[0], all);
}

TEST_F(Counters, AnExchangeCountsInTheRecordItIsGiven) {
  // The counters bound by one exchange must not be the ones a later
  // exchange adds to: that record may be gone by then.
  mdc_setExchange(unanswered);
  LanHeader req{};
  fsfsp_InitMsgHeader(&req, LAN_HEADER_SIZE, LAN_FN_SetSize, LAN_FLAG_TRACK);
  LanHeader reply{};
  int32_t length = sizeof(reply);
  EXPECT_NE(fsfLAN_SendAndReceiveWithTimeout("mdc", &req, &reply, &length, nullptr), 0);
  EXPECT_EQ(stats.commErrors, 1u);
  FsfStats later{};
  g_BrimvexStats = &later;
  EXPECT_NE(fsf_ruThere("mdc"), 0);
  EXPECT_EQ(later.commErrors, 1u);
  EXPECT_EQ(stats.commErrors, 1u);
  length = sizeof(reply);
  EXPECT_NE(LAN_SendAndReceiveWithTimeout("mdc", 5501, &req, &reply, &length, 1, 2, nullptr, nullptr), 0);
  EXPECT_EQ(later.commErrors, 1u);
  EXPECT_EQ(stats.commErrors, 1u);
}

}  // namespace
