#pragma once
// The error of every physical driver and physical source operation. Drivers
// put their own structured errors (a serial port failure, a glove control
// error) into the source; it stays attached through every forwarding, so the
// glove interface can find it again with find_cause.

#include <string>
#include <utility>

#include "core/errors/error_base.hpp"

namespace movra {

class DeviceRuntimeError final : public ErrorBase {
 public:
  explicit DeviceRuntimeError(std::string message, SharedError source = nullptr)
      : message_(std::move(message)), source_(std::move(source)) {}

  // The message alone; the source is not appended.
  [[nodiscard]] std::string message() const override { return message_; }
  // DeviceRuntimeError { message: "...", source: Some(<diagnostic>) | None }
  [[nodiscard]] std::string diagnostic() const override;
  [[nodiscard]] const ErrorBase* cause() const override { return source_.get(); }

  [[nodiscard]] const SharedError& source() const noexcept { return source_; }

 private:
  std::string message_;
  SharedError source_;
};

}  // namespace movra
