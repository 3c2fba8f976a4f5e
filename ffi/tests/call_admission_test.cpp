// Call admission: a close waits for the admitted calls, refuses new ones at
// once, and reopens when the destroy does not go through. These tests use
// real threads; the waits they check are bounded by generous time-outs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "ffi/boundary/call_boundary.hpp"

namespace movra::ffi {
namespace {

using namespace std::chrono_literals;

struct IdleBody {
  void close_quietly() noexcept {}
};

class CallAdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = registry.register_sdk_instance([] { return std::make_shared<IdleBody>(); });
    inst = registry.resolve_sdk_handle(handle).value();
  }

  // A call that stays inside its body until `release` opens; `left` counts
  // the bodies that have ended (the boundary leaves the admission right
  // after, so a close may already pass before run_call_boundary returns).
  std::thread blocked_call(std::latch& entered, std::shared_future<void> release, std::atomic<int>& left,
                           HandleUse use = HandleUse::Admit) {
    return std::thread([&, release, use] {
      const std::int32_t status = run_call_boundary(registry, use, handle, [&] {
        entered.count_down();
        release.wait();
        left.fetch_add(1);
        return CallOutcome::ok();
      });
      EXPECT_EQ(status, 0);
    });
  }

  BasicSdkRegistry<IdleBody> registry;
  SdkHandle handle = 0;
  std::shared_ptr<BasicSdkInstance<IdleBody>> inst;
};

TEST_F(CallAdmissionTest, CloseWaitsForRunningCallsAndRefusesNewOnes) {
  constexpr int kRunning = 3;
  std::latch entered(kRunning);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> left{0};
  std::vector<std::thread> calls;
  for (int i = 0; i < kRunning; ++i) calls.push_back(blocked_call(entered, released, left));
  entered.wait();
  EXPECT_EQ(inst->admission().active(), 3u);

  std::atomic<int> left_when_closed{-1};
  std::atomic<std::uint64_t> active_when_closed{99};
  auto closer = std::async(std::launch::async, [&] {
    auto guard = inst->admission().begin_close();
    left_when_closed = left.load();
    active_when_closed = inst->admission().active();
    EXPECT_TRUE(guard);
    if (guard) guard->commit();
  });
  // Wait until the close has begun, then try a fourth call: refused at once.
  while (!inst->admission().closing()) std::this_thread::yield();
  // Refused at once: were it to wait for the close, which waits for the
  // three calls released only below, this would never return.
  bool ran = false;
  EXPECT_EQ(run_call_boundary(registry, HandleUse::Admit, handle,
                              [&] {
                                ran = true;
                                return CallOutcome::ok();
                              }),
            2);
  EXPECT_FALSE(ran);
  EXPECT_EQ(thread_last_error().message, "invalid SDK handle");

  EXPECT_EQ(closer.wait_for(0s), std::future_status::timeout) << "the close waits for the running calls";
  EXPECT_EQ(left.load(), 0);
  release.set_value();
  ASSERT_EQ(closer.wait_for(10s), std::future_status::ready);
  closer.get();
  for (auto& t : calls) t.join();
  EXPECT_EQ(left_when_closed.load(), 3) << "the close returned only after all three bodies ended";
  EXPECT_EQ(active_when_closed.load(), 0u) << "and every admission was left";
  // Committed: the gate stays closed for good.
  EXPECT_EQ(run_call_boundary(registry, HandleUse::Admit, handle, [] { return CallOutcome::ok(); }), 2);
}

TEST_F(CallAdmissionTest, ASecondCloseFailsAtOnceInsteadOfWaiting) {
  std::latch entered(1);
  std::promise<void> release;
  std::atomic<int> left{0};
  std::thread call = blocked_call(entered, release.get_future().share(), left);
  entered.wait();

  auto first = std::async(std::launch::async, [&] { return inst->admission().begin_close().has_value(); });
  while (!inst->admission().closing()) std::this_thread::yield();
  const auto second = inst->admission().begin_close();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().status(), 2);

  release.set_value();
  call.join();
  EXPECT_TRUE(first.get());  // its guard was let go uncommitted: reopened
  EXPECT_FALSE(inst->admission().closing());
}

TEST_F(CallAdmissionTest, AFailedDestroyLeavesTheInstanceUsable) {
  {
    auto guard = inst->admission().begin_close();
    ASSERT_TRUE(guard);
    EXPECT_EQ(run_call_boundary(registry, HandleUse::Admit, handle, [] { return CallOutcome::ok(); }), 2);
    // Not committed: the destroy was refused by a later step.
  }
  bool ran = false;
  EXPECT_EQ(run_call_boundary(registry, HandleUse::Admit, handle,
                              [&] {
                                ran = true;
                                return CallOutcome::ok();
                              }),
            0);
  EXPECT_TRUE(ran);

  auto guard = inst->admission().begin_close();
  ASSERT_TRUE(guard);
  guard->reopen();  // explicit early reopen
  guard->reopen();  // and only once
  EXPECT_FALSE(inst->admission().closing());
}

TEST_F(CallAdmissionTest, ResolveOnlyCallsAreNotWaitedFor) {
  std::latch entered(1);
  std::promise<void> release;
  std::atomic<int> left{0};
  std::thread run_forever = blocked_call(entered, release.get_future().share(), left, HandleUse::ResolveOnly);
  entered.wait();
  EXPECT_EQ(inst->admission().active(), 0u);
  auto closer = std::async(std::launch::async, [&] { return inst->admission().begin_close().has_value(); });
  ASSERT_EQ(closer.wait_for(10s), std::future_status::ready)
      << "the blocking run does not hold the close back";
  EXPECT_TRUE(closer.get());
  EXPECT_EQ(left.load(), 0);
  release.set_value();
  run_forever.join();
}

TEST_F(CallAdmissionTest, ManyThreadsEnterAndLeaveWhileAClosePasses) {
  constexpr int kThreads = 8;
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        const std::int32_t s =
            run_call_boundary(registry, HandleUse::Admit, handle, [] { return CallOutcome::ok(); });
        if (s == 2)
          refused.fetch_add(1);
        else
          EXPECT_EQ(s, 0);
      }
    });
  }
  for (int round = 0; round < 50; ++round) {
    auto guard = inst->admission().begin_close();
    ASSERT_TRUE(guard);
    EXPECT_EQ(inst->admission().active(), 0u) << "nothing runs while closed";
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(inst->admission().active(), 0u);
}

}  // namespace
}  // namespace movra::ffi
