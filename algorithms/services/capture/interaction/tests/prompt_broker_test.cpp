// The capture interaction service: one pending prompt, refusals with the
// pending label, listeners told of each change in order with no lock held,
// and handles and subscriptions that outlive the service.

#include "algorithms/services/capture/interaction/prompt_broker.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

namespace movra::algorithms {
namespace {

// What a listener saw, safe to read from the test's thread.
struct Seen {
  std::mutex mutex;
  std::vector<bool> values;
  void add(bool v) {
    std::lock_guard lock(mutex);
    values.push_back(v);
  }
  std::vector<bool> get() {
    std::lock_guard lock(mutex);
    return values;
  }
};

CaptureInteractionSubscription record(CapturePromptBroker& service, Seen& seen) {
  return service.subscribe([&seen](bool pending) { seen.add(pending); });
}

TEST(CapturePromptBroker, OnePromptAtATimeWithIdsNeverReused) {
  CapturePromptBroker service;
  Seen a, b;
  auto sa = record(service, a);
  auto sb = record(service, b);
  EXPECT_FALSE(service.has_pending_prompt());

  auto first = service.post_prompt("terminal");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->request_id(), 1u);
  EXPECT_TRUE(service.has_pending_prompt());
  EXPECT_EQ(a.get(), std::vector<bool>{true});
  EXPECT_EQ(b.get(), std::vector<bool>{true});

  // Refused with the pending label; nobody hears of it and no id is used.
  auto refused = service.post_prompt("other");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "terminal");
  EXPECT_EQ(a.get(), std::vector<bool>{true});

  // A listener that comes after the post hears nothing of it.
  Seen late;
  auto sl = record(service, late);
  EXPECT_TRUE(late.get().empty());

  first->complete();
  EXPECT_FALSE(service.has_pending_prompt());
  EXPECT_EQ(a.get(), (std::vector<bool>{true, false}));
  EXPECT_EQ(late.get(), std::vector<bool>{false});

  // The old handle's prompt is gone: completing it again, or dropping it
  // while another prompt is pending, changes nothing.
  first->complete();
  auto second = service.post_prompt("terminal");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->request_id(), 2u);
  first = std::unexpected(std::string());  // drops the completed handle
  EXPECT_TRUE(service.has_pending_prompt());
  EXPECT_EQ(a.get(), (std::vector<bool>{true, false, true}));

  // An unsubscribed listener hears no more; dropping the handle clears.
  sb.unsubscribe();
  second = std::unexpected(std::string());
  EXPECT_FALSE(service.has_pending_prompt());
  EXPECT_EQ(a.get(), (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(b.get(), (std::vector<bool>{true, false, true}));

  // A moved handle keeps the prompt; the moved-from one releases nothing.
  auto third = service.post_prompt("x");
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->request_id(), 3u);
  CapturePromptHandle kept = std::move(*third);
  third = std::unexpected(std::string());
  EXPECT_TRUE(service.has_pending_prompt());
}

TEST(CapturePromptBroker, HandlesAndSubscriptionsOutliveTheService) {
  std::optional<CapturePromptBroker> service(std::in_place);
  Seen seen;
  auto subscription = record(*service, seen);
  auto handle = service->post_prompt("terminal");
  ASSERT_TRUE(handle.has_value());
  service.reset();
  handle->complete();
  subscription.unsubscribe();
  EXPECT_EQ(seen.get(), std::vector<bool>{true});
}

// A listener that posts while its notification is delivered: the change it
// makes is delivered after the current notification, so every listener sees
// the changes in the order they happened.
TEST(CapturePromptBroker, AListenerThatPostsSeesTheChangesInOrder) {
  CapturePromptBroker service;
  std::optional<CapturePromptHandle> taken;
  Seen poster_saw, other_saw;
  int depth = 0, deepest = 0;
  auto poster = service.subscribe([&](bool pending) {
    poster_saw.add(pending);
    deepest = std::max(deepest, ++depth);
    // On the first clear, take the prompt over once.
    if (!pending && !taken) {
      auto handle = service.post_prompt("terminal");
      if (handle) taken.emplace(std::move(*handle));
    }
    --depth;
  });
  auto other = record(service, other_saw);
  auto first = service.post_prompt("external");
  ASSERT_TRUE(first.has_value());
  first->complete();
  EXPECT_EQ(deepest, 1);  // never called inside itself
  EXPECT_EQ(poster_saw.get(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(other_saw.get(), (std::vector<bool>{true, false, true}));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->request_id(), 2u);
  EXPECT_TRUE(service.has_pending_prompt());
}

// While one thread delivers, another's change is queued behind it and that
// thread returns before its own notification was delivered; a listener
// removed in between still gets what was queued before its removal.
TEST(CapturePromptBroker, QueuedNotificationsReachARemovedListener) {
  CapturePromptBroker service;
  std::binary_semaphore entered{0}, go_on{0};
  bool blocked_once = false;
  auto blocker = service.subscribe([&](bool) {
    if (blocked_once) return;
    blocked_once = true;
    entered.release();
    go_on.acquire();
  });
  Seen seen;
  auto removed = record(service, seen);
  std::optional<std::expected<CapturePromptHandle, std::string>> posted;
  std::thread poster([&] { posted.emplace(service.post_prompt("terminal")); });
  entered.acquire();  // the poster is delivering "true" and waits in `blocker`
  // The prompt was stored before its delivery: a second post is refused.
  auto refused = service.post_prompt("other");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "terminal");
  EXPECT_TRUE(seen.get().empty());
  go_on.release();
  poster.join();
  ASSERT_TRUE(posted && posted->has_value());
  EXPECT_EQ(seen.get(), std::vector<bool>{true});

  // Block the delivery of the clear, queue nothing more, remove `seen`'s
  // listener while a notification for it is queued: it still arrives.
  blocked_once = false;
  auto held = std::move(**posted);
  std::thread clearer([&] { held.complete(); });
  entered.acquire();  // the clear is being delivered to `blocker`
  std::optional<std::expected<CapturePromptHandle, std::string>> reposted;
  reposted.emplace(service.post_prompt("again"));  // queued: the clearer delivers it
  ASSERT_TRUE(reposted->has_value());
  EXPECT_EQ(seen.get(), std::vector<bool>{true});  // returned before its own delivery
  removed.unsubscribe();
  go_on.release();
  clearer.join();
  EXPECT_EQ(seen.get(), (std::vector<bool>{true, false, true}));
}

TEST(CapturePromptBroker, OfTwoConcurrentPostsExactlyOneWins) {
  for (int round = 0; round < 50; ++round) {
    CapturePromptBroker service;
    std::optional<std::expected<CapturePromptHandle, std::string>> results[2];
    std::latch start{2};
    std::thread a([&] {
      start.arrive_and_wait();
      results[0].emplace(service.post_prompt("a"));
    });
    std::thread b([&] {
      start.arrive_and_wait();
      results[1].emplace(service.post_prompt("b"));
    });
    a.join();
    b.join();
    const int winner = results[0]->has_value() ? 0 : 1;
    ASSERT_TRUE(results[winner]->has_value());
    ASSERT_FALSE(results[1 - winner]->has_value());
    EXPECT_EQ(results[1 - winner]->error(), winner == 0 ? "a" : "b");
    EXPECT_EQ((*results[winner])->request_id(), 1u);
  }
}

}  // namespace
}  // namespace movra::algorithms
