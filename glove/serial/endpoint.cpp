// The serial endpoint and the classification of port failures.
#include "glove/serial/endpoint.hpp"

#include <array>

#include "core/errors/overloaded.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/debug_quote.hpp"

namespace movra {
namespace {

using Kind = platform::SerialIoKind;

// Sorts a failure into the classes callers act on. Each way a device can vanish becomes
// DeviceDisconnected, while a time-out or an unnamed kind ends as plain Io.
SerialPortError by_kind(Kind kind, std::string message) {
  switch (kind) {
    case Kind::NotFound:
    case Kind::ConnectionReset:
    case Kind::ConnectionAborted:
    case Kind::BrokenPipe:
    case Kind::UnexpectedEof:
      return SerialPortError::DeviceDisconnected{std::move(message)};
    case Kind::PermissionDenied:
      return SerialPortError::PermissionDenied{std::move(message)};
    case Kind::TimedOut:
    case Kind::Other:
      break;
  }
  return SerialPortError::Io{std::move(message)};
}

std::string with_context(std::string_view context, std::string_view text) {
  std::string message(context);
  message += ": ";
  message += text;
  return message;
}

DeviceRuntimeError not_open() { return DeviceRuntimeError("serial endpoint is not open"); }

}  // namespace

std::string SerialPortError::message() const {
  return std::visit([](const auto& e) { return e.message; }, value());
}

// Names the class in front of the message, which message() leaves out; a new variant alternative
// needs a line here to compile.
std::string SerialPortError::diagnostic() const {
  return std::visit(
      Overloaded{
          [](const PortBusy& e) { return "PortBusy(\"" + e.message + "\")"; },
          [](const PermissionDenied& e) { return "PermissionDenied(\"" + e.message + "\")"; },
          [](const DeviceDisconnected& e) { return "DeviceDisconnected(\"" + e.message + "\")"; },
          [](const Io& e) { return "Io(\"" + e.message + "\")"; },
      },
      value());
}

bool mentions_disconnect(std::string_view text) {
  // Lower-casing first lets "No such file or directory" match "no such file", whatever case the
  // platform writes.
  const std::string lower = text::ascii_lower(text);
  constexpr std::array<std::string_view, 5> kTexts{"no such file", "not found", "device not configured",
                                                   "device disconnected", "disconnected"};
  for (const std::string_view t : kTexts) {
    if (lower.find(t) != std::string::npos) return true;
  }
  return false;
}

// The category decides first, and only Io goes on to the finer kind.
SerialPortError classify_open_error(const platform::SerialOpenError& error, std::string_view context) {
  std::string message = with_context(context, error.description);
  using Category = platform::SerialOpenError::Category;
  switch (error.category) {
    case Category::NoDevice:
      // This category covers both a missing device and one in use, so the description has to tell
      // them apart. "No such file or directory" gives DeviceDisconnected; a text with none of the
      // known phrases gives PortBusy.
      if (mentions_disconnect(error.description))
        return SerialPortError::DeviceDisconnected{std::move(message)};
      return SerialPortError::PortBusy{std::move(message)};
    case Category::InvalidInput:
    case Category::Unknown:
      return SerialPortError::Io{std::move(message)};
    case Category::Io:
      break;
  }
  return by_kind(error.kind, std::move(message));
}

SerialPortError classify_io_error(const platform::SerialIoError& error, std::string_view context) {
  return by_kind(error.kind, with_context(context, error.description));
}

DeviceRuntimeError serial_device_error(SerialPortError error) {
  // The message is copied out before the error is moved into the shared source below.
  std::string message = error.message();
  return DeviceRuntimeError(std::move(message), share_error(std::move(error)));
}

std::expected<void, DeviceRuntimeError> SystemSerialEndpoint::open() {
  if (port_) return {};
  auto port = platform::SerialPort::open(port_name_, platform::SerialSettings{baud_rate_, timeout_});
  if (!port) {
    return std::unexpected(serial_device_error(
        classify_open_error(port.error(), "failed to open serial port " + bounded_escaped(port_name_))));
  }
  // The port is stored only after a successful open, so a failed attempt leaves the endpoint
  // closed and open() can be called again.
  port_.emplace(std::move(*port));
  return {};
}

std::expected<void, DeviceRuntimeError> SystemSerialEndpoint::write(ByteView bytes) {
  if (!port_) return std::unexpected(not_open());
  auto written = port_->write_all(bytes);
  // The flush runs only when every byte was written, and a failure of either is reported the same
  // way. The port stays open after it; closing is left to the caller.
  if (written) written = port_->flush();
  if (!written)
    return std::unexpected(serial_device_error(classify_io_error(written.error(), "serial write failed")));
  return {};
}

std::expected<std::optional<Bytes>, DeviceRuntimeError> SystemSerialEndpoint::read_within(
    std::chrono::milliseconds wait) {
  if (!port_) return std::unexpected(not_open());
  std::array<std::uint8_t, kSerialReadSize> buffer{};
  // Without a waker this passes null.
  auto n = port_->read_within(buffer, waker_.get(), wait);
  if (!n) {
    // Silence on the line is an ordinary outcome for a reader, so it returns success with nothing.
    // In write() the same kind remains an Io error.
    if (n.error().kind == Kind::TimedOut) return std::optional<Bytes>();
    return std::unexpected(serial_device_error(classify_io_error(n.error(), "serial read failed")));
  }
  // Zero bytes without an error means the stream has ended. It is reported as UnexpectedEof, which
  // by_kind turns into DeviceDisconnected, so a caller does not mistake it for a quiet line.
  if (*n == 0) {
    const platform::SerialIoError end{Kind::UnexpectedEof, 0, "serial port reached end of stream"};
    return std::unexpected(serial_device_error(classify_io_error(end, "serial read failed")));
  }
  // Only the bytes received are copied: a read of 12 returns 12, not the whole 512-byte buffer.
  return std::optional<Bytes>(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)));
}

}  // namespace movra
