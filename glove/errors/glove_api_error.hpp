#pragma once
// The single error every glove operation and glove workflow feature returns
// to the C interface features: the runtime's errors and the glove control
// errors, plus the selection and capability failures of the glove module.
// The capture and calibration workflows' own errors stay theirs: only the C
// interface puts them beside this one (ffi-core/feature_errors.hpp). The C interface (ffi-core) maps each
// variant to a status, the calling thread's last error and its details.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/errors/error_base.hpp"
#include "core/errors/runtime_operation_error.hpp"
#include "core/errors/sdk_runtime_error.hpp"
#include "core/ids/ids.hpp"
#include "glove/external/input_error.hpp"
#include "glove/serial/direct/control/control_error.hpp"

namespace movra {

// The capability texts of the glove operations. Serial control stands for
// the glove's control plane: the C interface reports it unavailable as a
// glove that is not connected.
inline constexpr std::string_view kSerialControlCapability = "serial control";
inline constexpr std::string_view kHapticsControlCapability = "haptics control";

class GloveApiError {
 public:
  // The runtime error's text.
  struct Runtime {
    SdkRuntimeError error;
  };
  // "glove device not found: {source}"
  // `known`: the instance's sources, in configuration order, which a caller
  // is told as the candidates.
  struct DeviceNotFound {
    SourceId source;
    std::vector<SourceId> known{};
  };
  // "{source} does not support {capability}"
  struct CapabilityUnsupported {
    SourceId source;
    std::string capability;
  };
  // "{capability} for {source} is unavailable"
  struct CapabilityUnavailable {
    SourceId source;
    std::string capability;
  };
  // The message.
  struct Internal {
    std::string text;
  };
  // That error's text.
  struct RuntimeOperation {
    RuntimeOperationError error;
  };
  // That error's message, unchanged.
  struct ExternalInput {
    ExternalInputError error;
  };
  // The message.
  struct Skeleton {
    std::string text;
  };
  // "requested capture side {requested} does not match glove side {glove}",
  // the glove side "<unknown>" when absent.
  struct CaptureSideMismatch {
    std::string requested;
    std::optional<std::string> glove_side;
  };
  // The control error's text, with nothing added.
  struct Control {
    GloveControlError error;
  };

  using Variant =
      std::variant<Runtime, DeviceNotFound, CapabilityUnsupported, CapabilityUnavailable, Internal,
                   RuntimeOperation, ExternalInput, Skeleton, CaptureSideMismatch, Control>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, GloveApiError>)
  GloveApiError(V&& value) : value_(std::forward<V>(value)) {
    remember_control();
  }

  [[nodiscard]] const Variant& value() const noexcept { return value_; }
  // For the C interface's mapping, which takes the parts over. Changing the
  // Control alternative through it leaves cause() showing the earlier one.
  [[nodiscard]] Variant& value() noexcept { return value_; }
  template <class V>
  [[nodiscard]] const V* get_if() const noexcept {
    return std::get_if<V>(&value_);
  }

  [[nodiscard]] std::string message() const;
  // The variant name with its fields by name, in declaration order;
  // Name(value) for the variants of one value.
  [[nodiscard]] std::string debug() const;
  // The wrapped error as a generic error: the runtime errors themselves, a
  // control error (whose own cause follows it), an external input error's
  // source; null for the others.
  [[nodiscard]] const ErrorBase* cause() const;

 private:
  void remember_control();

  Variant value_;
  // The Control alternative's error as a generic error, so a cause walk
  // from here finds the GloveControlError.
  SharedError control_;
};

}  // namespace movra
