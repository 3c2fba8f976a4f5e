#pragma once
// A glove serial factory over simulator ports, so discovery, preparation and
// recovery run their real rules without USB: each port is listed as a USB
// port with the description a real device would report ("Movra Receiver",
// "OrvixGlove Max", ...), and ports come and go as the test unplugs and
// replugs its simulators. Thread-safe.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "glove/serial/factory/factory.hpp"
#include "glove/serial/factory/testing/forwarding_serial_factory.hpp"
#include "platform/mutex.hpp"

namespace movra::testing {

struct SimulatedPort {
  std::string path;  // what the simulator's port_path() says
  std::string description;
  std::optional<std::string> usb_serial_number;
};

// The port list and description map of a set of simulator ports.
class SimulatedPortLister final : public SerialPortLister {
 public:
  // Adds the port, or replaces the one with the same path.
  void add(SimulatedPort port);
  void remove(const std::string& path);

  [[nodiscard]] std::expected<std::vector<SerialPortRecord>, DeviceRuntimeError> list_serial_ports()
      const override;
  [[nodiscard]] std::expected<PortDescriptionMap, DeviceRuntimeError> enumerate_port_descriptions()
      const override;

 private:
  mutable platform::Mutex<std::vector<SimulatedPort>> ports_;
};

// The system factory's rules (explicit port, serial number, automatic
// choice, identification by description) over a SimulatedPortLister. It
// offers no shared discovery.
class SimulatedSerialFactory final : public ForwardingSerialFactory {
 public:
  SimulatedSerialFactory() : SimulatedSerialFactory(std::make_shared<SimulatedPortLister>()) {}

  void add_port(SimulatedPort port) { lister_->add(std::move(port)); }
  void remove_port(const std::string& path) { lister_->remove(path); }

 private:
  explicit SimulatedSerialFactory(const std::shared_ptr<SimulatedPortLister>& lister)
      : ForwardingSerialFactory(lister), lister_(lister) {}

  std::shared_ptr<SimulatedPortLister> lister_;
};

}  // namespace movra::testing
