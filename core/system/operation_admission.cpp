// Binding the safety topic for the robot system's admission state.
#include "core/system/operation_admission.hpp"

#include <utility>

#include "core/topic/topic.hpp"
#include "platform/invariant.hpp"

namespace movra::operation_admission {

// Binds the topic's slot while the buffer pointer is still held here, and only then moves both
// into the result, so the returned admission shares ownership of the buffer and of the slot.
OperationAdmission bind_safety_topic(std::shared_ptr<TopicBuffer> buffer) {
  auto slot = buffer->slot<SafetyState>(safety_state_topic());
  if (!slot) throw InvariantFailure(std::string(kSafetyTopicTypeUnstable));
  return OperationAdmission{
      .estop_reason = std::nullopt,
      .topic_buffer = std::move(buffer),
      .safety_slot = std::move(*slot),
      .estop_engaged = false,
  };
}

}  // namespace movra::operation_admission
