#pragma once
// Who made a registration: a module name such as "glove", or a provider
// inside a module such as "glove.serial".

#include <compare>
#include <expected>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "core/errors/invalid_provider_id.hpp"
#include "core/text/whitespace.hpp"

namespace movra {

class ProviderId {
 public:
  // The text without white space at either end (every Unicode White_Space
  // character counts); a text with nothing else in it is refused with
  // InvalidProviderId holding the text as received.
  [[nodiscard]] static std::expected<ProviderId, InvalidProviderId> create(std::string text);

  [[nodiscard]] const std::string& text() const noexcept { return text_; }

  bool operator==(const ProviderId&) const = default;
  auto operator<=>(const ProviderId&) const = default;

  friend std::ostream& operator<<(std::ostream& os, const ProviderId& id) { return os << id.text_; }

 private:
  explicit ProviderId(std::string text) noexcept : text_(std::move(text)) {}

  std::string text_;
};

}  // namespace movra

template <>
struct std::hash<movra::ProviderId> {
  std::size_t operator()(const movra::ProviderId& id) const noexcept {
    return std::hash<std::string>{}(id.text());
  }
};
