// Physical devices, the shared driver's lock and the per-source handles.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/device/physical_device.hpp"
#include "core/device/physical_source.hpp"
#include "core/device/shared_physical_driver.hpp"
#include "core/device/testing/fake_driver.hpp"
#include "core/errors/error_base.hpp"

namespace movra {
namespace {

using testing::FakeDriverScript;
using testing::FakePhysicalDriver;
using testing::outputs_for;
using testing::RequiredOnlyDriver;
using testing::source_id;

// A driver that says when it is released.
class ReleaseTrackingDriver final : public PhysicalDriver {
 public:
  explicit ReleaseTrackingDriver(std::shared_ptr<bool> released) : released_(std::move(released)) {}
  // The flag is held through a shared pointer, so the test can still read it after the driver is
  // gone.
  ~ReleaseTrackingDriver() override { *released_ = true; }

  void attach_runtime(const SourceId&, const DeviceRuntimeContext&) override {}
  std::expected<void, DeviceRuntimeError> connect() override { return {}; }
  std::expected<void, DeviceRuntimeError> start(const SourceId&) override { return {}; }
  std::expected<void, DeviceRuntimeError> disconnect() override { return {}; }
  DeviceStatus device_status(const SourceId&) override { return {}; }

 private:
  std::shared_ptr<bool> released_;
};

// --- PhysicalDevice::create --------------------------------------------------

TEST(PhysicalDeviceCreate, RefusesEmptyOrRepeatedOutputsAndReleasesEverything) {
  struct Case {
    const char* name;
    std::vector<DeviceCapabilities> outputs;
    std::string error;
  };
  // Not const, because each case's outputs are moved into create.
  Case cases[] = {
      {"empty", {}, "physical driver must expose at least one source"},
      {"repeat", outputs_for({"left", "right", "left"}), "physical driver exposes duplicate source left"},
      {"adjacent repeat", outputs_for({"right", "right"}), "physical driver exposes duplicate source right"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto released = std::make_shared<bool>(false);
    auto device = PhysicalDevice::create("receiver-1", std::make_unique<ReleaseTrackingDriver>(released),
                                         std::move(c.outputs));
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error(), c.error);
    // The failed result is still alive here, so this shows that the refusal itself let the driver
    // go, not the end of the scope.
    EXPECT_TRUE(*released);
  }
}

TEST(PhysicalDeviceCreate, KeepsIdentifierOutputOrderAndDriver) {
  // Given out of alphabetical order, so sorting the outputs would show up below.
  auto device = PhysicalDevice::create("receiver-1", std::make_unique<FakePhysicalDriver>(),
                                       outputs_for({"right", "left"}));
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->id(), "receiver-1");
  ASSERT_EQ(device->outputs().size(), 2u);
  EXPECT_EQ(device->outputs()[0].record.source.text(), "right");
  EXPECT_EQ(device->outputs()[1].record.source.text(), "left");
  // outputs_for sets no capabilities, so these two lines pin down the default registry: its name,
  // and that it starts unfrozen.
  EXPECT_EQ(device->outputs()[0].capabilities.name(), "capability");
  EXPECT_FALSE(device->outputs()[0].capabilities.is_frozen());
  ASSERT_NE(device->driver(), nullptr);

  // Ownership moves out to the caller, which leaves the device with a null driver.
  auto driver = device->take_driver();
  EXPECT_NE(driver, nullptr);
  EXPECT_EQ(device->driver(), nullptr);
}

// --- defaults ------------------------------------------------------------------

TEST(PhysicalDriverDefaults, HostFedDriverKeepsEveryDefault) {
  auto script = std::make_shared<FakeDriverScript>();
  // RequiredOnlyDriver overrides five operations and logs each of them, so the other operations
  // called below run the PhysicalDriver base version. The empty log at the end shows that no
  // default falls back on one of the five, and it is the only check on the calls that return
  // nothing.
  auto shared = SharedPhysicalDriver::create(std::make_unique<RequiredOnlyDriver>(script));
  PhysicalSourceHandle handle(testing::device_spec("host", "external"), shared);
  const SourceId host = source_id("host");
  const std::vector<SourceId> sources{host};

  auto recovery = shared->start_recovery(sources, sources);
  ASSERT_FALSE(recovery.has_value());
  EXPECT_EQ(recovery.error().message(), "physical driver does not support connection recovery");
  EXPECT_EQ(recovery.error().source(), nullptr);
  EXPECT_FALSE(shared->poll_transport_failure().has_value());
  EXPECT_FALSE(shared->poll_peer_health().has_value());
  EXPECT_FALSE(shared->poll_recovery().has_value());
  shared->report_connection(sources);
  shared->cancel_recovery();
  shared->release_source(host);

  EXPECT_TRUE(handle.stop_streams().has_value());
  EXPECT_TRUE(handle.stop().has_value());
  EXPECT_TRUE(handle.clear().has_value());
  EXPECT_TRUE(handle.enable_stream("device/host/telemetry").has_value());
  // None of the defaults reached the driver's own code.
  EXPECT_TRUE(script->calls.empty());
}

TEST(PhysicalSourceDefaults, SourceLevelRecoveryIsNeverForwarded) {
  auto script = std::make_shared<FakeDriverScript>();
  // Both queues are filled on purpose: a poll that did reach the driver would return a value and
  // leave a log entry, so the empty answers below cannot come from an empty script.
  script->transport_failures.emplace_back("link lost");
  script->recovery_outcomes.emplace_back(std::vector<SourceId>{source_id("left")});
  auto shared = SharedPhysicalDriver::create(std::make_unique<FakePhysicalDriver>(script));
  PhysicalSourceHandle handle(testing::device_spec("left"), shared);

  auto recovery = handle.start_recovery();
  ASSERT_FALSE(recovery.has_value());
  EXPECT_EQ(recovery.error().message(), "driver does not support connection recovery");
  EXPECT_FALSE(handle.poll_transport_failure().has_value());
  EXPECT_FALSE(handle.poll_recovery().has_value());
  handle.cancel_recovery();
  EXPECT_TRUE(script->calls.empty());
}

// --- forwarding ------------------------------------------------------------------

TEST(PhysicalSourceHandle, ForwardsEachOperationWithItsSourceAndKeepsTheCause) {
  struct Case {
    const char* operation;
    std::function<std::expected<void, DeviceRuntimeError>(PhysicalSourceHandle&)> call;
    std::string logged;  // also the failure key
  };
  // connect and disconnect are logged without a source because they take none; the other four must
  // carry the handle's own source.
  const Case cases[] = {
      {"connect", [](PhysicalSourceHandle& h) { return h.connect(); }, "connect"},
      {"start", [](PhysicalSourceHandle& h) { return h.start(); }, "start right"},
      {"stop_streams", [](PhysicalSourceHandle& h) { return h.stop_streams(); }, "stop_streams right"},
      {"stop", [](PhysicalSourceHandle& h) { return h.stop(); }, "stop right"},
      {"disconnect", [](PhysicalSourceHandle& h) { return h.disconnect(); }, "disconnect"},
      {"clear", [](PhysicalSourceHandle& h) { return h.clear(); }, "clear right"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    // A fresh script and driver per case keeps the log down to the single call under test and
    // stops one case's scripted failure from reaching the next.
    auto script = std::make_shared<FakeDriverScript>();
    auto shared = SharedPhysicalDriver::create(std::make_unique<FakePhysicalDriver>(script));
    PhysicalSourceHandle left(testing::device_spec("left"), shared);
    PhysicalSourceHandle right(testing::device_spec("right"), shared);

    ASSERT_TRUE(c.call(right).has_value());
    EXPECT_EQ(script->calls, std::vector<std::string>{c.logged});

    const SharedError cause = share_error(DeviceRuntimeError("serial port vanished"));
    // Set after the first call succeeded: driver and test share the script, so the same handle now
    // gets the error. For start the key is "start right", which matches the entry the fake logs
    // for the call.
    script->fail(c.logged, c.operation + std::string(" refused"), cause);
    auto failed = c.call(right);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), c.operation + std::string(" refused"));
    EXPECT_EQ(failed.error().source(), cause);  // the same cause object, not a copy
  }
}

TEST(PhysicalSourceHandle, ForwardsStreamTopicStatusAndAttachment) {
  auto script = std::make_shared<FakeDriverScript>();
  script->connected.insert("left");
  auto shared = SharedPhysicalDriver::create(std::make_unique<FakePhysicalDriver>(script));
  PhysicalSourceHandle left(testing::device_spec("left"), shared);
  PhysicalSourceHandle right(testing::device_spec("right"), shared);

  EXPECT_TRUE(left.enable_stream("device/left/imu").has_value());
  EXPECT_TRUE(left.device_status().connected);
  EXPECT_FALSE(right.device_status().connected);
  right.attach_runtime(DeviceRuntimeContext{});
  // The whole log is compared, so an extra or reordered driver call fails too. Each status query
  // costs exactly one driver call.
  EXPECT_EQ(script->calls,
            (std::vector<std::string>{"enable_stream left device/left/imu", "device_status left",
                                      "device_status right", "attach_runtime right"}));
  EXPECT_EQ(left.record().source.text(), "left");
  EXPECT_EQ(left.driver(), right.driver());
}

TEST(SharedPhysicalDriver, DeviceOperationsReachTheDriver) {
  auto script = std::make_shared<FakeDriverScript>();
  auto shared = SharedPhysicalDriver::create(std::make_unique<FakePhysicalDriver>(script));
  const SourceId left = source_id("left");
  const SourceId right = source_id("right");
  // One transport failure and two peer changes are queued, and each of those queues is polled once
  // more than it holds, to see the empty answer.
  script->transport_failures.emplace_back("receiver link lost");
  script->peer_changes.emplace_back(PeerHealthChange::Ready{right, true});
  script->peer_changes.emplace_back(
      PeerHealthChange::Unavailable{left, DeviceRuntimeError("receiver glove peer left is unavailable")});
  script->recovery_outcomes.emplace_back(std::vector<SourceId>{left});

  EXPECT_TRUE(shared->connect().has_value());
  shared->report_connection(std::vector<SourceId>{left, right});
  shared->report_connection({});
  auto failure = shared->poll_transport_failure();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->message(), "receiver link lost");
  EXPECT_FALSE(shared->poll_transport_failure().has_value());

  // Peer changes come out oldest first, then none.
  auto first = shared->poll_peer_health();
  ASSERT_TRUE(first.has_value());
  ASSERT_NE(first->get_if<PeerHealthChange::Ready>(), nullptr);
  EXPECT_EQ(first->source(), right);
  EXPECT_TRUE(first->get_if<PeerHealthChange::Ready>()->resume);
  auto second = shared->poll_peer_health();
  ASSERT_TRUE(second.has_value());
  ASSERT_NE(second->get_if<PeerHealthChange::Unavailable>(), nullptr);
  EXPECT_EQ(second->source(), left);
  EXPECT_FALSE(shared->poll_peer_health().has_value());

  // The two lists differ so that swapping them would change the log entry, "start_recovery left
  // right | left".
  EXPECT_TRUE(
      shared->start_recovery(std::vector<SourceId>{left, right}, std::vector<SourceId>{left}).has_value());
  // Two layers: the outer optional says that an outcome was waiting, the inner result that it
  // holds a source list. Hence the double dereference below.
  auto outcome = shared->poll_recovery();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ(**outcome, std::vector<SourceId>{left});
  shared->cancel_recovery();
  shared->release_source(right);
  EXPECT_TRUE(shared->disconnect().has_value());

  EXPECT_EQ(script->calls, (std::vector<std::string>{
                               "connect", "report_connection left right", "report_connection",
                               "poll_transport_failure", "poll_transport_failure", "poll_peer_health",
                               "poll_peer_health", "poll_peer_health", "start_recovery left right | left",
                               "poll_recovery", "cancel_recovery", "release_source right", "disconnect"}));
}

TEST(SharedPhysicalDriver, AnySourceConnectedStopsAtTheFirstConnectedSource) {
  struct Case {
    std::vector<std::string> connected;
    bool answer;
    std::vector<std::string> asked;
  };
  // With right alone connected, left is asked first and then right. With both connected only left
  // is asked, which is what shows the early stop. With none connected both are asked and the
  // answer is false.
  const Case cases[] = {
      {{"right"}, true, {"device_status left", "device_status right"}},
      {{"left", "right"}, true, {"device_status left"}},
      {{}, false, {"device_status left", "device_status right"}},
  };
  for (const Case& c : cases) {
    auto script = std::make_shared<FakeDriverScript>();
    script->connected.insert(c.connected.begin(), c.connected.end());
    PhysicalDeviceEntry entry{
        .sources = {source_id("left"), source_id("right")},
        .driver = SharedPhysicalDriver::create(std::make_unique<FakePhysicalDriver>(script))};
    auto answer = entry.any_source_connected();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, c.answer);
    EXPECT_EQ(script->calls, c.asked);
  }
}

// --- poisoning -------------------------------------------------------------------

class PoisonedDriver : public ::testing::Test {
 protected:
  // Poisons the lock before each test: the scripted throw leaves through with_driver while the
  // lock is held. A scripted error value would not do, since it returns normally.
  void SetUp() override {
    // Only left's start is made to throw. Calls on right, or of other operations, would succeed if
    // they reached the driver, so their refusal comes from the lock.
    script->throws.insert("start left");
    EXPECT_THROW((void)left.start(), std::runtime_error);
    // Counted after the throw, because the fake logs a call before throwing: the count is 1, the
    // "start left" entry.
    calls_before = script->calls.size();
  }

  // Nothing after the failed call reached the driver.
  void TearDown() override { EXPECT_EQ(script->calls.size(), calls_before); }

  // Declaration order matters: members are initialized from top to bottom, the driver takes the
  // script and the handles take the shared driver.
  std::shared_ptr<FakeDriverScript> script = std::make_shared<FakeDriverScript>();
  std::shared_ptr<SharedPhysicalDriver> shared =
      SharedPhysicalDriver::create(std::make_unique<FakePhysicalDriver>(script));
  PhysicalSourceHandle left{testing::device_spec("left"), shared};
  PhysicalSourceHandle right{testing::device_spec("right"), shared};
  std::size_t calls_before = 0;
};

TEST_F(PoisonedDriver, FallibleOperationsFailWithTheLockError) {
  const std::vector<SourceId> both{source_id("left"), source_id("right")};
  EXPECT_TRUE(shared->is_poisoned());
  // Source and device operations sit in one table because both must answer with the same error.
  // The lambdas capture by reference and run before the test body ends.
  const std::vector<std::pair<const char*, std::function<std::expected<void, DeviceRuntimeError>()>>> cases =
      {
          {"source start", [&] { return right.start(); }},
          {"source connect", [&] { return right.connect(); }},
          {"source stop_streams", [&] { return right.stop_streams(); }},
          {"source stop", [&] { return left.stop(); }},
          {"source disconnect", [&] { return left.disconnect(); }},
          {"source enable_stream", [&] { return left.enable_stream("device/left/telemetry"); }},
          {"source clear", [&] { return right.clear(); }},
          {"device connect", [&] { return shared->connect(); }},
          {"device disconnect", [&] { return shared->disconnect(); }},
          {"device start_recovery", [&] { return shared->start_recovery(both, both); }},
          {"device any_source_connected",
           [&]() -> std::expected<void, DeviceRuntimeError> {
             // Answers a bool, so the value is dropped to fit the table's void result and only the
             // error is passed on.
             auto answer = shared->any_source_connected(both);
             if (!answer) {
               return std::unexpected(answer.error());
             }
             return {};
           }},
      };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    auto result = call();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "physical driver lock poisoned");
    EXPECT_EQ(result.error().source(), nullptr);
  }
}

TEST_F(PoisonedDriver, PollsAnswerNoneAndNotificationsDoNothing) {
  // Values are waiting in these two queues, so a poll that reached the driver would hand one out.
  // No peer change is queued, so for that poll, as for the notifications, the unchanged call count
  // checked in TearDown is the evidence.
  script->transport_failures.emplace_back("link lost");
  script->recovery_outcomes.emplace_back(std::vector<SourceId>{});
  EXPECT_FALSE(shared->poll_transport_failure().has_value());
  EXPECT_FALSE(shared->poll_peer_health().has_value());
  EXPECT_FALSE(shared->poll_recovery().has_value());
  shared->report_connection(std::vector<SourceId>{source_id("left")});
  shared->cancel_recovery();
  shared->release_source(source_id("left"));
}

TEST_F(PoisonedDriver, AttachingAndStatusQueriesAreInternalErrors) {
  // None of these has a return type that can carry an error, so the poisoned lock shows up as an
  // exception.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"source attach_runtime", [&] { right.attach_runtime(DeviceRuntimeContext{}); }},
      {"source device_status", [&] { (void)right.device_status(); }},
      {"device attach_runtime", [&] { shared->attach_runtime(source_id("right"), DeviceRuntimeContext{}); }},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    try {
      call();
      // Reached only when the call returned normally. An exception of another type is not caught
      // here and fails the test through the framework.
      ADD_FAILURE() << "expected an internal error";
    } catch (const InvariantFailure& failure) {
      EXPECT_STREQ(failure.what(), "physical driver lock should remain available");
    }
  }
}

TEST(SharedPhysicalDriver, DriverErrorValuesDoNotPoisonTheLock) {
  auto script = std::make_shared<FakeDriverScript>();
  // The bare operation name applies to each source; left.start() finds it after the lookup for
  // "start left" comes up empty.
  script->fail("start", "glove did not answer");
  auto shared = SharedPhysicalDriver::create(std::make_unique<FakePhysicalDriver>(script));
  PhysicalSourceHandle left(testing::device_spec("left"), shared);
  EXPECT_FALSE(left.start().has_value());
  EXPECT_FALSE(shared->is_poisoned());
  // The script has no entry for clear, so this succeeds only if the lock still lets calls through.
  EXPECT_TRUE(left.clear().has_value());
}

// --- the lock --------------------------------------------------------------------

// Counts how many calls are inside the driver at once.
class OverlapDetectingDriver final : public PhysicalDriver {
 public:
  void attach_runtime(const SourceId&, const DeviceRuntimeContext&) override {}
  std::expected<void, DeviceRuntimeError> connect() override { return enter(); }
  std::expected<void, DeviceRuntimeError> start(const SourceId&) override { return enter(); }
  std::expected<void, DeviceRuntimeError> disconnect() override { return enter(); }
  DeviceStatus device_status(const SourceId&) override {
    (void)enter();
    return {};
  }

  // Atomic because the counters must stay exact even if calls did overlap, which is the very case
  // this driver has to detect.
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> calls{0};

 private:
  // Counts itself in, records the peak, lingers and counts itself out. If two calls overlapped,
  // inside would reach 2 and most_inside would keep that 2 after both had left.
  std::expected<void, DeviceRuntimeError> enter() {
    const int now = ++inside;
    int seen = most_inside.load();
    // Raises the maximum without a lock. A failed exchange reloads seen with the current value, so
    // the loop ends either when this thread stores its count or when another has stored one at
    // least as high. With now 1 and seen 1 it does not run at all.
    while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
    }
    // Yields repeatedly while counted in, to widen the window in which an overlapping call would
    // be caught.
    for (int i = 0; i < 50; ++i) {
      std::this_thread::yield();
    }
    ++calls;
    --inside;
    return {};
  }
};

TEST(SharedPhysicalDriver, SerializesCallsFromEveryRoad) {
  auto owned = std::make_unique<OverlapDetectingDriver>();
  // Taken before the pointer is moved away. The move hands over ownership without moving the
  // object, so the reference stays good as long as shared lives.
  OverlapDetectingDriver& driver = *owned;
  auto shared = SharedPhysicalDriver::create(std::move(owned));
  PhysicalSourceHandle left(testing::device_spec("left"), shared);
  PhysicalSourceHandle right(testing::device_spec("right"), shared);

  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  // The three threads use three ways in: left's handle, right's handle and the shared driver
  // itself.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) (void)left.start();
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) (void)right.device_status();
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) (void)shared->connect();
  });
  // Joining first makes the counts final and keeps the captured handles alive while the threads
  // use them; destroying a joinable std::thread would also terminate the program.
  for (auto& thread : threads) {
    thread.join();
  }
  // 3 * 200 = 600: each call reached the driver, so the peak below was not kept low by refused
  // calls.
  EXPECT_EQ(driver.calls.load(), 3 * kRounds);
  EXPECT_EQ(driver.most_inside.load(), 1);
}

}  // namespace
}  // namespace movra
