// The lock-free queue of dropped sequence numbers keeps every number.

#include "core/observability/debug/dropped_sequences.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace movra {
namespace {

// Thread t pushes t * 1000 to t * 1000 + 999, so the ranges do not overlap and together cover 0 to
// 7999. After sorting, the number at index i must be i, which rules out both a lost and a repeated
// number.
TEST(DroppedSequenceQueue, KeepsEveryNumberPushedFromManyThreads) {
  DroppedSequenceQueue queue;
  EXPECT_TRUE(queue.empty());
  constexpr int kThreads = 8;
  constexpr int kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) queue.push(static_cast<std::uint64_t>(t * kEach + i));
    });
  }
  // The joins come first so that take_all sees the pushes of every thread.
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(queue.empty());
  auto numbers = queue.take_all();
  EXPECT_TRUE(queue.empty());
  std::sort(numbers.begin(), numbers.end());
  ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kThreads * kEach));
  for (std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], i);
  EXPECT_TRUE(queue.take_all().empty());
}

}  // namespace
}  // namespace movra
