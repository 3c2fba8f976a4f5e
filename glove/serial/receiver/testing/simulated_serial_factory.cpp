// The simulator ports as a serial port lister.
#include "glove/serial/receiver/testing/simulated_serial_factory.hpp"

#include <algorithm>
#include <utility>

namespace movra::testing {
namespace {
constexpr std::string_view kListerLockPoisoned = "simulated port lister lock poisoned";
}  // namespace

void SimulatedPortLister::add(SimulatedPort port) {
  auto ports = ports_.lock(kListerLockPoisoned);
  // Dropping the entry with the same path first keeps each path at most once in the list. Adding a
  // known path again thus replaces its description and serial number and moves it to the end.
  std::erase_if(*ports, [&](const SimulatedPort& held) { return held.path == port.path; });
  ports->push_back(std::move(port));
}

void SimulatedPortLister::remove(const std::string& path) {
  auto ports = ports_.lock(kListerLockPoisoned);
  // A path that is not listed leaves the list as it is.
  std::erase_if(*ports, [&](const SimulatedPort& held) { return held.path == path; });
}

std::expected<std::vector<SerialPortRecord>, DeviceRuntimeError> SimulatedPortLister::list_serial_ports()
    const {
  auto ports = ports_.lock(kListerLockPoisoned);
  std::vector<SerialPortRecord> records;
  // The records are built under the lock and returned by value, so a concurrent add or remove
  // shows up wholly or not at all.
  for (const auto& port : *ports) {
    records.push_back(SerialPortRecord{.port_name = port.path,
                                       .transport = SerialPortTransport::Usb,
                                       .usb_serial_number = port.usb_serial_number,
                                       .usb_product = port.description});
  }
  return records;
}

std::expected<PortDescriptionMap, DeviceRuntimeError> SimulatedPortLister::enumerate_port_descriptions()
    const {
  auto ports = ports_.lock(kListerLockPoisoned);
  PortDescriptionMap descriptions;
  // emplace would keep the first of two equal paths; add() leaves no such pairs.
  for (const auto& port : *ports) descriptions.emplace(port.path, port.description);
  return descriptions;
}

}  // namespace movra::testing
