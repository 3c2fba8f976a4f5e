#pragma once
// A configuration that could not be read or was refused, with its text.

#include <string>
#include <utility>

#include "core/errors/error_base.hpp"

namespace movra {

class ConfigError final : public ErrorBase {
 public:
  explicit ConfigError(std::string message) : message_(std::move(message)) {}

  [[nodiscard]] std::string message() const override { return message_; }
  // ConfigError { message: "..." }
  [[nodiscard]] std::string diagnostic() const override;

 private:
  std::string message_;
};

}  // namespace movra
