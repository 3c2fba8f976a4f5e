#pragma once
// One recovery attempt of a lost receiver, run once on a thread of its own:
// find the receiver's port again, open it and insist on the same serial
// number, then bring back the route and stream of every glove source on the
// new connection. It never waits or retries; how often attempts are made is
// the runtime's business.

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/config/records.hpp"
#include "core/errors/device_runtime_error.hpp"
#include "core/ids/ids.hpp"
#include "glove/serial/connection.hpp"
#include "glove/serial/factory/factory.hpp"
#include "glove/serial/receiver/link/connection.hpp"
#include "glove/serial/receiver/probe/probe.hpp"
#include "platform/mutex.hpp"
#include "platform/thread.hpp"

namespace movra {

class DiagnosticsHub;

inline constexpr std::string_view kNoReceiverCandidate =
    "no supported Receiver candidate is available for recovery";
inline constexpr std::string_view kNoMatchingReceiverCandidate =
    "no matching Receiver candidate is available for recovery";
inline constexpr std::string_view kNoRecoveryDiscovery =
    "serial factory does not support automatic recovery discovery";

using ReceiverSourceSet = platform::Mutex<std::set<SourceId>>;

struct RestoredReceiverLink {
  ReceiverConnection connection;
  std::vector<SourceId> restored;  // restore order
  std::optional<std::string> port_label;
};

using ReceiverRecoveryOutcome = std::expected<RestoredReceiverLink, DeviceRuntimeError>;

// Where the thread leaves its one outcome. `finished` is raised once the
// outcome is stored or the thread failed without one.
struct ReceiverRecoveryResult {
  platform::Mutex<std::optional<ReceiverRecoveryOutcome>> outcome;
  std::atomic<bool> finished{false};
  std::atomic<bool> failed{false};
};

struct ReceiverRecoveryContext {
  std::shared_ptr<ReceiverRecoveryResult> result;
  DeviceSpec receiver_spec;
  std::string expected_sn;
  std::vector<SourceId> sources;
  std::vector<SourceId> started;
  std::shared_ptr<SerialFactoryLock> serial_factory;
  std::shared_ptr<ReceiverSourceTable> source_table;
  std::shared_ptr<ReceiverPeerHealthTable> peer_health;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<ReceiverSourceSet> cancelled;
  std::shared_ptr<ReceiverSourceSet> enabled;
  std::shared_ptr<DiagnosticsHub> diagnostics;
};

struct ReceiverRecoveryAttempt {
  std::shared_ptr<ReceiverRecoveryResult> result;
  std::vector<SourceId> started;
  platform::Thread thread;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<ReceiverSourceSet> cancelled;
  std::shared_ptr<ReceiverSourceSet> enabled;
};

// The thread body: one pass, one outcome stored in the context's result.
void receiver_recovery_loop(ReceiverRecoveryContext context);

// The candidates to reprobe, never empty: the configured record itself for a
// receiver configured by port or serial number, else every listed port
// identified as "Movra Receiver", in the factory's order. The caller holds
// the factory lock for the whole call.
[[nodiscard]] std::expected<std::vector<DeviceSpec>, DeviceRuntimeError> rediscover_receiver(
    SerialFactory& factory, const DeviceSpec& receiver_spec);

// The receiver's device record moved onto one port.
[[nodiscard]] std::expected<DeviceSpec, DeviceRuntimeError> build_recovery_candidate_spec(
    const DeviceSpec& receiver_spec, SerialConnectionOptions options);

struct ReprobedReceiver {
  ReceiverConnection connection;
  ReceiverProbeReport report;
  std::optional<std::string> port_label;
};

// The first candidate that opens, answers the probe and reports the
// expected serial number; otherwise the last candidate's failure.
[[nodiscard]] std::expected<ReprobedReceiver, DeviceRuntimeError> reprobe_receiver(
    std::vector<DeviceSpec> candidates, SerialFactoryLock& serial_factory, std::string_view expected_sn,
    const std::shared_ptr<ReceiverSourceTable>& sources,
    const std::shared_ptr<ReceiverPeerHealthTable>& peer_health, DiagnosticsHub* diagnostics,
    const std::shared_ptr<std::atomic<bool>>& cancel);

}  // namespace movra
