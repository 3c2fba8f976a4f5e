#pragma once
// The checks every export applies to the records and byte views it is given:
// the eight-byte record header (ABI version and caller's record size), the
// ABI maximum of lengths and capacities, and (pointer, length) byte views.
// A record's header is checked before any of its fields is read.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>

#include "ffi-core/ffi_error.hpp"

namespace movra::ffi {

// The version of the C interface's records, as movra_sdk_abi_version reports.
inline constexpr std::uint32_t kAbiVersion = 20;

// Lengths, capacities and counts with this bit set are refused.
inline constexpr std::size_t kAbiLengthTopBit = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);

// The smallest struct_size each record of the interface accepts.
namespace min_size {
inline constexpr std::uint32_t kCreateArgs = 40;
inline constexpr std::uint32_t kUpdateResult = 40;
inline constexpr std::uint32_t kWaitResult = 16;
inline constexpr std::uint32_t kJsonOutputBuffer = 32;
inline constexpr std::uint32_t kOwnedJson = 24;
inline constexpr std::uint32_t kTopicQuery = 56;
inline constexpr std::uint32_t kTopicWrite = 72;
inline constexpr std::uint32_t kTopicRecord = 64;
inline constexpr std::uint32_t kGloveDeviceSelector = 40;
inline constexpr std::uint32_t kGloveOutputSelector = 24;
inline constexpr std::uint32_t kCaptureStartArgs = 48;
inline constexpr std::uint32_t kCaptureStatusArgs = 48;
inline constexpr std::uint32_t kCalibrationStartArgs = 24;
inline constexpr std::uint32_t kCloseResult = 16;
inline constexpr std::uint32_t kGloveDeviceInfoResult = 120;
inline constexpr std::uint32_t kFactoryCalibrationResult = 56;
inline constexpr std::uint32_t kPackageListArgs = 24;
inline constexpr std::uint32_t kPackageDirectoryInstallArgs = 40;
inline constexpr std::uint32_t kPackageArchiveInstallArgs = 40;
inline constexpr std::uint32_t kPackageUninstallArgs = 56;
}  // namespace min_size

// "unsupported ABI version" when abi_version is not 20 (whatever the size),
// else "struct is too small" below the minimum; InvalidArgument.
std::expected<void, FfiError> check_abi_header(std::uint32_t abi_version, std::uint32_t struct_size,
                                               std::uint32_t minimum);

// "data length exceeds ABI maximum" when the top bit is set.
std::expected<void, FfiError> check_abi_length(std::size_t length);

// The view of `length` bytes at `data`: {null, 0} is the empty view, a null
// pointer with a length is "data is null", a length with its top bit set is
// refused first (even with a null pointer). A zero length never reads the
// pointer. The view is valid during the call only.
std::expected<std::string_view, FfiError> abi_bytes(const void* data, std::size_t length);

// The null test and header check of a record pointer, in that order:
// "<label> is null", then check_abi_header against `minimum`.
template <class Record>
std::expected<void, FfiError> check_record(const Record* record, std::string_view label,
                                           std::uint32_t minimum) {
  if (record == nullptr) {
    return std::unexpected(FfiError::invalid_argument(std::string(label) + " is null"));
  }
  return check_abi_header(record->abi_version, record->struct_size, minimum);
}

// A zeroed copy of a checked argument record holding the bytes the caller
// declared, up to what this build knows: an older caller's shorter record
// reads as zeros past its end, a newer caller's longer one is cut.
template <class Record>
Record load_record(const Record& record) noexcept {
  Record copy{};
  const std::size_t n = std::min<std::size_t>(record.struct_size, sizeof(Record));
  std::memcpy(static_cast<void*>(&copy), static_cast<const void*>(&record), n);
  return copy;
}

}  // namespace movra::ffi
