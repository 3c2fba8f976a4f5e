// Display texts of the feature errors.

#include "ffi-core/feature_errors.hpp"

#include <initializer_list>

#include "core/errors/overloaded.hpp"

namespace movra {

namespace {

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

}  // namespace

std::string_view to_text(AlgorithmPackageErrorKind kind) noexcept {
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
