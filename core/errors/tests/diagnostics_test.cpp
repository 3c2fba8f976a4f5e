// Diagnostic forms, cause chains and the debug trace gap record.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/errors/errors.hpp"

namespace movra {
namespace {

// Checks the debug text of the error types, the cause links between them and the recovery of a
// concrete error from a chain. The tables hold errors as SharedError, so one loop can call
// diagnostic() or cause() whatever the type. share_error also accepts plain structs that have
// message() and either diagnostic() or debug(), and the two local structs exercise both shapes.
// The other tests read a variant back by type and index and check the JSON form of a sequence gap.
struct DiagnosticCase {
  SharedError error;
  std::string diagnostic;
};

// A driver's own structured error, as a glove driver would put it in the
// source of a DeviceRuntimeError; it knows nothing of ErrorBase.
struct GloveControlError {
  // Finding the same number again at the far end of a cause chain shows that the object itself was
  // carried, not just its text.
  int code = 0;
  [[nodiscard]] std::string message() const { return "glove refused command " + std::to_string(code); }
  [[nodiscard]] std::string diagnostic() const {
    return "GloveControlError { code: " + std::to_string(code) + " }";
  }
};

// Like the topic store's error: a debug() form instead of diagnostic().
struct FakeTopicError {
  // The cause table expects this exact text as the cause message of Op::Buffer.
  [[nodiscard]] std::string message() const { return "topic k is already bound to another identity"; }
  // share_error takes this form as the diagnostic, so it must reappear unchanged inside
  // Buffer(...).
  [[nodiscard]] std::string debug() const { return "TopicIdentityMismatch { key: \"k\" }"; }
};

// The fields are key, provider, registry and kind, in that order. They are given as plain strings,
// so swapped arguments would still compile and only the expected text would show it.
RegistryError frozen() { return RegistryError::Frozen{"default", "glove.serial", "capability", "haptics"}; }

TEST(Diagnostic, VariantNameWithFields) {
  using Reg = RegistryError;
  using Op = RuntimeOperationError;
  using Sys = RobotSystemError;
  using Sdk = SdkRuntimeError;
  // Expected strings are escaped twice, once for C++ and once for the diagnostic itself. The
  // Config message holds real quotes and a real newline, and must print as backslash-quote and
  // backslash-n on a single line.
  const std::vector<DiagnosticCase> cases = {
      // Unit variants: the name alone.
      {share_error(Sys{Sys::NotStarted{}}), "NotStarted"},
      {share_error(Sdk{Sdk::Closed{}}), "Closed"},
      // One unnamed field: parentheses; texts as quoted literals.
      {share_error(SystemBuildError{SystemBuildError::Config{"bad \"debug\"\n"}}),
       "Config(\"bad \\\"debug\\\"\\n\")"},
      {share_error(Sys{Sys::UnknownSource{"glove.x"}}), "UnknownSource(\"glove.x\")"},
      {share_error(Sdk{Sdk::SourceClosed{SourceId::create("glove.l").value()}}),
       "SourceClosed(SourceId(\"glove.l\"))"},
      // Named fields: braces, lists, policies, numbers and optionals.
      {share_error(Reg{Reg::Conflict{"glove",
                                     "algorithms",
                                     {"glove", "x"},
                                     "extension",
                                     "runtime_task_factory",
                                     RegistryPolicy::OrderedCollection}}),
       "Conflict { key: \"glove\", incoming_provider: \"algorithms\", existing_providers: [\"glove\", "
       "\"x\"], "
       "registry: \"extension\", kind: \"runtime_task_factory\", policy: OrderedCollection }"},
      {share_error(Reg{Reg::MissingDriverFactory{DeviceType::create("glove").value(),
                                                 ConnectionType::create("serial").value()}}),
       "MissingDriverFactory { device_type: DeviceType(\"glove\"), connection: ConnectionType(\"serial\") }"},
      {share_error(Reg{Reg::AmbiguousTargetType{"hand", 2}}),
       "AmbiguousTargetType { target_type: \"hand\", count: 2 }"},
      {share_error(ServiceResolutionError{ServiceResolutionError::Cycle{{"a", "b", "a"}}}),
       "Cycle { path: [\"a\", \"b\", \"a\"] }"},
      {share_error(Op{Op::RejectedByEstop{}}), "RejectedByEstop { reason: None }"},
      {share_error(Op{Op::RejectedByEstop{"stop"}}), "RejectedByEstop { reason: Some(\"stop\") }"},
      {share_error(RuntimeScheduleError{RuntimeScheduleError::InvalidPeriod{"t", -0.5}}),
       "InvalidPeriod { task: \"t\", period: -0.5 }"},
      // Wrapped errors appear in their own diagnostic form.
      {share_error(ServiceAccessError{ServiceAccessError::Registry{frozen()}}),
       "Registry(Frozen { key: \"default\", provider: \"glove.serial\", registry: \"capability\", kind: "
       "\"haptics\" })"},
      {share_error(Op{Op::Buffer{share_error(FakeTopicError{})}}),
       "Buffer(TopicIdentityMismatch { key: \"k\" })"},
      {share_error(Sys{Sys::Device{"glove.l", "connect",
                                   DeviceRuntimeError("refused", share_error(GloveControlError{7}))}}),
       "Device { source: \"glove.l\", operation: \"connect\", error: DeviceRuntimeError { message: "
       "\"refused\", "
       "source: Some(GloveControlError { code: 7 }) } }"},
      {share_error(
           Sdk{Sdk::CloseCleanup{Sys::NoDevices{}, std::make_shared<const Sdk>(Sdk::WorkerPanicked{})}}),
       "CloseCleanup { cleanup: NoDevices, runner: Some(WorkerPanicked) }"},
      {share_error(Sdk{Sdk::CloseCleanup{Sys::NoDevices{}, nullptr}}),
       "CloseCleanup { cleanup: NoDevices, runner: None }"},
      // Small records: the record name and its fields.
      {share_error(ModelSerializationError("m")), "ModelSerializationError { message: \"m\" }"},
      {share_error(ConfigError("c")), "ConfigError { message: \"c\" }"},
      {share_error(DeviceRuntimeError("d")), "DeviceRuntimeError { message: \"d\", source: None }"},
  };
  // Entries have no names, so a failure reports the zero-based position in the table.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].error->diagnostic(), cases[i].diagnostic) << "case " << i;
  }
}

// Since an empty text marks "no cause", this table cannot describe a cause whose own message is
// empty.
struct CauseCase {
  SharedError error;
  std::string cause_message;  // empty when the error names no cause
};

// Wrapping an error does not by itself make it a cause: DriverConstruction holds a device error
// and ServiceAccessError::Registry a registry error, yet both must give null. The Device variants
// of the runtime and system errors do expose theirs. CloseCleanup holds two errors and names the
// cleanup one, not the runner's.
TEST(Cause, OnlyTheStatedVariantsNameOne) {
  using Op = RuntimeOperationError;
  using Sys = RobotSystemError;
  using Sdk = SdkRuntimeError;
  // It has no source, so it reports no cause on its own, but it is the cause once a Device variant
  // wraps it.
  const DeviceRuntimeError device("port closed");
  // Its expected text is computed with message(), so that row checks the link and not the wording.
  const RuntimeScheduleError schedule = RuntimeScheduleError::InvalidPeriod{"t", -1.0};
  const std::vector<CauseCase> cases = {
      {share_error(Op{Op::Serialize{ModelSerializationError("bad pose")}}), "bad pose"},
      {share_error(Op{Op::Buffer{share_error(FakeTopicError{})}}),
       "topic k is already bound to another identity"},
      {share_error(Op{Op::Device{"s", device}}), "port closed"},
      {share_error(Op{Op::Rejected{"x"}}), ""},
      {share_error(Op{Op::TaskPanicked{"t", "m"}}), ""},
      {share_error(Sys{Sys::RuntimeSchedule{schedule}}), schedule.message()},
      {share_error(Sys{Sys::Runtime{Op::UnsupportedOperation{}}}), "unsupported runtime operation"},
      {share_error(Sys{Sys::Device{"s", "stop", device}}), "port closed"},
      {share_error(Sys{Sys::BeforeExecute{"x"}}), ""},
      {share_error(Sdk{Sdk::Lifecycle{Sys::NotConnected{}}}), "robot system is not connected"},
      {share_error(Sdk{Sdk::CloseCleanup{Sys::NoDevices{}, std::make_shared<const Sdk>(Sdk::Closed{})}}),
       "robot system has no enabled devices"},
      {share_error(Sdk{Sdk::BeforeExecute{"x"}}), ""},
      {share_error(SystemBuildError{SystemBuildError::DriverConstruction{"s", device}}), ""},
      {share_error(ServiceAccessError{ServiceAccessError::Registry{frozen()}}), ""},
      {share_error(frozen()), ""},
      {share_error(device), ""},
      {share_error(DeviceRuntimeError("outer", share_error(ConfigError("inner")))), "inner"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // This is a raw pointer, used only while the table still holds the error.
    const ErrorBase* cause = cases[i].error->cause();
    if (cases[i].cause_message.empty()) {
      EXPECT_EQ(cause, nullptr) << "case " << i << ": " << cases[i].error->diagnostic();
    } else {
      // This must be an ASSERT because the next check dereferences the pointer. It ends the test,
      // so later rows are not checked after such a failure.
      ASSERT_NE(cause, nullptr) << "case " << i << ": " << cases[i].error->diagnostic();
      EXPECT_EQ(cause->message(), cases[i].cause_message) << "case " << i;
    }
  }
}

TEST(Cause, DeviceErrorSourceSurvivesEveryWrapping) {
  // The glove interface looks for its control error below the lifecycle
  // error, through the runtime error that carries it.
  const DeviceRuntimeError device("command failed", share_error(GloveControlError{42}));
  // The cause chain runs SdkRuntimeError, RobotSystemError, RuntimeOperationError,
  // DeviceRuntimeError, GloveControlError. Losing the link at one level would hide everything
  // below it.
  const SdkRuntimeError error =
      SdkRuntimeError::Lifecycle{RobotSystemError::Runtime{RuntimeOperationError::Device{"glove.l", device}}};

  // GloveControlError does not derive from ErrorBase, so the search has to look inside the
  // type-erased holder that share_error made.
  const GloveControlError* found = find_cause<GloveControlError>(error);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 42);

  const DeviceRuntimeError* device_found = find_cause<DeviceRuntimeError>(error);
  ASSERT_NE(device_found, nullptr);
  EXPECT_EQ(device_found->message(), "command failed");

  // A type that is absent from the chain must give null after the whole walk.
  EXPECT_EQ(find_cause<ConfigError>(error), nullptr);
  // The chain starts at the error itself.
  EXPECT_EQ(find_cause<SdkRuntimeError>(error), &error);
}

TEST(Cause, TopicErrorComesBackAsItsOwnType) {
  const RuntimeOperationError error = RuntimeOperationError::Buffer{share_error(FakeTopicError{})};
  ASSERT_NE(error.cause(), nullptr);
  // error_as is applied to the cause itself, and a type that does not match gives null instead of
  // a wrongly typed pointer.
  EXPECT_NE(error_as<FakeTopicError>(*error.cause()), nullptr);
  EXPECT_EQ(error_as<GloveControlError>(*error.cause()), nullptr);
}

TEST(Variants, AreReadBackByType) {
  const RegistryError error = RegistryError::AmbiguousTargetType{"hand", 3};
  ASSERT_NE(error.get_if<RegistryError::AmbiguousTargetType>(), nullptr);
  EXPECT_EQ(error.get_if<RegistryError::AmbiguousTargetType>()->count, 3U);
  EXPECT_EQ(error.get_if<RegistryError::UnsupportedTargetType>(), nullptr);
  // Indexes count from 0, so AmbiguousTargetType has to stay the seventh alternative. Inserting
  // one before it, or reordering, breaks this check.
  EXPECT_EQ(error.value().index(), 6U);  // declaration order is part of the contract
}

TEST(DebugTraceGapRange, JsonValue) {
  // The largest 64-bit value fits neither a signed 64-bit integer nor, exactly, a double, so it
  // reveals a conversion to either.
  const DebugTraceGapRange gap{5, std::numeric_limits<std::uint64_t>::max()};
  const nlohmann::json value = gap.to_value();
  // nlohmann::json keeps object keys sorted by default, so end_sequence prints before
  // start_sequence although the record gives the start first.
  EXPECT_EQ(value.dump(), "{\"end_sequence\":18446744073709551615,\"start_sequence\":5}");
  // A 5 stored as signed would print the same, so the stored number type is checked separately
  // from the text.
  EXPECT_TRUE(value.at("start_sequence").is_number_unsigned());
  EXPECT_TRUE(value.at("end_sequence").is_number_unsigned());
}

}  // namespace
}  // namespace movra
