// The topic store's construction, its slot-control snapshot and the close
// passes built on it.

#include "core/topic_pubsub/topic_buffer.hpp"

#include <utility>

#include "core/models/status.hpp"

namespace movra {
namespace {

SourceLabelSet source_texts(std::span<const SourceId> sources) {
  SourceLabelSet texts;
  texts.reserve(sources.size());
  for (const SourceId& source : sources) {
    texts.insert(source.text());
  }
  return texts;
}

}  // namespace

std::expected<std::shared_ptr<TopicBuffer>, TopicError> TopicBuffer::create(
    std::uint64_t default_capacity, std::map<std::string, std::uint64_t> capacities) {
  if (default_capacity == 0) {
    return std::unexpected(TopicError(TopicError::InvalidCapacity{.key = std::nullopt, .capacity = 0}));
  }
  for (const auto& [key, capacity] : capacities) {
    if (capacity == 0) {
      return std::unexpected(TopicError(TopicError::InvalidCapacity{.key = key, .capacity = 0}));
    }
  }
  return std::shared_ptr<TopicBuffer>(new TopicBuffer(default_capacity, std::move(capacities)));
}

TopicBuffer::TopicBuffer(std::uint64_t default_capacity, std::map<std::string, std::uint64_t> capacities)
    : clock_(std::make_shared<TopicClock>()),
      default_capacity_(default_capacity),
      capacities_(std::move(capacities)) {}

std::uint64_t TopicBuffer::capacity_for(const std::string& key) const {
  const auto found = capacities_.find(key);
  return found != capacities_.end() ? found->second : default_capacity_;
}

std::vector<std::shared_ptr<TopicSlotControl>> TopicBuffer::slot_controls(
    std::optional<TopicValueTypeId> except) {
  auto slots = slots_.lock(kTopicSlotRegistryLockPoisoned);
  std::vector<std::shared_ptr<TopicSlotControl>> controls;
  controls.reserve(slots->size());
  for (const auto& [key, entry] : *slots) {
    if (entry.type_id != except) controls.push_back(entry.control);
  }
  return controls;
}

void TopicBuffer::close_all() {
  for (const auto& control : slot_controls()) {
    control->close_all();
  }
}

void TopicBuffer::close_for_sources(std::span<const SourceId> sources) {
  const SourceLabelSet texts = source_texts(sources);
  for (const auto& control : slot_controls()) {
    control->close_for_sources(texts);
  }
}

void TopicBuffer::clear_pending_for_sources(std::span<const SourceId> sources) {
  const SourceLabelSet texts = source_texts(sources);
  // A source's status is what tells its subscribers that it went away: a
  // lost link publishes {"connected":false,...} just before the runtime
  // clears the source, so the status slots keep what their workers hold
  // (a LatestOnly worker holds one value, the newest).
  for (const auto& control : slot_controls(topic_value_type_id<DeviceStatus>())) {
    control->clear_pending_for_sources(texts);
  }
}

}  // namespace movra
