#pragma once
// The one error of the calibration record format and store.

#include <filesystem>
#include <string>
#include <utility>

#include "platform/fs.hpp"

namespace movra::algorithms {

class CalibrationStoreError {
 public:
  enum class Kind { Io, Yaml, InvalidRecord, InvalidVersion, PathNotConfigured };

  // A file system failure: its step, the file and the system's text, "read
  // file /h/glove/calibrations/record-x/record.yaml: Is a directory (os
  // error 21)".
  // Carries C11 (docs/stores.md).
  [[nodiscard]] static CalibrationStoreError io(const platform::IoError& error,
                                                const std::filesystem::path& file);
  // One that concerns no file (drawing a random token): "{step}: {system text}".
  [[nodiscard]] static CalibrationStoreError io(const platform::IoError& error);
  // A file system failure described by the store itself.
  [[nodiscard]] static CalibrationStoreError io_text(std::string text) { return {Kind::Io, std::move(text)}; }
  [[nodiscard]] static CalibrationStoreError yaml(std::string text) { return {Kind::Yaml, std::move(text)}; }
  [[nodiscard]] static CalibrationStoreError invalid_record(std::string text) {
    return {Kind::InvalidRecord, std::move(text)};
  }
  // Carries the version text exactly as written.
  [[nodiscard]] static CalibrationStoreError invalid_version(std::string text) {
    return {Kind::InvalidVersion, std::move(text)};
  }
  [[nodiscard]] static CalibrationStoreError path_not_configured() { return {Kind::PathNotConfigured, {}}; }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The payload: the failure's text, the record fault or the version.
  [[nodiscard]] const std::string& detail() const noexcept { return detail_; }
  // "calibration store I/O failed: {}", "calibration store YAML failed: {}",
  // "invalid calibration record: {}", "invalid calibration version: {}",
  // "calibration store path is not configured".
  [[nodiscard]] std::string message() const;

  bool operator==(const CalibrationStoreError&) const = default;

 private:
  CalibrationStoreError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

}  // namespace movra::algorithms
