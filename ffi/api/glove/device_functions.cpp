// The glove device exports: one configured glove chosen by a selector (and
// one of its outputs where the function concerns an output), the device
// operation run on it, and its result written into the caller's record.
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/writer.hpp"
#include "ffi-core/abi.hpp"
#include "ffi-core/feature_error_mapping.hpp"
#include "ffi/api/glove/selection.hpp"
#include "ffi/api/glove/text_result.hpp"
#include "ffi/boundary/call_boundary.hpp"
#include "ffi/boundary/json_output.hpp"
#include "ffi/boundary/records.hpp"
#include "ffi/state/glove_runtime.hpp"
#include "ffi/state/sdk_instance.hpp"
#include "movra/movra.h"

using namespace movra;
using namespace movra::ffi;

namespace {

using GloveDeviceInfoResult = movra_glove_device_info_result;

// Selectors are decoded and output records opened before with_selected_glove resolves the instance
// and picks the glove, so a malformed call is refused before any glove operation runs. The
// operation is passed in as a callable, and its outcome becomes the outcome of the export. Results
// leave in two forms: a fixed record with packed texts for the device identity, and JSON text for
// the device, one output and the calibration state. Start, stop, disconnect and skeleton report
// only a status.
static_assert(sizeof(GloveDeviceInfoResult) == min_size::kGloveDeviceInfoResult);
// These offsets are the layout shared with C callers. After the text buffer's data, capacity and
// length come five offset and length pairs of 16 bytes: 32 + 5 * 16 = 112, where hand begins, with
// reserved right behind it at 116.
static_assert(offsetof(GloveDeviceInfoResult, data) == 8);
static_assert(offsetof(GloveDeviceInfoResult, capacity) == 16);
static_assert(offsetof(GloveDeviceInfoResult, length) == 24);
static_assert(offsetof(GloveDeviceInfoResult, canonical_sn_offset) == 32);
static_assert(offsetof(GloveDeviceInfoResult, canonical_sn_length) == 40);
static_assert(offsetof(GloveDeviceInfoResult, device_type_offset) == 48);
static_assert(offsetof(GloveDeviceInfoResult, device_type_length) == 56);
static_assert(offsetof(GloveDeviceInfoResult, model_offset) == 64);
static_assert(offsetof(GloveDeviceInfoResult, model_length) == 72);
static_assert(offsetof(GloveDeviceInfoResult, firmware_version_offset) == 80);
static_assert(offsetof(GloveDeviceInfoResult, firmware_version_length) == 88);
static_assert(offsetof(GloveDeviceInfoResult, hand_source_offset) == 96);
static_assert(offsetof(GloveDeviceInfoResult, hand_source_length) == 104);
static_assert(offsetof(GloveDeviceInfoResult, hand) == 112);
static_assert(offsetof(GloveDeviceInfoResult, reserved) == 116);

constexpr std::string_view kInfoResultLabel = "device info";
constexpr std::string_view kDeviceInfoLabel = "glove device info";
constexpr std::string_view kOutputInfoLabel = "glove output info";
constexpr std::string_view kCalibrationStatusLabel = "glove calibration status";
// Both texts are reported as Internal, because they describe a route and a device catalog that
// disagree and not a wrong argument.
constexpr std::string_view kTargetNotRetained = "selected glove output did not retain its target";
constexpr std::string_view kTargetMissing = "selected glove output is missing from the native catalog";

using InfoResultView = TextResultView<GloveDeviceInfoResult>;

// Packs five texts back to back into the caller's buffer. The offsets, lengths and total are
// stored before the capacity is tested, so a caller whose buffer is too small learns the size it
// needs from record.length.
CallOutcome write_device_info_result(const InfoResultView& view, const GloveDeviceInfo& info) {
  GloveDeviceInfoResult& record = *view.record;
  std::string packed;
  // Texts follow each other without separators or terminators. With "AB12" and then "glove", the
  // offsets are 0 and 4, the lengths 4 and 5, and the next text starts at 9. An empty text gets
  // length 0 and the current offset.
  auto append = [&](const std::string& text, std::size_t& offset, std::size_t& length) {
    offset = packed.size();
    length = text.size();
    packed += text;
  };
  append(info.canonical_sn, record.canonical_sn_offset, record.canonical_sn_length);
  append(info.device_type, record.device_type_offset, record.device_type_length);
  append(info.model, record.model_offset, record.model_length);
  append(info.firmware_version, record.firmware_version_offset, record.firmware_version_length);
  append(info.hand_source, record.hand_source_offset, record.hand_source_length);
  // Any value other than Right is written as 0.
  record.hand = info.hand == GloveSide::Right ? 1 : 0;
  record.reserved = 0;
  record.length = packed.size();
  // A text that fills the buffer exactly still fits. On refusal the data bytes are left untouched,
  // so the offsets must not be used then.
  if (packed.size() > view.capacity) return CallOutcome(FfiStatus::BufferTooSmall);
  // The test avoids calling memcpy for zero bytes, which is not allowed with a null pointer.
  if (!packed.empty()) std::memcpy(view.data, packed.data(), packed.size());
  return CallOutcome::ok();
}

// The feature steps every function shares: the instance resolved again, the
// glove domain opened, the glove selected, then `operation` on its handle,
// whose result (a CallOutcome or an FfiError) ends the call.
template <class Operation>
CallOutcome with_selected_glove(SdkHandle sdk, const DecodedGloveDeviceSelector& selector,
                                Operation&& operation) {
  // The local keeps the instance alive until the operation has returned, so the operation may use
  // the runtime behind the handle.
  auto instance = resolve_sdk_handle(sdk);
  if (!instance) return std::move(instance).error();
  const std::shared_ptr<SdkRuntime>& runtime = (*instance)->body().shared_runtime();
  // Comes before the selector is interpreted, so a fault of the glove domain hides a bad selector.
  if (auto gloves = GloveRuntime::open(runtime); !gloves) return map_feature_error(std::move(gloves).error());
  auto selection = GloveDeviceSelection::from_selector(selector.name, selector.side);
  if (!selection) return std::move(selection).error();
  auto device = select_glove_device(runtime, *selection);
  if (!device) return map_device_selection_error(std::move(device).error());
  // The handle belongs to this function; an operation has to copy out what it needs later.
  return std::forward<Operation>(operation)(*device);
}

// Start, stop and skeleton: an operation whose success writes nothing.
template <class Operation>
movra_status plain_device_call(movra_sdk_handle sdk, const movra_glove_device_selector* device,
                               Operation operation) {
  // The selector is decoded outside with_selected_glove, so a malformed one is refused before the
  // instance is resolved again.
  return ffi_call_boundary(HandleUse::Admit, sdk, [&]() -> CallOutcome {
    auto selector = decode_glove_device_selector(device);
    if (!selector) return std::move(selector).error();
    return with_selected_glove(sdk, *selector, [&](const GloveDeviceHandle& glove) -> CallOutcome {
      // The operation must return an expected with a GloveApiError, which is the error type mapped
      // below; any success value is ignored.
      auto done = operation(glove);
      if (!done) return map_feature_error(std::move(done).error());
      return CallOutcome::ok();
    });
  });
}

// Takes text that is already complete JSON, so the callback only appends it and reports success.
CallOutcome write_json_text(const JsonOutputView& view, std::string_view label, std::string text) {
  return write_json_output(view, label, [&](std::string& out) -> std::expected<void, std::string> {
    out += text;
    return {};
  });
}

// The output the route topic names, found again among the glove's outputs
// by type, name and side.
std::expected<DeviceCatalogTarget, FfiError> catalog_output_of(const GloveDeviceHandle& glove,
                                                               const Topic& topic) {
  // A topic need not carry a target, and the pointer is null then; without one there is nothing to
  // look up.
  const TargetId* target = topic.identity().target_id();
  if (target == nullptr) return std::unexpected(FfiError::internal(std::string(kTargetNotRetained)));
  for (const DeviceCatalogTarget& output : glove.device().targets) {
    const TargetId& candidate = output.target_id;
    // All three parts are needed: outputs that share type and name but differ in side would
    // otherwise both match, and the first would be returned. The match is returned by value and
    // does not depend on the glove handle.
    if (candidate.target_type() == target->target_type() && candidate.name() == target->name() &&
        candidate.side() == target->side())
      return output;
  }
  return std::unexpected(FfiError::internal(std::string(kTargetMissing)));
}

// The keys appear in the order of these calls, so reordering them changes the public text.
std::string calibration_readiness_json(const CalibrationReadiness& readiness) {
  json::TextWriter out;
  out.begin_object();
  out.key("state").string(to_text(readiness.state));
  out.key("operator_id").string(readiness.operator_id);
  out.end_object();
  return out.take();
}

}  // namespace

extern "C" {

MOVRA_API movra_status movra_glove_device_connect(movra_sdk_handle sdk,
                                                  const movra_glove_device_selector* device) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&]() -> CallOutcome {
    auto selector = decode_glove_device_selector(device);
    if (!selector) return std::move(selector).error();
    // The operation does nothing, so connecting only proves that the selector leads to a glove;
    // neither start nor any other device operation is called.
    CallOutcome selected =
        with_selected_glove(sdk, *selector, [](const GloveDeviceHandle&) { return CallOutcome::ok(); });
    // A failed selection gives no notice.
    if (const auto* done = std::get_if<CallOutcome::Completed>(&selected.value());
        done == nullptr || done->status != 0)
      return selected;
    // with_selected_glove keeps its instance to itself, so it is resolved once more for the
    // notice. If that fails, the call fails too and no notice is given.
    auto instance = resolve_sdk_handle(sdk);
    if (!instance) return std::move(instance).error();
    notify_connect_deprecated(**instance);
    return CallOutcome::ok();
  });
}

MOVRA_API movra_status movra_glove_device_start(movra_sdk_handle sdk,
                                                const movra_glove_device_selector* device) {
  // A null or malformed selector never reaches this lambda; it runs only on a selected glove.
  return plain_device_call(sdk, device, [](const GloveDeviceHandle& glove) { return glove.start(); });
}

MOVRA_API movra_status movra_glove_device_stop(movra_sdk_handle sdk,
                                               const movra_glove_device_selector* device) {
  return plain_device_call(sdk, device, [](const GloveDeviceHandle& glove) { return glove.stop(); });
}

// Runs the same glove.stop() as movra_glove_device_stop. There is no separate connection to close,
// since connect does no more than select the glove.
MOVRA_API movra_status movra_glove_device_disconnect(movra_sdk_handle sdk,
                                                     const movra_glove_device_selector* device) {
  return plain_device_call(sdk, device, [](const GloveDeviceHandle& glove) { return glove.stop(); });
}

MOVRA_API movra_status movra_glove_device_skeleton(movra_sdk_handle sdk,
                                                   const movra_glove_device_selector* device) {
  return plain_device_call(sdk, device,
                           [](const GloveDeviceHandle& glove) -> std::expected<void, GloveApiError> {
                             // A successful skeleton call yields a value that the C function has
                             // no place for, so it is dropped and only the error is passed on.
                             auto enabled = glove.skeleton();
                             if (!enabled) return std::unexpected(std::move(enabled).error());
                             return {};
                           });
}

MOVRA_API movra_status movra_glove_device_get_device_info(movra_sdk_handle sdk,
                                                          const movra_glove_device_selector* device,
                                                          movra_glove_device_info_result* result) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&]() -> CallOutcome {
    auto selector = decode_glove_device_selector(device);
    if (!selector) return std::move(selector).error();
    auto view = open_text_result(result, min_size::kGloveDeviceInfoResult, kInfoResultLabel);
    if (!view) return std::move(view).error();
    // Refused before the glove is selected or asked for its identity. The length reported here is
    // only the fixed minimum: a caller that grows its buffer to it may be refused once more by
    // write_device_info_result, this time with the exact size.
    if (view->capacity < kMinimumGloveTextCapacity) {
      view->record->length = kMinimumGloveTextCapacity;
      return CallOutcome(FfiStatus::BufferTooSmall);
    }
    return with_selected_glove(sdk, *selector, [&](const GloveDeviceHandle& glove) -> CallOutcome {
      // The view was opened outside this lambda, so by now the record is known to be usable and
      // only the identity can fail.
      auto info = glove.identity();
      if (!info) return map_feature_error(std::move(info).error());
      return write_device_info_result(*view, *info);
    });
  });
}

MOVRA_API movra_status movra_glove_device_info(movra_sdk_handle sdk,
                                               const movra_glove_device_selector* device,
                                               movra_json_output_buffer* output) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&]() -> CallOutcome {
    auto selector = decode_glove_device_selector(device);
    if (!selector) return std::move(selector).error();
    auto view = open_json_output(output, kDeviceInfoLabel);
    if (!view) return std::move(view).error();
    return with_selected_glove(sdk, *selector, [&](const GloveDeviceHandle& glove) {
      // Serializes the device entry that the handle already holds and does not call identity(),
      // unlike movra_glove_device_get_device_info.
      return write_json_text(*view, kDeviceInfoLabel, glove.device().to_json_text());
    });
  });
}

MOVRA_API movra_status movra_glove_device_output_info(movra_sdk_handle sdk,
                                                      const movra_glove_device_selector* device,
                                                      const movra_glove_output_selector* output_selector,
                                                      movra_json_output_buffer* output) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&]() -> CallOutcome {
    auto selector = decode_glove_device_selector(device);
    if (!selector) return std::move(selector).error();
    // The order of the decoding steps decides which fault is reported: the device selector, then
    // the output selector, then the output record.
    auto name = decode_glove_output_selector(output_selector);
    if (!name) return std::move(name).error();
    auto view = open_json_output(output, kOutputInfoLabel);
    if (!view) return std::move(view).error();
    return with_selected_glove(sdk, *selector, [&](const GloveDeviceHandle& glove) -> CallOutcome {
      // Yields only a topic for the chosen output. The document needs the catalog entry, so
      // catalog_output_of has to find that entry from the topic's target.
      auto topic = glove.output_info(*name);
      if (!topic) return map_output_selection_error(std::move(topic).error());
      auto chosen = catalog_output_of(glove, *topic);
      if (!chosen) return std::move(chosen).error();
      return write_json_text(*view, kOutputInfoLabel, chosen->to_json_text());
    });
  });
}

MOVRA_API movra_status movra_glove_device_calibration_status(
    movra_sdk_handle sdk, const movra_glove_device_selector* device,
    const movra_glove_output_selector* output_selector, movra_json_output_buffer* output) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&]() -> CallOutcome {
    auto selector = decode_glove_device_selector(device);
    if (!selector) return std::move(selector).error();
    auto name = decode_glove_output_selector(output_selector);
    if (!name) return std::move(name).error();
    // Opened before the glove is selected, so an unusable output record is refused without asking
    // for the calibration state.
    auto view = open_json_output(output, kCalibrationStatusLabel);
    if (!view) return std::move(view).error();
    return with_selected_glove(sdk, *selector, [&](const GloveDeviceHandle& glove) -> CallOutcome {
      // An error here means that no readiness could be obtained. Once there is one, its state is
      // plain data: the call goes on to write it, whatever the state says.
      auto readiness = glove.calibration_status(*name);
      if (!readiness) return map_output_selection_error(std::move(readiness).error());
      return write_json_text(*view, kCalibrationStatusLabel, calibration_readiness_json(*readiness));
    });
  });
}
}
