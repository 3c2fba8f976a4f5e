#pragma once
// The haptic lines of a directly attached glove and the results of the two
// haptics requests. One line per finger, thumb to pinky: "haptic f<n>
// <strength>\n". The broker writes them for a request and again every 1/30 s
// while the state it retains stays current.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "core/errors/device_runtime_error.hpp"
#include "glove/serial/endpoint.hpp"

namespace movra {

class DirectTransportTrace;

// Finger name to strength; fingers that are absent count as 0.
using HapticsStrengths = std::map<std::string, std::int32_t>;

inline constexpr std::string_view kHapticsAckTimeoutDetail =
    "device I/O actor haptics acknowledgement timed out";
// 1/30 s, counted from the end of the previous complete group of lines.
inline constexpr std::chrono::nanoseconds kHapticsRefreshPeriod{33'333'333};
// While factory calibration holds the control gate, a due re-send is tried
// again this much later.
inline constexpr std::chrono::nanoseconds kHapticsGateRetry{1'000'000};
inline constexpr std::chrono::seconds kHapticsSendTimeout{1};

// The finger names written, thumb (f1) to pinky (f5).
inline constexpr std::string_view haptics_fingers[5] = {"thumb", "index", "middle", "ring", "pinky"};

// "haptic f<finger_number> <strength>\n".
[[nodiscard]] std::string haptic_line(int finger_number, std::int32_t strength);

// A copy of `previous` (empty when null), then each entry of `request` in key
// order: a non-zero strength replaces or adds that finger, a zero removes it.
[[nodiscard]] HapticsStrengths merge_haptics_state(const HapticsStrengths* previous,
                                                   const HapticsStrengths& request);

struct HapticsWriteOutcome {
  // The deadline came before the first line.
  struct NothingWritten {
    DeviceRuntimeError error;
  };
  // A write failed (its error), or the deadline came after some lines.
  struct Interrupted {
    DeviceRuntimeError error;
  };
  struct AllWritten {};
  std::variant<NothingWritten, Interrupted, AllWritten> value;
};

// Writes the five lines of `strengths` (every finger 0 when null), each in
// one write, stopping at `deadline` or at the first failed write. Makes the
// write and write_failed records of each line when `trace` is given. Takes no
// lock; waits only in the endpoint's writes.
[[nodiscard]] HapticsWriteOutcome write_haptics_lines(SerialEndpoint& endpoint,
                                                      const HapticsStrengths* strengths,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      DirectTransportTrace* trace);

// The outcome of a haptics send. The codes 0..3 follow the alternatives.
struct HapticsSendResult {
  // The epoch changed since the link was built: nothing written.
  struct Superseded {};
  // Nothing was written to the glove.
  struct NotDelivered {
    DeviceRuntimeError error;
  };
  // Writing failed part-way, or no acknowledgement came: the motors may or
  // may not have changed.
  struct TransportFailed {
    DeviceRuntimeError error;
  };
  // Every line written; the whole state the broker now retains.
  struct Delivered {
    HapticsStrengths strengths;
  };
  std::variant<Superseded, NotDelivered, TransportFailed, Delivered> value;
};

// The outcome of a haptics refresh. The codes 0..3 follow the alternatives.
struct HapticsRefreshResult {
  // The broker is gone or dropped the request (made by the handle only).
  struct LinkClosed {
    DeviceRuntimeError error;
  };
  struct NotDelivered {
    DeviceRuntimeError error;
  };
  struct TransportFailed {
    DeviceRuntimeError error;
  };
  struct Refreshed {};
  std::variant<LinkClosed, NotDelivered, TransportFailed, Refreshed> value;
};

}  // namespace movra
