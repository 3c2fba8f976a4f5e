// Texts of the calibration store's error.
#include "algorithms/calibration/store/error.hpp"

namespace movra::algorithms {

CalibrationStoreError CalibrationStoreError::io(const platform::IoError& error,
                                                const std::filesystem::path& file) {
  // The detail holds the step, the file and the system's text; message() adds the lead for the
  // kind.
  return {Kind::Io, error.context + " " + file.string() + ": " + error.text()};
}

CalibrationStoreError CalibrationStoreError::io(const platform::IoError& error) {
  return {Kind::Io, error.message()};
}

// The switch has no default, so compilers can warn when a new kind is not handled. The last return
// serves values outside the enumerators. PathNotConfigured ignores the detail, which its factory
// leaves empty.
std::string CalibrationStoreError::message() const {
  switch (kind_) {
    case Kind::Io:
      return "calibration store I/O failed: " + detail_;
    case Kind::Yaml:
      return "calibration store YAML failed: " + detail_;
    case Kind::InvalidRecord:
      return "invalid calibration record: " + detail_;
    case Kind::InvalidVersion:
      return "invalid calibration version: " + detail_;
    case Kind::PathNotConfigured:
      return "calibration store path is not configured";
  }
  return detail_;
}

}  // namespace movra::algorithms
