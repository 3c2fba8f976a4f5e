#pragma once
// Which serial ports carry a supported glove or receiver dongle, what kind of
// device sits behind a port, and which single port a serial connection means
// when it names a serial number or asks for an automatic choice.
//
// The deciding functions work on two sources as plain data: the port list
// and the map of device descriptions that the bus reports for each port.
// They come from a SerialPortLister, so the rules run the same against the
// machine and against injected lists. Nothing is cached: every call lists
// again.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/device_runtime_error.hpp"
#include "glove/serial/connection.hpp"
#include "platform/serial_ports.hpp"

namespace movra {

using platform::SerialPortRecord;
using platform::SerialPortTransport;

// The supported device behind a port.
enum class SerialPortKind : std::uint8_t { Glove, Receiver };

inline constexpr std::string_view kGloveLiteDescription = "OrvixGlove Lite";
inline constexpr std::string_view kGloveMaxDescription = "OrvixGlove Max";
inline constexpr std::string_view kReceiverDescription = "Movra Receiver";

// The kind of a supported description, compared byte for byte: no trimming,
// no case folding, no prefix match.
[[nodiscard]] std::optional<SerialPortKind> kind_of_description(std::string_view description) noexcept;

// Port name to the description the bus reports for the device on it.
using PortDescriptionMap = std::map<std::string, std::string>;

// The two sources. Implementations may be called from several threads at once.
class SerialPortLister {
 public:
  virtual ~SerialPortLister() = default;
  // "failed to list serial ports: {description}" on failure.
  [[nodiscard]] virtual std::expected<std::vector<SerialPortRecord>, DeviceRuntimeError> list_serial_ports()
      const = 0;
  [[nodiscard]] virtual std::expected<PortDescriptionMap, DeviceRuntimeError> enumerate_port_descriptions()
      const = 0;
};

// The variable that gives ports their descriptions where the bus does not:
// a real receiver or glove behind a USB serial adapter whose product text is
// the adapter's own, a link of the user's to such a port, or a simulator's
// pseudo-terminal. Its text is entries "PORT=DESCRIPTION" separated by ';',
// e.g. "/dev/ttyUSB0=Movra Receiver;/tmp/receiver=Movra Receiver". The port
// is the name a configuration gives it, compared byte for byte; the
// description is everything after the entry's last '=', compared as the
// bus's description is (so only the three supported texts make a port
// supported, and any other text hides one).
inline constexpr std::string_view kPortDescriptionsVariable = "MOVRA_PORT_DESCRIPTIONS";

// The map of a kPortDescriptionsVariable text. Empty entries (";;", a final
// ';') are skipped and a later entry for a port replaces an earlier one; an
// entry without a port or a description is refused: "MOVRA_PORT_DESCRIPTIONS
// entry {entry quoted} is not PORT=DESCRIPTION".
[[nodiscard]] std::expected<PortDescriptionMap, DeviceRuntimeError> parse_port_descriptions(
    std::string_view text);

// Where the system lister reads that text on each call; nothing when unset.
using PortDescriptionsText = std::function<std::optional<std::string>()>;

// The machine's ports: the system's port list, and the product strings of
// the USB devices under `sysfs_root` as their descriptions, both completed
// by the described ports of `described` (the environment's
// kPortDescriptionsVariable when null). A described port's description
// replaces its product string in the map, and a described port that the
// system does not list but whose device file exists (no sysfs entry: a link,
// a pseudo-terminal) is listed as a USB port of that name without serial
// number or product text, so discovery probes it. A text that does not read
// fails both sources: "failed to list serial ports: {refusal}".
class SystemSerialPortLister final : public SerialPortLister {
 public:
  explicit SystemSerialPortLister(std::filesystem::path sysfs_root = "/sys",
                                  PortDescriptionsText described = {})
      : sysfs_root_(std::move(sysfs_root)), described_(std::move(described)) {}

  [[nodiscard]] std::expected<std::vector<SerialPortRecord>, DeviceRuntimeError> list_serial_ports()
      const override;
  [[nodiscard]] std::expected<PortDescriptionMap, DeviceRuntimeError> enumerate_port_descriptions()
      const override;

 private:
  [[nodiscard]] std::expected<PortDescriptionMap, DeviceRuntimeError> described_ports() const;

  std::filesystem::path sysfs_root_;
  PortDescriptionsText described_;
};

// Fixed lists, e.g. simulator ports that no bus describes.
class StaticSerialPortLister final : public SerialPortLister {
 public:
  StaticSerialPortLister(std::vector<SerialPortRecord> ports, PortDescriptionMap descriptions)
      : ports_(std::move(ports)), descriptions_(std::move(descriptions)) {}

  [[nodiscard]] std::expected<std::vector<SerialPortRecord>, DeviceRuntimeError> list_serial_ports()
      const override {
    return ports_;
  }
  [[nodiscard]] std::expected<PortDescriptionMap, DeviceRuntimeError> enumerate_port_descriptions()
      const override {
    return descriptions_;
  }

 private:
  std::vector<SerialPortRecord> ports_;
  PortDescriptionMap descriptions_;
};

// The port's name when it is a USB port whose product text, or else whose
// mapped description, is a supported one.
[[nodiscard]] std::optional<std::string> is_supported_glove_port(const PortDescriptionMap& descriptions,
                                                                 const SerialPortRecord& port);

// The supported ports of the port list, ascending byte-wise, without
// duplicates. The port list is taken first; either source's error returns
// unchanged.
[[nodiscard]] std::expected<std::vector<std::string>, DeviceRuntimeError> list_glove_candidates(
    const SerialPortLister& lister);

// The kind behind a port of the port list (any transport): the mapped
// description decides when there is one, else a USB port's product text.
// A name missing from the port list has no kind.
[[nodiscard]] std::expected<std::optional<SerialPortKind>, DeviceRuntimeError> port_device_kind(
    const SerialPortLister& lister, std::string_view port_name);

// The one port meant by options without a port: by USB serial number (exact),
// or by automatic choice among the candidates.
[[nodiscard]] std::expected<std::string, DeviceRuntimeError> resolve_glove_port(
    const SerialPortLister& lister, const SerialConnectionOptions& options);

// The steps of the Windows port walk, for the failure texts of a Windows
// backend: "failed to {step}: {os error display}".
namespace windows_port_walk {
inline constexpr std::string_view kFindClass = "find the Windows Ports setup class";
inline constexpr std::string_view kReadClass = "read the Windows Ports setup class";
inline constexpr std::string_view kEnumeratePresent = "enumerate present Windows Ports devices";
inline constexpr std::string_view kEnumerateDevice = "enumerate a Windows Ports device";
inline constexpr std::string_view kOpenRegistryKey = "open a Windows Ports device registry key";
inline constexpr std::string_view kReadRegistryValue = "read a Windows Ports device registry value";
inline constexpr std::string_view kReadDescription = "read a Windows bus-reported device description";
inline constexpr std::string_view kNoClassGuid =
    "failed to find the Windows Ports setup class: no class GUID returned";
inline constexpr std::string_view kBadRegistryValue =
    "failed to read a Windows Ports device registry value: unexpected value type or length";
inline constexpr std::string_view kBadDescription =
    "failed to read a Windows bus-reported device description: unexpected property type or length";
}  // namespace windows_port_walk

// UTF-16 units to text: every unpaired surrogate becomes U+FFFD, trailing
// U+0000 characters go, inner ones stay.
[[nodiscard]] std::string wide_to_text(std::basic_string_view<char16_t> units);

}  // namespace movra
