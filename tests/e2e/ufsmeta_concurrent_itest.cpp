// brimvexd with the UFS back end and request handling not serialised (-s 0):
// many clients at once asking for maps of the same few files and closing them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controller_stack.h"

using namespace e2e;

namespace {

using Msg = std::vector<uint8_t>;

class ConcurrentMaps : public ControllerStackTest {
 protected:
  static constexpr int kFiles = 20;
  void populate() override {
    for (int i = 0; i < kFiles; ++i) {
      const std::string p = vol.vol + "/f" + std::to_string(i);
      std::FILE* f = std::fopen(p.c_str(), "w");
      ASSERT_NE(f, nullptr) << p;
      std::vector<char> bytes(65536 + i, static_cast<char>('a' + i));
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
      ASSERT_EQ(std::fclose(f), 0);
    }
  }
};

// Every GetInitialMap of a file that exists and was never replaced succeeds,
// while the last lease of the same file ends in other threads (its map
// unlocked and its record forgotten by the back end).
TEST_F(ConcurrentMaps, EveryMapOfAnExistingFileSucceeds) {
  daemon.stop();
  ASSERT_TRUE(daemon.start({"-s", "0", "-t", "32"})) << readFile(daemon.errPath());
  ASSERT_EQ(get<int32_t>(udpExchange(getVolumeMsg(1, vol.vol), 30000), 48), 0);

  constexpr int kThreads = 32;
  constexpr int kRoundsPerThread = 400;  // about 12800 maps in all
  // A bound for a machine far busier than any CI; a healthy run takes seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  std::atomic<int> maps{0};
  std::mutex m;
  std::map<int32_t, int> failures;  // result (INT32_MIN: no reply) -> count
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      uint64_t id = (static_cast<uint64_t>(t) + 1) << 32;
      for (int i = 0; i < kRoundsPerThread && std::chrono::steady_clock::now() < deadline; ++i) {
        const std::string file = "/f" + std::to_string((t + i) % kFiles);
        // Read and write intent alternate; the lease ends with a Close.
        const uint32_t intention = (i & 1) != 0 ? 1 : 2;
        const Msg r = udpExchange(getInitialMapMsg(++id, vol.vol, file, intention), 30000);
        const int32_t result = r.size() >= 60 ? get<int32_t>(r, 48) : INT32_MIN;
        ++maps;
        if (result != 0 && result != 1) {
          std::lock_guard<std::mutex> hold(m);
          ++failures[result];
          continue;
        }
        udpExchange(closeMsg(++id, get<uint32_t>(r, 56), -1), 30000);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string shown;
  for (const auto& [result, n] : failures) shown += " " + std::to_string(n) + " x " + std::to_string(result);
  EXPECT_TRUE(failures.empty()) << "of " << maps.load() << " maps failed:" << shown;
  EXPECT_GT(maps.load(), kThreads) << "hardly any maps were asked for before the deadline";
}

}  // namespace
