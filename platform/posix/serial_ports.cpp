// The port list from libserialport, and the USB serial ports read from a
// sysfs tree. libserialport cannot be pointed at another tree, so the USB
// strings that play the bus-reported description are read here directly.
#include "platform/serial_ports.hpp"

#include <fcntl.h>
#include <libserialport.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/posix/file_steps.hpp"

namespace movra::platform {
namespace {

std::optional<std::string> optional_text(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

SerialPortTransport transport_of(sp_transport transport) {
  switch (transport) {
    case SP_TRANSPORT_USB:
      return SerialPortTransport::Usb;
    case SP_TRANSPORT_BLUETOOTH:
      return SerialPortTransport::Bluetooth;
    case SP_TRANSPORT_NATIVE:
      break;
  }
  return SerialPortTransport::Unknown;
}

// A sysfs attribute's text without its final line feed; none when unreadable.
std::optional<std::string> attribute(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The USB device (the folder with "idVendor") at or above `device`, not
// leaving `root`.
std::optional<std::filesystem::path> usb_device_of(std::filesystem::path device,
                                                   const std::filesystem::path& root) {
  std::error_code ignored;
  for (; !device.empty() && device != device.root_path(); device = device.parent_path()) {
    const auto [end, _] = std::mismatch(root.begin(), root.end(), device.begin(), device.end());
    if (end != root.end() || device == root) return std::nullopt;
    if (std::filesystem::is_regular_file(device / "idVendor", ignored)) return device;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<SerialPortRecord>, std::string> list_serial_ports(
    const std::filesystem::path& sysfs_root) {
  // The listing library reads the terminals of sysfs and fails where there
  // are none to read; no folder means no port, and an explicit port still opens.
  std::error_code error;
  if (!std::filesystem::exists(sysfs_root / "class" / "tty", error) && !error) {
    return std::vector<SerialPortRecord>{};
  }
  sp_port** ports = nullptr;
  if (sp_list_ports(&ports) != SP_OK) {
    char* message = sp_last_error_message();
    std::string text = message != nullptr ? message : "unknown error";
    sp_free_error_message(message);
    return std::unexpected(std::move(text));
  }
  std::vector<SerialPortRecord> records;
  for (sp_port** at = ports; *at != nullptr; ++at) {
    SerialPortRecord record;
    record.port_name = sp_get_port_name(*at);
    record.transport = transport_of(sp_get_port_transport(*at));
    if (record.transport == SerialPortTransport::Usb) {
      record.usb_serial_number = optional_text(sp_get_port_usb_serial(*at));
      record.usb_product = optional_text(sp_get_port_usb_product(*at));
    }
    records.push_back(std::move(record));
  }
  sp_free_port_list(ports);
  return records;
}

std::expected<std::vector<SerialPortRecord>, std::string> list_usb_serial_ports(
    const std::filesystem::path& sysfs_root) {
  std::error_code error;
  const std::filesystem::path root = std::filesystem::weakly_canonical(sysfs_root, error);
  if (error) return std::unexpected(sysfs_root.string() + ": " + error.message());
  const std::filesystem::path ttys = root / "class" / "tty";
  std::vector<SerialPortRecord> records;
  std::filesystem::directory_iterator entries(ttys, error);
  if (error) {
    // A machine without terminals has no folder to list.
    if (error == std::errc::no_such_file_or_directory) return records;
    return std::unexpected(ttys.string() + ": " + error.message());
  }
  for (const auto& entry : entries) {
    std::error_code ignored;
    const std::filesystem::path link = entry.path() / "device";
    if (!std::filesystem::exists(link, ignored)) continue;  // a virtual terminal
    const std::filesystem::path device = std::filesystem::canonical(link, ignored);
    if (ignored) continue;
    const auto usb = usb_device_of(device, root);
    if (!usb) continue;
    SerialPortRecord record;
    record.port_name = "/dev/" + entry.path().filename().string();
    record.transport = SerialPortTransport::Usb;
    record.usb_serial_number = attribute(*usb / "serial");
    record.usb_product = attribute(*usb / "product");
    records.push_back(std::move(record));
  }
  std::sort(records.begin(), records.end(),
            [](const SerialPortRecord& a, const SerialPortRecord& b) { return a.port_name < b.port_name; });
  return records;
}

bool serial_device_present(const std::string& port) noexcept {
  struct stat status {};
  return !port.empty() && posix::status_at(AT_FDCWD, port.c_str(), LinkRule::Follow, status) == 0;
}

}  // namespace movra::platform
