#pragma once
// The state that decides whether a runtime operation on a source may run:
// the e-stop state and the bound "safety/state" topic. The system engages no
// e-stop of its own; the admission rule honours the fields as they stand.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/models/safety.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"
#include "core/topic_pubsub/topic_slot.hpp"

namespace movra {

inline constexpr std::string_view kSafetyTopicTypeUnstable = "safety topic type must be stable";

struct OperationAdmission {
  // The reason given with an engaged e-stop; absent at build.
  std::optional<std::string> estop_reason;
  // The buffer the safety slot was bound in.
  std::shared_ptr<TopicBuffer> topic_buffer;
  // The slot of "safety/state"; nobody reads a value from it here.
  std::shared_ptr<TopicSlot<SafetyState>> safety_slot;
  bool estop_engaged = false;
};

namespace operation_admission {

// Binds "safety/state" (system identity) to SafetyState in `buffer` and
// returns the build-time admission: no e-stop, no reason. A buffer that has
// the key bound to another value type or identity stops with
// InvariantFailure("safety topic type must be stable"). Binding twice in one
// buffer gives the same slot.
[[nodiscard]] OperationAdmission bind_safety_topic(std::shared_ptr<TopicBuffer> buffer);

}  // namespace operation_admission

}  // namespace movra
