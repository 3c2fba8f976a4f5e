#pragma once
// The contract between the core and the driver of one physical device (a
// directly attached glove, a receiver dongle serving up to two gloves, a
// host-fed glove). Modules implement the drivers; the core knows them only
// through this interface and calls every operation under the driver's own
// lock (see shared_physical_driver.hpp), one call at a time.

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/errors/device_runtime_error.hpp"
#include "core/ids/ids.hpp"
#include "core/models/status.hpp"

namespace movra {

class TopicBuffer;
class DiagnosticsHub;
class DebugTraceRecorder;

// The fixed texts of the driver layer.
inline constexpr std::string_view kPhysicalDriverRecoveryUnsupported =
    "physical driver does not support connection recovery";
inline constexpr std::string_view kPhysicalSourceRecoveryUnsupported =
    "driver does not support connection recovery";
inline constexpr std::string_view kPhysicalDriverLockPoisoned = "physical driver lock poisoned";
inline constexpr std::string_view kPhysicalDriverLockUnavailable =
    "physical driver lock should remain available";

// What a driver receives when one of its sources is attached to the running
// system. The handles are shared: a driver keeps copies of what it needs and
// publishes on the source's topics from then on.
struct DeviceRuntimeContext {
  // Where the driver publishes its source topics (telemetry, status, ...).
  std::shared_ptr<TopicBuffer> topic_buffer;
  // Where it reports diagnostics.
  std::shared_ptr<DiagnosticsHub> diagnostics;
  // Present when debug tracing is configured; null otherwise.
  std::shared_ptr<DebugTraceRecorder> debug_trace;
};

// One change of the health of a source's peer (a glove behind a receiver).
class PeerHealthChange {
 public:
  // The peer is back. `resume` allows its receiving to be resumed; the core
  // resumes only when this and its own record of the source both say so.
  struct Ready {
    SourceId source;
    bool resume = false;
  };
  // The peer went away; the error's message says why.
  struct Unavailable {
    SourceId source;
    DeviceRuntimeError error;
  };

  using Variant = std::variant<Ready, Unavailable>;

  PeerHealthChange(Ready ready) : value_(std::move(ready)) {}
  PeerHealthChange(Unavailable unavailable) : value_(std::move(unavailable)) {}

  [[nodiscard]] const Variant& value() const noexcept { return value_; }
  template <class V>
  [[nodiscard]] const V* get_if() const noexcept {
    return std::get_if<V>(&value_);
  }
  // The peer's source, whichever the form.
  [[nodiscard]] const SourceId& source() const noexcept {
    return std::visit([](const auto& change) -> const SourceId& { return change.source; }, value_);
  }

 private:
  Variant value_;
};

// The end of a connection recovery attempt: the driver's sources that are
// available again (for a directly attached glove, its one source), or why
// the attempt failed.
using RecoveryOutcome = std::expected<std::vector<SourceId>, DeviceRuntimeError>;

// The sixteen operations of a physical driver, in contract order. A source
// argument is always one of the driver's own outputs. Operations with a body
// here are optional; the pure ones are required.
//
// Threads: the core never calls a driver without holding its lock, so an
// implementation sees one call at a time; its own worker threads are its own
// business. A driver must accept the calls in any order the lifecycle and the
// connection processing produce: a repeated report_connection, a clear or
// stop of a source that was never started, cancel_recovery without an attempt.
class PhysicalDriver {
 public:
  virtual ~PhysicalDriver() = default;

  PhysicalDriver(const PhysicalDriver&) = delete;
  PhysicalDriver& operator=(const PhysicalDriver&) = delete;

  // 1. Once per source, before the system is used. The context is valid only
  // during the call; keep copies of its handles.
  virtual void attach_runtime(const SourceId& source, const DeviceRuntimeContext& context) = 0;
  // 2. Success means the device's link is up.
  virtual std::expected<void, DeviceRuntimeError> connect() = 0;
  // 3. The device's sources the system now counts as connected, in the
  // device's source order, possibly none. May repeat a connection already
  // told; a driver announces a connection once.
  virtual void report_connection(std::span<const SourceId> /*sources*/) {}
  // 4. Success means the source streams.
  virtual std::expected<void, DeviceRuntimeError> start(const SourceId& source) = 0;
  // 5. Stops the source's streams without leaving the lifecycle's started state.
  virtual std::expected<void, DeviceRuntimeError> stop_streams(const SourceId& /*source*/) { return {}; }
  // 6. The source no longer streams or runs its receive work.
  virtual std::expected<void, DeviceRuntimeError> stop(const SourceId& /*source*/) { return {}; }
  // 7. Closes the device's link.
  virtual std::expected<void, DeviceRuntimeError> disconnect() = 0;
  // 8. Whether this source is connected, among the rest of its status.
  virtual DeviceStatus device_status(const SourceId& source) = 0;
  // 9. A value means the device's transport failed and recovery must begin.
  virtual std::optional<DeviceRuntimeError> poll_transport_failure() { return std::nullopt; }
  // 10. One pending change per call, oldest first; none when nothing is pending.
  virtual std::optional<PeerHealthChange> poll_peer_health() { return std::nullopt; }
  // 11. Starts a background attempt to bring back `sources` (those connected
  // or waiting for their peer when the transport failed); `resume` are those
  // of them that shall stream again afterwards.
  virtual std::expected<void, DeviceRuntimeError> start_recovery(std::span<const SourceId> /*sources*/,
                                                                 std::span<const SourceId> /*resume*/) {
    return std::unexpected(DeviceRuntimeError(std::string(kPhysicalDriverRecoveryUnsupported)));
  }
  // 12. None while the attempt runs; then its outcome, once.
  virtual std::optional<RecoveryOutcome> poll_recovery() { return std::nullopt; }
  // 13. Ends any running attempt and releases what it holds.
  virtual void cancel_recovery() {}
  // 14. Stops any peer watching or recovery work for the source.
  virtual void release_source(const SourceId& /*source*/) {}
  // 15. Streams the data behind a device topic key of the source; a key the
  // driver does not stream is accepted and ignored.
  virtual std::expected<void, DeviceRuntimeError> enable_stream(const SourceId& /*source*/,
                                                                std::string_view /*topic_key*/) {
    return {};
  }
  // 16. Brings the source's outputs back to rest.
  virtual std::expected<void, DeviceRuntimeError> clear(const SourceId& /*source*/) { return {}; }

 protected:
  PhysicalDriver() = default;
};

}  // namespace movra
