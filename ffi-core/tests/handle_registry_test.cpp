// Slot handles: layout, first-empty reuse, generations and staleness; the
// locked registry of shared objects; the subscription registry's ownership.

#include "ffi-core/handle_registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ffi-core/subscription_registry.hpp"

namespace movra::ffi {
namespace {

// A handle keeps the generation in its upper 32 bits and the slot index plus one in its lower 32.
// This constant is generation 1 with empty index bits, so kGen1 + 1 names slot 0 and kGen1 + 3
// names slot 2.
constexpr std::uint64_t kGen1 = std::uint64_t{1} << 32;

// Reusing a slot raises its generation, so the second handle differs from the first although both
// name slot 0. That difference is what lets the table refuse the old handle instead of reaching
// the new value.
TEST(HandleRegistry, FirstHandleAndReuseAfterRemoval) {
  HandleRegistry<int> table;
  const std::uint64_t first = table.insert(10);
  EXPECT_EQ(first, kGen1 + 1) << "slot 0, generation 1";
  ASSERT_TRUE(table.remove(first));

  const std::uint64_t second = table.insert(20);
  EXPECT_EQ(second, (std::uint64_t{2} << 32) + 1) << "slot 0 again, generation 2";
  EXPECT_FALSE(table.lookup(first)) << "the old handle is stale";
  EXPECT_EQ(table.lookup(second).value(), 20);
  EXPECT_FALSE(table.remove(first));
  EXPECT_EQ(table.lookup(second).value(), 20) << "a stale remove touches nothing";
}

// Slot 2 is freed before slot 0, so reuse in order of removal would give slot 2 first. The
// expected handles show that position decides.
TEST(HandleRegistry, TheLowestEmptySlotIsFilledFirst) {
  HandleRegistry<int> table;
  const std::uint64_t a = table.insert(1);
  const std::uint64_t b = table.insert(2);
  const std::uint64_t c = table.insert(3);
  EXPECT_EQ(c, kGen1 + 3);
  ASSERT_TRUE(table.remove(c));
  ASSERT_TRUE(table.remove(a));
  EXPECT_EQ(table.insert(4), (std::uint64_t{2} << 32) + 1) << "slot 0 before slot 2";
  // Slot 2 gives index bits 3, and its one earlier use makes this generation 2.
  EXPECT_EQ(table.insert(5), (std::uint64_t{2} << 32) + 3);
  EXPECT_EQ(table.insert(6), kGen1 + 4) << "a new slot starts at generation 1";
  EXPECT_EQ(table.lookup(b).value(), 2);
  // Six inserts needed only four slots, since two of them refilled freed ones. All four are
  // occupied, so both counts agree.
  EXPECT_EQ(table.slot_count(), 4u);
  EXPECT_EQ(table.size(), 4u);
}

TEST(HandleRegistry, MalformedHandlesAreRefusedWithoutTouchingTheTable) {
  HandleRegistry<int> table;
  const std::uint64_t live = table.insert(1);
  // The live handle is kGen1 + 1, so several of these differ from it in one half only: 1 has the
  // right index bits but generation 0, and kGen1 the right generation but no index.
  for (const std::uint64_t h : {std::uint64_t{0}, std::uint64_t{1},  // generation 0
                                kGen1,                               // index bits 0
                                (std::uint64_t{7} << 32) + 1,        // wrong generation
                                kGen1 + 2,                           // beyond the table
                                std::numeric_limits<std::uint64_t>::max()}) {
    EXPECT_FALSE(table.lookup(h)) << std::hex << h;
    EXPECT_EQ(table.find(h), nullptr) << std::hex << h;
    const auto removed = table.remove(h);
    // The error is read on the next line and exists only when the removal failed, hence ASSERT.
    ASSERT_FALSE(removed) << std::hex << h;
    EXPECT_EQ(removed.error().message(), "invalid SDK handle");
  }
  EXPECT_EQ(table.lookup(live).value(), 1);
}

// Generation 0 is kept out of use so that a handle with empty upper bits can never match a slot.
// The step after the 32-bit maximum therefore gives 1, not 0.
TEST(HandleRegistry, GenerationSkipsZeroWhenItWraps) {
  EXPECT_EQ(advance_generation(1), 2u);
  EXPECT_EQ(advance_generation(std::numeric_limits<std::uint32_t>::max() - 1),
            std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(advance_generation(std::numeric_limits<std::uint32_t>::max()), 1u);
  EXPECT_EQ(make_handle(0, std::numeric_limits<std::uint32_t>::max()), 0xFFFF'FFFF'0000'0001u);
}

// Lookup hands out a shared reference, so removal ends the handle but not the object while someone
// still holds it.
TEST(SharedHandleRegistry, ReferencesOutliveRemovalAndZeroIsRefused) {
  SharedHandleRegistry<std::string> registry;
  const std::uint64_t h = registry.insert_built([] { return std::make_shared<std::string>("instance"); });
  auto held = registry.lookup(h);
  ASSERT_TRUE(held);
  auto removed = registry.remove(h);
  ASSERT_TRUE(removed);
  EXPECT_EQ(**held, "instance") << "a caller's reference stays usable";
  // The two owners are held and removed; remove passes a reference back, and the registry keeps
  // none of its own.
  EXPECT_EQ(held->use_count(), 2);
  EXPECT_FALSE(registry.lookup(h));
  EXPECT_FALSE(registry.lookup(0));
  EXPECT_EQ(registry.size(), 0u);
}

TEST(SharedHandleRegistry, AFailedBuildInsertsNothingAndLeavesTheRegistryUsable) {
  SharedHandleRegistry<int> registry;
  // The lambda needs its explicit return type: a body that only throws would otherwise deduce
  // void.
  EXPECT_THROW(
      registry.insert_built([]() -> std::shared_ptr<int> { throw std::runtime_error("build failed"); }),
      std::runtime_error);
  EXPECT_EQ(registry.size(), 0u);
  const std::uint64_t h = registry.insert(std::make_shared<int>(3));
  // Slot 0 at generation 1 shows that the failed build used up neither a slot nor a generation.
  EXPECT_EQ(h, kGen1 + 1);
}

// Eight threads insert 200 objects each and remove every second one at once, so slots are freed
// and refilled while others insert. Of 1600 handles, 800 must remain live and distinct.
TEST(SharedHandleRegistry, ConcurrentInsertsGetDistinctHandles) {
  SharedHandleRegistry<int> registry;
  constexpr int kThreads = 8;
  constexpr int kEach = 200;
  std::vector<std::vector<std::uint64_t>> handles(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it. Each thread writes only to its own list,
    // and the outer vector is already full size, so the lists need no lock.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::uint64_t h = registry.insert(std::make_shared<int>(i));
        handles[t].push_back(h);
        if (i % 2 == 0) {
          ASSERT_TRUE(registry.remove(h));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<std::uint64_t> live;
  for (const auto& list : handles) {
    // Even positions were removed by their thread, so the odd ones, 100 per list, are the live
    // handles.
    for (std::size_t i = 1; i < list.size(); i += 2) live.push_back(list[i]);
  }
  std::sort(live.begin(), live.end());
  // After sorting, equal handles would be neighbours, so finding no adjacent pair proves there are
  // no duplicates.
  EXPECT_EQ(std::adjacent_find(live.begin(), live.end()), live.end());
  for (const std::uint64_t h : live) EXPECT_TRUE(registry.lookup(h)) << std::hex << h;
  EXPECT_EQ(registry.size(), live.size());
}

// A subscription stand-in: which thread is its worker and which source it follows.
struct FakeSubscription {
  std::optional<std::string> label;
  // The default id equals that of no running thread, so a fresh subscription has no worker until a
  // test stores one. It is atomic because threads other than the worker may read it.
  std::atomic<std::thread::id> worker{};
  bool is_worker_thread() const { return worker.load() == std::this_thread::get_id(); }
  const std::optional<std::string>& source_label() const { return label; }
};

class SubscriptionRegistryTest : public ::testing::Test {
 protected:
  static std::shared_ptr<FakeSubscription> sub(std::optional<std::string> label) {
    auto s = std::make_shared<FakeSubscription>();
    s->label = std::move(label);
    return s;
  }
  SubscriptionRegistry<FakeSubscription> registry;
  // These serve only as owner keys; no SDK object is registered behind them.
  static constexpr SdkHandle kSdkA = kGen1 + 1;
  static constexpr SdkHandle kSdkB = kGen1 + 2;
};

TEST_F(SubscriptionRegistryTest, AHandleOnlyWorksWithItsOwnSdk) {
  auto s = sub("glove.a.left");
  // Kept outside the block so that reg, which holds its own reference, is gone before the use
  // count is checked below.
  FfiSubscriptionHandle handle = 0;
  {
    const auto reg = registry.register_subscription(kSdkA, s);
    EXPECT_EQ(reg.subscription, s);
    handle = reg.handle;
  }
  EXPECT_TRUE(registry.lookup_subscription(kSdkA, handle));
  EXPECT_FALSE(registry.lookup_subscription(kSdkB, handle));

  registry.unregister_subscription(kSdkB, handle);  // foreign owner: nothing changes
  EXPECT_TRUE(registry.lookup_subscription(kSdkA, handle));
  registry.unregister_subscription(kSdkA, handle);
  EXPECT_FALSE(registry.lookup_subscription(kSdkA, handle));
  EXPECT_EQ(s.use_count(), 1) << "the registry let go of its reference";
  registry.unregister_subscription(kSdkA, handle);  // twice: still nothing reported
  EXPECT_TRUE(registry.collect_sdk_subscriptions(kSdkA).empty());
}

TEST_F(SubscriptionRegistryTest, CollectingBySource) {
  // Three subscriptions belong to A, one of them without a label, and B has one with the same
  // label as this one. The search must match both owner and label, leaving only this handle.
  const auto left = registry.register_subscription(kSdkA, sub("glove.a.left"));
  registry.register_subscription(kSdkA, sub("glove.a.right"));
  registry.register_subscription(kSdkA, sub(std::nullopt));
  registry.register_subscription(kSdkB, sub("glove.a.left"));

  EXPECT_EQ(registry.collect_sdk_subscriptions(kSdkA).size(), 3u);
  const std::vector<std::string> labels = {"glove.a.left", "glove.x.left"};
  const auto found = registry.collect_subscriptions_for_sources(kSdkA, labels);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].first, left.handle);
  // An empty label list selects nothing; it does not mean every source.
  EXPECT_TRUE(registry.collect_subscriptions_for_sources(kSdkA, {}).empty());
}

TEST_F(SubscriptionRegistryTest, RemovingOneSdkLeavesTheOther) {
  const auto a1 = registry.register_subscription(kSdkA, sub("s1"));
  const auto a2 = registry.register_subscription(kSdkA, sub("s2"));
  const auto b1 = registry.register_subscription(kSdkB, sub("s1"));
  registry.remove_sdk_subscriptions(kSdkA);
  EXPECT_FALSE(registry.lookup_subscription(kSdkA, a1.handle));
  EXPECT_FALSE(registry.lookup_subscription(kSdkA, a2.handle));
  EXPECT_TRUE(registry.lookup_subscription(kSdkB, b1.handle));
  EXPECT_EQ(a1.subscription.use_count(), 1) << "only the test's reference is left";
  EXPECT_EQ(registry.size(), 1u);
  // The freed slots are reused with a new generation; the old handles stay stale.
  const auto again = registry.register_subscription(kSdkA, sub("s3"));
  EXPECT_NE(again.handle, a1.handle);
  EXPECT_FALSE(registry.lookup_subscription(kSdkA, a1.handle));
}

TEST_F(SubscriptionRegistryTest, CallbackThreadIsRecognisedPerSdk) {
  const auto reg = registry.register_subscription(kSdkA, sub("s"));
  EXPECT_FALSE(registry.is_topic_callback_thread(kSdkA));
  // Both flags start opposite to the expected result, so a thread that never set them would fail
  // the test.
  bool on_worker_a = false;
  bool on_worker_b = true;
  std::thread worker([&] {
    // The id has to be stored before the queries, since the registry recognises a callback thread
    // by asking the subscriptions of that SDK.
    reg.subscription->worker.store(std::this_thread::get_id());
    on_worker_a = registry.is_topic_callback_thread(kSdkA);
    on_worker_b = registry.is_topic_callback_thread(kSdkB);
  });
  worker.join();
  EXPECT_TRUE(on_worker_a);
  EXPECT_FALSE(on_worker_b);
  EXPECT_FALSE(registry.is_topic_callback_thread(kSdkA)) << "not from the main thread";
}

}  // namespace
}  // namespace movra::ffi
