#pragma once
// The error of the host-fed glove frame intake. The C interface maps its
// kinds to statuses (invalid frame 1, not ready 6, unavailable 7, a failed
// publication 5); the text is always the carried message, unchanged.

#include <cstdint>
#include <string>
#include <utility>

#include "core/errors/error_base.hpp"

namespace movra {

struct ExternalInputError {
  // Other is a failed publication of an accepted frame.
  enum class Kind : std::uint8_t { InvalidFrame, NotReady, Unavailable, Other };

  Kind kind = Kind::Other;
  std::string text;
  SharedError source;  // Other only; may be null

  [[nodiscard]] static ExternalInputError invalid_frame(std::string text) {
    return {Kind::InvalidFrame, std::move(text), nullptr};
  }
  [[nodiscard]] static ExternalInputError not_ready(std::string text) {
    return {Kind::NotReady, std::move(text), nullptr};
  }
  // "external glove input resource is no longer available".
  [[nodiscard]] static ExternalInputError unavailable() {
    return {Kind::Unavailable, "external glove input resource is no longer available", nullptr};
  }
  [[nodiscard]] static ExternalInputError other(std::string text, SharedError source = nullptr) {
    return {Kind::Other, std::move(text), std::move(source)};
  }

  [[nodiscard]] std::string message() const { return text; }
  // Kept attached so that a caller walking the causes finds the original.
  [[nodiscard]] const ErrorBase* cause() const noexcept { return source.get(); }
};

}  // namespace movra
