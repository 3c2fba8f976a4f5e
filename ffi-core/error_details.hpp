#pragma once
// The structured part of a last error: what a selector matched, which glove
// command a device refused, which workflow step failed, which package store
// error occurred. Read back by applications as JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ffi-core/ffi_error.hpp"

namespace movra::ffi {

// What a selection matched, or what a refusal says is missing: one record.
using SelectionErrorDetails = MissingDetails;

struct GloveControlErrorDetails {
  std::int32_t kind = 0;  // the glove control error number
  std::optional<std::string> command;
  std::optional<std::string> device_code;
  bool operator==(const GloveControlErrorDetails&) const = default;
};

struct WorkflowErrorDetails {
  std::string workflow;
  std::string code;
  std::vector<MissingRequirement> missing_requirements;
  bool operator==(const WorkflowErrorDetails&) const = default;
};

struct AlgorithmPackageErrorDetails {
  std::string code;
  std::optional<std::string> source_file;
  std::optional<std::string> message{};  // the refusal in full, where the store says more
  bool operator==(const AlgorithmPackageErrorDetails&) const = default;
};

class ErrorDetails {
 public:
  using Variant = std::variant<SelectionErrorDetails, GloveControlErrorDetails, WorkflowErrorDetails,
                               AlgorithmPackageErrorDetails>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, ErrorDetails>)
  ErrorDetails(V&& value) : value_(std::forward<V>(value)) {}

  // The details an error carries, copied out of it: selection details for
  // NotFound and Ambiguous, and for an InvalidArgument or Unavailable that
  // says what is missing (its fuller message, what was chosen and the
  // candidates); one record each for GloveControl, Workflow and
  // AlgorithmPackage; none for every other kind.
  [[nodiscard]] static std::optional<ErrorDetails> from_error(const FfiError& error);

  [[nodiscard]] const Variant& value() const noexcept { return value_; }
  template <class V>
  [[nodiscard]] const V* get_if() const noexcept {
    return std::get_if<V>(&value_);
  }

  // The name of the output in messages: "selection error details", "glove
  // control error details", "workflow error details", "algorithm package
  // error details".
  [[nodiscard]] std::string_view label() const noexcept;

  // Appends the compact JSON form, keys in their fixed order, absent
  // optional values as null, lists always present.
  void append_json(std::string& out) const;
  [[nodiscard]] std::string to_json() const;

  bool operator==(const ErrorDetails&) const = default;

 private:
  Variant value_;
};

}  // namespace movra::ffi
