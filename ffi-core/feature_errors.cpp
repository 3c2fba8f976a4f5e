// Display texts of the feature errors.

#include "ffi-core/feature_errors.hpp"

#include <initializer_list>

#include "core/errors/overloaded.hpp"

namespace movra {

std::string_view wire_name(GloveCommand command) noexcept {
  switch (command) {
    case GloveCommand::Id:
      return "id";
    case GloveCommand::FactoryBegin:
      return "factory begin";
    case GloveCommand::FactoryTicket:
      return "factory ticket";
    case GloveCommand::FactoryCommit:
      return "factory commit";
    case GloveCommand::FactoryStatus:
      return "factory status";
    case GloveCommand::FactoryExit:
      return "factory exit";
    case GloveCommand::TelemetryOn:
      return "telemetry on";
    case GloveCommand::TelemetryOff:
      return "telemetry off";
    case GloveCommand::ImuOn:
      return "imu on";
    case GloveCommand::ImuOff:
      return "imu off";
  }
  return "unknown";
}

namespace {

std::string_view flag(bool value) { return value ? "true" : "false"; }

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

}  // namespace

std::string GloveControlError::message() const {
  using E = GloveControlError;
  return std::visit(
      Overloaded{
          [](const E::NotConnected&) { return std::string("glove is not connected"); },
          [](const E::UnsupportedConnection&) {
            return std::string("glove connection does not support serial control");
          },
          [](const E::DeviceBusy&) { return std::string("glove control plane is busy"); },
          [](const E::InvalidLifecycleState& e) {
            return cat({"cannot ", e.operation, ": expected ", e.expected, ", actual ", e.actual});
          },
          [](const E::InvalidAuthorizationState& e) {
            return cat({"invalid glove authorization state: ", e.reason});
          },
          [](const E::CommandTimeout& e) {
            return cat({"glove command timed out: ", wire_name(e.command)});
          },
          [](const E::FirstPoseTimeout&) {
            return std::string("glove telemetry started but the first pose timed out");
          },
          [](const E::MalformedResponse& e) {
            return cat({"malformed glove response: ", e.detail});
          },
          [](const E::UnexpectedResponse& e) {
            return cat({"unexpected glove response: expected ", e.expected, ", got ", e.actual});
          },
          [](const E::DeviceRejected& e) {
            std::string text = cat({"device rejected ", wire_name(e.command), ": ", e.code});
            if (e.message) text += cat({" (", *e.message, ")"});
            return text;
          },
          [](const E::FactoryCalibrationStateMismatch& e) {
            return cat({"factory calibration state mismatch: active=", flag(e.active)});
          },
          [](const E::FactoryCalibrationStatusMismatch& e) {
            return cat({"factory calibration status changed unexpectedly on the current connection: active=",
                        flag(e.active)});
          },
          [](const E::FactoryCalibrationActive&) {
            return std::string("factory calibration authorization is active; exit it before disconnecting");
          },
          [](const E::SerialReadFailed& e) {
            return cat({"glove serial read failed: ", e.detail});
          },
          [](const E::SerialWriteFailed& e) {
            return cat({"glove serial write failed: ", e.detail});
          },
          [](const E::SerialDisconnected& e) {
            return cat({"glove serial connection closed: ", e.detail});
          },
      },
      value_);
}

std::optional<std::string_view> GloveControlError::rejected_command_name() const {
  if (const auto* rejected = get_if<DeviceRejected>()) return wire_name(rejected->command);
  return std::nullopt;
}

ExternalInputError ExternalInputError::unavailable() {
  return {Kind::Unavailable, "external glove input resource is no longer available", nullptr};
}

std::string_view as_str(AlgorithmPackageErrorKind kind) noexcept {
  using K = AlgorithmPackageErrorKind;
  switch (kind) {
    case K::InvalidRequest:
      return "InvalidRequest";
    case K::InvalidDomain:
      return "InvalidDomain";
    case K::InvalidInputDirectory:
      return "InvalidInputDirectory";
    case K::NoPackagesFound:
      return "NoPackagesFound";
    case K::InvalidArchive:
      return "InvalidArchive";
    case K::InvalidManifest:
      return "InvalidManifest";
    case K::IntegrityMismatch:
      return "IntegrityMismatch";
    case K::IncompatiblePackage:
      return "IncompatiblePackage";
    case K::ReleaseConflict:
      return "ReleaseConflict";
    case K::PackageVersionNotInstalled:
      return "PackageVersionNotInstalled";
    case K::PackageInUse:
      return "PackageInUse";
    case K::StoreBusy:
      return "StoreBusy";
    case K::CatalogCorrupted:
      return "CatalogCorrupted";
    case K::CatalogInconsistent:
      return "CatalogInconsistent";
    case K::InsufficientDiskSpace:
      return "InsufficientDiskSpace";
    case K::IoError:
      return "IoError";
    case K::NoStableCompatibleVersion:
      return "NoStableCompatibleVersion";
  }
  return "Unknown";
}

std::string GloveApiError::message() const {
  using E = GloveApiError;
  return std::visit(
      Overloaded{
          [](const E::Runtime& e) { return e.error.message(); },
          [](const E::DeviceNotFound& e) {
            return cat({"glove device not found: ", e.source.text()});
          },
          [](const E::CapabilityUnsupported& e) {
            return cat({e.capability, " for ", e.source.text(), " is unavailable"});
          },
          [](const E::CapabilityUnavailable& e) {
            return cat({e.capability, " for ", e.source.text(), " is unavailable"});
          },
          [](const E::Message& e) { return e.text; },
          [](const E::RuntimeOperation& e) { return e.error.message(); },
          [](const E::ExternalInput& e) { return e.error.message(); },
          [](const E::Skeleton& e) { return e.text; },
          [](const E::CaptureWorkflow& e) {
            return std::visit([](const auto& inner) { return inner.message(); }, e.error);
          },
          [](const E::CalibrationWorkflow& e) { return e.error.message(); },
          [](const E::CaptureSideMismatch& e) {
            return cat({"requested capture side ", e.requested, " does not match glove side ",
                        e.glove_side ? std::string_view(*e.glove_side) : std::string_view("<unknown>")});
          },
          [](const E::Control& e) { return e.error.message(); },
      },
      value_);
}

}  // namespace movra
