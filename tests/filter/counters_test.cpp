// The counters of the live statistics: added to from many threads at once,
// and the exchange's counts going to the record it is given.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "filter/maputils.h"
#include "filterworld.h"
#include "lan/dgram.h"

namespace {

int32_t answering(const char*, uint32_t, const void* request, int32_t, void* reply, int32_t* replyLength,
                  int32_t) {
  return answerWithHeader(request, reply, replyLength);
}

struct Counters : FilterWorld {
  void SetUp() override {
    FilterWorld::SetUp();
    config.lanTries = 1;
  }
  static int32_t exchange() {
    LanHeader req{};
    fsfsp_InitMsgHeader(&req, LAN_HEADER_SIZE, LAN_FN_SetSize, LAN_FLAG_TRACK);
    LanHeader reply{};
    int32_t length = sizeof(reply);
    return fsfLAN_SendAndReceiveWithTimeout("mdc", &req, &reply, &length, nullptr);
  }
};

TEST_F(Counters, NoCountIsLostToThreadsAddingAtOnce) {
  constexpr int THREADS = 8;
  constexpr int N = 20000;
  mdc_setExchange(answering);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < N; ++i) {
        EXPECT_EQ(exchange(), 0);
        IncIOStats(4096, g_BrimvexStats->fsfIO);
        IncIOStats(1, g_BrimvexStats->physIO);
      }
    });
  for (auto& t : threads) t.join();
  const uint32_t all = THREADS * N;
  EXPECT_EQ(stats.lanSent, all);
  EXPECT_EQ(stats.requestsSent[LAN_FN_SetSize], all);
  EXPECT_EQ(stats.repliesReceived[LAN_FN_SetSize], all);
  EXPECT_EQ(stats.fsfIO[12], all);
  EXPECT_EQ(stats.physIO[0], all);
}

TEST_F(Counters, AnExchangeCountsInTheRecordItIsGiven) {
  // The counters one exchange adds to must not be the ones a later exchange
  // adds to: that record may be gone by then.
  mdc.down = DGRAM_E_TIMEOUT;
  EXPECT_NE(exchange(), 0);
  EXPECT_EQ(stats.commErrors, 1u);
  FsfStats later{};
  g_BrimvexStats = &later;
  EXPECT_NE(fsf_ruThere("mdc"), 0);
  EXPECT_EQ(later.commErrors, 1u);
  EXPECT_EQ(stats.commErrors, 1u);
  LanHeader req{};
  fsfsp_InitMsgHeader(&req, LAN_HEADER_SIZE, LAN_FN_SetSize, LAN_FLAG_TRACK);
  LanHeader reply{};
  int32_t length = sizeof(reply);
  EXPECT_NE(LAN_SendAndReceiveWithTimeout("mdc", 5501, &req, &reply, &length, 1, 2, nullptr, nullptr), 0);
  EXPECT_EQ(later.commErrors, 1u);
  EXPECT_EQ(stats.commErrors, 1u);
}

}  // namespace
