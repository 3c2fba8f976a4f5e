#include "algorithms/retargeting/route/call_watch/call_watch.hpp"

#include <gtest/gtest.h>

#include "platform/clock.hpp"

namespace movra::algorithms {
namespace {

// Each stalled call is told once when it has run a second, and once more
// when it returns; a call that returns sooner is never told.
TEST(NativeCallWatchTest, TellsAStalledCallOnceAndItsReturnOnce) {
  NativeCallWatch watch;
  const double before = platform::monotonic_seconds();
  { NativeCallWatch::Scope quick(watch, kNativeStepCall); }
  EXPECT_TRUE(watch.poll(before + 10).empty()) << "returned before it stalled";

  const double started = platform::monotonic_seconds();
  {
    NativeCallWatch::Scope step(watch, kNativeStepCall);
    NativeCallWatch::Scope fit(watch, kNativeFitCall);
    EXPECT_TRUE(watch.poll(started).empty()) << "not a second yet";
    const auto stalled = watch.poll(platform::monotonic_seconds() + kNativeCallStallSeconds);
    ASSERT_EQ(stalled.size(), 2u);
    EXPECT_EQ(stalled[0].call, kNativeStepCall);
    EXPECT_EQ(stalled[1].call, kNativeFitCall);
    EXPECT_TRUE(stalled[0].stalled && stalled[1].stalled);
    EXPECT_TRUE(watch.poll(started + 100).empty()) << "told once";
  }
  const auto returned = watch.poll(started + 100);
  ASSERT_EQ(returned.size(), 2u);
  EXPECT_FALSE(returned[0].stalled || returned[1].stalled);
  EXPECT_EQ(returned[0].call, kNativeFitCall) << "in the order they returned";
  EXPECT_TRUE(watch.poll(started + 100).empty());
}

}  // namespace
}  // namespace movra::algorithms
