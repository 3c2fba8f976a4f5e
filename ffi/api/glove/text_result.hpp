#pragma once
// A glove function's result record whose texts go into the caller's buffer
// (the device info and the factory calibration result): the record is checked
// in one order, its length reset, and the buffer's room read back.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "ffi-core/abi.hpp"
#include "ffi-core/ffi_error.hpp"

namespace movra::ffi {

// The room a glove's texts may need: a smaller buffer is refused before the
// glove is looked at.
inline constexpr std::size_t kMinimumGloveTextCapacity = 4096;

template <class Record>
struct TextResultView {
  Record* record;
  char* data;
  std::size_t capacity;
};

// Null record, ABI header, capacity, then data; `label` names the record in
// the texts ("{label} result is null").
template <class Record>
[[nodiscard]] std::expected<TextResultView<Record>, FfiError> open_text_result(Record* result,
                                                                               std::uint32_t minimum_size,
                                                                               std::string_view label) {
  if (auto checked = check_record(result, std::string(label) + " result", minimum_size); !checked)
    return std::unexpected(std::move(checked).error());
  if (auto checked = check_abi_length(result->capacity); !checked)
    return std::unexpected(std::move(checked).error());
  if (result->data == nullptr && result->capacity > 0)
    return std::unexpected(FfiError::invalid_argument(std::string(label) + " result data is null"));
  result->length = 0;
  return TextResultView<Record>{result, result->data, result->capacity};
}

}  // namespace movra::ffi
