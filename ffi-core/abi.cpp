// The header, length and byte-view checks of the C interface's records.

#include "ffi-core/abi.hpp"

namespace movra::ffi {

// Gatekeeping for caller-supplied records and buffers: each check returns the first failure as an
// InvalidArgument error, and abi_bytes builds on check_abi_length before it makes a view.
std::expected<void, FfiError> check_abi_header(std::uint32_t abi_version, std::uint32_t struct_size,
                                               std::uint32_t minimum) {
  if (abi_version != kAbiVersion) {
    return std::unexpected(FfiError::invalid_argument("unsupported ABI version"));
  }
  // Only a lower bound: a larger struct_size passes, and load_record later cuts the record to the
  // known size.
  if (struct_size < minimum) {
    return std::unexpected(FfiError::invalid_argument("struct is too small"));
  }
  return {};
}

std::expected<void, FfiError> check_abi_length(std::size_t length) {
  if ((length & kAbiLengthTopBit) != 0) {
    return std::unexpected(FfiError::invalid_argument("data length exceeds ABI maximum"));
  }
  return {};
}

std::expected<std::string_view, FfiError> abi_bytes(const void* data, std::size_t length) {
  if (auto ok = check_abi_length(length); !ok) {
    return std::unexpected(std::move(ok).error());
  }
  // A non-null pointer with length 0 is dropped too, so the result's data() is null.
  if (length == 0) {
    return std::string_view();
  }
  if (data == nullptr) {
    return std::unexpected(FfiError::invalid_argument("data is null"));
  }
  return std::string_view(static_cast<const char*>(data), length);
}

}  // namespace movra::ffi
