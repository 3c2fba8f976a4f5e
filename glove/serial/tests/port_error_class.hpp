#pragma once
// The class of the serial port error a device error carries, as its debug
// form names it ("Busy", "NotFound", ...), or "none".

#include <string>

#include "core/errors/device_runtime_error.hpp"
#include "core/errors/error_base.hpp"
#include "glove/serial/endpoint.hpp"

namespace movra::serial_test {

inline std::string class_of(const DeviceRuntimeError& error) {
  const auto* port = find_cause<SerialPortError>(error);
  if (port == nullptr) return "none";
  return port->diagnostic().substr(0, port->diagnostic().find('('));
}

}  // namespace movra::serial_test
