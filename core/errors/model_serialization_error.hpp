#pragma once
// A shared model record that could not be turned into its serialized form.

#include <string>
#include <utility>

#include "core/errors/error_base.hpp"

namespace movra {

class ModelSerializationError final : public ErrorBase {
 public:
  explicit ModelSerializationError(std::string message) : message_(std::move(message)) {}

  [[nodiscard]] std::string message() const override { return message_; }
  // ModelSerializationError { message: "..." }
  [[nodiscard]] std::string diagnostic() const override;

 private:
  std::string message_;
};

}  // namespace movra
