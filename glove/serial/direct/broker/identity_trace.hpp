#pragma once
// The debug record of each identity frame a direct glove answers with
// (module "device", event "identity_frame"): the summary names the glove,
// the full form adds its firmware, model and where its hand came from.
// Never sampled, and it waits for room rather than being dropped, as these
// frames are rare and say which glove a session talked to.

#include <string_view>

#include "core/json/value.hpp"
#include "core/observability/debug/recorder.hpp"
#include "glove/serial/direct/device_info.hpp"

namespace movra {

// {"canonical_sn", "device_type", "hand", "message_type": "id"}.
[[nodiscard]] json::Value summarize_identity_frame(const GloveDeviceInfo& identity);
// The summary with "firmware_version", "hand_source" and "model".
[[nodiscard]] json::Value project_identity_frame(const GloveDeviceInfo& identity);

// Records `identity` for `source`; nothing while the recorder is inactive
// or does not record the module "device".
void record_identity_frame(const DebugTraceRecorder& recorder, std::string_view source,
                           const GloveDeviceInfo& identity);

}  // namespace movra
