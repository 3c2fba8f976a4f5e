#pragma once
// Calibration records: the durable outcome of one calibration job, its
// identity (which names its folder in the store) and its "record.yaml" form.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "algorithms/calibration/store/artifact.hpp"
#include "algorithms/calibration/store/error.hpp"
#include "core/ids/ids.hpp"
#include "core/json/value.hpp"

namespace movra::algorithms {

inline constexpr std::string_view kCalibrationRecordSchema = "movra.calibration.v1";

struct CalibrationRecord {
  std::string record_id{};  // a fresh version-4 id per calibration run; not part of the identity
  SourceId source;
  TargetId target;
  std::string retargeting_algorithm_id{};
  std::optional<std::string> retargeting_algorithm_version{};  // a PEP 440 version, as written
  std::string calibration_algorithm_id{};
  std::optional<std::string> calibration_algorithm_version{};  // a PEP 440 version, as written
  std::optional<std::string> package_id{};
  std::optional<std::string> package_version{};  // any text
  std::optional<std::string> capture_payload_sha256{};
  std::optional<std::string> operator_id{};
  std::optional<std::string> bone_config_source{};  // e.g. "algorithm-default"
  std::optional<std::string> bone_config_fingerprint{};
  double created_at = 0;  // seconds since the Unix epoch
  json::Object metadata{};
  std::optional<CalibrationArtifactMetadata> artifact{};
  json::Value data = json::Value::object();

  // The "record.yaml" text: a mapping of "_metadata" (all fourteen entries,
  // null for absent values) and "data", keys in byte order at every level.
  // A failure of the YAML writer (a text that is not UTF-8) is Yaml.
  [[nodiscard]] std::expected<std::string, CalibrationStoreError> encode() const;

  // How decode checks the artifact a record names, when it names one.
  using ArtifactCheck =
      std::function<std::expected<void, CalibrationStoreError>(const CalibrationArtifactMetadata& metadata)>;

  // Reads and checks a "record.yaml" text read from `record_file`. Nothing
  // (not an error) when the document is no record of this schema; else the
  // record, or the first fault in the format's order. Ends with the check
  // that the file's folder is named after the record's identity and, when
  // the record has an artifact, `check_artifact` (by default
  // verify_calibration_artifact on `record_file`; the store reads it through
  // the handle of the folder the text came from).
  [[nodiscard]] static std::expected<std::optional<CalibrationRecord>, CalibrationStoreError> decode(
      std::string_view text, const std::filesystem::path& record_file,
      const ArtifactCheck& check_artifact = {});

  // Whether both records calibrate the same thing: every field of the
  // identity is equal (the store keeps one record per such key).
  [[nodiscard]] bool same_identity(const CalibrationRecord& other) const;

  // Every field equal; `metadata` and `data` compared with json::strict_equal.
  friend bool operator==(const CalibrationRecord& a, const CalibrationRecord& b);
};

// "record-" and the SHA-256, in hex, of the identity fields each written as a
// tagged, length-prefixed item. Names the record's folder.
[[nodiscard]] std::string calibration_record_identity(const CalibrationRecord& record);

}  // namespace movra::algorithms
