// The owner objects of the capture interaction service: each runs its
// release step exactly once, however it is moved and released.
#include <gtest/gtest.h>

#include <utility>

#include "algorithms/services/capture/interaction/capture_interaction_service.hpp"
#include "algorithms/services/testing/fake_services.hpp"

namespace movra {
namespace {

// The counters live outside the inner blocks, so each final check comes after the destructors have
// run as well.
TEST(CaptureInteractionOwners, ReleaseRunsOnceAcrossMovesAndExplicitCalls) {
  int unsubscribed = 0;
  {
    CaptureInteractionSubscription first([&] { ++unsubscribed; });
    CaptureInteractionSubscription moved = std::move(first);
    EXPECT_FALSE(first.active());  // NOLINT(bugprone-use-after-move)
    moved.unsubscribe();
    moved.unsubscribe();
  }
  // Two explicit calls and the destructors of both objects lie behind this count; a release left
  // in the moved-from object would have made it 2.
  EXPECT_EQ(unsubscribed, 1);

  int completed = 0;
  {
    CapturePromptHandle handle(7, [&] { ++completed; });
    // Adding 10 instead of 1 shows which release ran: 10 after the assignment means only prompt 8
    // was completed, and 11 after the block means prompt 7 followed once.
    CapturePromptHandle other(8, [&] { completed += 10; });
    other = std::move(handle);  // completes 8 first
    EXPECT_EQ(completed, 10);
    EXPECT_EQ(other.request_id(), 7u);
  }
  EXPECT_EQ(completed, 11);
}

TEST(FakeCaptureInteraction, ListenersSeeEveryChangeAndAPendingPromptRefusesASecondPost) {
  testing::FakeCaptureInteractionService service;
  std::vector<bool> seen;
  auto subscription = service.subscribe(
      std::make_shared<const std::function<void(bool)>>([&](bool v) { seen.push_back(v); }));
  auto handle = service.post_prompt("terminal");
  ASSERT_TRUE(handle.has_value());
  EXPECT_EQ(handle->request_id(), 1u);
  EXPECT_EQ(service.post_prompt("other").error(), "terminal");
  handle->complete();
  EXPECT_FALSE(service.has_pending_prompt());
  subscription.unsubscribe();
  // This change comes after the unsubscribe, so seen keeps only true from the post and false from
  // the completion.
  service.set_prompt_pending(true);
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  EXPECT_EQ(service.unsubscribe_count(), 1u);
}

}  // namespace
}  // namespace movra
