/*
 * Maps each kind of refused capture plan to a fixed text code; the views refer to string literals,
 * so they stay valid for the whole program.
 */
#include "algorithms/capture/errors/capture_errors.hpp"

namespace movra::algorithms {

std::string_view code_name(CapturePlanError::Kind kind) noexcept {
  using K = CapturePlanError::Kind;
  switch (kind) {
    case K::EmptyCandidates:
      return "empty_candidates";
    case K::InvalidPackageId:
      return "invalid_package_id";
    case K::PackageNotConfigured:
      return "package_not_configured";
    case K::PackageResolution:
      return "package_resolution";
    case K::InvalidPackageCapabilities:
      return "invalid_package_capabilities";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "invalid_package_capabilities";
}

}  // namespace movra::algorithms
