/*
 * Tests the bounded channel, the wait on two channels at once and the queue of dropped sequence
 * numbers. The channels of a test are built on a ChannelGroup declared before them, and
 * select_until accepts two channels of one group only. The index of its result tells the outcome:
 * 0 for a timeout, 1 for the first channel, 2 for the second.
 */
#include "core/observability/debug/channel.hpp"
#include "core/observability/debug/dropped_sequences.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace movra {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(BoundedChannel, OfferRefusesWhenFullAndHandsTheValueBack) {
  ChannelGroup group;
  BoundedChannel<std::unique_ptr<int>> channel(group, 2);
  EXPECT_TRUE(channel.try_send(std::make_unique<int>(1)).has_value());
  EXPECT_TRUE(channel.try_send(std::make_unique<int>(2)).has_value());
  auto refused = channel.try_send(std::make_unique<int>(3));
  ASSERT_FALSE(refused.has_value());
  // The element type is move-only, so a value lost in the refusal would show up here as null;
  // checked before it is dereferenced below.
  ASSERT_NE(refused.error(), nullptr);
  EXPECT_EQ(*refused.error(), 3);
  EXPECT_EQ(channel.size(), 2u);

  EXPECT_EQ(**channel.try_recv(), 1);
  EXPECT_EQ(**channel.try_recv(), 2);
  EXPECT_FALSE(channel.try_recv().has_value());
}

TEST(BoundedChannel, SendWaitsForRoom) {
  ChannelGroup group;
  BoundedChannel<int> channel(group, 1);
  channel.send(1);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    channel.send(2);
    sent = true;
  });
  // Gives the sender time to reach the full channel. A slow thread start also leaves the flag
  // false, so the pause cannot fail a channel that waits properly.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(channel.recv(), 1);
  sender.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(channel.recv(), 2);
}

TEST(SelectUntil, TakesTheFirstChannelFirstAndTimesOut) {
  ChannelGroup group;
  BoundedChannel<int> records(group, 4);
  BoundedChannel<char> nudges(group, 1);
  ASSERT_TRUE(nudges.try_send('n').has_value());
  ASSERT_TRUE(records.try_send(7).has_value());

  // The deadline has already passed when the wait begins, yet a ready value is still taken. The
  // nudge was sent first, but the record wins by argument order.
  auto first = select_until(records, nudges, Clock::now());
  ASSERT_EQ(first.index(), 1u);
  EXPECT_EQ(std::get<1>(first), 7);
  auto second = select_until(records, nudges, Clock::now());
  ASSERT_EQ(second.index(), 2u);
  EXPECT_EQ(std::get<2>(second), 'n');

  const auto start = Clock::now();
  auto none = select_until(records, nudges, start + 50ms);
  EXPECT_EQ(none.index(), 0u);
  EXPECT_GE(Clock::now() - start, 50ms);
}

TEST(SelectUntil, WakesForAValueSentWhileWaiting) {
  ChannelGroup group;
  BoundedChannel<int> records(group, 4);
  BoundedChannel<char> nudges(group, 1);
  std::thread sender([&] {
    std::this_thread::sleep_for(30ms);
    (void)nudges.try_send('n');
  });
  const auto start = Clock::now();
  // With no deadline only the nudge can end this wait, so a lost wake-up would hang the test
  // instead of giving index 0.
  auto taken = select_until(records, nudges, std::nullopt);
  sender.join();
  EXPECT_EQ(taken.index(), 2u);
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(SelectUntil, RefusesChannelsOfDifferentGroups) {
  ChannelGroup a;
  ChannelGroup b;
  BoundedChannel<int> first(a, 1);
  BoundedChannel<int> second(b, 1);
  EXPECT_THROW((void)select_until(first, second, Clock::now()), InvariantFailure);
}

TEST(DroppedSequenceQueue, KeepsEveryNumberPushedFromManyThreads) {
  DroppedSequenceQueue queue;
  EXPECT_TRUE(queue.empty());
  constexpr int kThreads = 8;
  constexpr int kEach = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread pushes a range of its own, thread 2 for example 2000 to 2999. Together they
      // cover 0 to 7999 without overlap.
      for (int i = 0; i < kEach; ++i) queue.push(static_cast<std::uint64_t>(t * kEach + i));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(queue.empty());
  auto numbers = queue.take_all();
  EXPECT_TRUE(queue.empty());
  // The interleaving of the threads is not fixed, hence the sort. Afterwards position i must hold
  // i, so a lost or doubled number is caught.
  std::sort(numbers.begin(), numbers.end());
  ASSERT_EQ(numbers.size(), static_cast<std::size_t>(kThreads * kEach));
  for (std::size_t i = 0; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], i);
  EXPECT_TRUE(queue.take_all().empty());
}

}  // namespace
}  // namespace movra
