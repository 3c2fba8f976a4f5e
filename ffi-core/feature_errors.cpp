// Texts of the feature errors declared here.

#include "ffi-core/feature_errors.hpp"

namespace movra {

// Names each package store error kind by its enumerator's spelling, as a view of a string literal
// that stays valid after the call and needs no allocation.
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
  // Reached only by a value that matches no label above. It stands after the switch and not under
  // a default label, so the compiler can still warn when a new kind has no name.
  return "Unknown";
}

}  // namespace movra
