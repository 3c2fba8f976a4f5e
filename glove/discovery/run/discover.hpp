#pragma once
// Glove discovery: which supported gloves are attached, on which port, with
// which serial number and hand, without any configuration. The candidate
// ports are probed by at most four worker threads; a directly attached glove
// is asked "id" through a temporary direct broker, a receiver dongle goes
// through the receiver probe. Every failure on the way becomes an entry of
// its port, so one bad port never hides the others; only a failed candidate
// listing fails the whole call. Nothing is kept between calls.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/device_runtime_error.hpp"
#include "core/observability/debug/recorder.hpp"
#include "glove/discovery/records.hpp"
#include "glove/serial/direct/broker/broker.hpp"
#include "glove/serial/direct/control/control_error.hpp"
#include "glove/serial/discovery/port_access.hpp"
#include "glove/serial/factory/factory.hpp"
#include "glove/serial/receiver/probe/probe.hpp"
#include "platform/mutex.hpp"

namespace movra {

inline constexpr std::size_t kMaxDiscoveryWorkers = 4;
inline constexpr std::chrono::seconds kDiscoveryIdentityTimeout{1};
// Per receiver command: one second plus the receiver's slower replies.
inline constexpr std::chrono::nanoseconds kDiscoveryReceiverCommandTimeout{1'600'000'000};

inline constexpr std::string_view kUnexpectedIdentityResponse = "unexpected identity response: ";
inline constexpr std::string_view kTrackerLockPoisoned = "transport failure tracker lock poisoned";
inline constexpr std::string_view kDiscoveryCandidateLockPoisoned = "glove discovery candidate lock poisoned";
inline constexpr std::string_view kDiscoveryResultLockPoisoned = "glove discovery result lock poisoned";
inline constexpr std::string_view kDiscoverySpawnFailed = "failed to spawn thread";

// The issue of a device error: its message, and the code of the first cause
// along its chain that is a classified port failure, a port library error
// or an I/O error; IO_ERROR when none is.
[[nodiscard]] GloveDiscoveryIssue issue_from_runtime_error(const DeviceRuntimeError& error);

// Remembers the first transport failure one direct probe met; later ones
// are dropped. Shared by the probe's worker and its broker thread.
class TransportFailureTracker {
 public:
  void record(const DeviceRuntimeError& error);
  // The stored issue when there is one, else `issue`.
  [[nodiscard]] GloveDiscoveryIssue resolve(GloveDiscoveryIssue issue) const;

 private:
  mutable platform::Mutex<std::optional<GloveDiscoveryIssue>> first_;
};

// The issue of a failed "id" request: a link failure under the request
// names the tracker's first transport failure instead of its own text.
[[nodiscard]] GloveDiscoveryIssue issue_from_control_error(const GloveControlError& error,
                                                           const TransportFailureTracker& tracker);

// An endpoint that records every failure of the one it wraps in the
// tracker, then returns it unchanged. It reports no port name.
class TrackedSerialEndpoint final : public SerialEndpoint {
 public:
  TrackedSerialEndpoint(std::unique_ptr<SerialEndpoint> inner,
                        std::shared_ptr<TransportFailureTracker> tracker)
      : inner_(std::move(inner)), tracker_(std::move(tracker)) {}

  [[nodiscard]] std::optional<std::string> port_name() const override { return std::nullopt; }
  std::expected<void, DeviceRuntimeError> open() override;
  void close() override { inner_->close(); }
  std::expected<void, DeviceRuntimeError> write(ByteView bytes) override;
  std::expected<std::optional<Bytes>, DeviceRuntimeError> read() override;
  std::expected<std::optional<Bytes>, DeviceRuntimeError> read_within(
      std::chrono::milliseconds wait) override;
  // As the endpoint it wraps: a probe's broker is woken by its requests and
  // its stop like any other, so a probe lasts as long as the glove takes to
  // answer, not a read time-out more.
  bool wake_reads_with(std::shared_ptr<platform::SerialReadWaker> waker) override {
    return inner_->wake_reads_with(std::move(waker));
  }

 private:
  std::unique_ptr<SerialEndpoint> inner_;
  std::shared_ptr<TransportFailureTracker> tracker_;
};

// Shuts the temporary broker down and settles the entry: a shutdown
// failure replaces a successful identity (keeping port, and serial number
// and hand when both are known), and is ignored after an earlier failure.
[[nodiscard]] DiscoveredGlove finish_direct_probe(DiscoveredGlove provisional, DirectGloveBroker& broker,
                                                  const TransportFailureTracker& tracker);

// The entries of one receiver report: one per glove peer, in report order,
// and one PROTOCOL_ERROR entry per unavailable route, in report order.
[[nodiscard]] std::vector<DiscoveredGlove> receiver_peer_results(const std::string& port,
                                                                 const ReceiverProbeReport& report);
[[nodiscard]] std::vector<DiscoveredGlove> unavailable_route_results(const std::string& port,
                                                                     const ReceiverProbeReport& report);

// The entries of one candidate port; never fails. `debug_trace` may be null.
[[nodiscard]] std::vector<DiscoveredGlove> probe_direct_candidate(const SerialPortAccess& access,
                                                                  const std::string& port_name,
                                                                  const DebugTraceRecorder* debug_trace);

// Every candidate of `access`, sorted by port and then serial number (an
// absent one first). The error is the candidate listing's text.
[[nodiscard]] std::expected<std::vector<DiscoveredGlove>, std::string> discover_gloves_with(
    std::shared_ptr<const SerialPortAccess> access, const DebugTraceRecorder* debug_trace);

// Over the machine's serial ports, without a debug trace.
[[nodiscard]] std::expected<std::vector<DiscoveredGlove>, std::string> discover_gloves();

// The discovery the system serial factory runs: discover_gloves_with over a
// new SystemSerialPortAccess on `lister` (the machine's when null), its
// failure as a DeviceRuntimeError without source.
[[nodiscard]] GloveDiscoveryRun system_glove_discovery_run(
    std::shared_ptr<const SerialPortLister> lister = nullptr);

}  // namespace movra
