#pragma once
// Receiver preparation: a glove declared on a port that carries a receiver
// dongle is bound to exactly one online glove peer of that receiver, probed
// once per port and run. No matching peer online defers the declaration
// with a warning instead of failing the whole configuration.

#include <optional>
#include <string>
#include <string_view>

#include "core/config/records.hpp"
#include "core/json/value.hpp"
#include "glove/serial/preparation/records.hpp"

namespace movra {

inline constexpr std::string_view kReceiverPeerOfflineCode = "receiver_peer_offline";
inline constexpr std::string_view kPlannedReceiverPeerOfflineMessage =
    "configured Receiver glove peer is offline; turn on the glove and rebuild the SDK";
inline constexpr std::string_view kReceiverReportMissing = "receiver report was just inserted";

// The debug projection of a "connection_issue" record of an offline peer:
// {"device_type": "glove", "message": ..., "reason": "receiver_peer_offline",
// "stage": "config_resolution"}.
[[nodiscard]] json::Value receiver_peer_offline_fields(std::string_view message);

// `connection` is carried into the prepared device unchanged; `device` names
// the port the endpoint is made for.
[[nodiscard]] GlovePreparationOutcome select_receiver_peer(PreparationContext& context,
                                                           const GloveDeclaration& declaration,
                                                           std::optional<json::Object> connection,
                                                           const std::string& port, const DeviceSpec& device);

// The warning and the debug record for a planned receiver peer that is
// offline.
void report_receiver_peer_offline(PreparationContext& context);

}  // namespace movra
