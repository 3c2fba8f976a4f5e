// The glove errors beyond their texts' table (ffi-core's mapping test): the
// API error's own texts, the debug forms, and the causes a generic error walk
// finds.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/errors/device_runtime_error.hpp"
#include "glove/errors/glove_api_error.hpp"

namespace movra {
namespace {

using G = GloveApiError;
using C = GloveControlError;

// The result is unwrapped with value() at once, so each text passed in has to be one that
// SourceId::create accepts.
SourceId source(const char* text) { return SourceId::create(text).value(); }

// Each row starts from a plain variant struct, which the converting constructor turns into a
// GloveApiError. The last three rows wrap another error and expect exactly its own text, so a
// prefix added by the API error would fail them. The CaptureSideMismatch row leaves the glove side
// out to reach the "<unknown>" wording.
TEST(GloveApiError, TextsOfTheApiErrors) {
  const struct {
    GloveApiError error;
    std::string message;
  } rows[] = {
      {G::DeviceNotFound{source("glove.a.left")}, "glove device not found: glove.a.left"},
      {G::CapabilityUnsupported{source("glove.a.left"), std::string(kHapticsControlCapability)},
       "glove.a.left does not support haptics control"},
      {G::CapabilityUnavailable{source("glove.a.left"), std::string(kHapticsControlCapability)},
       "haptics control for glove.a.left is unavailable"},
      {G::Internal{"task failed"}, "task failed"},
      {G::Skeleton{"no skeleton package"}, "no skeleton package"},
      {G::CaptureSideMismatch{"left", std::nullopt},
       "requested capture side left does not match glove side <unknown>"},
      {G::RuntimeOperation{RuntimeOperationError::LifecycleNotStarted{}},
       "runtime operation rejected because system is not started"},
      {G::ExternalInput{ExternalInputError::unavailable()},
       "external glove input resource is no longer available"},
      {G::Control{C::DeviceBusy{}}, "glove control plane is busy"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.error.message(), row.message);
}

// The expected strings fix the notation: a kind without fields is its bare name, texts are quoted,
// command names are not, and optional fields read Some(...) or None. The two DeviceRejected rows
// swap which fields are absent, so both spellings are checked for command, code and message.
TEST(GloveControlError, DebugFormsNameEveryField) {
  const struct {
    GloveControlError error;
    std::string debug;
  } rows[] = {
      {C::NotConnected{}, "NotConnected"},
      {C::InvalidLifecycleState{"exit factory calibration", "telemetry stopped", "telemetry started"},
       R"(InvalidLifecycleState { operation: "exit factory calibration", expected: "telemetry stopped", )"
       R"(actual: "telemetry started" })"},
      {C::InvalidTicketLength{257}, "InvalidTicketLength { actual: 257 }"},
      {C::InvalidSignatureLength{0}, "InvalidSignatureLength { actual: 0 }"},
      {C::CommandTimeout{GloveCommand::TelemetryOn}, "CommandTimeout { command: TelemetryOn }"},
      {C::MalformedResponse{"missing field t"},
       R"(MalformedResponse(GloveProtocolParseError { message: "missing field t" }))"},
      {C::DeviceRejected{GloveCommand::FactoryCommit, "E1", std::nullopt},
       R"(DeviceRejected { command: Some(FactoryCommit), code: Some("E1"), message: None })"},
      {C::DeviceRejected{std::nullopt, std::nullopt, "bad"},
       R"(DeviceRejected { command: None, code: None, message: Some("bad") })"},
      {C::FactoryCalibrationStatusMismatch{false}, "FactoryCalibrationStatusMismatch { active: false }"},
      {C::SerialWriteFailed{"EPIPE"}, R"(SerialWriteFailed { message: "EPIPE" })"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.error.debug(), row.debug);

  // From here on the API error's own forms are compared: braces with field names for several
  // fields, parentheses around a single value.
  EXPECT_EQ(GloveApiError(G::CapabilityUnsupported{source("glove.a.left"), "haptics control"}).debug(),
            R"(CapabilityUnsupported { source: "glove.a.left", capability: "haptics control" })");
  // The member is called glove_side but prints as glove, so renaming the member must not change
  // this text.
  EXPECT_EQ(GloveApiError(G::CaptureSideMismatch{"left", std::nullopt}).debug(),
            R"(CaptureSideMismatch { requested: "left", glove: None })");
  // The inner error's debug form is nested whole, without its message text.
  EXPECT_EQ(GloveApiError(G::Control{C::DeviceBusy{}}).debug(), "Control(DeviceBusy)");
  // The candidate list is left empty here, and the expected form holds the source alone.
  EXPECT_EQ(GloveApiError(G::DeviceNotFound{source("glove.a.left")}).debug(),
            R"(DeviceNotFound("glove.a.left"))");
  EXPECT_EQ(GloveApiError(G::ExternalInput{ExternalInputError::not_ready("not started")}).debug(),
            R"(ExternalInput(NotReady("not started")))");
}

// Checks the cause chain at three depths: on the control error itself, below a device error, and
// through the API error.
TEST(GloveControlError, AMalformedResponseCarriesItsParseErrorAsCause) {
  const GloveControlError malformed = C::MalformedResponse{"unknown message type"};
  ASSERT_NE(malformed.cause(), nullptr);
  EXPECT_EQ(malformed.cause()->message(), "unknown message type");
  // The counterpart: a kind that wraps no other error has no cause.
  EXPECT_EQ(GloveControlError(C::UnexpectedResponse{"ack", "id"}).cause(), nullptr);

  // Deep inside a device error, a cause walk finds both the control error
  // and its parse error, and copies share them.
  const DeviceRuntimeError device("glove identity probe failed", share_error(malformed));
  // The chain under test is device, then control error, then parse error; the two searches must
  // stop at different links of it.
  const auto* control = find_cause<GloveControlError>(device);
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(control->kind(), 9);
  const auto* parse = find_cause<GloveProtocolParseError>(device);
  ASSERT_NE(parse, nullptr);
  EXPECT_EQ(*parse, GloveProtocolParseError{"unknown message type"});
  const GloveControlError copy = malformed;
  // Addresses are compared, not texts, so a copy that built its own equal parse error would fail.
  EXPECT_EQ(copy.cause(), malformed.cause());

  // Through the API error too.
  const GloveApiError api = G::Control{malformed};
  // The constructor's remember_control keeps the control error as a generic one, which cause()
  // then returns. The walk below therefore starts at the control error itself and has to consider
  // its starting point as well.
  ASSERT_NE(api.cause(), nullptr);
  const auto* through_api = find_cause<GloveControlError>(*api.cause());
  ASSERT_NE(through_api, nullptr);
  // The concrete alternative must still be readable after the trip through the generic error type.
  EXPECT_NE(through_api->get_if<C::MalformedResponse>(), nullptr);
  EXPECT_EQ(GloveApiError(G::Internal{"x"}).cause(), nullptr);
}

}  // namespace
}  // namespace movra
