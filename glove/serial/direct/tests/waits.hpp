#pragma once
// How long the direct link's tests wait for a glove: generous, so a busy
// machine makes a test slow, never wrong.

#include <chrono>

namespace movra::direct_test {

inline constexpr std::chrono::seconds kDeadline{10};

}  // namespace movra::direct_test
