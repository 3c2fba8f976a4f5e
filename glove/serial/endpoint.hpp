#pragma once
// The serial endpoint: one port of one glove link, owned exclusively and used
// by one thread at a time. Port failures are classified (busy, permission,
// disconnected, other I/O) into a SerialPortError that travels as the source
// of the DeviceRuntimeError, so callers recover the class, not parse a text.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/errors/device_runtime_error.hpp"
#include "core/errors/error_base.hpp"
#include "glove/common/bytes.hpp"
#include "platform/serial.hpp"

namespace movra {

inline constexpr std::uint32_t kDefaultSerialBaudRate = 115200;
inline constexpr std::chrono::milliseconds kSerialTimeout{500};
// The most one read asks for.
inline constexpr std::size_t kSerialReadSize = 512;

class SerialPortError final : public ErrorBase {
 public:
  struct PortBusy {
    std::string message;
  };
  struct PermissionDenied {
    std::string message;
  };
  struct DeviceDisconnected {
    std::string message;
  };
  struct Io {
    std::string message;
  };
  using Variant = std::variant<PortBusy, PermissionDenied, DeviceDisconnected, Io>;
  MOVRA_VARIANT_ERROR_MEMBERS(SerialPortError)

  // The message alone.
  [[nodiscard]] std::string message() const override;
  // PortBusy("..."), ...
  [[nodiscard]] std::string diagnostic() const override;
};

// Whether a failure text speaks of a device that went away: its ASCII
// lower-cased form contains "no such file", "not found", "device not
// configured", "device disconnected" or "disconnected".
[[nodiscard]] bool mentions_disconnect(std::string_view text);

// "{context}: {description}", classed by the failure's category and kind.
[[nodiscard]] SerialPortError classify_open_error(const platform::SerialOpenError& error,
                                                  std::string_view context);
[[nodiscard]] SerialPortError classify_io_error(const platform::SerialIoError& error,
                                                std::string_view context);

// A classified failure as the device error that carries it.
[[nodiscard]] DeviceRuntimeError serial_device_error(SerialPortError error);

class SerialEndpoint {
 public:
  virtual ~SerialEndpoint() = default;

  // The port's name when the endpoint knows one.
  [[nodiscard]] virtual std::optional<std::string> port_name() const = 0;
  // Opening an open endpoint does nothing.
  virtual std::expected<void, DeviceRuntimeError> open() = 0;
  virtual void close() = 0;
  // Every byte, then a flush.
  virtual std::expected<void, DeviceRuntimeError> write(ByteView bytes) = 0;
  // What arrived (at most 512 bytes), or nothing when the time-out passed.
  virtual std::expected<std::optional<Bytes>, DeviceRuntimeError> read() = 0;
  // The same, waiting at most `wait` when that is shorter than the time-out:
  // for a reader with something due sooner. An endpoint that cannot shorten
  // its wait simply reads.
  virtual std::expected<std::optional<Bytes>, DeviceRuntimeError> read_within(
      std::chrono::milliseconds /*wait*/) {
    return read();
  }
  // From now on a wake of `waker` ends a read's wait at once with nothing,
  // so the thread that owns the endpoint can serve a request without waiting
  // out the time-out. False when this endpoint cannot be woken (its reads
  // then simply wait). Call before handing the endpoint to its thread.
  virtual bool wake_reads_with(std::shared_ptr<platform::SerialReadWaker> /*waker*/) { return false; }
};

class SystemSerialEndpoint final : public SerialEndpoint {
 public:
  explicit SystemSerialEndpoint(std::string port_name, std::uint32_t baud_rate = kDefaultSerialBaudRate,
                                std::chrono::milliseconds timeout = kSerialTimeout)
      : port_name_(std::move(port_name)), timeout_(timeout), baud_rate_(baud_rate) {}

  [[nodiscard]] std::optional<std::string> port_name() const override { return port_name_; }
  [[nodiscard]] std::uint32_t baud_rate() const noexcept { return baud_rate_; }
  [[nodiscard]] bool is_open() const noexcept { return port_.has_value(); }

  std::expected<void, DeviceRuntimeError> open() override;
  void close() override { port_.reset(); }
  std::expected<void, DeviceRuntimeError> write(ByteView bytes) override;
  std::expected<std::optional<Bytes>, DeviceRuntimeError> read() override { return read_within(timeout_); }
  std::expected<std::optional<Bytes>, DeviceRuntimeError> read_within(
      std::chrono::milliseconds wait) override;
  bool wake_reads_with(std::shared_ptr<platform::SerialReadWaker> waker) override {
    waker_ = std::move(waker);
    return waker_ != nullptr;
  }

 private:
  std::string port_name_;
  std::chrono::milliseconds timeout_;
  std::optional<platform::SerialPort> port_;
  std::shared_ptr<platform::SerialReadWaker> waker_;
  std::uint32_t baud_rate_;
};

}  // namespace movra
