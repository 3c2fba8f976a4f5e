#pragma once
// The refusal of a provider id that is blank once trimmed. It has no user
// text of its own: the one caller that could meet it with user input (system
// resolution, naming a module) stops with its own fixed text instead.

#include <string>
#include <utility>

#include "core/errors/error_base.hpp"
#include "core/ids/text_rules.hpp"

namespace movra {

class InvalidProviderId final : public ErrorBase {
 public:
  explicit InvalidProviderId(std::string text) : text(std::move(text)) {}

  // Without a text of its own, the message is the diagnostic form.
  [[nodiscard]] std::string message() const override { return diagnostic(); }
  // InvalidProviderId("...") with the text as received, untrimmed.
  [[nodiscard]] std::string diagnostic() const override {
    return "InvalidProviderId(" + debug_quoted(text) + ")";
  }

  std::string text;
};

}  // namespace movra
