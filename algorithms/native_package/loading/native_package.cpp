// The records of native packages: identities, errors and their texts.

#include "algorithms/native_package/loading/native_package.hpp"

#include "core/text/ascii_identifier.hpp"
#include "core/text/debug_quote.hpp"

namespace movra::algorithms {

// Prints the bare message; debug_text adds the type name and quotes.
std::ostream& operator<<(std::ostream& os, const NativePackageError& error) { return os << error.message; }

std::string debug_text(const NativePackageError& error) {
  return "NativePackageError { message: " + debug_quoted(error.message) + " }";
}

// The factory checks only the family, so any major and minor are accepted, zero included. A
// refused family yields an error and no object.
std::expected<AbiIdentity, NativePackageError> AbiIdentity::create(std::string family, std::uint32_t major,
                                                                   std::uint32_t minor) {
  if (!text::is_ascii_identifier(family)) {
    return std::unexpected(NativePackageError{"ABI family must be a non-empty ASCII identifier"});
  }
  return AbiIdentity(std::move(family), major, minor);
}

// Major and minor stay JSON numbers, unlike in text().
json::Value AbiIdentity::to_value() const {
  json::Value value = json::Value::object();
  value["family"] = family_;
  value["major"] = major_;
  value["minor"] = minor_;
  return value;
}

// Family "hand" with major 2 and minor 1 gives "hand 2.1".
std::string AbiIdentity::text() const {
  return family_ + " " + std::to_string(major_) + "." + std::to_string(minor_);
}

// Kinds with a fixed text ignore `message`; the others append it after a colon.
std::string CalibrationExecutionError::text() const {
  switch (kind) {
    case Kind::MissingOperator:
      return "calibration requires an operator id";
    case Kind::InvalidRequirement:
      return "invalid calibration requirement: " + message;
    case Kind::InvalidStageSamples:
      return "invalid calibration stage samples: " + message;
    case Kind::MissingRecordNewRunsDisabled:
      return "missing calibration record and new runs are disabled";
    case Kind::IncompatibleRecordNewRunsDisabled:
      return "incompatible calibration record and new runs are disabled";
    case Kind::Store:
      return "calibration store failed: " + message;
    // Leaves the switch for the final return, which also gives every path a result. Having no
    // default lets compilers warn when a new kind is not handled.
    case Kind::AlgorithmFailed:
      break;
  }
  return "calibration algorithm failed: " + message;
}

}  // namespace movra::algorithms
