#pragma once
// The records the glove preparation hands between its steps: the serial
// glove declaration being prepared, the context one preparation run shares,
// and the prepared device the direct or the receiver preparation returns.
// All plain values for one run; nothing outlives it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json/value.hpp"
#include "core/observability/debug/recorder.hpp"
#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "core/registry/module.hpp"
#include "glove/payload/payload.hpp"
#include "glove/serial/direct/device_info.hpp"
#include "glove/serial/factory/factory.hpp"
#include "glove/serial/receiver/probe/probe.hpp"

namespace movra {

// A preparation failure and the stage it happened at: the core's record of a
// module's device preparation failure.
using ConfigResolutionError = DevicePreparationFailure;

[[nodiscard]] inline ConfigResolutionError resolution_error(std::string message,
                                                            ConfigResolutionStage stage) {
  return ConfigResolutionError{std::move(message), stage};
}

// The same failure as the refusal a preparation step returns.
[[nodiscard]] inline std::unexpected<ConfigResolutionError> refuse_resolution(std::string message,
                                                                              ConfigResolutionStage stage) {
  return std::unexpected(resolution_error(std::move(message), stage));
}

// One serial glove of the configuration's "devices".
struct GloveDeclaration {
  std::size_t index = 0;                // position in "devices"
  const json::Value* device = nullptr;  // the entry as written; valid while the configuration is read
  std::optional<GloveSide> side{};      // none: unspecified
  bool auto_discover = false;           // the connection's "auto_discover" is the boolean true
};

// The receiver route that carries a glove.
struct ReceiverPeerBinding {
  std::string receiver_sn;
  std::string route_name;
  std::uint8_t stream_id = 0;

  bool operator==(const ReceiverPeerBinding&) const = default;
};

struct PreparedGloveDevice {
  std::string source_id;  // "glove.{name}.{side}" with the resolved side
  std::optional<std::string> canonical_sn{};
  std::optional<GloveDeviceInfo> device_info{};   // the identity the glove reported
  std::optional<ReceiverPeerBinding> receiver{};  // exactly for a glove behind a receiver
  std::optional<json::Object> connection{};       // replaces the declared "connection"
  std::size_t index = 0;
  GloveSide side = GloveSide::Left;

  bool operator==(const PreparedGloveDevice&) const = default;
};

// Prepared, deferred (none: its receiver peer is offline), or failed.
using GlovePreparationOutcome = std::expected<std::optional<PreparedGloveDevice>, ConfigResolutionError>;

// Shared by every declaration of one run, on the preparing thread only.
struct PreparationContext {
  std::shared_ptr<SerialFactoryLock> serial_factory;
  const DebugTraceRecorder& debug_trace;
  DiagnosticsHub diagnostics;  // a copy shares the instance's hub
  // Successful receiver probes by port, so a receiver serving two
  // declarations is probed once. Never replaced during a run.
  std::unordered_map<std::string, ReceiverProbeReport> receiver_reports{};
};

}  // namespace movra
