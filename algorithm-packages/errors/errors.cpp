/*
 * Builds the package store's error values from file failures and data home errors, and maps each
 * error kind to its public name. An operating-system failure first becomes an IoFailure, a code
 * plus text, and io_error then chooses the kind from the code and joins the caller's context to
 * the text.
 */
#include "algorithm-packages/errors/errors.hpp"

#include <array>

#include "core/text/debug_quote.hpp"

namespace movra::packages {
namespace {

// Indexed by the enum's byte, so the order must match: StoreBusy is 11 and kNames[11] is its name.
// A name too many does not compile, but one too few leaves an empty last entry.
constexpr std::array<std::string_view, kAlgorithmPackageErrorKindCount> kNames = {
    "InvalidRequest",
    "InvalidDomain",
    "InvalidInputDirectory",
    "NoPackagesFound",
    "InvalidArchive",
    "InvalidManifest",
    "IntegrityMismatch",
    "IncompatiblePackage",
    "ReleaseConflict",
    "PackageVersionNotInstalled",
    "PackageInUse",
    "StoreBusy",
    "CatalogCorrupted",
    "CatalogInconsistent",
    "InsufficientDiskSpace",
    "IoError",
    "NoStableCompatibleVersion",
};

// ERROR_DISK_FULL on Windows and ENOSPC on POSIX: a package store carried
// between the two still reports a full disk as such.
constexpr int kWindowsDiskFull = 112;
constexpr int kPosixNoSpace = 28;

}  // namespace

std::string_view as_str(AlgorithmPackageErrorKind kind) noexcept {
  const auto index = static_cast<std::size_t>(kind);
  return index < kNames.size() ? kNames[index] : std::string_view{};
}

IoFailure::IoFailure(const platform::IoError& error) : IoFailure(error.code, error.text()) {}

IoFailure IoFailure::from_os_code(int code) { return IoFailure(code, platform::os_error_text(code)); }

IoFailure IoFailure::without_code(std::string text) { return IoFailure(std::nullopt, std::move(text)); }

AlgorithmPackageError AlgorithmPackageError::with_source_file(std::string_view file_name) && {
  // The name is stored in bounded, escaped form, not as the raw bytes passed in.
  source_file_ = bounded_escaped(file_name);
  return std::move(*this);
}

AlgorithmPackageError AlgorithmPackageError::with_source_file(std::string_view file_name) const& {
  AlgorithmPackageError copy = *this;
  // Works on a copy and hands it to the rvalue overload, so the escaping stays in one place and
  // the original is unchanged.
  return std::move(copy).with_source_file(file_name);
}

AlgorithmPackageError AlgorithmPackageError::with_details(std::string text) && {
  details_ = std::move(text);
  return std::move(*this);
}

AlgorithmPackageError io_error(std::string_view context, const IoFailure& failure) {
  const auto code = failure.code();
  // Both codes are tested on every platform. Code 28 gives InsufficientDiskSpace, while a failure
  // without a code stays IoError.
  const bool disk_full = code && (*code == kWindowsDiskFull || *code == kPosixNoSpace);
  std::string message;
  message.reserve(context.size() + 2 + failure.text().size());
  message.append(context).append(": ").append(failure.text());
  return {disk_full ? AlgorithmPackageErrorKind::InsufficientDiskSpace : AlgorithmPackageErrorKind::IoError,
          std::move(message)};
}

AlgorithmPackageError from_data_path_error(const DataPathError& error) {
  // Every kind other than InvalidDataDomain, including one added later, becomes
  // InvalidInputDirectory.
  const auto kind = error.kind() == DataPathErrorKind::InvalidDataDomain
                        ? AlgorithmPackageErrorKind::InvalidDomain
                        : AlgorithmPackageErrorKind::InvalidInputDirectory;
  return {kind, error.message()};
}

}  // namespace movra::packages
