// Waits that must end: a joiner that finds the worker already taken by
// another still waits for the callback to leave, a failed unsubscribe never
// leaves the handle stuck, and waits between callbacks that would close a
// cycle are refused instead of hanging.

#include "core/topic_pubsub/callback_waits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/topic_pubsub/tests/test_support.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"
#include "platform/invariant.hpp"
#include "platform/thread.hpp"

namespace movra {
namespace {

using test::Count;
using test::EndProbe;

// A thread that holds a wait for `target` until released.
class WaitingThread {
 public:
  explicit WaitingThread(std::uint64_t target) {
    thread_ = std::thread([this, target] {
      number_ = platform::current_thread_number();
      auto wait = begin_callback_wait(std::span<const std::uint64_t>(&target, 1));
      entered_ok_ = wait.has_value();
      entered_.notify();
      EXPECT_TRUE(release_.wait());
    });
    EXPECT_TRUE(entered_.wait());
  }
  ~WaitingThread() { release(); }
  void release() {
    release_.notify();
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] std::uint64_t number() const { return number_; }
  [[nodiscard]] bool entered_ok() const { return entered_ok_; }

 private:
  test::Signal entered_;
  test::Signal release_;
  std::uint64_t number_ = 0;
  bool entered_ok_ = false;
  std::thread thread_;
};

TEST(CallbackWaits, AWaitThatWouldCloseACycleIsRefusedAndOthersPass) {
  const std::uint64_t self = platform::current_thread_number();
  WaitingThread first(self);             // first waits for this thread
  WaitingThread second(first.number());  // second waits for first
  ASSERT_TRUE(first.entered_ok());
  ASSERT_TRUE(second.entered_ok());
  const std::uint64_t unrelated = platform::current_thread_number() + 1000000;

  struct Case {
    const char* name;
    std::vector<std::uint64_t> targets;
    bool refused;
  };
  const Case cases[] = {
      {"itself", {self}, true},
      {"a thread waiting for it", {first.number()}, true},
      {"through another wait", {second.number()}, true},
      {"one of several", {unrelated, second.number()}, true},
      {"a thread that waits for nobody", {unrelated}, false},
      {"nothing", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto wait = begin_callback_wait(c.targets);
    EXPECT_EQ(!wait.has_value(), c.refused);
  }
  // A refused wait entered nothing, and a left wait is gone: once the chain
  // is broken, the same wait passes.
  second.release();
  first.release();
  EXPECT_TRUE(begin_callback_wait(std::vector<std::uint64_t>{second.number()}).has_value());
}

class CallbackWaitTest : public ::testing::Test {
 protected:
  std::shared_ptr<TopicBuffer> buffer = *TopicBuffer::create(kDefaultTopicHistoryCapacity);
  std::shared_ptr<test::RecordingSink> hub = std::make_shared<test::RecordingSink>();

  std::shared_ptr<TopicSlot<Count>> slot(const Topic& topic) { return *buffer->slot<Count>(topic); }

  SubscriptionHandle subscribe(const std::shared_ptr<TopicSlot<Count>>& to, std::function<void(int)> body,
                               test::Signal* ended) {
    auto probe = std::make_shared<EndProbe>(ended);
    return to->subscribe(hub, DeliveryPolicy::bounded(8),
                         SubscriberCallbacks<Count>::create(
                             [body, probe](SharedTopicSample<Count> sample) { body(sample->value->value); }));
  }
};

TEST_F(CallbackWaitTest, UnsubscribeRacingASourceCloseReturnsOnlyAfterTheCallbackHasLeft) {
  auto s = slot(Topic::source(*SourceId::create("glove-a"), device_status_topic_key));
  test::Signal entered;
  test::Signal release;
  test::Signal left;
  test::Signal ended;
  auto handle = subscribe(
      s,
      [&](int) {
        entered.notify();
        EXPECT_TRUE(release.wait());
        left.notify();
      },
      &ended);
  handle.activate();
  s->publish(Count{1});
  ASSERT_TRUE(entered.wait());

  // The source close takes the worker out of the slot and joins it first.
  std::thread closer([&] { s->close_for_sources({"glove-a"}); });
  for (auto deadline = std::chrono::steady_clock::now() + test::kWait;
       s->subscriber_count() != 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::yield();
  }
  ASSERT_EQ(s->subscriber_count(), 0u);

  test::Signal returned;
  bool unsubscribed = false;
  bool left_before_return = false;
  std::thread unsubscriber([&] {
    unsubscribed = handle.unsubscribe().has_value();
    left_before_return = left.is_set();
    returned.notify();
  });
  // While the callback is held, the unsubscribe must still be waiting.
  EXPECT_FALSE(returned.wait(std::chrono::milliseconds(100)));
  release.notify();
  unsubscriber.join();
  closer.join();
  EXPECT_TRUE(unsubscribed);
  EXPECT_TRUE(left_before_return) << "unsubscribe returned while the callback was still running";
  EXPECT_TRUE(ended.is_set());
  EXPECT_EQ(handle.state(), SubscriptionState::Unsubscribed);
}

// A control whose first join fails (as a poisoned worker lock makes it),
// optionally after the test lets it go on.
class FailingJoinControl final : public SubscriptionControl {
 public:
  test::Signal* hold_first_join = nullptr;
  std::atomic<int> joins{0};

  void activate() override {}
  void remove() override {}
  void stop_worker() override {}
  void join_worker() override {
    if (joins.fetch_add(1) == 0) {
      if (hold_first_join != nullptr) {
        EXPECT_TRUE(hold_first_join->wait());
      }
      throw InvariantFailure("callback worker thread lock should not be poisoned");
    }
  }
  bool is_worker_thread() const override { return false; }
  std::uint64_t worker_thread_id() const override { return 0; }
};

TEST(SubscriptionHandleFailure, AFailedUnsubscribeRestoresTheStateAndWakesItsWaiters) {
  test::Signal hold;
  auto owned = std::make_unique<FailingJoinControl>();
  FailingJoinControl* control = owned.get();
  control->hold_first_join = &hold;
  auto handle = std::make_shared<SubscriptionHandle>(std::nullopt, std::move(owned));
  handle->activate();

  std::thread failing([&] { EXPECT_THROW((void)handle->unsubscribe(), InvariantFailure); });
  for (auto deadline = std::chrono::steady_clock::now() + test::kWait;
       handle->state() != SubscriptionState::Unsubscribing && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::yield();
  }
  ASSERT_EQ(handle->state(), SubscriptionState::Unsubscribing);
  // A second unsubscriber waits for the first; when that one fails, it must
  // be woken and do the work itself instead of waiting for ever.
  // Detached, and holding its own references, so a fault fails the test
  // instead of hanging it.
  auto second_result = std::make_shared<std::promise<bool>>();
  auto second = second_result->get_future();
  std::thread([handle, second_result] {
    second_result->set_value(handle->unsubscribe().has_value());
  }).detach();
  hold.notify();
  failing.join();
  ASSERT_EQ(second.wait_for(test::kWait), std::future_status::ready)
      << "the second unsubscriber was left waiting";
  EXPECT_TRUE(second.get());
  EXPECT_EQ(control->joins.load(), 2);
  EXPECT_EQ(handle->state(), SubscriptionState::Unsubscribed);
}

TEST(SubscriptionHandleFailure, AFailedUnsubscribeLeavesTheHandleAsItWas) {
  auto owned = std::make_unique<FailingJoinControl>();
  SubscriptionHandle handle(std::nullopt, std::move(owned));
  handle.activate();
  EXPECT_THROW((void)handle.unsubscribe(), InvariantFailure);
  EXPECT_EQ(handle.state(), SubscriptionState::Active);
  EXPECT_TRUE(handle.unsubscribe().has_value());
  EXPECT_EQ(handle.state(), SubscriptionState::Unsubscribed);
}

TEST_F(CallbackWaitTest, TwoCallbacksUnsubscribingEachOtherDoNotDeadlock) {
  auto a_slot = slot(Topic::create("test/a", TopicIdentity::system()));
  auto b_slot = slot(Topic::create("test/b", TopicIdentity::system()));
  std::barrier both_inside(2);
  std::mutex handles_mutex;
  std::optional<SubscriptionHandle> a;
  std::optional<SubscriptionHandle> b;
  std::promise<std::string> a_result;
  std::promise<std::string> b_result;
  test::Signal a_ended;
  test::Signal b_ended;
  test::Signal a_left;
  test::Signal b_left;

  auto outcome = [](std::expected<void, UnsubscribeError> result) {
    return result ? std::string("ok") : result.error().message();
  };
  // Each callback waits until both are inside, then unsubscribes the other.
  auto cross = [&](std::optional<SubscriptionHandle>& other, std::promise<std::string>& result,
                   test::Signal& other_left, test::Signal& self_left) {
    return [&both_inside, &handles_mutex, outcome, other = &other, result = &result, other_left = &other_left,
            self_left = &self_left](int) {
      both_inside.arrive_and_wait();
      SubscriptionHandle* target = nullptr;
      {
        std::lock_guard lock(handles_mutex);
        target = &**other;
      }
      std::string text = outcome(target->unsubscribe());
      // A success means the other callback has already left.
      if (text == "ok" && !other_left->is_set()) text = "ok while the other callback still ran";
      result->set_value(std::move(text));
      self_left->notify();
    };
  };
  {
    std::lock_guard lock(handles_mutex);
    a.emplace(subscribe(a_slot, cross(b, a_result, b_left, a_left), &a_ended));
    b.emplace(subscribe(b_slot, cross(a, b_result, a_left, b_left), &b_ended));
    a->activate();
    b->activate();
  }
  a_slot->publish(Count{1});
  b_slot->publish(Count{1});
  auto a_future = a_result.get_future();
  auto b_future = b_result.get_future();
  ASSERT_EQ(a_future.wait_for(test::kWait), std::future_status::ready) << "deadlock";
  ASSERT_EQ(b_future.wait_for(test::kWait), std::future_status::ready) << "deadlock";
  std::vector<std::string> results{a_future.get(), b_future.get()};
  std::sort(results.begin(), results.end());
  EXPECT_EQ(
      results,
      (std::vector<std::string>{
          "ok", "subscription cannot be unsubscribed from a callback that its own callback is waiting for"}));
  EXPECT_EQ(unsubscribe_wait_cycle_error(), results[1]);

  // The refused one is still subscribed and ends normally from outside.
  std::lock_guard lock(handles_mutex);
  EXPECT_TRUE(a->unsubscribe().has_value());
  EXPECT_TRUE(b->unsubscribe().has_value());
  EXPECT_TRUE(a_ended.is_set());
  EXPECT_TRUE(b_ended.is_set());
}

}  // namespace
}  // namespace movra
