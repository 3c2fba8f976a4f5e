// The haptics control over a hand-built system whose glove's haptics link is
// a scripted stand-in: resolution's refusals and deferred errors, the mapping
// of every link outcome, and the transport failure and recovery diagnostics.
#include "glove/haptics_control/haptics_control.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/registry/kinds.hpp"
#include "core/system/lifecycle.hpp"
#include "core/system/testing/lifecycle_rig.hpp"
#include "glove/payload/payload.hpp"

namespace movra {
namespace {

using testing::LifecycleRig;

// Carries no GloveControlError cause, so a clear that gets it as NotDelivered treats it as a
// transport failure.
DeviceRuntimeError link_error(const char* text) { return DeviceRuntimeError(text); }
// The shared cause is what marks this error as busy; the same message without it would be taken
// for a transport failure.
DeviceRuntimeError busy_error() {
  GloveControlError busy = GloveControlError::DeviceBusy{};
  return DeviceRuntimeError(busy.message(), share_error(busy));
}

// Answers each call with the next scripted outcome, and counts the calls.
class ScriptedLink final : public HapticsLink {
 public:
  // Needs a scripted outcome for each call: front() on an empty deque is undefined, so a test must
  // queue at least as many outcomes as it makes calls.
  HapticsSendResult send_haptics(HapticsStrengths strengths, double intent_time) const override {
    // Recording and taking the outcome happen under one lock, so the order of the records matches
    // the order of the script.
    std::lock_guard held(lock_);
    sent.push_back({std::move(strengths), intent_time});
    // Copied before the pop, which destroys the element that front() refers to.
    HapticsSendResult next = sends.front();
    sends.pop_front();
    return next;
  }
  // Follows the same script rule as the send, with its own queue, so a test can tell which path
  // was taken by what was recorded.
  HapticsRefreshResult refresh_haptics(std::chrono::nanoseconds timeout) const override {
    std::lock_guard held(lock_);
    refresh_timeouts.push_back(timeout);
    HapticsRefreshResult next = refreshes.front();
    refreshes.pop_front();
    return next;
  }

  struct Sent {
    HapticsStrengths strengths;
    double intent_time;
  };
  // Mutable because the link interface is const, yet each call consumes an outcome and adds a
  // record.
  mutable std::deque<HapticsSendResult> sends;
  mutable std::deque<HapticsRefreshResult> refreshes;
  mutable std::vector<Sent> sent;
  mutable std::vector<std::chrono::nanoseconds> refresh_timeouts;

 private:
  mutable std::mutex lock_;
};

// Liveness and upgrade are switched separately, so a test can play a connection that is live when
// checked and gone when the link is taken.
class ScriptedLinks final : public HapticsLinkSource {
 public:
  bool is_live() const override { return live; }
  std::expected<std::shared_ptr<const HapticsLink>, GloveControlError> upgrade() const override {
    // Counted before the refusal, so a count of zero proves that resolution stopped earlier.
    ++upgrades;
    if (!upgradable) return std::unexpected(GloveControlError(GloveControlError::NotConnected{}));
    return link;
  }

  // The same link object is handed out on each upgrade, so scripts and records span the controls
  // that a test resolves.
  std::shared_ptr<ScriptedLink> link = std::make_shared<ScriptedLink>();
  bool live = true;
  bool upgradable = true;
  mutable int upgrades = 0;
};

// The strengths inside are not looked at by the control, which treats any Delivered as an
// acknowledgement.
const HapticsSendResult kDelivered{HapticsSendResult::Delivered{{{"index", 40}}}};
HapticsSendResult send_failed() {
  return {HapticsSendResult::TransportFailed{link_error("write failed: EIO")}};
}

// Builds a system with one glove and one "default" capability, but leaves it unconnected and not
// started, so that each test chooses how far the lifecycle goes.
class HapticsControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the registration, since entry() dereferences the source that this creates.
    rig.build({{"glove.a.right", {"glove.a.right"}}});
    capability = std::make_shared<HapticsControlCapability>("glove.a.right", links);
    ASSERT_TRUE(entry().capabilities.register_<HapticsControlCapabilityKind>(
        ProviderId::create("glove.serial").value(), "default", capability));
  }

  PhysicalSourceEntry& entry() { return *rig.sys().physical_source(source); }
  // Both steps are needed before a control holds a link: connecting passes the connection check,
  // starting passes the admission.
  void connect_and_start() {
    ASSERT_TRUE(lifecycle::connect(rig.sys(), ids));
    ASSERT_TRUE(lifecycle::start(rig.sys(), ids));
  }
  std::expected<HapticsControl, GloveApiError> resolve() {
    return resolve_haptics_control(SystemContext(rig.sys()), source);
  }
  // A fresh control for each call, as the interface resolves one per write.
  std::expected<void, GloveApiError> apply(std::optional<Haptics> command) {
    // With a new control each time, a failure streak can only be carried by the flag in the
    // capability.
    auto control = resolve();
    if (!control) return std::unexpected(control.error());
    return control->apply(command);
  }
  std::vector<DiagnosticEvent> haptics_events() const {
    std::vector<DiagnosticEvent> out;
    // Filtering on the haptics code keeps other events retained by the hub out of the counts.
    for (const auto& sample : rig.hub.retained_events()) {
      if (sample->value->code == kHapticsWriteFailedCode) out.push_back(*sample->value);
    }
    return out;
  }

  LifecycleRig rig;
  // Declared before `ids`, which is initialised from it; members are initialised in declaration
  // order.
  const SourceId source = SourceId::create("glove.a.right").value();
  const std::vector<SourceId> ids = {source};
  std::shared_ptr<ScriptedLinks> links = std::make_shared<ScriptedLinks>();
  std::shared_ptr<HapticsControlCapability> capability;
  const Haptics index_40{{{"index", 40}}};
};

// The script fails, fails, delivers, delivers. The flag goes true, true, false, false, and the
// events are Error, Error, Info: three, because the last delivery finds the flag already clear.
TEST_F(HapticsControlTest, FailuresAreReportedEachTimeAndTheRecoveryOnce) {
  connect_and_start();
  links->link->sends = {send_failed(), send_failed(), kDelivered, kDelivered};

  for (int i = 0; i < 2; ++i) {
    auto failed = apply(index_40);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "runtime operation failed for glove.a.right: write failed: EIO");
  }
  EXPECT_TRUE(capability->transport_failed()->load());
  EXPECT_TRUE(apply(index_40));
  EXPECT_TRUE(apply(index_40));
  EXPECT_FALSE(capability->transport_failed()->load());

  const auto events = haptics_events();
  ASSERT_EQ(events.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i].level, DiagnosticLevel::Error);
    EXPECT_EQ(events[i].message, "glove haptics transport failed; retained state was not changed");
    EXPECT_EQ(events[i].source, "glove.a.right");
    EXPECT_EQ(events[i].condition, DiagnosticCondition::Active);
    // The field holds the link's bare text, without the "runtime operation failed for" prefix that
    // the returned error adds.
    EXPECT_EQ(events[i].fields, (json::Object{{"error", "write failed: EIO"}}));
  }
  EXPECT_EQ(events[2].level, DiagnosticLevel::Info);
  EXPECT_EQ(events[2].message, "glove haptics transport recovered");
  EXPECT_EQ(events[2].condition, DiagnosticCondition::Resolved);
  EXPECT_TRUE(events[2].fields.empty());
  // The recovery closed the issue the failures opened.
  EXPECT_TRUE(rig.hub.issue_summaries().empty());

  // Each send carried the command and its control's resolution time.
  ASSERT_EQ(links->link->sent.size(), 4u);
  EXPECT_EQ(links->link->sent[0].strengths, index_40.strengths);
  // Checks only that a clock value was passed on, as the default of resolved_at is 0.0.
  EXPECT_GT(links->link->sent[0].intent_time, 0.0);
}

// Starts with a failure so that the flag is set. The superseded and the busy send must then
// neither clear it nor add an event, which leaves the flag true and one event at the end.
TEST_F(HapticsControlTest, OutcomesThatLeaveTheFlagAlone) {
  connect_and_start();
  links->link->sends = {
      send_failed(), {HapticsSendResult::Superseded{}}, {HapticsSendResult::NotDelivered{busy_error()}}};
  ASSERT_FALSE(apply(index_40));

  auto invalidated = apply(index_40);
  ASSERT_FALSE(invalidated);
  EXPECT_EQ(invalidated.error().message(),
            "runtime operation rejected: haptics output intent was invalidated before device I/O");
  const auto* rejected = invalidated.error().get_if<GloveApiError::RuntimeOperation>();
  ASSERT_NE(rejected, nullptr);
  EXPECT_NE(rejected->error.get_if<RuntimeOperationError::Rejected>(), nullptr);

  // A busy send is returned as a Device error, not as Rejected, which is kept for a command the
  // link invalidated.
  auto busy = apply(index_40);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(),
            "runtime operation failed for glove.a.right: glove control plane is busy");
  // The device error keeps the control error as its cause.
  const auto* device =
      busy.error().get_if<GloveApiError::RuntimeOperation>()->error.get_if<RuntimeOperationError::Device>();
  ASSERT_NE(device, nullptr);
  EXPECT_NE(find_cause<GloveControlError>(device->error), nullptr);

  EXPECT_TRUE(capability->transport_failed()->load());
  // The one event is the opening failure; a recovery or a second failure report would raise the
  // count.
  EXPECT_EQ(haptics_events().size(), 1u);
}

// Five clears, in script order: busy reports nothing, the closed link and the timeout report one
// failure each, the first refresh reports the recovery and the second nothing. That makes three
// events.
TEST_F(HapticsControlTest, AClearRefreshesWithinOneSecond) {
  connect_and_start();
  using R = HapticsRefreshResult;
  links->link->refreshes = {
      {R::NotDelivered{busy_error()}},
      {R::LinkClosed{link_error("glove serial connection closed: unplugged")}},
      {R::NotDelivered{link_error("device I/O actor haptics acknowledgement timed out")}},
      {R::Refreshed{}},
      {R::Refreshed{}},
  };
  auto busy = apply(std::nullopt);
  ASSERT_FALSE(busy);
  // Checked before the next clear, because the closed link sets the flag and would hide a wrong
  // set by the busy one.
  EXPECT_FALSE(capability->transport_failed()->load());
  EXPECT_TRUE(haptics_events().empty());

  // A link that is gone, or a clear the link could not write in time,
  // fails the transport.
  auto gone = apply(std::nullopt);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "runtime operation failed for glove.a.right: glove serial connection closed: unplugged");
  // The timeout is a NotDelivered just like the busy outcome; only the missing busy cause makes it
  // fail the transport.
  EXPECT_FALSE(apply(std::nullopt));
  EXPECT_TRUE(capability->transport_failed()->load());

  EXPECT_TRUE(apply(std::nullopt));
  EXPECT_TRUE(apply(std::nullopt));
  const auto events = haptics_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].fields, (json::Object{{"error", "glove serial connection closed: unplugged"}}));
  EXPECT_EQ(events[2].message, "glove haptics transport recovered");
  // The link receives nanoseconds, and chrono converts for the comparison: 1 s equals
  // 1,000,000,000 ns.
  EXPECT_EQ(links->link->refresh_timeouts.front(), std::chrono::seconds(1));
  // No clear may fall back to sending a command, not even one with zero strengths.
  EXPECT_TRUE(links->link->sent.empty());
}

// Removes one obstacle at a time, so each step meets the next refusal: not connected, not started,
// not live, and finally a link lost at the upgrade. The first three are deferred; the last fails
// the resolution.
TEST_F(HapticsControlTest, DeferredRefusalsSurfaceOnlyWhenApplied) {
  // Not connected: resolution succeeds, the link is never reached.
  auto control = resolve();
  ASSERT_TRUE(control);
  ASSERT_NE(control->deferred_error(), nullptr);
  auto refused = control->apply(index_40);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "glove is not connected");
  const auto* not_connected = refused.error().get_if<GloveApiError::Control>();
  ASSERT_NE(not_connected, nullptr);
  EXPECT_NE(not_connected->error.get_if<GloveControlError::NotConnected>(), nullptr);
  // The held error is copied out, not moved, so a second application, here a clear, is refused as
  // well.
  EXPECT_FALSE(control->apply(std::nullopt));
  EXPECT_EQ(links->upgrades, 0);
  EXPECT_TRUE(links->link->sent.empty());
  EXPECT_TRUE(links->link->refresh_timeouts.empty());
  EXPECT_FALSE(capability->transport_failed()->load());
  EXPECT_TRUE(haptics_events().empty());

  // Connected but not started: the admission's refusal.
  ASSERT_TRUE(lifecycle::connect(rig.sys(), ids));
  // The links are live by default, so resolution gets past the liveness check and reaches the
  // admission.
  EXPECT_EQ(apply(index_40).error().message(), "runtime operation rejected because system is not started");

  // Started, but the capability reaches no live connection.
  ASSERT_TRUE(lifecycle::start(rig.sys(), ids));
  // The system is started now, so the admission is no longer what refuses.
  links->live = false;
  EXPECT_EQ(apply(index_40).error().message(), "haptics control for glove.a.right is unavailable");
  EXPECT_EQ(links->upgrades, 0);

  // Live, but gone by the time the link is taken: resolution itself fails.
  links->live = true;
  // Connection, liveness, admission and topic all pass, which leaves the upgrade as the only step
  // that can refuse.
  links->upgradable = false;
  auto gone = resolve();
  ASSERT_FALSE(gone);
  // The same text as the deferred refusal at the start, but this time it comes from resolve()
  // itself, with no control made.
  EXPECT_EQ(gone.error().message(), "glove is not connected");
  EXPECT_TRUE(links->link->sent.empty());
}

TEST_F(HapticsControlTest, ResolutionRefusals) {
  connect_and_start();
  // A well-formed id that the system does not hold: the lookup fails before any capability is
  // looked at.
  auto unknown = resolve_haptics_control(SystemContext(rig.sys()), SourceId::create("glove.b.left").value());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "glove device not found: glove.b.left");

  // A haptics key taken by another value type: the buffer's refusal, before
  // any device I/O.
  ASSERT_TRUE(rig.buffer->slot<DeviceStatus>(Topic::source(source, haptics_state_topic_key)));
  // The glove is connected, started and live, so resolution gets as far as the topic and meets the
  // slot just taken for DeviceStatus.
  auto mismatched = resolve();
  ASSERT_FALSE(mismatched);
  const auto* buffer = mismatched.error().get_if<GloveApiError::RuntimeOperation>();
  ASSERT_NE(buffer, nullptr);
  ASSERT_NE(buffer->error.get_if<RuntimeOperationError::Buffer>(), nullptr);
  // The buffer's wording is read from the error instead of being spelled out, so the test fixes
  // only the prefix put around it.
  const std::string buffer_text = buffer->error.get_if<RuntimeOperationError::Buffer>()->error->message();
  EXPECT_FALSE(buffer_text.empty());
  EXPECT_EQ(mismatched.error().message(), "failed to store runtime operation: " + buffer_text);
  // Shows that the topic is checked before the link is taken.
  EXPECT_EQ(links->upgrades, 0);
}

// Does without the fixture, whose set-up registers a "default" capability. Glove a has no haptics
// capability and b has one under another name, so the lookup finds zero registrations for both.
TEST(HapticsControlCapabilities, NotExactlyOneDefaultCapabilityIsUnsupported) {
  LifecycleRig rig;
  rig.build({{"glove.a.right", {"glove.a.right"}}, {"glove.b.right", {"glove.b.right"}}});
  const SourceId a = SourceId::create("glove.a.right").value();
  const SourceId b = SourceId::create("glove.b.right").value();
  // b's only haptics capability is not "default".
  ASSERT_TRUE(rig.sys().physical_source(b)->capabilities.register_<HapticsControlCapabilityKind>(
      ProviderId::create("glove.serial").value(), "other",
      std::make_shared<HapticsControlCapability>("glove.b.right", std::make_shared<ScriptedLinks>())));
  for (const SourceId& id : {a, b}) {
    auto refused = resolve_haptics_control(SystemContext(rig.sys()), id);
    ASSERT_FALSE(refused);
    // Neither glove was ever connected, yet the error is the unsupported one and comes from the
    // resolution: the capability is checked before the connection.
    EXPECT_EQ(refused.error().message(), id.text() + " does not support haptics control");
  }
}

}  // namespace
}  // namespace movra
