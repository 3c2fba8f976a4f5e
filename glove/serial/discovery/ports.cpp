// The deciding rules of port enumeration, over the lister's two sources.
#include "glove/serial/discovery/ports.hpp"

#include <algorithm>

#include "core/text/debug_quote.hpp"
#include "platform/env.hpp"

namespace movra {
namespace {

// Decides which ports count as supported by joining two lists from a lister: the port records and
// the map of descriptions by port name. The system lister builds both from the platform's USB data
// and then lays the configured descriptions over them. Candidate listing, kind lookup and port
// resolution work on whatever lister they are given, and hand its errors on unchanged. Names are
// sorted and made unique before they are counted, so a port listed twice is not taken for two.
void sort_unique(std::vector<std::string>& names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
}

}  // namespace

// Both glove models give the same kind, so callers cannot tell them apart by this result.
std::optional<SerialPortKind> kind_of_description(std::string_view description) noexcept {
  if (description == kGloveLiteDescription || description == kGloveMaxDescription) {
    return SerialPortKind::Glove;
  }
  if (description == kReceiverDescription) return SerialPortKind::Receiver;
  return std::nullopt;
}

std::expected<PortDescriptionMap, DeviceRuntimeError> parse_port_descriptions(std::string_view text) {
  PortDescriptionMap descriptions;
  while (!text.empty()) {
    // Without a further ';' find returns npos, and the clamp makes the rest of the text the last
    // entry. For "a=b", end is 3 and the prefix removed below is min(4, 3) = 3, which empties the
    // text and ends the loop; removing more than the size would be undefined.
    const std::size_t end = std::min(text.find(';'), text.size());
    const std::string_view entry = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (entry.empty()) continue;
    // The last '=' splits, so a port name may contain one but a description may not:
    // "/tmp/a=b=Movra Receiver" names the port "/tmp/a=b".
    const std::size_t equals = entry.rfind('=');
    // One bad entry refuses the whole text; entries read before it are dropped.
    if (equals == std::string_view::npos || equals == 0 || equals + 1 == entry.size()) {
      return std::unexpected(DeviceRuntimeError(std::string(kPortDescriptionsVariable) + " entry " +
                                                bounded_quoted(entry) + " is not PORT=DESCRIPTION"));
    }
    descriptions.insert_or_assign(std::string(entry.substr(0, equals)),
                                  std::string(entry.substr(equals + 1)));
  }
  return descriptions;
}

std::expected<PortDescriptionMap, DeviceRuntimeError> SystemSerialPortLister::described_ports() const {
  // An injected source replaces the environment entirely, even when it returns nothing.
  const std::optional<std::string> text =
      described_ ? described_() : platform::env_var(kPortDescriptionsVariable);
  if (!text) return PortDescriptionMap{};
  auto described = parse_port_descriptions(*text);
  if (!described)
    return std::unexpected(DeviceRuntimeError("failed to list serial ports: " + described.error().message()));
  return described;
}

std::expected<std::vector<SerialPortRecord>, DeviceRuntimeError> SystemSerialPortLister::list_serial_ports()
    const {
  auto ports = platform::list_serial_ports(sysfs_root_);
  if (!ports) return std::unexpected(DeviceRuntimeError("failed to list serial ports: " + ports.error()));
  auto described = described_ports();
  if (!described) return std::unexpected(std::move(described.error()));
  for (const auto& entry : *described) {
    const std::string& name = entry.first;
    // Names are compared, not devices: a link and the port it points to count as two ports.
    const bool listed = std::any_of(ports->begin(), ports->end(),
                                    [&](const SerialPortRecord& port) { return port.port_name == name; });
    // A described port that is gone is not listed, as an unplugged device
    // is not present on the bus.
    if (listed || !platform::serial_device_present(name)) continue;
    // Marked as USB because is_supported_glove_port turns down every other transport. With no
    // serial number, the port cannot be found by one in resolve_glove_port.
    ports->push_back(SerialPortRecord{name, SerialPortTransport::Usb, std::nullopt, std::nullopt});
  }
  return std::move(*ports);
}

std::expected<PortDescriptionMap, DeviceRuntimeError> SystemSerialPortLister::enumerate_port_descriptions()
    const {
  // On Linux the USB product string is what the device itself reports, the
  // text the bus-reported description stands for.
  auto ports = platform::list_usb_serial_ports(sysfs_root_);
  if (!ports) return std::unexpected(DeviceRuntimeError("failed to list serial ports: " + ports.error()));
  PortDescriptionMap descriptions;
  for (auto& port : *ports) {
    // A port without product text gets no entry, so a lookup can tell "no description" from an
    // unsupported one.
    if (port.usb_product && !port.usb_product->empty()) {
      descriptions[port.port_name] = std::move(*port.usb_product);
    }
  }
  auto described = described_ports();
  if (!described) return std::unexpected(std::move(described.error()));
  // Applied after the bus strings so that the configured text wins over an adapter's own.
  for (auto& [name, description] : *described) descriptions.insert_or_assign(name, std::move(description));
  return descriptions;
}

std::optional<std::string> is_supported_glove_port(const PortDescriptionMap& descriptions,
                                                   const SerialPortRecord& port) {
  // This comes before the descriptions are looked at, so a description alone does not make a
  // non-USB port a candidate, though port_device_kind can still report its kind.
  if (port.transport != SerialPortTransport::Usb) return std::nullopt;
  if (port.usb_product && kind_of_description(*port.usb_product)) return port.port_name;
  const auto found = descriptions.find(port.port_name);
  if (found != descriptions.end() && kind_of_description(found->second)) return port.port_name;
  return std::nullopt;
}

std::expected<std::vector<std::string>, DeviceRuntimeError> list_glove_candidates(
    const SerialPortLister& lister) {
  auto ports = lister.list_serial_ports();
  if (!ports) return std::unexpected(std::move(ports.error()));
  auto descriptions = lister.enumerate_port_descriptions();
  if (!descriptions) return std::unexpected(std::move(descriptions.error()));
  std::vector<std::string> names;
  // The port list leads: a name found only in the description map is never returned. Receivers
  // pass as well as gloves, since either kind is accepted.
  for (const SerialPortRecord& port : *ports) {
    if (auto name = is_supported_glove_port(*descriptions, port)) names.push_back(std::move(*name));
  }
  sort_unique(names);
  return names;
}

std::expected<std::optional<SerialPortKind>, DeviceRuntimeError> port_device_kind(
    const SerialPortLister& lister, std::string_view port_name) {
  auto ports = lister.list_serial_ports();
  if (!ports) return std::unexpected(std::move(ports.error()));
  auto descriptions = lister.enumerate_port_descriptions();
  if (!descriptions) return std::unexpected(std::move(descriptions.error()));
  for (const SerialPortRecord& port : *ports) {
    if (port.port_name != port_name) continue;
    // The bus-reported description decides when there is one; a mismatch
    // there does not fall back to the product text.
    std::optional<std::string_view> text;
    if (const auto found = descriptions->find(port.port_name); found != descriptions->end()) {
      // The view points into the local map, which outlives the loop.
      text = found->second;
    } else if (port.transport == SerialPortTransport::Usb && port.usb_product) {
      text = *port.usb_product;
    }
    if (!text) continue;
    if (auto kind = kind_of_description(*text)) return kind;
  }
  // A missing port and an unsupported device both end here, as a success without a kind; errors
  // are left for failed listings.
  return std::optional<SerialPortKind>();
}

std::expected<std::string, DeviceRuntimeError> resolve_glove_port(const SerialPortLister& lister,
                                                                  const SerialConnectionOptions& options) {
  // A serial number takes precedence over automatic choice.
  if (options.serial_number) {
    auto ports = lister.list_serial_ports();
    if (!ports) return std::unexpected(std::move(ports.error()));
    std::vector<std::string> names;
    for (const SerialPortRecord& port : *ports) {
      // A port without a serial number never equals one that is set. The description is not
      // checked, so the device need not be a supported one.
      if (port.transport == SerialPortTransport::Usb && port.usb_serial_number == options.serial_number) {
        names.push_back(port.port_name);
      }
    }
    sort_unique(names);
    if (names.size() == 1) return std::move(names.front());
    if (names.empty()) {
      return std::unexpected(DeviceRuntimeError("no serial port found for serial number " +
                                                bounded_escaped(*options.serial_number)));
    }
    return std::unexpected(DeviceRuntimeError("multiple serial ports found for serial number " +
                                              bounded_escaped(*options.serial_number)));
  }
  if (options.auto_discover) {
    // Receivers are among the candidates, so one glove and one receiver plugged in together are
    // already ambiguous.
    auto names = list_glove_candidates(lister);
    if (!names) return std::unexpected(std::move(names.error()));
    sort_unique(*names);
    if (names->size() == 1) return std::move(names->front());
    if (names->empty())
      return std::unexpected(DeviceRuntimeError("no supported Orvix glove serial port discovered"));
    std::string message = "multiple supported Orvix glove serial ports discovered:";
    for (const std::string& name : *names) message += "\n- " + name;
    message += "\nconfigure port or serial_number explicitly";
    return std::unexpected(DeviceRuntimeError(std::move(message)));
  }
  // Reached when the options ask for neither way of choosing; a caller with an explicit port has
  // to use it without coming here.
  return std::unexpected(DeviceRuntimeError("invalid glove serial connection"));
}

std::string wide_to_text(std::basic_string_view<char16_t> units) {
  std::string out;
  // Appends one code point as UTF-8, in one to four bytes. U+00E9 takes the second branch: 0xC0 |
  // 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
  const auto put = [&out](char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    // The length test has to precede the look at the next unit; a high surrogate at the very end
    // falls through to the replacement below.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      put(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
          (static_cast<char32_t>(units[i + 1]) - 0xDC00));
      // Skips the low half, which would otherwise be read again as unpaired.
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // Only this one unit is consumed, so D800 0041 becomes U+FFFD followed by "A".
      put(0xFFFD);
    } else {
      put(u);
    }
  }
  while (!out.empty() && out.back() == '\0') out.pop_back();
  // Trimming by bytes cannot cut into a character, because in UTF-8 only U+0000 yields a zero
  // byte.
  return out;
}

}  // namespace movra
