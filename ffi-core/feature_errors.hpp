#pragma once
// The errors of the features as the C interface receives them. The glove
// operations' error, GloveApiError, lives with the glove side
// (glove/errors, with the control, external input and workflow errors it
// carries) and reaches the C interface through this header, as does the
// calibration job failure; the package store error is declared here until
// its feature exists. feature_error_mapping turns them all into C statuses and
// details.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "algorithms/calibration/progress/progress.hpp"
#include "glove/errors/glove_api_error.hpp"

namespace movra {

// A calibration job's failure as a session result reports it: the
// calibration workflow's own.
using CalibrationJobFailure = algorithms::CalibrationJobFailure;

enum class AlgorithmPackageErrorKind : std::uint8_t {
  InvalidRequest,
  InvalidDomain,
  InvalidInputDirectory,
  NoPackagesFound,
  InvalidArchive,
  InvalidManifest,
  IntegrityMismatch,
  IncompatiblePackage,
  ReleaseConflict,
  PackageVersionNotInstalled,
  PackageInUse,
  StoreBusy,
  CatalogCorrupted,
  CatalogInconsistent,
  InsufficientDiskSpace,
  IoError,
  NoStableCompatibleVersion,
};

// The kind's name, as the enumerator is spelled ("InvalidRequest", ...).
[[nodiscard]] std::string_view to_text(AlgorithmPackageErrorKind kind) noexcept;

// An error of the algorithm package store.
struct AlgorithmPackageError {
  std::string text;
  std::optional<std::string> source_file;  // the input archive's file name
  AlgorithmPackageErrorKind kind = AlgorithmPackageErrorKind::InvalidRequest;
  [[nodiscard]] std::string message() const { return text; }
};

}  // namespace movra
