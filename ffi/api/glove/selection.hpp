#pragma once
// Choosing one glove of an instance and one of its outputs: the decoding of
// the two C selector records, the selection criterion, the selection among
// the catalog's glove entries (a GloveDeviceHandle for one call), the output
// matching, and how both failures reach the C interface (selection details
// on not-found and ambiguous).
//
// Every glove device function decodes its selector records first, then
// resolves the instance, opens the glove domain, selects, and acts on the
// handle; a selection failure goes through map_device_selection_error.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "algorithms/services/calibration_readiness_service.hpp"
#include "core/ids/ids.hpp"
#include "core/models/device_catalog.hpp"
#include "core/sdk_runtime/sdk_runtime.hpp"
#include "core/topic/topic.hpp"
#include "ffi-core/feature_errors.hpp"
#include "ffi-core/ffi_error.hpp"
#include "glove/common/bytes.hpp"
#include "glove/serial/direct/device_info.hpp"
#include "glove/serial/direct/protocol.hpp"
#include "movra/movra.h"

namespace movra::ffi {

using GloveDeviceSelector = movra_glove_device_selector;
using GloveOutputSelector = movra_glove_output_selector;

// The decoded texts borrow the caller's memory for the call and are used
// exactly as passed (never trimmed).
struct DecodedGloveDeviceSelector {
  std::optional<std::string_view> name;
  std::optional<std::string_view> side;
};

// Null record, header (minimum 40), the name then the side field, both
// fields given, an unknown side; the first failure, InvalidArgument.
[[nodiscard]] std::expected<DecodedGloveDeviceSelector, FfiError> decode_glove_device_selector(
    const GloveDeviceSelector* selector);
// Null record, header (minimum 24), the name field.
[[nodiscard]] std::expected<std::optional<std::string_view>, FfiError> decode_glove_output_selector(
    const GloveOutputSelector* selector);

class GloveDeviceSelection {
 public:
  enum class Kind : std::uint8_t { Unique, Name, Side };

  // Name and side together, or a side other than exactly "left" or
  // "right", are InvalidArgument.
  [[nodiscard]] static std::expected<GloveDeviceSelection, FfiError> from_selector(
      std::optional<std::string_view> name, std::optional<std::string_view> side);
  [[nodiscard]] static GloveDeviceSelection unique() { return GloveDeviceSelection(Kind::Unique, {}); }
  [[nodiscard]] static GloveDeviceSelection by_name(std::string name) {
    return GloveDeviceSelection(Kind::Name, std::move(name));
  }
  // `side` is "left" or "right".
  [[nodiscard]] static GloveDeviceSelection by_side(std::string side) {
    return GloveDeviceSelection(Kind::Side, std::move(side));
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // "unique", "name" or "side".
  [[nodiscard]] std::string_view kind_text() const noexcept;
  // None for Unique; the name, or "left" / "right".
  [[nodiscard]] const std::optional<std::string>& value() const noexcept { return value_; }
  [[nodiscard]] bool matches(const DeviceCatalogSource& entry) const;

 private:
  GloveDeviceSelection(Kind kind, std::optional<std::string> value) : kind_(kind), value_(std::move(value)) {}
  Kind kind_;
  std::optional<std::string> value_;
};

struct GloveDeviceSelectionError {
  enum class Kind : std::uint8_t { EmptyName, NotFound, Ambiguous };
  Kind kind = Kind::EmptyName;
  std::optional<GloveDeviceSelection> selection;  // NotFound and Ambiguous
  // NotFound: every glove entry's label; Ambiguous: the matching ones'.
  std::vector<std::string> labels;

  [[nodiscard]] std::string message() const;
};

struct GloveOutputSelectionError {
  enum class Kind : std::uint8_t { EmptyName, NotFound, Ambiguous };
  Kind kind = Kind::EmptyName;
  std::optional<std::string> name;
  std::vector<std::string> labels;

  [[nodiscard]] std::string message() const;
};

using GloveDeviceSelectionFailure = std::variant<GloveApiError, GloveDeviceSelectionError>;
using GloveOutputSelectionFailure = std::variant<GloveApiError, GloveOutputSelectionError>;

// The name; else "<unnamed:" + side (or "unknown") + ">".
[[nodiscard]] std::string glove_device_label(const DeviceCatalogSource& entry);
// The name; else "<unnamed>".
[[nodiscard]] std::string glove_output_label(const DeviceCatalogTarget& output);
// An output's optional name as a label: the name, else "<unnamed>".
[[nodiscard]] std::string output_name_label(const std::optional<std::string>& name);
// "None", or Some("...") with the value debug-quoted.
[[nodiscard]] std::string selector_value_text(const std::optional<std::string>& value);

// The glove one call selected: a copy of its catalog entry and the runtime
// the selection was made on. Lives for one C call.
class GloveDeviceHandle {
 public:
  GloveDeviceHandle(DeviceCatalogSource device, std::shared_ptr<SdkRuntime> runtime)
      : device_(std::move(device)), runtime_(std::move(runtime)) {}

  [[nodiscard]] const DeviceCatalogSource& device() const noexcept { return device_; }
  [[nodiscard]] const std::shared_ptr<SdkRuntime>& runtime() const noexcept { return runtime_; }
  // The entry's source id (validated when the catalog was built).
  [[nodiscard]] SourceId source_id() const;

  // The glove domain checked open, then the one output that `name` (or,
  // without a name, the glove's only output) names.
  [[nodiscard]] std::expected<DeviceCatalogTarget, GloveOutputSelectionFailure> select_output(
      std::optional<std::string_view> name) const;

  // The glove's one source started, or stopped, cleared and disconnected
  // (device_operations.cpp). A glove control error anywhere in the runtime
  // error's causes is what they return.
  std::expected<void, GloveApiError> start() const;
  std::expected<void, GloveApiError> stop() const;
  // The identity the configuration resolved for the glove; none is
  // CapabilityUnsupported "verified device identity".
  [[nodiscard]] std::expected<GloveDeviceInfo, GloveApiError> identity() const;
  // Enables the built-in skeleton (only while the glove's telemetry is
  // stopped), then subscribes the glove's telemetry; the source and the
  // skeleton target.
  std::expected<std::pair<SourceId, TargetId>, GloveApiError> skeleton() const;
  // The chosen output's joint-angle command topic.
  [[nodiscard]] std::expected<Topic, GloveOutputSelectionFailure> output_info(
      std::optional<std::string_view> name) const;
  [[nodiscard]] std::expected<CalibrationReadiness, GloveOutputSelectionFailure> calibration_status(
      std::optional<std::string_view> name) const;

  // Factory calibration of a directly attached glove (serial_control.cpp).
  [[nodiscard]] std::expected<GloveFactoryCalibrationStatus, GloveApiError> authorize_factory_calibration(
      ByteView ticket, ByteView signature) const;
  [[nodiscard]] std::expected<GloveFactoryCalibrationStatus, GloveApiError> factory_calibration_status()
      const;
  [[nodiscard]] std::expected<GloveFactoryCalibrationStatus, GloveApiError> exit_factory_calibration() const;

 private:
  DeviceCatalogSource device_;
  std::shared_ptr<SdkRuntime> runtime_;
};

// The hand target an output name stands for: the exact name "skeleton" is
// the glove's built-in skeleton target hand.skeleton.{side}; any other name,
// or none, the output select_output chooses.
[[nodiscard]] std::expected<TargetId, GloveOutputSelectionFailure> resolve_hand_target(
    const GloveDeviceHandle& device, std::optional<std::string_view> name);

// The glove domain checked open, the glove entries listed, then exactly one
// matching entry.
[[nodiscard]] std::expected<GloveDeviceHandle, GloveDeviceSelectionFailure> select_glove_device(
    const std::shared_ptr<SdkRuntime>& runtime, const GloveDeviceSelection& selection);

// A selection that matched nothing (`not_found`) or more than one: NotFound
// or Ambiguous with `message` and the selection details, the selected value
// in its bounded form; `candidates` are labels, already bounded.
[[nodiscard]] FfiError selection_error(bool not_found, std::string message, std::string kind,
                                       std::optional<std::string_view> selected,
                                       std::vector<std::string> candidates);

[[nodiscard]] FfiError map_device_selection_error(GloveDeviceSelectionFailure failure);
[[nodiscard]] FfiError map_output_selection_error(GloveOutputSelectionFailure failure);

}  // namespace movra::ffi
