// The "algorithms" section: member rules through the one record reader, and
// the validation steps around them.
#include "algorithms/config/config.hpp"

#include <utility>

#include "core/json/record.hpp"
#include "core/text/whitespace.hpp"
#include "platform/env.hpp"

namespace movra::algorithms {
namespace {

using json::FieldRule;
using json::Node;
using json::Read;
using json::RecordShape;
using json::UnknownMembers;

// The reader hands its callback the index of the matching rule, so read_section depends on this
// order, with 0 for capture. The array form follows it too:
// `[{"force":true},["auto_terminal",true,"op"]]` fills capture first, then calibration.
constexpr FieldRule kSectionFields[] = {{"capture", false}, {"calibration", false}};
// The first text ends the type errors, as in "expected struct AlgorithmsConfig", and the tests
// compare it word for word.
constexpr RecordShape kSectionShape{"struct AlgorithmsConfig", kSectionFields, UnknownMembers::Refuse, true,
                                    "struct AlgorithmsConfig with 2 elements"};
constexpr FieldRule kCaptureFields[] = {{"force", false}};
constexpr RecordShape kCaptureShape{"struct CaptureConfig", kCaptureFields, UnknownMembers::Refuse, true,
                                    "struct CaptureConfig with 1 element"};
// The switch in read_calibration goes by these positions: 0 interaction, 1 force, 2 operator_id. A
// rule added at the end would land in its default branch and be read as an operator until it gets
// a case of its own.
constexpr FieldRule kCalibrationFields[] = {{"interaction", false}, {"force", false}, {"operator_id", false}};
constexpr RecordShape kCalibrationShape{"struct CalibrationConfig", kCalibrationFields,
                                        UnknownMembers::Refuse, true,
                                        "struct CalibrationConfig with 3 elements"};
// Indexed by the enumeration's value.
constexpr std::string_view kModeNames[] = {"auto_terminal", "external"};

Read<CaptureConfig> read_capture(const Node& node) {
  CaptureConfig out;
  // With a single rule the index can only be 0, so the callback ignores it.
  auto r = json::read_record(node, kCaptureShape, [&](std::size_t, const Node& v) -> Read<void> {
    auto force = json::read_bool(v);
    if (!force) return std::unexpected(std::move(force.error()));
    out.force = *force;
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Read<CalibrationConfig> read_calibration(const Node& node) {
  // Members the node leaves out keep these values: `["external"]` changes the interaction and
  // leaves force false and the operator "default".
  CalibrationConfig out = CalibrationConfig::defaults();
  auto r = json::read_record(node, kCalibrationShape, [&](std::size_t i, const Node& v) -> Read<void> {
    switch (i) {
      case 0: {
        auto mode = json::read_variant(v, kModeNames, "string or map");
        if (!mode) return std::unexpected(std::move(mode.error()));
        // read_variant yields a position in kModeNames, which the cast takes as the enumerator's
        // value: "external" is at 1 and becomes External. The table and the enumeration must
        // therefore keep the same order.
        out.interaction = static_cast<CalibrationInteractionMode>(*mode);
        return {};
      }
      case 1: {
        auto force = json::read_bool(v);
        if (!force) return std::unexpected(std::move(force.error()));
        out.force = *force;
        return {};
      }
      default: {
        auto id = json::read_string(v);
        if (!id) return std::unexpected(std::move(id.error()));
        out.operator_id = std::move(*id);
        return {};
      }
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

Read<AlgorithmsConfig> read_section(const Node& node) {
  AlgorithmsConfig out;
  auto r = json::read_record(node, kSectionShape, [&](std::size_t i, const Node& v) -> Read<void> {
    if (i == 0) {
      auto capture = read_capture(v);
      if (!capture) return std::unexpected(std::move(capture.error()));
      out.capture = *capture;
    } else {
      auto calibration = read_calibration(v);
      if (!calibration) return std::unexpected(std::move(calibration.error()));
      out.calibration = std::move(*calibration);
    }
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// The RFC 6901 lookup of "/calibration/store": neither key needs escaping,
// and an array has no member named "calibration".
bool has_retired_store(const json::Value& section) {
  // Only presence counts, so `{"calibration":{"store":null}}` is found as well.
  const json::Value* calibration = json::find_member(section, "calibration");
  return calibration != nullptr && json::find_member(*calibration, "store") != nullptr;
}

}  // namespace

std::string_view to_text(CalibrationInteractionMode mode) noexcept {
  // The value indexes the table directly, so the mode must be one of the declared enumerators. The
  // view points at static text and stays valid after the call.
  return kModeNames[static_cast<std::size_t>(mode)];
}

std::string default_calibration_operator_id() { return "default"; }

CalibrationConfig CalibrationConfig::defaults() {
  return {CalibrationInteractionMode::AutoTerminal, false, default_calibration_operator_id()};
}

std::expected<AlgorithmsConfig, std::string> AlgorithmsConfig::read_members(const json::Value& section) {
  // A Node without locations: the texts carry no position.
  auto read = read_section(Node(section));
  if (!read) return std::unexpected(std::move(read.error().text));
  return std::move(*read);
}

std::expected<AlgorithmsConfig, std::string> AlgorithmsConfig::validate(json::Value section) {
  // A variable set to the empty string counts as unset, while one holding a single blank is
  // refused.
  if (auto path = platform::env_var(kAlgorithmPathEnvVar); path && !path->empty()) {
    return std::unexpected(std::string(kRetiredAlgorithmPathMessage));
  }
  // Must run before read_members, which would refuse the same section with "unknown field `store`"
  // and hide this message.
  if (has_retired_store(section)) return std::unexpected(std::string(kRetiredStoreMessage));
  auto config = read_members(section);
  if (!config) return config;
  // Tests the value after reading, so an absent operator passes as "default". Unicode blanks such
  // as U+00A0 and U+3000 count as empty too.
  if (trim_unicode_whitespace(config->calibration.operator_id).empty()) {
    return std::unexpected(std::string(kEmptyOperatorMessage));
  }
  return config;
}

std::expected<AlgorithmsConfig, std::string> AlgorithmsConfig::from_sdk_config(const MovraConfig& config) {
  const json::Value* section = config.extension("algorithms");
  // A member that is present but null is passed on and refused; only an absent one becomes `{}`
  // and yields the defaults.
  return validate(section ? *section : json::Value::object());
}

std::expected<json::Value, std::string> AlgorithmsConfig::normalize_section(json::Value section) {
  auto config = validate(std::move(section));
  if (!config) return std::unexpected(std::move(config.error()));
  return config->to_json_value();
}

// Members at their default are written too, so `{}`, `[]` and `[[],[]]` all normalize to one and
// the same value.
json::Value AlgorithmsConfig::to_json_value() const {
  json::Value out = json::Value::object();
  out["capture"] = json::Value{{"force", capture.force}};
  out["calibration"] = json::Value{{"interaction", std::string(to_text(calibration.interaction))},
                                   {"force", calibration.force},
                                   {"operator_id", calibration.operator_id}};
  return out;
}

}  // namespace movra::algorithms
