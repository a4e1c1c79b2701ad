// Waiting for a condition that other threads or processes bring about. A test asserts what it
// waits for: it checks again and again until the condition holds or the limit passes, so that a
// slow machine only makes it slower, never wrong.
#pragma once

#include <chrono>
#include <thread>

namespace tavo::testing {

// True once `holds()` answered true; false when it still did not after `limit`. `holds` runs at
// least once, and once more after the limit passed.
template <class Pred>
bool eventually(Pred&& holds, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (holds()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return holds();
    std::this_thread::sleep_for(step);
  }
}

}  // namespace tavo::testing
