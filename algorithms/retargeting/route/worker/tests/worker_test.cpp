/*
 * Drives a RouteWorker on its own thread with fake retargeters and checks which frames run, what
 * outputs they give, and how activation, chain commits, readiness and shutdown act on them. The
 * usual path is to spawn, activate a generation, commit stages for that same generation, submit a
 * frame and poll for its output. The fakes run on the worker's thread and report through a Probe
 * they share with the test thread. Order matters: a frame submitted before activation is dropped,
 * and a worker has to be disabled before its thread can be joined.
 */
#include "algorithms/retargeting/route/worker/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algorithms/retargeting/route/worker/testing/submit.hpp"
#include "platform/testing/eventually.hpp"
#include "platform/testing/signal.hpp"

namespace movra::algorithms {
namespace {

using platform::testing::eventually;
using platform::testing::Signal;

// What the fake retargeters of one test share: the inputs their steps saw,
// how many were destroyed, and an optional hold on the next step.
struct Probe {
  // Guards the three vectors below, which the worker thread appends to while a test may be
  // reading. The two atomics are used without it.
  std::mutex mutex;
  std::vector<json::Value> inputs;
  // One entry per step in the order the steps ran, so a chain of two stages given two frames
  // leaves four entries.
  std::vector<bool> had_calibration;
  // The calibrations the steps were handed, held so that none is freed and
  // its address reused.
  std::vector<std::shared_ptr<const AppliedCalibration>> calibrations;
  // Incremented by the fake's destructor, on whichever thread drops the chain. Tests read it to
  // show that a refused or withdrawn chain has really been released.
  std::atomic<int> destroyed{0};
  // When set, the next step signals `entered` and waits for `release`.
  std::atomic<bool> hold{false};
  // Once a test has waited for this, the worker is inside a chain run and keeps its chain lock
  // until `release` is notified.
  Signal entered;
  Signal release;

  // Returns a copy made under the lock, so the caller can compare it while the worker goes on
  // appending.
  std::vector<json::Value> seen() {
    std::lock_guard lock(mutex);
    return inputs;
  }
};

// NoCommand succeeds with diagnostics but leaves the command empty; Fail returns the error "boom".
enum class Behaviour { Echo, NoCommand, Fail };

// Echo returns {"by": name, "in": input} as its command.
class FakeRetargeter final : public Retargeter {
 public:
  FakeRetargeter(std::shared_ptr<Probe> probe, std::string name, Behaviour behaviour)
      : probe_(std::move(probe)), name_(std::move(name)), behaviour_(behaviour) {}
  ~FakeRetargeter() override { ++probe_->destroyed; }

  // Records the input before the hold and before the behaviour is chosen, so a step that is held
  // or that fails still counts as seen.
  std::expected<RetargetingStepOutput, std::string> step(const json::Value& input,
                                                         const RetargetingStepContext& context) override {
    {
      // The lock ends with this block. Held through the wait below, it would block a test that
      // calls seen() while the step is stopped.
      std::lock_guard lock(probe_->mutex);
      probe_->inputs.push_back(input);
      probe_->had_calibration.push_back(context.calibration != nullptr);
      if (context.calibration) probe_->calibrations.push_back(context.calibration);
    }
    // exchange reads and clears the flag in one operation, so setting it stops a single step and
    // later steps run straight through.
    if (probe_->hold.exchange(false)) {
      probe_->entered.notify();
      // EXPECT_TRUE and not ASSERT_TRUE, because a fatal assertion needs a function returning
      // void. If the wait returns false the test is marked failed and the step still returns a
      // result.
      EXPECT_TRUE(probe_->release.wait());
    }
    switch (behaviour_) {
      case Behaviour::Fail:
        return std::unexpected("boom");
      case Behaviour::NoCommand: {
        RetargetingStepOutput output;
        output.diagnostics = json::Value{{"stage", name_}};
        return output;
      }
      case Behaviour::Echo:
        break;
    }
    RetargetingStepOutput output;
    // Commands nest along a chain: stages a then b given 1 end with {"by": "b", "in": {"by": "a",
    // "in": 1}}, which shows which stages ran and in what order.
    output.command = json::Value{{"by", name_}, {"in", input}};
    output.diagnostics = json::Value{{"stage", name_}};
    output.metadata = json::Value{{"meta", name_}};
    return output;
  }

 private:
  std::shared_ptr<Probe> probe_;
  std::string name_;
  Behaviour behaviour_;
};

// Parsed once, on the first call; value() throws if the text does not parse.
const TargetId& hand_target() {
  static const TargetId target = TargetId::parse("hand.~.right").value();
  return target;
}

// GoogleTest builds a new fixture object for each test, so the probe's counts and the worker start
// fresh.
class RouteWorkerTest : public ::testing::Test {
 protected:
  // Runs even when a failed ASSERT_ has ended the test body early, so the worker thread is still
  // joined.
  void TearDown() override { shut_down(); }

  void spawn(RetargetingChain chain,
             CalibrationReadinessState readiness = CalibrationReadinessState::NeedsCalibration) {
    auto spawned = RouteWorker::spawn(SourceId::create("glove.a.right").value(), hand_target(),
                                      std::move(chain), readiness);
    ASSERT_TRUE(spawned.has_value()) << spawned.error();
    worker_ = spawned->worker;
    // The thread's function holds its own shared_ptr to the worker, so letting go of worker_ would
    // not end it. It returns once it finds the worker disabled.
    thread_ = std::move(spawned->thread);
  }

  // The runtime's shutdown: deactivate, disable, join.
  void shut_down() {
    // Disabling comes before the join because it both clears the flag the loop tests and wakes a
    // sleeping thread; a merely deactivated worker would go on waiting. Calling this again is
    // harmless.
    if (worker_) {
      worker_->deactivate();
      worker_->disable();
    }
    // A test may already have joined the thread or called shut_down itself, and TearDown still
    // comes here afterwards.
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  // Stage ids follow position and are separate from the fakes' names: {{"a", Echo}, {"b", Fail}}
  // gives ids s0 and s1. Failure messages quote the id, while commands and diagnostics carry the
  // name.
  RetargetingStages stages(std::initializer_list<std::pair<const char*, Behaviour>> list) {
    RetargetingStages out;
    int index = 0;
    for (const auto& [name, behaviour] : list) {
      auto pushed = push_retargeting_stage(out, "s" + std::to_string(index++),
                                           std::make_unique<FakeRetargeter>(probe_, name, behaviour),
                                           std::nullopt, nullptr);
      EXPECT_TRUE(pushed.has_value());
    }
    return out;
  }

  // Waits until the worker queued `count` outputs, and takes them.
  std::vector<RouteOutput> wait_for_outputs(std::size_t count) {
    // Gathered across polls, since each take empties the worker's queue and two outputs may arrive
    // in two takes. More than `count` can come back, so callers check the size themselves.
    std::vector<RouteOutput> outputs;
    EXPECT_TRUE(eventually([&] {
      for (auto& output : worker_->take_results()) {
        outputs.push_back(std::move(output));
      }
      return outputs.size() >= count;
    }));
    return outputs;
  }

  // Shared with each fake, so a destructor that runs late still counts into a live Probe.
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  std::shared_ptr<RouteWorker> worker_;
  platform::Thread thread_;
};

TEST_F(RouteWorkerTest, OnlyTheNewestFrameRunsOnceAChainIsCommittedForItsGeneration) {
  spawn(AwaitingCalibrationChain{});
  worker_->activate(4);
  testing::submit(*worker_, json::Value{{"frame", 1}}, 1.0);
  testing::submit(*worker_, json::Value{{"frame", 2}}, 2.0);
  // Needs no polling: under an awaiting chain a frame stays in the single pending slot, where
  // frame 2 has replaced frame 1.
  EXPECT_TRUE(worker_->take_results().empty());

  // A chain made for another generation is refused and destroyed.
  EXPECT_FALSE(worker_->commit_chain(stages({{"late", Behaviour::Echo}}), 3));
  // The refused stages die with the call's by-value parameters, so the count is already 1 when the
  // call has returned.
  EXPECT_EQ(probe_->destroyed.load(), 1);
  EXPECT_TRUE(probe_->seen().empty());

  EXPECT_TRUE(worker_->commit_chain(stages({{"a", Behaviour::Echo}}), 4));
  auto outputs = wait_for_outputs(1);
  ASSERT_EQ(outputs.size(), 1u);
  const auto* completed = std::get_if<RouteOutputCompleted>(&outputs[0]);
  ASSERT_NE(completed, nullptr);
  EXPECT_EQ(completed->timestamp, 2.0);
  EXPECT_EQ(completed->source, "glove.a.right");
  EXPECT_EQ(completed->target, hand_target());
  EXPECT_TRUE(completed->calibrations.empty());
  EXPECT_EQ(*completed->output.command, (json::Value{{"by", "a"}, {"in", {{"frame", 2}}}}));
  EXPECT_EQ(probe_->seen(), (std::vector<json::Value>{json::Value{{"frame", 2}}}));
}

TEST_F(RouteWorkerTest, PassThroughReturnsThePayloadUnchanged) {
  // This chain produces output as spawned, so nothing has to be committed before the frame.
  spawn(PassThroughChain{}, CalibrationReadinessState::NotRequired);
  worker_->activate(1);
  const json::Value payload{{"fingers", {1.5, -0.0, 2}}, {"side", "right"}};
  testing::submit(*worker_, payload, 7.25);
  auto outputs = wait_for_outputs(1);
  ASSERT_EQ(outputs.size(), 1u);
  const auto& completed = std::get<RouteOutputCompleted>(outputs[0]);
  EXPECT_TRUE(json::strict_equal(*completed.output.command, payload));
  EXPECT_EQ(completed.output.diagnostics, (json::Value{{"mode", "pass_through"}}));
  EXPECT_EQ(completed.output.metadata, (json::Value{{"mode", "pass_through"}}));
  EXPECT_FALSE(completed.output.skeleton);
  EXPECT_TRUE(completed.calibrations.empty());
  EXPECT_EQ(completed.timestamp, 7.25);
  // Not required stays not required whatever a committer says.
  worker_->set_readiness(true);
  EXPECT_EQ(worker_->readiness(), CalibrationReadinessState::NotRequired);
}

TEST_F(RouteWorkerTest, GenerationsDropWhatWasMadeForAnEarlierOne) {
  spawn(AwaitingCalibrationChain{});
  worker_->activate(5);
  worker_->activate(9);  // already active: keeps 5
  // Activating an active worker changes nothing, so neither the generation nor anything pending or
  // queued is touched.
  EXPECT_TRUE(worker_->is_current(5));
  EXPECT_FALSE(worker_->is_current(9));

  // A frame left pending and a queued failure, then deactivate and activate.
  testing::submit(*worker_, json::Value("old"), 1.0);
  worker_->push_failure(5, "queued");
  worker_->deactivate();
  EXPECT_TRUE(worker_->take_results().empty());  // right after deactivate
  EXPECT_FALSE(worker_->is_current(5));
  worker_->push_failure(5, "late");  // the worker is not active
  // Deactivating moved the generation to 6 and this sets it back to 5, so leftovers from before
  // would carry a matching number. They stay out because each of the two calls empties the pending
  // slot and the queue, and because "late" was refused when it was pushed.
  worker_->activate(5);
  EXPECT_TRUE(worker_->take_results().empty());
  worker_->push_failure(4, "older generation");
  EXPECT_TRUE(worker_->take_results().empty());

  // The old frame is gone: a committed chain runs only a new one.
  EXPECT_TRUE(worker_->commit_chain(stages({{"a", Behaviour::Echo}}), 5));
  testing::submit(*worker_, json::Value("new"), 2.0);
  auto outputs = wait_for_outputs(1);
  EXPECT_EQ(probe_->seen(), std::vector<json::Value>{json::Value("new")});

  // Queued directly by the calling thread, so the take below sees it without polling. It belongs
  // to no frame, hence the empty timestamp.
  worker_->push_failure(5, "activation failed");
  auto failures = worker_->take_results();
  ASSERT_EQ(failures.size(), 1u);
  const auto& failed = std::get<RouteOutputFailed>(failures[0]);
  EXPECT_EQ(failed.message, "activation failed");
  EXPECT_FALSE(failed.timestamp);
  EXPECT_EQ(failed.source, "glove.a.right");
}

TEST_F(RouteWorkerTest, ChainRunsReportEachFaultOfTheirStages) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, Behaviour>> stages;
    const char* failure;  // nullptr: completed
  };
  // In the second case b is at index 1, so the message names s1. The same NoCommand in last place
  // is no fault: the run completes with an empty command.
  const std::vector<Case> cases = {
      {"empty chain", {}, "retargeting chain must contain at least one stage"},
      {"middle stage without command",
       {{"a", Behaviour::Echo}, {"b", Behaviour::NoCommand}, {"c", Behaviour::Echo}},
       "retargeting stage s1 did not produce input for the next stage"},
      {"failing first stage",
       {{"a", Behaviour::Fail}, {"b", Behaviour::Echo}},
       "retargeting stage s0 failed: boom"},
      {"last stage without command", {{"a", Behaviour::Echo}, {"b", Behaviour::NoCommand}}, nullptr},
  };
  spawn(AwaitingCalibrationChain{});
  worker_->activate(1);
  double timestamp = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetargetingStages chain;
    int index = 0;
    for (const auto& [name, behaviour] : c.stages) {
      ASSERT_TRUE(push_retargeting_stage(chain, "s" + std::to_string(index++),
                                         std::make_unique<FakeRetargeter>(probe_, name, behaviour),
                                         std::nullopt, nullptr));
    }
    // One worker serves all the cases. Each commit replaces the previous chain, and is accepted
    // because the generation stays 1.
    ASSERT_TRUE(worker_->commit_chain(std::move(chain), 1));
    testing::submit(*worker_, json::Value{{"t", timestamp}}, timestamp);
    auto outputs = wait_for_outputs(1);
    ASSERT_EQ(outputs.size(), 1u);
    if (c.failure != nullptr) {
      const auto* failed = std::get_if<RouteOutputFailed>(&outputs[0]);
      ASSERT_NE(failed, nullptr);
      EXPECT_EQ(failed->message, c.failure);
      EXPECT_EQ(failed->timestamp, timestamp);
    } else {
      const auto* completed = std::get_if<RouteOutputCompleted>(&outputs[0]);
      ASSERT_NE(completed, nullptr);
      EXPECT_FALSE(completed->output.command);
      // Only the last stage's diagnostics reach the output.
      EXPECT_EQ(completed->output.diagnostics, (json::Value{{"stage", "b"}}));
      // The second stage got the first one's command.
      EXPECT_EQ(probe_->seen().back(), (json::Value{{"by", "a"}, {"in", {{"t", timestamp}}}}));
    }
    // Gives each case its own payload and timestamp, so an earlier case's output cannot pass for
    // this one; the last case sees {"t": 3}.
    timestamp += 1;
  }
}

// Each step is handed the stage's one calibration, not a copy of its own.
TEST_F(RouteWorkerTest, StagesWithACalibrationGiveDebugEventsAndTheirCalibrationInTheContext) {
  spawn(AwaitingCalibrationChain{});
  // Has to come before the frame, because the worker reads this setting as each run starts.
  worker_->keep_calibration_events();
  worker_->activate(1);
  AppliedCalibration applied{CalibrationRecord{.record_id = "r-1",
                                               .source = SourceId::create("glove.a.right").value(),
                                               .target = hand_target(),
                                               .calibration_algorithm_id = "fit",
                                               .calibration_algorithm_version = "2.0"},
                             std::filesystem::path("/store/rec/record.yaml"),
                             std::filesystem::path(std::string("/store/rec/artifacts/\xff.yaml")),
                             std::filesystem::path("artifacts/\xff.yaml")};
  RetargetingStages chain;
  ASSERT_TRUE(push_retargeting_stage(
      chain, "plain", std::make_unique<FakeRetargeter>(probe_, "a", Behaviour::Echo), std::nullopt, nullptr));
  ASSERT_TRUE(push_retargeting_stage(
      chain, "calibrated", std::make_unique<FakeRetargeter>(probe_, "b", Behaviour::Echo), applied, nullptr));
  ASSERT_TRUE(worker_->commit_chain(std::move(chain), 1));
  testing::submit(*worker_, json::Value(1), 1.0);
  auto outputs = wait_for_outputs(1);
  const auto& completed = std::get<RouteOutputCompleted>(outputs.at(0));
  ASSERT_EQ(completed.calibrations.size(), 1u);
  // Byte 0xFF cannot occur in UTF-8, so the event's text has U+FFFD (EF BF BD) in its place. The
  // event carries the stage id "calibrated", not the fake's name "b".
  EXPECT_EQ(completed.calibrations[0],
            (RetargetingCalibrationDebugEvent{"calibrated", "r-1", "fit", "2.0", "/store/rec/record.yaml",
                                              "/store/rec/artifacts/\xEF\xBF\xBD.yaml"}));
  testing::submit(*worker_, json::Value(2), 2.0);
  (void)wait_for_outputs(1);
  std::lock_guard lock(probe_->mutex);
  EXPECT_EQ(probe_->had_calibration, (std::vector<bool>{false, true, false, true}));
  ASSERT_EQ(probe_->calibrations.size(), 2u);
  // Comparing shared_ptrs compares addresses, so this holds only if both frames were given the
  // same object.
  EXPECT_EQ(probe_->calibrations[0], probe_->calibrations[1]);
  EXPECT_EQ(probe_->calibrations[0]->record.record_id, "r-1");
}

// Only a debug trace reads the events: a route nobody asked makes none, and
// its steps still get their calibration.
TEST_F(RouteWorkerTest, StagesWithACalibrationGiveNoDebugEventsUnlessAsked) {
  spawn(AwaitingCalibrationChain{});
  worker_->activate(1);
  AppliedCalibration applied{CalibrationRecord{.record_id = "r-1",
                                               .source = SourceId::create("glove.a.right").value(),
                                               .target = hand_target(),
                                               .calibration_algorithm_id = "fit"},
                             std::filesystem::path("/store/rec/record.yaml"), std::nullopt, std::nullopt};
  RetargetingStages chain;
  ASSERT_TRUE(push_retargeting_stage(
      chain, "calibrated", std::make_unique<FakeRetargeter>(probe_, "a", Behaviour::Echo), applied, nullptr));
  ASSERT_TRUE(worker_->commit_chain(std::move(chain), 1));
  testing::submit(*worker_, json::Value(1), 1.0);
  auto outputs = wait_for_outputs(1);
  EXPECT_TRUE(std::get<RouteOutputCompleted>(outputs.at(0)).calibrations.empty());
  // Takes effect with the next frame and needs no new commit.
  worker_->keep_calibration_events();
  testing::submit(*worker_, json::Value(2), 2.0);
  outputs = wait_for_outputs(1);
  ASSERT_EQ(std::get<RouteOutputCompleted>(outputs.at(0)).calibrations.size(), 1u);
  std::lock_guard lock(probe_->mutex);
  EXPECT_EQ(probe_->had_calibration, (std::vector<bool>{true, true}));
}

TEST_F(RouteWorkerTest, SubmitAndTakeResultsDoNotWaitForARunningStep) {
  spawn(AwaitingCalibrationChain{});
  worker_->activate(1);
  ASSERT_TRUE(worker_->commit_chain(stages({{"a", Behaviour::Echo}}), 1));
  probe_->hold = true;
  testing::submit(*worker_, json::Value(1), 1.0);
  // Without this wait, frame 2 could replace frame 1 in the pending slot before the worker had
  // picked it up.
  ASSERT_TRUE(probe_->entered.wait());
  // The step is held: these return while it runs.
  testing::submit(*worker_, json::Value(2), 2.0);
  testing::submit(*worker_, json::Value(3), 3.0);
  EXPECT_TRUE(worker_->take_results().empty());
  EXPECT_TRUE(worker_->is_current(1));
  worker_->set_capture_payload_hashes({"h1", "h2"});
  EXPECT_EQ(worker_->capture_payload_hashes(), (std::vector<std::string>{"h1", "h2"}));
  probe_->release.notify();
  auto outputs = wait_for_outputs(2);
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(std::get<RouteOutputCompleted>(outputs[0]).timestamp, 1.0);
  EXPECT_EQ(std::get<RouteOutputCompleted>(outputs[1]).timestamp, 3.0);  // 2 was skipped
}

TEST_F(RouteWorkerTest, ANewGenerationWithdrawsTheChainAndNeedsCalibration) {
  spawn(AwaitingCalibrationChain{}, CalibrationReadinessState::Ready);
  worker_->activate(1);
  ASSERT_TRUE(worker_->commit_chain(stages({{"a", Behaviour::Echo}}), 1));
  // Leaves the generation number at 1, which is why the install below still passes 1. It swaps in
  // an awaiting chain and marks calibration as needed.
  worker_->begin_new_generation();
  EXPECT_EQ(probe_->destroyed.load(), 1);
  EXPECT_EQ(worker_->readiness(), CalibrationReadinessState::NeedsCalibration);
  testing::submit(*worker_, json::Value(1), 1.0);  // stays pending
  {
    // install_chain_if_current relies on its caller holding this gate, whereas commit_chain takes
    // it itself. Holding it here also keeps other gate holders from coming between the readiness
    // change and the new chain.
    auto gate = worker_->lock_commit_gate();
    worker_->set_readiness(false);
    EXPECT_TRUE(worker_->install_chain_if_current(stages({{"b", Behaviour::Echo}}), 1));
  }
  EXPECT_EQ(worker_->readiness(), CalibrationReadinessState::Ready);
  auto outputs = wait_for_outputs(1);
  EXPECT_EQ(*std::get<RouteOutputCompleted>(outputs.at(0)).output.command,
            (json::Value{{"by", "b"}, {"in", 1}}));
}

TEST_F(RouteWorkerTest, ShutdownEndsAWaitingWorker) {
  spawn(AwaitingCalibrationChain{});
  worker_->activate(1);
  testing::submit(*worker_, json::Value(1), 1.0);
  // The worker is asleep although a frame is pending, because its chain still awaits calibration;
  // the wake sent by disable lets it see the flag and return.
  shut_down();
  EXPECT_FALSE(thread_.joinable());
  EXPECT_TRUE(worker_->take_results().empty());
  testing::submit(*worker_, json::Value(2), 2.0);  // dropped: disabled
  worker_->activate(3);                            // disable is final
  EXPECT_FALSE(worker_->is_current(3));
}

TEST_F(RouteWorkerTest, ShutdownEndsAWorkerHeldMidRunAndDiscardsItsOutput) {
  spawn(AwaitingCalibrationChain{});
  worker_->activate(1);
  ASSERT_TRUE(worker_->commit_chain(stages({{"a", Behaviour::Echo}}), 1));
  probe_->hold = true;
  testing::submit(*worker_, json::Value(1), 1.0);
  ASSERT_TRUE(probe_->entered.wait());
  // Deactivate and disable return while the step is held.
  worker_->deactivate();
  worker_->disable();
  // Must come before the join, since the thread looks at the enabled flag again only after its
  // step has returned.
  probe_->release.notify();
  thread_.join();
  // The step finishes, but its frame was made for generation 1 and the two calls above moved the
  // worker to 3, so the output is dropped.
  EXPECT_TRUE(worker_->take_results().empty());
  EXPECT_EQ(probe_->seen().size(), 1u);
}

TEST_F(RouteWorkerTest, SleepersWokenTogetherPassTheWakesOnPastAHeadThatWokeByItself) {
  // The head: asleep with a frame while it awaits calibration, so it is owed
  // a wake; then a commit wakes it and it stays held in its step.
  spawn(AwaitingCalibrationChain{});
  worker_->activate(1);
  // Returns true only if the thread was already waiting, so the offer is repeated until it is. The
  // owed wake is deliberately not sent here.
  ASSERT_TRUE(eventually([&] { return worker_->submit_deferring_wake(json::Value(0), 0.5); }));
  probe_->hold = true;
  ASSERT_TRUE(worker_->commit_chain(stages({{"a", Behaviour::Echo}}), 1));
  ASSERT_TRUE(probe_->entered.wait());

  // Eight pass-through routes asleep, each with a frame it was not woken for.
  std::vector<SpawnedRouteWorker> rest;
  std::vector<RouteWorker*> sleepers{worker_.get()};
  for (int i = 0; i < 8; ++i) {
    auto spawned = RouteWorker::spawn(SourceId::create("glove.a.right").value(), hand_target(),
                                      PassThroughChain{}, CalibrationReadinessState::NotRequired);
    ASSERT_TRUE(spawned.has_value());
    spawned->worker->activate(1);
    // A thread not yet asleep takes the frame itself: offer another one.
    ASSERT_TRUE(eventually([&] {
      (void)spawned->worker->take_results();
      return spawned->worker->submit_deferring_wake(json::Value{{"route", i}}, 1.0);
    }));
    // Plain pointers: `rest` owns these workers to the end of the test, and its growth moves the
    // shared_ptrs, not the workers.
    sleepers.push_back(spawned->worker.get());
    rest.push_back(std::move(*spawned));
  }
  // The head is running, so it is notified but handed nothing. Route 0, if still asleep, gets the
  // other seven and splits them by (7 + 1) / 2 = 4: routes 1 to 4 go to route 1, and 5 to 7 to
  // route 5.
  RouteWorker::wake_sleepers(sleepers);
  // Every one of them runs its frame while the head is still held.
  for (int i = 0; i < 8; ++i) {
    std::vector<RouteOutput> outputs;
    EXPECT_TRUE(eventually([&] {
      outputs = rest[i].worker->take_results();
      return !outputs.empty();
    })) << "route "
        << i;
    if (!outputs.empty()) {
      EXPECT_EQ(*std::get<RouteOutputCompleted>(outputs.back()).output.command, (json::Value{{"route", i}}));
    }
  }
  // Released only after the other routes were checked, so none of their outputs can have depended
  // on the head finishing.
  probe_->release.notify();
  EXPECT_EQ(*std::get<RouteOutputCompleted>(wait_for_outputs(1).at(0)).output.command,
            (json::Value{{"by", "a"}, {"in", 0}}));
  shut_down();
  // The fixture's teardown knows nothing of these workers, so each is disabled and joined here.
  for (SpawnedRouteWorker& spawned : rest) {
    spawned.worker->deactivate();
    spawned.worker->disable();
    spawned.thread.join();
  }
}

TEST(PushRetargetingStageTest, AnEmptyIdReleasesTheRetargeter) {
  auto probe = std::make_shared<Probe>();
  RetargetingStages chain;
  auto pushed = push_retargeting_stage(
      chain, "", std::make_unique<FakeRetargeter>(probe, "a", Behaviour::Echo), std::nullopt, nullptr);
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error(), "retargeting stage id must not be empty");
  EXPECT_EQ(probe->destroyed.load(), 1);
  EXPECT_TRUE(chain.empty());
  // The refused push left the chain empty and usable, so this stage lands at index 0.
  ASSERT_TRUE(push_retargeting_stage(
      chain, "s0", std::make_unique<FakeRetargeter>(probe, "b", Behaviour::Echo), std::nullopt, nullptr));
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0].stage_id, "s0");
}

}  // namespace
}  // namespace movra::algorithms
