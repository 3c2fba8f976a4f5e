// The capture interaction monitor: what it announces as capture progress,
// console prompts and the task's start and stop come and go, and the release
// of its subscriptions.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "glove/runtime_task/testing/retargeting_task_access.hpp"
#include "glove/runtime_task/tests/task_fixture.hpp"
#include "platform/testing/eventually.hpp"

namespace movra {
namespace {

using Access = GloveRetargetingTaskTestAccess;

using algorithms::CaptureProgress;
using algorithms::CaptureStageProgress;
using algorithms::CaptureStageState;

// Builds a running session's progress whose stage varies only in its state and request id. value()
// throws if create refuses the arguments, so a bad combination ends the test at once.
CaptureProgress progress(CaptureStageState state, std::optional<std::string> request_id) {
  auto stage =
      CaptureStageProgress::create("open", "Open the hand", false, state,
                                   algorithms::CaptureStageOrigin::NewCapture, 0, 10, std::move(request_id))
          .value();
  return CaptureProgress::create("s1", algorithms::CaptureSessionState::Running, std::nullopt,
                                 "glove.main.left", "left", "op", std::move(stage))
      .value();
}

// Makes a sample for calling the monitor directly, without a topic. Both sequences get the same
// number, so a case needs to give just one.
TopicSample<CaptureProgress> sample(std::uint64_t topic_sequence, CaptureStageState state,
                                    std::optional<std::string> request_id = std::nullopt) {
  TopicSample<CaptureProgress> s;
  s.value = std::make_shared<const CaptureProgress>(progress(state, std::move(request_id)));
  s.topic_sequence = topic_sequence;
  s.observation_sequence = topic_sequence;
  return s;
}

// "+r1" for an awaiting announcement, "-r1" for its end.
std::vector<std::string> announcements(const testing::EventLog& log) {
  // Checks the fields common to all announcements while shortening them. The EXPECT macros do not
  // stop the loop, so one wrong event still leaves the rest of the list to compare.
  std::vector<std::string> out;
  for (const DiagnosticEvent& event : log.events()) {
    EXPECT_EQ(event.code, "capture_interaction_required");
    EXPECT_EQ(event.source, std::optional<std::string>("glove.main.left"));
    EXPECT_FALSE(event.target);
    EXPECT_FALSE(event.source_time);
    // at() throws when "request_id" is missing, so an event without an id cannot pass as an empty
    // one.
    const std::string id = event.fields.at("request_id").get<std::string>();
    if (event.level == DiagnosticLevel::Warning) {
      EXPECT_EQ(event.message, "capture session is awaiting external interaction");
      out.push_back("+" + id);
    } else {
      EXPECT_EQ(event.level, DiagnosticLevel::Info);
      EXPECT_EQ(event.message, "capture session no longer requires external interaction");
      out.push_back("-" + id);
    }
  }
  return out;
}

// Table test that drives a monitor directly. Each case is a list of steps and the announcements
// they must leave, in order; no topic or thread is involved, so the log is complete once the last
// step returns.
TEST(CaptureInteractionMonitor, AnnouncesWhatAwaitsAnAnswerAndWithdrawsIt) {
  using S = CaptureStageState;
  using Step = std::function<void(CaptureInteractionMonitor&)>;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> expected;
  };
  auto progress_at = [](std::uint64_t n, S state, std::optional<std::string> id = std::nullopt) -> Step {
    // Captures by value, because the returned step runs long after the parameters of progress_at
    // are gone.
    return [=](CaptureInteractionMonitor& m) { m.on_capture_progress(sample(n, state, id)); };
  };
  auto prompt = [](bool pending) -> Step {
    return [=](CaptureInteractionMonitor& m) { m.on_prompt_state(pending); };
  };
  auto start = Step([](CaptureInteractionMonitor& m) { m.start(); });
  // The argument is the newest topic sequence at the time of the stop. Samples up to and including
  // it count as old after a restart.
  auto stop_at = [](std::optional<std::uint64_t> newest) -> Step {
    return [=](CaptureInteractionMonitor& m) { m.stop(newest); };
  };
  // In the restart case stop_at(3) moves the mark to 3, so samples 2 and 3 are ignored although
  // they ask for an answer, and 4 announces r9. In the case that is not running, sample 5 moves
  // the mark before start; the second 5 is then old and 6 is the first one announced.
  const Case cases[] = {
      {"announced once",
       {start, progress_at(1, S::AwaitingConfirmation, "r1"), progress_at(2, S::AwaitingConfirmation, "r1")},
       {"+r1"}},
      {"held back while a prompt is open",
       {start, prompt(true), progress_at(1, S::AwaitingConfirmation, "r1"), prompt(false)},
       {"+r1"}},
      {"an open prompt withdraws",
       {start, progress_at(1, S::AwaitingConfirmation, "r1"), prompt(true)},
       {"+r1", "-r1"}},
      {"r1 then r2",
       {start, progress_at(1, S::AwaitingConfirmation, "r1"), progress_at(2, S::AwaitingConfirmation, "r2")},
       {"+r1", "-r1", "+r2"}},
      {"collecting ends it",
       {start, progress_at(1, S::AwaitingConfirmation, "r1"), progress_at(2, S::Collecting)},
       {"+r1", "-r1"}},
      {"stop withdraws and a queued older sample after restart is ignored",
       {start, progress_at(1, S::AwaitingConfirmation, "r1"), stop_at(3), start,
        progress_at(2, S::AwaitingConfirmation, "r1"), progress_at(3, S::AwaitingConfirmation, "r1"),
        progress_at(4, S::AwaitingConfirmation, "r9")},
       {"+r1", "-r1", "+r9"}},
      {"not running only moves the mark",
       {progress_at(5, S::AwaitingConfirmation, "r1"), start, progress_at(5, S::AwaitingConfirmation, "r1"),
        progress_at(6, S::AwaitingConfirmation, "r2")},
       {"+r2"}},
      {"awaiting without a request id announces nothing",
       {start, progress_at(1, S::AwaitingConfirmation)},
       {}},
  };
  // Each case gets its own log and monitor, so neither the mark nor an open announcement carries
  // over. The log is declared first because the monitor's emitter refers to it.
  for (const Case& c : cases) {
    testing::EventLog log;
    CaptureInteractionMonitor monitor("glove.main.left", [&](DiagnosticEvent e) { log.add(std::move(e)); });
    for (const Step& step : c.steps) step(monitor);
    EXPECT_EQ(announcements(log), c.expected) << c.name;
  }
}

// Follows one task through its whole life on the real topic and prompt broker: prompt open at
// creation, start, prompt closed and reopened, stop, destruction. The expected list grows by one
// entry per transition.
TEST(CaptureInteractionMonitor, TheTaskWiresItToTheProgressTopicAndThePromptService) {
  testing::TaskRig rig;
  // A prompt already open when the task is built holds announcements back.
  auto prompt = rig.interaction->post_prompt("terminal");
  ASSERT_TRUE(prompt.has_value());
  auto task = rig.task("glove.main.left");
  const RuntimeTaskContext context{.source = testing::source_id("glove.main.left"), .system = nullptr};
  auto slot = rig.source_slot<CaptureProgress>("glove.main.left", algorithms::capture_progress_key);
  // The subscription is made when the task is created, not when it starts. That is what lets the
  // mark move before start.
  EXPECT_EQ(slot->subscriber_count(), 1u);

  // Before start: nothing announced, the mark moves.
  slot->publish(progress(CaptureStageState::AwaitingConfirmation, "r0"));
  // The mark is polled because publish may return before the callback has run. Without this wait
  // the start below could overtake r0 and the test would no longer cover a sample that arrives
  // before start.
  ASSERT_TRUE(platform::testing::eventually([&] { return Access::capture_progress_mark(*task) == 1u; }));
  ASSERT_TRUE(task->start(context));
  slot->publish(progress(CaptureStageState::AwaitingConfirmation, "r1"));
  // Waiting for the mark to reach 2 proves r1 was handled, so the empty log checked next means it
  // was held back and not merely late.
  ASSERT_TRUE(platform::testing::eventually([&] { return Access::capture_progress_mark(*task) == 2u; }));
  EXPECT_EQ(rig.monitor_events->size(), 0u);
  // Prompt changes reach the monitor within the call itself, so the log can be compared right away
  // without polling.
  prompt->complete();
  EXPECT_EQ(announcements(*rig.monitor_events), (std::vector<std::string>{"+r1"}));
  auto second = rig.interaction->post_prompt("terminal");
  EXPECT_EQ(announcements(*rig.monitor_events), (std::vector<std::string>{"+r1", "-r1"}));
  // Closing the second prompt announces r1 again, and the stop that follows withdraws it. That
  // accounts for the last "+r1" and "-r1" in the expected list.
  second->complete();
  ASSERT_TRUE(task->stop(context));
  EXPECT_EQ(announcements(*rig.monitor_events), (std::vector<std::string>{"+r1", "-r1", "+r1", "-r1"}));
  // The last sample published had topic sequence 2, so stopping leaves the mark where it was.
  EXPECT_EQ(Access::capture_progress_mark(*task), 2u);

  // Dropped: neither the topic nor the prompt service reaches it any more.
  task.reset();
  EXPECT_EQ(slot->subscriber_count(), 0u);
  auto third = rig.interaction->post_prompt("terminal");
  third->complete();
  // Four entries were there before the reset; a listener still registered would have added more
  // when the third prompt opened and closed.
  EXPECT_EQ(rig.monitor_events->size(), 4u);
}

// A progress callback blocked inside the monitor's emission: dropping the
// task (on another thread) waits for that callback, holding no monitor lock,
// and returns once it is let go; the prompt listener goes after it.
TEST(CaptureInteractionMonitor, DroppingTheTaskWhileAProgressCallbackIsBlockedReturns) {
  // The promises and the flag are declared before the task because the emitter captures them by
  // reference, and locals are destroyed in reverse order.
  testing::TaskRig rig;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first = true;
  std::shared_ptr<GloveRetargetingTask> task = GloveRetargetingTask::create(GloveRetargetingTaskParts{
      .source = testing::source_id("glove.main.left"),
      .retargeting = rig.retargeting,
      .capture_interaction = rig.interaction,
      .topic_buffer = rig.buffer,
      .diagnostics = rig.hub,
      .debug_trace = nullptr,
      .reporter = {},
      .monitor_emitter =
          [&](DiagnosticEvent) {
            // Only the first emission blocks. Any later one, such as a withdrawal, must pass
            // straight through, since a second set_value on the same promise would throw.
            if (first.exchange(false)) {
              entered.set_value();
              released.wait();
            }
          },
  });
  const RuntimeTaskContext context{.source = testing::source_id("glove.main.left"), .system = nullptr};
  ASSERT_TRUE(task->start(context));
  auto slot = rig.source_slot<CaptureProgress>("glove.main.left", algorithms::capture_progress_key);
  slot->publish(progress(CaptureStageState::AwaitingConfirmation, "r1"));
  // From here on the callback is known to be inside the emitter. That publish returned at all
  // while it waits there shows that the callback runs on another thread.
  entered.get_future().wait();

  std::atomic<bool> dropped = false;
  // The reset runs on its own thread because it has to wait for the blocked callback, and this
  // thread is the one that lets the callback go. Doing both here would deadlock.
  std::thread dropper([&] {
    task.reset();
    dropped = true;
  });
  release.set_value();
  // The join returns only after the reset has, so a destructor that held a lock the callback needs
  // would show up as a hang here.
  dropper.join();
  EXPECT_TRUE(dropped);
  EXPECT_EQ(slot->subscriber_count(), 0u);
  // The prompt listener went with it.
  auto prompt = rig.interaction->post_prompt("terminal");
  ASSERT_TRUE(prompt.has_value());
  prompt->complete();
}

}  // namespace
}  // namespace movra
