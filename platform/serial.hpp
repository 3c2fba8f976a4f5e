#pragma once
// Serial port access: open a port for exclusive use in raw 8N1 mode without
// flow control, with DTR and RTS held inactive, then read with a time-out,
// write and flush. Each backend maps its own failures onto the categories
// and kinds below, so the layers above classify them without knowing the OS.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace movra::platform {

// What an I/O failure was, as far as the layers above care.
enum class SerialIoKind : std::uint8_t {
  NotFound,  // the device is gone
  ConnectionReset,
  ConnectionAborted,
  BrokenPipe,
  UnexpectedEof,
  PermissionDenied,
  TimedOut,
  Other,
};

struct SerialIoError {
  SerialIoKind kind = SerialIoKind::Other;
  int code = 0;             // the OS error code; 0 for a failure raised here
  std::string description;  // "<system message> (os error <code>)" or our own text
};

// Why a port did not open.
struct SerialOpenError {
  enum class Category : std::uint8_t { NoDevice, InvalidInput, Unknown, Io };
  Category category = Category::Unknown;
  SerialIoKind kind = SerialIoKind::Other;  // Io only
  std::string description;
};

struct SerialSettings {
  std::uint32_t baud_rate = 115200;
  std::chrono::milliseconds timeout{500};  // for the first byte of a read, and per write
};

// Cuts a port's wait for its first byte short from another thread, so the
// thread that owns a port can sit in a read and still serve a request at
// once. A wake given while no read waits is kept for the next read.
// Shared by the reading thread and every thread that wakes it.
class SerialReadWaker {
 public:
  // The OS's text when no wake channel can be made.
  [[nodiscard]] static std::expected<std::shared_ptr<SerialReadWaker>, std::string> create();
  SerialReadWaker(const SerialReadWaker&) = delete;
  SerialReadWaker& operator=(const SerialReadWaker&) = delete;
  ~SerialReadWaker();

  // Any thread; never blocks and never fails.
  void wake() noexcept;

 private:
  friend class SerialPort;
  SerialReadWaker(std::intptr_t read_end, std::intptr_t write_end) noexcept
      : read_end_(read_end), write_end_(write_end) {}
  // Forgets the wakes given so far; the reading thread only.
  void drain() noexcept;

  std::intptr_t read_end_;
  std::intptr_t write_end_;
};

// An open port, owned exclusively. Movable; closes on destruction.
//
// Threads: one thread at a time. The methods share no lock, so a port is
// used by the thread that owns it (a glove link's broker thread reads and
// writes it in turn) and handed to another thread only while neither uses
// it. The one call another thread may make while the owner sits in a read
// is SerialReadWaker::wake of the waker that read was given; moving or
// destroying a port during a call on it is never allowed.
// Closing puts back what the open changed as the open found it: the
// settings with their speeds (a custom rate too), DTR and RTS, and the
// terminal's exclusivity (lifted only when this open set it). A port named
// by mistake (the user's own terminal) is not left raw, and a real port is
// left as its next user and its other holders expect it.
class SerialPort {
 public:
  // Refuses a baud rate the OS cannot set (and 0, which hangs the line up).
  // A port another opener holds is NoDevice with a "busy" description.
  // Anything but a terminal is refused before a byte is written.
  // Bytes that were waiting on the port are discarded. An open that fails
  // after changing the settings puts them back before it returns.
  [[nodiscard]] static std::expected<SerialPort, SerialOpenError> open(const std::string& name,
                                                                       const SerialSettings& settings);

  SerialPort(SerialPort&& other) noexcept;
  SerialPort& operator=(SerialPort&& other) noexcept;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;
  ~SerialPort();

  // Waits up to the time-out for the first byte, then returns what is there
  // (at most `buffer.size()`). TimedOut when nothing came; 0 bytes at end of
  // stream.
  [[nodiscard]] std::expected<std::size_t, SerialIoError> read(std::span<std::uint8_t> buffer);
  // The same, except that a wake of `waker` (given before or during the
  // wait) ends the wait at once as TimedOut when no byte is there.
  [[nodiscard]] std::expected<std::size_t, SerialIoError> read(std::span<std::uint8_t> buffer,
                                                               SerialReadWaker& waker);
  // Either of the above (`waker` may be null), waiting at most `wait` for the
  // first byte when that is shorter than the time-out: for a reader that has
  // something due before the time-out would end.
  [[nodiscard]] std::expected<std::size_t, SerialIoError> read_within(std::span<std::uint8_t> buffer,
                                                                      SerialReadWaker* waker,
                                                                      std::chrono::milliseconds wait);
  // Every byte, or the first failure; each underlying write waits at most the
  // time-out for room.
  [[nodiscard]] std::expected<void, SerialIoError> write_all(std::span<const std::uint8_t> bytes);
  // Waits until everything written has been sent, at most the time-out
  // (then TimedOut).
  [[nodiscard]] std::expected<void, SerialIoError> flush();

 private:
  SerialPort(std::intptr_t handle, SerialSettings settings) noexcept;
  void close() noexcept;
  // Reads what poll found waiting.
  [[nodiscard]] std::expected<std::size_t, SerialIoError> read_ready(std::span<std::uint8_t> buffer);

  // The OS's own record of a port's settings, kept by the backend.
  struct FoundSettings;

  static constexpr std::intptr_t kClosed = -1;
  std::intptr_t handle_ = kClosed;
  SerialSettings settings_;
  bool exclusive_ = false;  // this port made the device exclusive
  // The settings and modem lines the open found, restored by close(); none
  // until read.
  std::unique_ptr<FoundSettings> found_;
};

// The backend's reading of an OS error code from opening a port: the device
// gone (NotFound), no permission (PermissionDenied), the port held elsewhere
// (NoDevice, which the layers above report as busy), or another I/O failure.
[[nodiscard]] SerialOpenError serial_open_error_of(int code);

}  // namespace movra::platform
