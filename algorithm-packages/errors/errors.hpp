#pragma once

// The one error every package store operation returns. Callers outside the
// store (the C interface, the algorithm registry) branch on its kind only,
// and the C interface hands out the kind's name as the error code text, so
// renaming a kind or moving its byte changes the public interface.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/data_home/data_home.hpp"
#include "platform/fs.hpp"

namespace movra::packages {

// One byte; the values are stable and are the order of kAlgorithmPackageErrorKindNames.
enum class AlgorithmPackageErrorKind : std::uint8_t {
  InvalidRequest = 0,
  InvalidDomain = 1,
  InvalidInputDirectory = 2,
  NoPackagesFound = 3,
  InvalidArchive = 4,
  InvalidManifest = 5,
  IntegrityMismatch = 6,
  IncompatiblePackage = 7,
  ReleaseConflict = 8,
  PackageVersionNotInstalled = 9,
  PackageInUse = 10,  // raised by nothing; keeps its byte and name
  StoreBusy = 11,     // the kind callers retry
  CatalogCorrupted = 12,
  CatalogInconsistent = 13,
  InsufficientDiskSpace = 14,
  IoError = 15,
  NoStableCompatibleVersion = 16,
};

inline constexpr std::size_t kAlgorithmPackageErrorKindCount = 17;

// The kind's name, e.g. "PackageInUse"; "" for a byte outside the table.
[[nodiscard]] std::string_view as_str(AlgorithmPackageErrorKind kind) noexcept;

// An I/O failure as io_error sees it: the operating-system code when there
// is one, and the text the platform renders for it.
class IoFailure {
 public:
  // An operating-system error: "<system message> (os error <code>)", or the
  // error's own detail where it has one (IoError::text). The platform
  // error's own step is dropped; the caller names the step.
  IoFailure(const platform::IoError& error);  // NOLINT(google-explicit-constructor)
  [[nodiscard]] static IoFailure from_os_code(int code);
  // A failure with no operating-system code, e.g. a short write.
  [[nodiscard]] static IoFailure without_code(std::string text);

  [[nodiscard]] std::optional<int> code() const noexcept { return code_; }
  [[nodiscard]] const std::string& text() const noexcept { return text_; }

 private:
  IoFailure(std::optional<int> code, std::string text) : code_(code), text_(std::move(text)) {}
  std::optional<int> code_;
  std::string text_;
};

// Owns its texts; moved, not shared. The display text is message() alone.
class AlgorithmPackageError {
 public:
  AlgorithmPackageError(AlgorithmPackageErrorKind kind, std::string message)
      : message_(std::move(message)), kind_(kind) {}

  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  // File name (not path) of the input archive the error concerns.
  [[nodiscard]] const std::optional<std::string>& source_file() const noexcept { return source_file_; }
  [[nodiscard]] AlgorithmPackageErrorKind kind() const noexcept { return kind_; }

  // The same error naming `file_name` as its input archive, replacing any
  // earlier name.
  [[nodiscard]] AlgorithmPackageError with_source_file(std::string_view file_name) &&;
  [[nodiscard]] AlgorithmPackageError with_source_file(std::string_view file_name) const&;
  // The refusal in full, where the store's caller knows more than the fixed
  // message says (a store still busy after the callers' retries: who holds
  // it and that the call may be made again). The message stays as it is.
  [[nodiscard]] const std::optional<std::string>& details() const noexcept { return details_; }
  [[nodiscard]] AlgorithmPackageError with_details(std::string text) &&;

  bool operator==(const AlgorithmPackageError&) const = default;

 private:
  std::string message_;
  std::optional<std::string> source_file_;
  std::optional<std::string> details_;
  AlgorithmPackageErrorKind kind_;
};

// "<context>: <failure text>". InsufficientDiskSpace for operating-system
// codes 112 and 28 (the Windows and POSIX "disk full"), IoError for every
// other failure, also those without a code.
[[nodiscard]] AlgorithmPackageError io_error(std::string_view context, const IoFailure& failure);

// The data home's message unchanged; InvalidDomain for a refused domain,
// InvalidInputDirectory when the data home itself cannot be resolved.
[[nodiscard]] AlgorithmPackageError from_data_path_error(const DataPathError& error);

}  // namespace movra::packages
