// Waiting in tests for what another thread or process brings about.
#pragma once
#include <chrono>
#include <thread>

namespace testutil {

// Polls pred every millisecond or so until it holds, for up to limit (a
// minute unless told): true once it held. The limit only ends a wait that
// will never succeed; nothing passes or fails on speed.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::minutes(1)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace testutil
