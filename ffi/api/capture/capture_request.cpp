// Decoding the capture functions' arguments.
#include "ffi/api/capture/capture_request.hpp"

#include <utility>

#include "core/json/record.hpp"
#include "core/text/utf8.hpp"
#include "core/text/whitespace.hpp"
#include "ffi-core/abi.hpp"

namespace movra::ffi {
namespace {

// Turns the C argument records into request values that own their strings, and stops at the first
// fault. A record is checked, copied once, and read from that copy: first the shared fields, then
// the ones each function adds. Because the package ids, operator id and side end up in owned
// strings, a request stays usable after the caller's buffers are gone.
constexpr std::string_view kPackageIdsPrefix = "package_ids_json must be a JSON string array: ";

// The fields both records share, read from a zeroed copy of at most 48 bytes.
template <class Record>
std::expected<CaptureRequest, FfiError> decode_capture_common(const Record& record) {
  // The side stays empty here; both callers fill it in after their own checks.
  CaptureRequest request;
  auto ids = decode_package_ids_json(record.package_ids_json);
  if (!ids) return std::unexpected(std::move(ids).error());
  request.package_ids = std::move(*ids);
  auto operator_id = decode_ffi_text(record.operator_id, "operator_id");
  if (!operator_id) return std::unexpected(std::move(operator_id).error());
  // The decoded view still points into the caller's bytes, so the request takes a copy.
  request.operator_id = std::string(*operator_id);
  return request;
}

}  // namespace

std::expected<std::string_view, FfiError> decode_ffi_text(const movra_bytes& bytes, std::string_view label) {
  auto view = abi_bytes(bytes.data, bytes.length);
  if (!view) return std::unexpected(std::move(view).error());
  // Encoding is settled before trimming, which has to read whole code points.
  if (!text::is_valid_utf8(*view)) {
    return std::unexpected(FfiError::invalid_argument(std::string(label) + " must be UTF-8"));
  }
  // The trimmed form serves only this test: "  " is refused, while " a " is returned with its
  // spaces.
  if (trim_unicode_whitespace(*view).empty()) {
    return std::unexpected(FfiError::invalid_argument(std::string(label) + " must not be empty"));
  }
  return *view;
}

std::expected<std::vector<std::string>, FfiError> decode_package_ids_json(const movra_bytes& bytes) {
  auto view = abi_bytes(bytes.data, bytes.length);
  if (!view) return std::unexpected(std::move(view).error());
  // The array is refused as a whole: in ["a", 1] the second element fails, and the first is not
  // kept.
  auto ids = json::read_text(*view, [](const json::Node& node) {
    return json::read_list(node, [](const json::Node& element) { return json::read_string(element); });
  });
  if (!ids)
    return std::unexpected(
        FfiError::invalid_argument(std::string(kPackageIdsPrefix) + ids.error().message()));
  return std::move(*ids);
}

// The words must equal the side text in the glove's configuration, because check_capture_side
// compares the two strings exactly.
std::expected<std::string, FfiError> decode_capture_side(std::uint32_t side) {
  if (side == 0) return std::string("left");
  if (side == 1) return std::string("right");
  return std::unexpected(FfiError::invalid_argument("capture side must be left or right"));
}

std::expected<CaptureStartRequest, FfiError> decode_capture_start_args(const movra_capture_start_args* args) {
  // Must come before load_record, which dereferences the pointer.
  if (auto checked = check_record(args, "capture start args", min_size::kCaptureStartArgs); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  const movra_capture_start_args record = load_record(*args);
  auto request = decode_capture_common(record);
  if (!request) return std::unexpected(std::move(request).error());
  // Tested before the side, so a record with force 2 and side 5 is refused for its force.
  if (record.force > 1) return std::unexpected(FfiError::invalid_argument("capture force must be 0 or 1"));
  auto side = decode_capture_side(record.side);
  if (!side) return std::unexpected(std::move(side).error());
  request->side = std::move(*side);
  // Force can only be 0 or 1 by now, so the comparison loses nothing.
  return CaptureStartRequest{std::move(*request), record.force == 1};
}

std::expected<CaptureRequest, FfiError> decode_capture_status_args(const movra_capture_status_args* args) {
  if (auto checked = check_record(args, "capture status args", min_size::kCaptureStatusArgs); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  // Later checks and uses read this one copy, so a change to the caller's record in between cannot
  // slip past them.
  const movra_capture_status_args record = load_record(*args);
  auto request = decode_capture_common(record);
  if (!request) return std::unexpected(std::move(request).error());
  auto side = decode_capture_side(record.side);
  if (!side) return std::unexpected(std::move(side).error());
  request->side = std::move(*side);
  return std::move(*request);
}

}  // namespace movra::ffi
