#pragma once
// The "algorithms" section of the SDK configuration: who answers the capture
// and calibration prompts, which operator the workflows work for, and whether
// automatic capture and calibration are forced to run again.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/config/records.hpp"
#include "core/json/value.hpp"

namespace movra::algorithms {

// Who answers the prompts: the glove module's console hook (on an interactive
// console), or the host application through the interface.
enum class CalibrationInteractionMode : std::uint8_t {
  AutoTerminal = 0,  // "auto_terminal"
  External = 1,      // "external"
};

// "auto_terminal" or "external".
[[nodiscard]] std::string_view to_text(CalibrationInteractionMode mode) noexcept;

// "default".
[[nodiscard]] std::string default_calibration_operator_id();

struct CaptureConfig {
  bool force = false;

  bool operator==(const CaptureConfig&) const = default;
};

struct CalibrationConfig {
  CalibrationInteractionMode interaction = CalibrationInteractionMode::AutoTerminal;
  bool force = false;
  // Kept as written: the validation trims it only to test it.
  std::string operator_id = default_calibration_operator_id();

  // auto_terminal, no force, operator "default".
  [[nodiscard]] static CalibrationConfig defaults();

  bool operator==(const CalibrationConfig&) const = default;
};

struct AlgorithmsConfig {
  CaptureConfig capture;
  CalibrationConfig calibration;

  // Every step of the section's validation, in order, the first failure
  // ending it: the retired MOVRA_ALGORITHM_PATH (read afresh each call), the
  // retired member "/calibration/store", the member rules, then a non-blank
  // operator. Must not race with changes of the process environment.
  [[nodiscard]] static std::expected<AlgorithmsConfig, std::string> validate(json::Value section);

  // The member rules alone: the object or array form of each record, no
  // undeclared member, defaults for absent ones. Reads no environment and
  // knows nothing of retired members ("store" is an undeclared member here).
  // Messages carry no position.
  [[nodiscard]] static std::expected<AlgorithmsConfig, std::string> read_members(const json::Value& section);

  // validate of a copy of the configuration's "algorithms" member, or of an
  // empty object when it has none.
  [[nodiscard]] static std::expected<AlgorithmsConfig, std::string> from_sdk_config(
      const MovraConfig& config);

  // validate, then to_json_value: the form that replaces the section in the
  // resolved configuration. The validation's text is returned unchanged.
  [[nodiscard]] static std::expected<json::Value, std::string> normalize_section(json::Value section);

  // Both records with every member, the interaction as its name.
  [[nodiscard]] json::Value to_json_value() const;

  bool operator==(const AlgorithmsConfig&) const = default;
};

// The texts of the validation's own steps.
inline constexpr std::string_view kAlgorithmPathEnvVar = "MOVRA_ALGORITHM_PATH";
inline constexpr std::string_view kRetiredAlgorithmPathMessage =
    "MOVRA_ALGORITHM_PATH is no longer supported; install downloaded ZIP packages with "
    "AlgorithmPackageManager::install_from_directory";
inline constexpr std::string_view kRetiredStoreMessage =
    "algorithms.calibration.store is no longer supported; set MOVRA_HOME to configure the SDK data root";
inline constexpr std::string_view kEmptyOperatorMessage =
    "algorithms.calibration.operator_id must not be empty";

}  // namespace movra::algorithms
