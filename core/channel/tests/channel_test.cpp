// The channel's contract: bounded offers, first in first out, close, select.

#include "core/channel/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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
  EXPECT_EQ(refused.error().reason, ChannelRefusal::full);
  ASSERT_NE(refused.error().value, nullptr);
  EXPECT_EQ(*refused.error().value, 3);
  EXPECT_EQ(channel.size(), 2u);

  EXPECT_EQ(**channel.try_recv(), 1);
  EXPECT_EQ(**channel.try_recv(), 2);
  auto none = channel.try_recv();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), NoValue::empty);
}

TEST(BoundedChannel, WrapsAroundAnOddCapacityManyTimes) {
  ChannelGroup group;
  BoundedChannel<int> channel(group, 3);
  int next_in = 0;
  int next_out = 0;
  for (int round = 0; round < 50; ++round) {
    while (channel.try_send(next_in).has_value()) ++next_in;
    ASSERT_EQ(channel.size(), 3u);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(*channel.try_recv(), next_out++);
  }
  std::vector<int> rest;
  EXPECT_EQ(channel.try_recv_many(rest, 10), 1u);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0], next_out);
}

TEST(BoundedChannel, CloseDeliversWhatWasQueuedThenReportsClosed) {
  ChannelGroup group;
  BoundedChannel<std::unique_ptr<int>> channel(group, 4);
  ASSERT_TRUE(channel.try_send(std::make_unique<int>(1)).has_value());
  ASSERT_TRUE(channel.send(std::make_unique<int>(2)).has_value());
  EXPECT_FALSE(channel.closed());
  channel.close();
  channel.close();  // idempotent
  EXPECT_TRUE(channel.closed());

  auto late = channel.try_send(std::make_unique<int>(3));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().reason, ChannelRefusal::closed);
  EXPECT_EQ(*late.error().value, 3);
  auto late_blocking = channel.send(std::make_unique<int>(4));
  ASSERT_FALSE(late_blocking.has_value());
  EXPECT_EQ(*late_blocking.error(), 4);

  EXPECT_EQ(**channel.try_recv(), 1);
  EXPECT_EQ(**channel.recv(), 2);
  for (const auto& taken : {channel.try_recv(), channel.recv(), channel.recv_until(Clock::now() + 10s)}) {
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error(), NoValue::closed);
  }
}

TEST(BoundedChannel, CloseWakesWaitingReceiversAndSenders) {
  ChannelGroup group;
  BoundedChannel<int> empty(group, 1);
  BoundedChannel<int> full(group, 1);
  ASSERT_TRUE(full.try_send(1).has_value());

  std::expected<int, NoValue> received = 0;
  std::expected<void, int> sent;
  std::thread receiver([&] { received = empty.recv(); });
  std::thread sender([&] { sent = full.send(2); });
  empty.close();
  full.close();
  receiver.join();
  sender.join();

  ASSERT_FALSE(received.has_value());
  EXPECT_EQ(received.error(), NoValue::closed);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), 2);
  EXPECT_EQ(*full.try_recv(), 1);  // queued before the close: still there
}

TEST(BoundedChannel, TimedReceiveReportsEmptyAfterTheDeadline) {
  ChannelGroup group;
  BoundedChannel<int> channel(group, 1);
  const auto start = Clock::now();
  auto none = channel.recv_until(start + 20ms);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), NoValue::empty);
  EXPECT_GE(Clock::now() - start, 20ms);
}

// Many producers through a small channel, blocking and lossy offers mixed,
// while the consumer closes after a known count: every accepted value arrives
// exactly once and in each producer's order, and nothing arrives after the
// consumer has seen the close.
TEST(BoundedChannel, ManyProducersLoseNothingAndKeepTheirOrder) {
  constexpr int kProducers = 6;
  constexpr std::uint32_t kEach = 5000;
  ChannelGroup group;
  BoundedChannel<std::uint64_t> channel(group, 4);
  std::vector<std::uint32_t> accepted(kProducers, 0);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (std::uint32_t i = 0; i < kEach; ++i) {
        const std::uint64_t value = (static_cast<std::uint64_t>(p) << 32) | i;
        const bool ok = (p % 2 == 0) ? channel.send(value).has_value() : channel.try_send(value).has_value();
        if (ok) ++accepted[p];
      }
    });
  }
  std::vector<std::int64_t> last(kProducers, -1);
  std::vector<std::uint32_t> received(kProducers, 0);
  std::vector<std::uint64_t> batch;
  std::size_t total = 0;
  const std::size_t blocking_total = (kProducers / 2) * kEach;
  while (total < blocking_total) {
    batch.clear();
    if (channel.try_recv_many(batch, 3) == 0) {
      auto one = channel.recv();
      ASSERT_TRUE(one.has_value());
      batch.push_back(*one);
    }
    for (std::uint64_t value : batch) {
      const auto producer = static_cast<std::size_t>(value >> 32);
      const auto index = static_cast<std::int64_t>(value & 0xffffffffu);
      ASSERT_LT(producer, static_cast<std::size_t>(kProducers));
      ASSERT_GT(index, last[producer]);
      last[producer] = index;
      ++received[producer];
      if (producer % 2 == 0) ++total;
    }
  }
  for (auto& producer : producers) producer.join();
  channel.close();
  for (;;) {
    auto value = channel.recv();
    if (!value) break;
    ++received[static_cast<std::size_t>(*value >> 32)];
  }
  for (int p = 0; p < kProducers; ++p) {
    EXPECT_EQ(received[p], accepted[p]) << "producer " << p;
    if (p % 2 == 0) {
      EXPECT_EQ(accepted[p], kEach) << "blocking producer " << p;
    }
  }
}

TEST(SelectUntil, TakesTheFirstChannelFirstAndTimesOut) {
  ChannelGroup group;
  BoundedChannel<int> records(group, 4);
  BoundedChannel<char> nudges(group, 1);
  ASSERT_TRUE(nudges.try_send('n').has_value());
  ASSERT_TRUE(records.try_send(7).has_value());

  auto first = select_until(records, nudges, Clock::now());
  ASSERT_EQ(first.index(), 1u);
  EXPECT_EQ(std::get<1>(first), 7);
  auto second = select_until(records, nudges, Clock::now());
  ASSERT_EQ(second.index(), 2u);
  EXPECT_EQ(std::get<2>(second), 'n');

  const auto start = Clock::now();
  auto none = select_until(records, nudges, start + 20ms);
  EXPECT_EQ(none.index(), 0u);
  EXPECT_GE(Clock::now() - start, 20ms);
}

TEST(SelectUntil, WakesForAValueFromAnotherThreadAndEndsWhenBothClose) {
  ChannelGroup group;
  BoundedChannel<int> records(group, 4);
  BoundedChannel<char> nudges(group, 1);
  std::thread sender([&] { (void)nudges.try_send('n'); });
  auto taken = select_until(records, nudges, std::nullopt);
  sender.join();
  EXPECT_EQ(taken.index(), 2u);

  // One closed channel is no reason to stop waiting on the other.
  records.close();
  std::thread other([&] { (void)nudges.try_send('m'); });
  auto next = select_until(records, nudges, std::nullopt);
  other.join();
  ASSERT_EQ(next.index(), 2u);
  EXPECT_EQ(std::get<2>(next), 'm');

  std::thread closer([&] { nudges.close(); });
  auto none = select_until(records, nudges, std::nullopt);  // would hang without the close rule
  closer.join();
  EXPECT_EQ(none.index(), 0u);
}

// A consumer that asks for a count is not given a value of the first channel
// before that many are queued, but is given the second channel's at once;
// the count is capped at the capacity, and a close or a deadline gives what
// there is. The generous deadlines only keep a broken build from hanging.
TEST(SelectUntilAtLeast, TakesTheFirstChannelOnlyOnceTheCountIsQueued) {
  ChannelGroup group;
  BoundedChannel<int> records(group, 4);
  BoundedChannel<char> nudges(group, 1);
  ASSERT_TRUE(records.try_send(1).has_value());
  ASSERT_TRUE(records.try_send(2).has_value());
  ASSERT_TRUE(nudges.try_send('n').has_value());

  auto nudged = select_until_at_least(records, 3, nudges, Clock::now() + 30s);
  ASSERT_EQ(nudged.index(), 2u);
  ASSERT_TRUE(records.try_send(3).has_value());
  auto third = select_until_at_least(records, 3, nudges, Clock::now() + 30s);
  ASSERT_EQ(third.index(), 1u);
  EXPECT_EQ(std::get<1>(third), 1);

  // Two queued, three asked for, the deadline already passed: a value still counts.
  auto late = select_until_at_least(records, 3, nudges, Clock::now());
  ASSERT_EQ(late.index(), 1u);
  EXPECT_EQ(std::get<1>(late), 2);

  ASSERT_TRUE(records.try_send(4).has_value());
  ASSERT_TRUE(records.try_send(5).has_value());
  ASSERT_TRUE(records.try_send(6).has_value());
  auto capped = select_until_at_least(records, 100, nudges, Clock::now() + 30s);
  ASSERT_EQ(capped.index(), 1u);
  EXPECT_EQ(std::get<1>(capped), 3);

  std::vector<int> rest;
  ASSERT_EQ(records.try_recv_many(rest, 2), 2u);
  records.close();
  auto closed = select_until_at_least(records, 3, nudges, Clock::now() + 30s);
  ASSERT_EQ(closed.index(), 1u);
  EXPECT_EQ(std::get<1>(closed), 6);
}

// The sleeper's count against offers racing with its going to sleep: the
// offer that brings the queue to the count always wakes it (a lost wake-up
// would show as the 30 s deadline passing with nothing taken), and the
// values come in order.
TEST(SelectUntilAtLeast, TheOfferThatReachesTheCountWakesTheSleeper) {
  constexpr std::uint64_t kValues = 20000;
  constexpr std::size_t kCount = 8;
  ChannelGroup group;
  BoundedChannel<std::uint64_t> records(group, 64);
  BoundedChannel<char> nudges(group, 1);
  std::thread producer([&] {
    for (std::uint64_t value = 0; value < kValues; ++value) {
      if (!records.send(value).has_value()) return;
    }
  });
  std::uint64_t next = 0;
  std::vector<std::uint64_t> batch;
  while (next < kValues) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kCount, kValues - next));
    auto first = select_until_at_least(records, wanted, nudges, Clock::now() + 30s);
    if (first.index() != 1u) {
      ADD_FAILURE() << "no value after " << next << " of " << kValues;
      break;
    }
    batch.assign(1, std::get<1>(first));
    records.try_recv_many(batch, kCount);
    for (const std::uint64_t value : batch) ASSERT_EQ(value, next++);
  }
  records.close();
  producer.join();
  EXPECT_EQ(next, kValues);
}

TEST(SelectUntil, RefusesChannelsOfDifferentGroups) {
  ChannelGroup a;
  ChannelGroup b;
  BoundedChannel<int> first(a, 1);
  BoundedChannel<int> second(b, 1);
  EXPECT_THROW((void)select_until(first, second, Clock::now()), InvariantFailure);
  EXPECT_THROW(BoundedChannel<int>(a, 0), InvariantFailure);
}

}  // namespace
}  // namespace movra
