#pragma once
// Seams for the tests of code that opens serial ports, where a
// pseudo-terminal lacks what a hardware port has: modem lines, and an opener
// that another holder's exclusivity does not keep out (only a privileged one
// gets past it). The backend defines them beside the state its port steps
// consult, so they hold for every port the process opens, on any thread.

#include <functional>
#include <string>

namespace movra::platform::testing {

// The modem lines the seam models, as bits of ScopedModemLines::lines().
inline constexpr unsigned kModemDtr = 1;
inline constexpr unsigned kModemRts = 2;

// While one lives, every serial port of the process has a DTR and an RTS
// line, starting as `initial` (bits above) and shared by all ports: the
// port's reads and changes of its modem lines act on them instead of asking
// the terminal, which on a pseudo-terminal has none. One at a time.
class ScopedModemLines {
 public:
  explicit ScopedModemLines(unsigned initial) noexcept;
  ScopedModemLines(const ScopedModemLines&) = delete;
  ScopedModemLines& operator=(const ScopedModemLines&) = delete;
  ~ScopedModemLines();

  // Their state now; any thread.
  [[nodiscard]] unsigned lines() const noexcept;
};

// While one lives, every opening of a serial port in the process calls
// `after_open` with the port's name once the port is open and before the
// opening reads or changes anything of it: where another holder of the
// terminal may act on it (make it exclusive, say) as it could on a real
// machine at that moment. Called on the opening thread; one at a time.
class ScopedSerialOpenHook {
 public:
  explicit ScopedSerialOpenHook(std::function<void(const std::string& port)> after_open);
  ScopedSerialOpenHook(const ScopedSerialOpenHook&) = delete;
  ScopedSerialOpenHook& operator=(const ScopedSerialOpenHook&) = delete;
  ~ScopedSerialOpenHook();

 private:
  std::function<void(const std::string& port)> after_open_;
};

}  // namespace movra::platform::testing
