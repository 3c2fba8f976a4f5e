// Every error enum prints its fixed texts, variant by variant.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/errors/errors.hpp"
#include "core/errors/refusal.hpp"

namespace movra {
namespace {

// Pins the exact user-facing texts of the error types and the limit on candidate lists in
// refusals. Most tests build a table of errors with their expected messages and hand it to
// expect_messages, which calls message() through SharedError, so the route through the shared
// handle is tested too. Small builders supply nested errors and identifiers that the tables reuse.
// Outer texts embed the inner ones, so rewording one message also breaks the expectations of the
// errors that wrap it.
struct MessageCase {
  SharedError error;
  std::string message;
};

// EXPECT lets the loop go on, so one wrong text does not hide the rest. The diagnostic is printed
// on failure because it names the variant, which the message alone may not reveal.
void expect_messages(const std::vector<MessageCase>& cases) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].error->message(), cases[i].message)
        << "case " << i << ": " << cases[i].error->diagnostic();
  }
}

// value() throws std::bad_expected_access for a text that create() refuses, so a bad literal fails
// the test at once.
DeviceType device_type(const char* text) { return DeviceType::create(text).value(); }
ConnectionType connection(const char* text) { return ConnectionType::create(text).value(); }

// Appears in the registry, service access and system build tables: the Registry variants must pass
// its text on unchanged, while CapabilityRegistration puts a prefix before it.
RegistryError frozen_extension() {
  return RegistryError::Frozen{"default", "glove.serial", "extension", "haptics"};
}
// Wrapping errors append this text after their own prefix and a colon.
DeviceRuntimeError port_gone() { return DeviceRuntimeError("serial port vanished"); }
// The period prints as -1, without a decimal part, also where another error wraps this one.
RuntimeScheduleError bad_period() { return RuntimeScheduleError::InvalidPeriod{"glove.tick", -1.0}; }

TEST(RegistryErrorMessage, EveryVariant) {
  using E = RegistryError;
  // The two Conflict rows cover a filled and an empty provider list; the empty one still prints as
  // [] and is not dropped. The first row also lists algorithms as both existing and incoming, and
  // the text repeats it. The sentence opens with the registry and kind although the key comes
  // first in the struct.
  expect_messages({
      {share_error(E{E::Conflict{"glove",
                                 "algorithms",
                                 {"glove", "algorithms"},
                                 "extension",
                                 "runtime_task_factory",
                                 RegistryPolicy::Unique}}),
       "extension registry runtime_task_factory registration for glove conflicts under Unique policy: "
       "existing providers [glove, algorithms], incoming provider algorithms"},
      {share_error(E{E::Conflict{"k", "p", {}, "service", "kind", RegistryPolicy::OrderedCollection}}),
       "service registry kind registration for k conflicts under OrderedCollection policy: existing "
       "providers [], "
       "incoming provider p"},
      {share_error(frozen_extension()),
       "extension registry is frozen; provider glove.serial cannot register haptics for default"},
      {share_error(E{E::MissingDriverFactory{device_type("glove"), connection("serial")}}),
       "no driver factory registered for glove/serial"},
      {share_error(E{E::MissingRuntimeTaskFactory{device_type("glove")}}),
       "no runtime task factory registered for glove"},
      {share_error(E{E::MissingSourcePatternMatcher{"glove"}}),
       "no source pattern matcher registered for glove"},
      {share_error(E{E::UnsupportedTargetType{"hand"}}), "no module supports target type hand"},
      {share_error(E{E::AmbiguousTargetType{"hand", 2}}), "2 modules support target type hand"},
      {share_error(E{E::InvalidTarget{"hand", "unknown side"}}), "invalid hand target: unknown side"},
  });
}

TEST(ServiceErrorMessage, EveryVariant) {
  using R = ServiceResolutionError;
  using A = ServiceAccessError;
  // Argument order differs between the two error types. MissingDependency and NotProvided give the
  // service name and then the part shown in brackets, while the ServiceAccessError variants start
  // with the bracketed part: {"default", "retargeting_service"} prints
  // retargeting_service[default]. Swapped strings would still compile. A Cycle path repeats its
  // first entry at the end, so a service that depends on itself is {"solo", "solo"} and prints
  // solo -> solo.
  expect_messages({
      {share_error(R{R::DuplicateService{"retargeting_service", "default", "a", "b"}}),
       "service retargeting_service[default] is declared by both a and b"},
      {share_error(R{R::MissingDependency{"physical_driver_factory[glove/serial]", "capture_control_service",
                                          "default"}}),
       "service factory physical_driver_factory[glove/serial] requires missing service "
       "capture_control_service[default]"},
      {share_error(R{R::NotProvided{"algorithms", "retargeting_service", "default"}}),
       "service factory algorithms did not provide declared service retargeting_service[default]"},
      {share_error(R{R::Cycle{{"a", "b", "a"}}}), "cyclic service dependencies: a -> b -> a"},
      {share_error(R{R::Cycle{{"solo", "solo"}}}), "cyclic service dependencies: solo -> solo"},
      {share_error(R{R::FactoryFailed{"algorithms", "no packages"}}),
       "service factory algorithms failed: no packages"},
      {share_error(A{A::Registry{frozen_extension()}}),
       "extension registry is frozen; provider glove.serial cannot register haptics for default"},
      {share_error(A{A::UndeclaredDependency{"default", "retargeting_service"}}),
       "undeclared service dependency retargeting_service[default]"},
      {share_error(A{A::UndeclaredPublication{"second", "algorithms", "retargeting_service"}}),
       "undeclared service publication retargeting_service[second] by provider algorithms"},
  });
}

TEST(SystemBuildErrorMessage, EveryVariant) {
  using E = SystemBuildError;
  // Config, Registry, RuntimeSchedule and ServiceResolution add no words of their own, while the
  // other two name their subject first. The subject glove.left-1.~ also shows that dots, hyphens
  // and the tilde pass through bounded_escaped unchanged.
  expect_messages({
      {share_error(E{E::Config{"user home is unavailable"}}), "user home is unavailable"},
      {share_error(E{E::Registry{frozen_extension()}}),
       "extension registry is frozen; provider glove.serial cannot register haptics for default"},
      {share_error(E{E::DriverConstruction{"glove.left-1.~", port_gone()}}),
       "driver construction failed for glove.left-1.~: serial port vanished"},
      {share_error(E{E::CapabilityRegistration{"glove.left-1.~", frozen_extension()}}),
       "capability registration failed for glove.left-1.~: extension registry is frozen; provider "
       "glove.serial "
       "cannot register haptics for default"},
      {share_error(E{E::RuntimeSchedule{bad_period()}}),
       "runtime task glove.tick has an invalid tick period: -1"},
      {share_error(E{E::ServiceResolution{ServiceResolutionError::FactoryFailed{"f", "x"}}}),
       "service factory f failed: x"},
  });
}

// A stand-in for the topic store's error, which lives above this library.
struct KeyedTopicError {
  // Kept as a field so that the test can check that the topic name reaches the outer message.
  std::string key;
  [[nodiscard]] std::string message() const {
    return "topic " + key + " is already bound to another identity";
  }
  [[nodiscard]] std::string debug() const { return "TopicIdentityMismatch { key: \"" + key + "\" }"; }
};

TEST(RuntimeOperationErrorMessage, EveryVariant) {
  using E = RuntimeOperationError;
  // The e-stop reason is optional: without one the text ends at "e-stop", and with one a colon and
  // the reason follow. CallbackPanicked starts its sentence with its first field, so "topic"
  // yields "topic callback for ...". Buffer takes everything after its prefix from the topic
  // error's own message().
  expect_messages({
      {share_error(E{E::UnsupportedOperation{}}), "unsupported runtime operation"},
      {share_error(E{E::LifecycleNotStarted{}}), "runtime operation rejected because system is not started"},
      {share_error(E{E::RejectedByEstop{}}), "motion command rejected by e-stop"},
      {share_error(E{E::RejectedByEstop{"operator pressed stop"}}),
       "motion command rejected by e-stop: operator pressed stop"},
      {share_error(E{E::RejectedByEstop{""}}), "motion command rejected by e-stop: "},
      {share_error(E{E::Rejected{"topic x already has a Debug observer"}}),
       "runtime operation rejected: topic x already has a Debug observer"},
      {share_error(E{E::MissingRuntimeTaskSource{}}), "runtime task operation requires a source"},
      {share_error(E{E::TaskPanicked{"glove.tick", "index out of range"}}),
       "runtime task glove.tick panicked: index out of range"},
      {share_error(E{E::CallbackPanicked{"topic", "device/x/imu", "boom"}}),
       "topic callback for device/x/imu panicked: boom"},
      {share_error(E{E::Serialize{ModelSerializationError("NaN in pose")}}),
       "failed to serialize runtime operation: NaN in pose"},
      {share_error(E{E::Buffer{share_error(KeyedTopicError{"device/x/imu"})}}),
       "failed to store runtime operation: topic device/x/imu is already bound to another identity"},
      {share_error(E{E::Device{"glove.left-1.~", port_gone()}}),
       "runtime operation failed for glove.left-1.~: serial port vanished"},
  });
}

TEST(RobotSystemErrorMessage, EveryVariant) {
  using E = RobotSystemError;
  // Device receives the source before the operation but prints the operation first:
  // {"glove.left-1.~", "connect", ...} becomes "connect failed for glove.left-1.~". The schedule
  // and runtime variants each add their own prefix, "runtime start failed" and "runtime update
  // failed", so the same nested error can be told apart by phase.
  expect_messages({
      {share_error(E{E::AlreadyConnected{}}), "robot system is already connected"},
      {share_error(E{E::AlreadyStarted{}}), "robot system is already started"},
      {share_error(E{E::NotConnected{}}), "robot system is not connected"},
      {share_error(E{E::NotStarted{}}), "robot system is not started"},
      {share_error(E{E::NoDevices{}}), "robot system has no enabled devices"},
      {share_error(E{E::UnknownSource{"glove.x"}}), "robot system has no enabled source: glove.x"},
      {share_error(E{E::NoScheduledRuntimeTasks{}}), "robot system has no scheduled runtime tasks"},
      {share_error(E{E::RuntimeSchedule{bad_period()}}),
       "runtime start failed: runtime task glove.tick has an invalid tick period: -1"},
      {share_error(E{E::Runtime{RuntimeOperationError::MissingRuntimeTaskSource{}}}),
       "runtime update failed: runtime task operation requires a source"},
      {share_error(E{E::BeforeExecute{"no model"}}), "before-execute preparation failed: no model"},
      {share_error(E{E::BeforeExecutePanicked{}}), "before-execute hook panicked"},
      {share_error(E{E::Device{"glove.left-1.~", "connect", port_gone()}}),
       "connect failed for glove.left-1.~: serial port vanished"},
  });
}

TEST(SdkRuntimeErrorMessage, EveryVariant) {
  using E = SdkRuntimeError;
  // Shared by two variants that treat it differently: Lifecycle repeats its text unchanged, and
  // CloseCleanup puts a prefix before it.
  const RobotSystemError not_started = RobotSystemError::NotStarted{};
  // CloseCleanup holds the runner's error through a shared pointer, since an SdkRuntimeError
  // cannot contain another one by value. A null pointer leaves out the "; runner also failed"
  // part; otherwise the cleanup error is printed first and the runner's second.
  expect_messages({
      {share_error(E{E::Lifecycle{not_started}}), "robot system is not started"},
      {share_error(E{E::RunnerActive{}}), "runtime runner is active"},
      {share_error(E{E::RunnerNotActive{}}), "runtime runner is not active"},
      {share_error(E{E::BackgroundRunnerNotActive{}}), "background runner is not active"},
      {share_error(E{E::StaleUpdate{}}), "update result is stale or already consumed"},
      {share_error(E{E::UpdateAlreadyWaiting{}}), "update result is already being waited"},
      {share_error(E{E::CloseInProgress{}}), "SDK close is already in progress"},
      {share_error(E{E::CloseIncomplete{}}), "SDK close is incomplete and must be retried"},
      {share_error(E{E::CloseCleanup{not_started, nullptr}}),
       "SDK close cleanup failed: robot system is not started"},
      {share_error(E{E::CloseCleanup{not_started, std::make_shared<const E>(E::WorkerPanicked{})}}),
       "SDK close cleanup failed: robot system is not started; runner also failed: background runner "
       "panicked"},
      {share_error(E{E::SourceClosed{SourceId::create("glove.left-1.~").value()}}),
       "runtime source is closed: glove.left-1.~"},
      {share_error(E{E::DomainClosed{"glove"}}), "runtime domain is closed: glove"},
      {share_error(E{E::Closed{}}), "SDK runtime is closed"},
      {share_error(E{E::WorkerStart{"Resource temporarily unavailable"}}),
       "failed to start background runner: Resource temporarily unavailable"},
      {share_error(E{E::WorkerPanicked{}}), "background runner panicked"},
      {share_error(E{E::MissingBackgroundWorker{}}), "background runner has no worker"},
      {share_error(E{E::BeforeExecute{"no model"}}), "before-execute preparation failed: no model"},
      {share_error(E{E::BeforeExecutePanicked{}}), "before-execute hook panicked"},
  });
}

TEST(RuntimeScheduleErrorMessage, PeriodIsTheShortestDecimal) {
  // The texts are plain decimals with the fewest digits that identify the double. Neither -1e-7
  // nor -1e20 may switch to an exponent, -1.0 loses its fraction, 0.1 gets no trailing digits and
  // negative zero keeps its sign. InvalidPeriod does not judge the number it is given, so a
  // positive period such as 0.1 can be used to test the formatting.
  const struct {
    double period;
    const char* text;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {-0.5, "-0.5"},
      {-1.0, "-1"},
      {0.1, "0.1"},
      {-1e-7, "-0.0000001"},
      {-1e20, "-100000000000000000000"},
      {-0.0, "-0"},
  };
  // The comparison is between texts, so NaN, which is not equal to itself, can be checked like the
  // rest, and -0 can be told from 0.
  for (const auto& c : cases) {
    const RuntimeScheduleError error = RuntimeScheduleError::InvalidPeriod{"t", c.period};
    EXPECT_EQ(error.message(), std::string("runtime task t has an invalid tick period: ") + c.text) << c.text;
  }
}

TEST(SmallRecords, MessageIsTheTextAlone) {
  // Attached to show that message() does not append it: the outer error must print only "port
  // closed".
  const auto cause = share_error(ConfigError("inner"));
  expect_messages({
      {share_error(ModelSerializationError("bad pose")), "bad pose"},
      {share_error(ConfigError("bad config")), "bad config"},
      {share_error(DeviceRuntimeError("port closed", cause)), "port closed"},
  });
}

// A refusal lists the first 16 candidates and how many it leaves out; a
// list that fits is kept as it is.
TEST(Refusal, ListsABoundedNumberOfCandidates) {
  // Produces g0 up to g(n-1), so the sixteenth label is g15.
  const auto labels = [](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back("g" + std::to_string(i));
    return out;
  };
  // An empty list gets no marker entry.
  EXPECT_EQ(listed_candidates({}), std::vector<std::string>{});
  // Sixteen is the largest count that is returned whole, again without a marker.
  EXPECT_EQ(listed_candidates(labels(16)), labels(16));
  // Seventeen is the first count over the limit: g16 gives way to "<1 more>", so the result has as
  // many entries as the input although a label was dropped.
  auto seventeen = labels(16);
  seventeen.push_back("<1 more>");
  EXPECT_EQ(listed_candidates(labels(17)), seventeen);
  const auto thousand = listed_candidates(labels(1000));
  // Must stop the test on failure, since the checks below index into the list. Sixteen labels and
  // the marker make 17 entries, index 15 is the last label kept, and 1000 - 16 leaves the 984 in
  // the marker.
  ASSERT_EQ(thousand.size(), kListedCandidates + 1);
  EXPECT_EQ(thousand[15], "g15");
  EXPECT_EQ(thousand.back(), "<984 more>");
  // Joining changes nothing inside the entries, so angle brackets survive, and the separator
  // appears only between entries.
  EXPECT_EQ(joined_candidates({"a", "<unnamed:left>"}), "a, <unnamed:left>");
  EXPECT_EQ(joined_candidates({}), "");
}

}  // namespace
}  // namespace movra
