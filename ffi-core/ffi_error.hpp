#pragma once
// The one error value of the C interface layer. Every export body fails with
// an FfiError; the call boundary turns it into the returned status and the
// calling thread's last error (message and structured details).

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "algorithms/calibration/errors/calibration_errors.hpp"
#include "core/errors/refusal.hpp"
#include "ffi-core/status.hpp"

namespace movra::ffi {

// A capture stage that lacks samples, as a refused calibration start names
// it: the calibration workflow's own record, carried as it is.
using MissingRequirement = algorithms::MissingRequirement;

// The kinds, numbered as the variant alternatives below.
enum class FfiErrorKind : std::uint8_t {
  InvalidArgument = 0,
  InvalidHandle = 1,
  InvalidState = 2,
  Closed = 3,
  Stale = 4,
  NotFound = 5,
  Ambiguous = 6,
  Unavailable = 7,
  Rejected = 8,
  GloveControl = 9,
  Workflow = 10,
  AlgorithmPackage = 11,
  Internal = 12,
  Faulted = 13,
};

class FfiError {
 public:
  // `missing`: what the refusal found missing, when it said (a refusal of
  // the configuration, of the data home): the details of the last error.
  struct InvalidArgument {
    std::string message;
    std::optional<MissingDetails> missing{};
  };
  // Carries nothing: whatever handle was refused (SDK, subscription,
  // workflow object), the text is the same, so a caller cannot probe which
  // registry knows a value.
  struct InvalidHandle {};
  struct InvalidState {
    std::string message;
  };
  struct Closed {
    std::string message;
  };
  struct Stale {
    std::string message;
  };
  // A selector (by source, by name, ...) matched nothing.
  struct NotFound {
    std::string message;
    std::string selector_kind;
    std::vector<std::string> candidates;
    std::optional<std::string> selector_value;
  };
  // A selector matched more than one candidate.
  struct Ambiguous {
    std::string message;
    std::string selector_kind;
    std::vector<std::string> candidates;
    std::optional<std::string> selector_value;
  };
  struct Unavailable {
    std::string message;
    std::optional<MissingDetails> missing{};
  };
  struct Rejected {
    std::string message;
  };
  // A glove control refusal; `status` is set by whoever builds it.
  struct GloveControl {
    std::string message;
    std::int32_t error_number = 0;
    std::optional<std::string> command;
    std::optional<std::string> device_code;
    std::int32_t status = 0;
  };
  // A capture or calibration workflow refusal; `status` is carried.
  struct Workflow {
    std::string message;
    std::string workflow;
    std::string code;
    std::vector<MissingRequirement> missing_requirements;
    std::int32_t status = 0;
  };
  // An algorithm package store error; `status` is carried.
  struct AlgorithmPackage {
    std::string message;
    std::string code;
    std::optional<std::string> source_file;
    std::int32_t status = 0;
    // The refusal in full where the store says more than its fixed message.
    std::optional<std::string> details{};
  };
  struct Internal {
    std::string message;
  };
  struct Faulted {
    std::string message;
  };

  // Alternatives in kind order: value().index() is the kind's number.
  using Variant =
      std::variant<InvalidArgument, InvalidHandle, InvalidState, Closed, Stale, NotFound, Ambiguous,
                   Unavailable, Rejected, GloveControl, Workflow, AlgorithmPackage, Internal, Faulted>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, FfiError>)
  FfiError(V&& value) : value_(std::forward<V>(value)) {}

  static FfiError invalid_argument(std::string message,
                                   std::optional<MissingDetails> missing = std::nullopt) {
    return InvalidArgument{std::move(message), std::move(missing)};
  }
  static FfiError invalid_handle() { return InvalidHandle{}; }
  static FfiError invalid_state(std::string message) { return InvalidState{std::move(message)}; }
  static FfiError closed(std::string message) { return Closed{std::move(message)}; }
  static FfiError stale(std::string message) { return Stale{std::move(message)}; }
  static FfiError unavailable(std::string message, std::optional<MissingDetails> missing = std::nullopt) {
    return Unavailable{std::move(message), std::move(missing)};
  }
  static FfiError rejected(std::string message) { return Rejected{std::move(message)}; }
  static FfiError internal(std::string message) { return Internal{std::move(message)}; }
  static FfiError faulted(std::string message) { return Faulted{std::move(message)}; }

  [[nodiscard]] const Variant& value() const noexcept { return value_; }
  template <class V>
  [[nodiscard]] const V* get_if() const noexcept {
    return std::get_if<V>(&value_);
  }

  [[nodiscard]] FfiErrorKind kind() const noexcept { return static_cast<FfiErrorKind>(value_.index()); }

  // The status the kind maps to; for GloveControl, Workflow and
  // AlgorithmPackage exactly the carried value, never recomputed.
  [[nodiscard]] std::int32_t status() const noexcept;

  // The display text stored as the last error: "invalid SDK handle" for
  // InvalidHandle, the carried message for every other kind.
  [[nodiscard]] std::string message() const;

 private:
  Variant value_;
};

// The name of a kind as written in the tables of the C interface.
[[nodiscard]] const char* to_text(FfiErrorKind kind) noexcept;

}  // namespace movra::ffi
