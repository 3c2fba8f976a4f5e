#pragma once
// What glove discovery and the receiver probe use of the serial ports: the
// candidate ports, an endpoint for a bare port name, and the kind of device
// behind a port.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/errors/device_runtime_error.hpp"
#include "glove/serial/discovery/ports.hpp"
#include "glove/serial/endpoint.hpp"

namespace movra {

class SerialPortAccess {
 public:
  virtual ~SerialPortAccess() = default;
  // The candidate ports; "failed to enumerate glove candidates: {message}".
  [[nodiscard]] virtual std::expected<std::vector<std::string>, std::string> list_candidates() const = 0;
  // A closed endpoint at 115200 baud with the 500 ms time-out; never fails.
  [[nodiscard]] virtual std::unique_ptr<SerialEndpoint> open_endpoint(const std::string& port_name) const = 0;
  [[nodiscard]] virtual std::expected<std::optional<SerialPortKind>, DeviceRuntimeError> port_kind(
      const std::string& port_name) const = 0;
};

// The system's ports through a lister (the machine's by default). Stateless
// apart from the lister; callable from any thread at once.
class SystemSerialPortAccess final : public SerialPortAccess {
 public:
  explicit SystemSerialPortAccess(std::shared_ptr<const SerialPortLister> lister = nullptr)
      : lister_(lister ? std::move(lister) : std::make_shared<SystemSerialPortLister>()) {}

  [[nodiscard]] std::expected<std::vector<std::string>, std::string> list_candidates() const override {
    auto names = list_glove_candidates(*lister_);
    if (!names) return std::unexpected("failed to enumerate glove candidates: " + names.error().message());
    return std::move(*names);
  }
  [[nodiscard]] std::unique_ptr<SerialEndpoint> open_endpoint(const std::string& port_name) const override {
    return std::make_unique<SystemSerialEndpoint>(port_name, kDefaultSerialBaudRate, kSerialTimeout);
  }
  [[nodiscard]] std::expected<std::optional<SerialPortKind>, DeviceRuntimeError> port_kind(
      const std::string& port_name) const override {
    return port_device_kind(*lister_, port_name);
  }

 private:
  std::shared_ptr<const SerialPortLister> lister_;
};

}  // namespace movra
