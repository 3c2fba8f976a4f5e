#pragma once
// The bounded wait for a port's output queue to empty, apart from the port so
// that a test can feed it a queue that never drains.

#include <chrono>
#include <expected>
#include <functional>

#include "platform/serial.hpp"

namespace movra::platform::posix {

// Asks `queued_bytes` (bytes still queued, or an errno) until it reports 0,
// for at most `timeout`; then TimedOut. A queue the driver cannot report
// (ENOTTY, EINVAL) counts as empty.
[[nodiscard]] std::expected<void, SerialIoError> drain_output(
    const std::function<std::expected<int, int>()>& queued_bytes, std::chrono::milliseconds timeout);

}  // namespace movra::platform::posix
