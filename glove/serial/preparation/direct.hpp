#pragma once
// Direct glove preparation: before the system is built, a glove attached
// straight to its port is connected once, asked for its identity, and
// disconnected again, so the port is free for the real driver. A verified
// glove's source is built from its canonical serial number and reported
// hand; a glove of a known model that cannot answer "id" falls back to the
// configured identity with a "glove_identity_unverified" warning.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/config/records.hpp"
#include "core/json/value.hpp"
#include "glove/discovery/planner.hpp"
#include "glove/serial/connection.hpp"
#include "glove/serial/preparation/records.hpp"

namespace movra {

inline constexpr std::string_view kGloveIdentityUnverifiedCode = "glove_identity_unverified";

// What the direct preparation of one declaration is given.
struct DirectGloveRequest {
  DeviceSpec device;  // the normalized declaration the temporary driver is built from
  const GloveDeclaration& declaration;
  const SerialConnectionOptions& options;
  const PlannedGloveConnection* plan = nullptr;   // for an automatic declaration
  std::optional<std::string> port_description{};  // of the resolved port, when known
  std::optional<json::Object> connection{};       // carried into the result
};

[[nodiscard]] GlovePreparationOutcome prepare_direct_glove(PreparationContext& context,
                                                           DirectGloveRequest request);

// Checks a reported identity against the declaration, the configured serial
// number and the plan; every refusal is at stage identity_validation.
[[nodiscard]] std::expected<PreparedGloveDevice, ConfigResolutionError> check_reported_identity(
    const GloveDeclaration& declaration, const PlannedGloveConnection* plan,
    const std::optional<std::string>& configured_sn, std::optional<json::Object> connection,
    GloveDeviceInfo reported);

// The prepared device of a declaration planned on a glove behind a receiver.
[[nodiscard]] std::expected<PreparedGloveDevice, ConfigResolutionError> resolve_receiver_peer_identity(
    const GloveDeclaration& declaration, const PlannedGloveConnection& plan,
    std::optional<json::Object> connection);

void report_unverified_identity(DiagnosticsHub& diagnostics, const std::string& source_id, GloveSide side,
                                const std::string& port);

// One "system" / "glove_identity_resolved" record per enabled serial glove
// with a port and a side, saying whether its identity was verified.
void emit_glove_identity_resolved(std::span<const DeviceSpec> devices, const DebugTraceRecorder& debug_trace);

}  // namespace movra
