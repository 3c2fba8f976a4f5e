#pragma once
// The criteria with which a route's stored calibration record is looked up.

#include <optional>
#include <string>
#include <string_view>

#include "core/ids/ids.hpp"

namespace movra::algorithms {

struct CalibrationRecordQuery {
  SourceId source;
  TargetId target;
  std::string retargeting_algorithm_id;
  std::string calibration_algorithm_id;
  std::optional<std::string> retargeting_algorithm_version;
  // Set by later steps of the query's builders.
  std::optional<std::string> package_id{};
  std::optional<std::string> package_version{};
  std::optional<std::string> lowest_calibration_version{};   // inclusive
  std::optional<std::string> highest_calibration_version{};  // inclusive
  std::optional<std::string> operator_id{};
  std::optional<std::string> bone_config_source{};
  std::optional<std::string> bone_config_fingerprint{};

  // The four identity criteria and the optional retargeting algorithm
  // version; the seven further criteria absent.
  [[nodiscard]] static CalibrationRecordQuery create(
      SourceId source, TargetId target, std::string_view retargeting_algorithm_id,
      std::optional<std::string_view> retargeting_algorithm_version,
      std::string_view calibration_algorithm_id);
};

}  // namespace movra::algorithms
