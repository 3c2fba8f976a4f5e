#pragma once
// The machine's serial ports as plain records: the port list (name,
// transport, and for USB ports the USB serial number and product text), and
// the USB ports read from a sysfs tree, whose product string is what the USB
// device itself reports.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace movra::platform {

enum class SerialPortTransport : std::uint8_t { Usb, Pci, Bluetooth, Unknown };

struct SerialPortRecord {
  std::string port_name;  // e.g. "/dev/ttyACM0"
  SerialPortTransport transport = SerialPortTransport::Unknown;
  std::optional<std::string> usb_serial_number;  // USB ports only
  std::optional<std::string> usb_product;        // USB ports only

  bool operator==(const SerialPortRecord&) const = default;
};

// Every serial port the system lists. The error is the listing library's
// description of the failure. A machine whose sysfs (at `sysfs_root`) has no
// "class/tty" folder (a chroot, some containers) lists no port rather than
// failing; with the folder there, the list is the system's own.
[[nodiscard]] std::expected<std::vector<SerialPortRecord>, std::string> list_serial_ports(
    const std::filesystem::path& sysfs_root = "/sys");

// The terminals below `<sysfs_root>/class/tty` whose device sits below a USB
// device, named "/dev/<terminal>", with that USB device's "serial" and
// "product" strings (each absent when the device has none). Terminals of
// other buses are skipped. Sorted by name. The root is a parameter so that
// a test can point it at a tree of its own.
[[nodiscard]] std::expected<std::vector<SerialPortRecord>, std::string> list_usb_serial_ports(
    const std::filesystem::path& sysfs_root);

// Whether a device file is there at `port`, a link followed to its end: a
// port that was named to the lister but not listed by the system (a link,
// a pseudo-terminal) counts as present only while this holds, so a link
// that outlived its terminal is a port that is gone.
[[nodiscard]] bool serial_device_present(const std::string& port) noexcept;

}  // namespace movra::platform
