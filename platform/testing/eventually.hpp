#pragma once
// Waiting in a test for a condition another thread makes true: polled with a
// generous deadline, so a busy machine makes a test slow, never wrong.

#include <chrono>
#include <thread>

namespace movra::platform::testing {

// Whether `condition` became true within `deadline`.
template <class Condition>
bool eventually(Condition&& condition,
                std::chrono::steady_clock::duration deadline = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace movra::platform::testing
