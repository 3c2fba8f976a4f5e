// The factory calibration exports: one directly attached glove chosen by a
// selector, its factory calibration status written into the caller's result.
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "ffi-core/abi.hpp"
#include "ffi-core/feature_error_mapping.hpp"
#include "ffi/api/glove/selection.hpp"
#include "ffi/api/glove/serial_control.hpp"
#include "ffi/api/glove/text_result.hpp"
#include "ffi/boundary/call_boundary.hpp"
#include "ffi/boundary/records.hpp"
#include "ffi/state/glove_runtime.hpp"
#include "movra/movra.h"

using namespace movra;
using namespace movra::ffi;

namespace {

using FactoryCalibrationResult = movra_factory_calibration_result;

// These asserts pin the C layout that callers compile against. Each text is an FfiBytes whose
// length lies 8 bytes in: name starts at 8, so its length is at 8 + 8 = 16, and side starts at 24
// with its length at 32. A reordered or resized field stops the build.
static_assert(sizeof(GloveDeviceSelector) == min_size::kGloveDeviceSelector);
static_assert(offsetof(GloveDeviceSelector, name) == 8);
static_assert(offsetof(GloveDeviceSelector, name) + offsetof(FfiBytes, length) == 16);
static_assert(offsetof(GloveDeviceSelector, side) == 24);
static_assert(offsetof(GloveDeviceSelector, side) + offsetof(FfiBytes, length) == 32);
static_assert(sizeof(GloveOutputSelector) == min_size::kGloveOutputSelector);
static_assert(offsetof(GloveOutputSelector, name) == 8);
static_assert(offsetof(GloveOutputSelector, name) + offsetof(FfiBytes, length) == 16);

// The result layout is pinned in the same way. The flag active takes the single byte at 48 and
// reserved starts right after it at 49, so a wider flag would break the build.
static_assert(sizeof(FactoryCalibrationResult) == min_size::kFactoryCalibrationResult);
static_assert(offsetof(FactoryCalibrationResult, data) == 8);
static_assert(offsetof(FactoryCalibrationResult, capacity) == 16);
static_assert(offsetof(FactoryCalibrationResult, length) == 24);
static_assert(offsetof(FactoryCalibrationResult, last_result_offset) == 32);
static_assert(offsetof(FactoryCalibrationResult, last_result_length) == 40);
static_assert(offsetof(FactoryCalibrationResult, active) == 48);
static_assert(offsetof(FactoryCalibrationResult, reserved) == 49);

// Each export passes its own label to open_text_result, so an error about the result record can
// name the call it came from.
constexpr std::string_view kStatusLabel = "factory calibration status";
constexpr std::string_view kExitLabel = "factory calibration exit";
constexpr std::string_view kAuthorizeLabel = "factory calibration authorization";

using ResultView = TextResultView<FactoryCalibrationResult>;

// Fills the record before testing the capacity, so a caller that gets BufferTooSmall can read the
// needed size from length. By then the operation has already run.
CallOutcome write_factory_calibration_result(const ResultView& view,
                                             const GloveFactoryCalibrationStatus& status) {
  FactoryCalibrationResult& record = *view.record;
  // The last result is the only text in the buffer, so it starts at offset 0 and its length equals
  // the total length set below.
  record.last_result_offset = 0;
  record.last_result_length = status.last_result.size();
  record.active = status.active ? 1 : 0;
  std::memset(record.reserved, 0, sizeof record.reserved);
  record.length = status.last_result.size();
  // A text exactly as long as the capacity fits, since no terminator is added. One 5 bytes longer
  // leaves length at capacity + 5 and the data buffer untouched.
  if (record.length > view.capacity) return CallOutcome(FfiStatus::BufferTooSmall);
  // An empty text skips the copy, because memcpy must not be given a null pointer even for zero
  // bytes.
  if (!status.last_result.empty())
    std::memcpy(view.data, status.last_result.data(), status.last_result.size());
  return CallOutcome::ok();
}

// The body's steps after the selector (and, for authorize, the byte ranges)
// were decoded: the result record, the capacity, then the feature.
template <class Operation>
CallOutcome factory_calibration_call(SdkHandle sdk, const DecodedGloveDeviceSelector& selector,
                                     FactoryCalibrationResult* result, std::string_view label,
                                     Operation&& operation) {
  // The record is checked before the handle is resolved, so a bad result argument is reported
  // first and no glove is involved.
  auto view = open_text_result(result, min_size::kFactoryCalibrationResult, label);
  if (!view) return std::move(view).error();
  // Refuses a small buffer before the operation runs, so this refusal has no effect on the device.
  // The length written is the required minimum, not the size of an actual result.
  if (view->capacity < kMinimumGloveTextCapacity) {
    view->record->length = kMinimumGloveTextCapacity;
    return CallOutcome(FfiStatus::BufferTooSmall);
  }
  auto instance = resolve_sdk_handle(sdk);
  if (!instance) return std::move(instance).error();
  // A reference into the instance, valid because the local instance pointer lives until the end of
  // the call.
  const std::shared_ptr<SdkRuntime>& runtime = (*instance)->body().shared_runtime();
  // Opened only to check that the glove domain is usable; the runtime object itself is not needed
  // afterwards.
  if (auto gloves = GloveRuntime::open(runtime); !gloves) return map_feature_error(std::move(gloves).error());
  auto selection = GloveDeviceSelection::from_selector(selector.name, selector.side);
  if (!selection) return std::move(selection).error();
  // Selection failures have their own mapping, separate from the feature errors returned by the
  // operation.
  auto device = select_glove_device(runtime, *selection);
  if (!device) return map_device_selection_error(std::move(device).error());
  std::expected<GloveFactoryCalibrationStatus, GloveApiError> status =
      std::forward<Operation>(operation)(*device);
  if (!status) return map_feature_error(std::move(status).error());
  return write_factory_calibration_result(*view, *status);
}

// Reinterprets the characters as unsigned bytes without copying, so the viewed memory must outlive
// the result.
ByteView as_bytes(std::string_view bytes) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

extern "C" {

// The three exports differ only in their label, their operation and, for authorization, the extra
// inputs. The handle goes to the boundary for admission and again to factory_calibration_call,
// which resolves it for the feature.
MOVRA_API movra_status
movra_glove_device_factory_calibration_status(movra_sdk_handle sdk, const movra_glove_device_selector* device,
                                              movra_factory_calibration_result* result) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&]() -> CallOutcome {
    auto selector = decode_glove_device_selector(device);
    if (!selector) return std::move(selector).error();
    return factory_calibration_call(sdk, *selector, result, kStatusLabel, [](const GloveDeviceHandle& glove) {
      return glove.factory_calibration_status();
    });
  });
}

// The operation returns the same status type as the query, so the caller receives the resulting
// status in the same record.
MOVRA_API movra_status movra_glove_device_exit_factory_calibration(movra_sdk_handle sdk,
                                                                   const movra_glove_device_selector* device,
                                                                   movra_factory_calibration_result* result) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&]() -> CallOutcome {
    auto selector = decode_glove_device_selector(device);
    if (!selector) return std::move(selector).error();
    return factory_calibration_call(sdk, *selector, result, kExitLabel, [](const GloveDeviceHandle& glove) {
      return glove.exit_factory_calibration();
    });
  });
}

MOVRA_API movra_status movra_glove_device_authorize_factory_calibration(
    movra_sdk_handle sdk, const movra_glove_device_selector* device, const uint8_t* ticket,
    size_t ticket_length, const uint8_t* signature, size_t signature_length,
    movra_factory_calibration_result* result) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&]() -> CallOutcome {
    auto selector = decode_glove_device_selector(device);
    if (!selector) return std::move(selector).error();
    // Both byte ranges are decoded before the result record is opened. With several bad arguments
    // the reported error follows this order: selector, ticket, signature, result.
    auto ticket_bytes = abi_bytes(ticket, ticket_length);
    if (!ticket_bytes) return std::move(ticket_bytes).error();
    auto signature_bytes = abi_bytes(signature, signature_length);
    if (!signature_bytes) return std::move(signature_bytes).error();
    // Captures by reference, which is sound because factory_calibration_call runs the operation
    // before it returns, while both decoded ranges are still in scope.
    return factory_calibration_call(
        sdk, *selector, result, kAuthorizeLabel, [&](const GloveDeviceHandle& glove) {
          return glove.authorize_factory_calibration(as_bytes(*ticket_bytes), as_bytes(*signature_bytes));
        });
  });
}
}
