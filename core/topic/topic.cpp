// Topic key forms and the check that a key encodes its identity.

#include "core/topic/topic.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>

#include "platform/invariant.hpp"

namespace movra {

namespace {

// The first segments of a key, which are all the identity checks look at.
// Empty segments count: "a//b" has three.
struct LeadingSegments {
  // Four segments are enough for the longest check, namespace/source/to/target.
  static constexpr std::size_t kKept = 4;
  // Views into the key that was split, so they hold only while that string is alive and unchanged.
  std::array<std::string_view, kKept> segments{};
  std::size_t count = 0;  // number of segments, counted no further than kKept + 1
};

// Splits at each "/", and an empty key gives one empty segment. "output/s/to/h/a/b" stops with a
// count of 5: the fifth segment is counted but not stored, and the rest is not scanned.
LeadingSegments leading_segments(std::string_view key) {
  LeadingSegments out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = key.find('/', start);
    const std::string_view segment =
        key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (out.count < LeadingSegments::kKept) {
      out.segments[out.count] = segment;
    }
    ++out.count;
    if (slash == std::string_view::npos || out.count > LeadingSegments::kKept) {
      return out;
    }
    start = slash + 1;
  }
}

// "device/s" is enough for source "s". A third segment "to" is refused even with nothing after it,
// so a source key cannot read as the start of a route.
bool encodes_source(const LeadingSegments& k, const SourceId& source) {
  return k.count >= 2 && k.segments[1] == source.text() && !(k.count > 2 && k.segments[2] == "to");
}

// Anything after the target is left unchecked, so a key may end there or carry more segments.
bool encodes_route(const LeadingSegments& k, const SourceId& source, const TargetId& target) {
  return k.count >= 4 && k.segments[1] == source.text() && k.segments[2] == "to" &&
         k.segments[3] == target.text();
}

// Sums the sizes first so that the appends fit in the reserved space.
std::string join(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (const std::string_view part : parts) {
    size += part.size();
  }
  std::string out;
  out.reserve(size);
  for (const std::string_view part : parts) {
    out.append(part);
  }
  return out;
}

}  // namespace

std::string device_raw_topic_key(const SourceId& source) { return join({"device/", source.text(), "/raw"}); }

std::string device_telemetry_topic_key(const SourceId& source) {
  return join({"device/", source.text(), "/telemetry"});
}

std::string device_imu_topic_key(const SourceId& source) { return join({"device/", source.text(), "/imu"}); }

std::string device_status_topic_key(const SourceId& source) {
  return join({"device/", source.text(), "/status"});
}

// The state name goes in as it stands: a "/" in it adds segments, and the name "to" gives a key
// that Topic::create refuses for a Source identity.
std::string device_state_topic_key(const SourceId& source, std::string_view state_name) {
  return join({"device/", source.text(), "/", state_name, "/state"});
}

std::string output_joint_angles_topic_key(const SourceId& source, const TargetId& target) {
  return join({"output/", source.text(), "/to/", target.text(), "/command.joint_angles"});
}

std::string output_pose_topic_key(const SourceId& source, const TargetId& target) {
  return join({"output/", source.text(), "/to/", target.text(), "/command.pose"});
}

// The pointer leads into this identity, so it must not outlive it or be kept across an assignment
// to it.
const SourceId* TopicIdentity::source_id() const noexcept {
  if (const auto* s = std::get_if<Source>(&value_)) {
    return &s->source;
  }
  if (const auto* r = std::get_if<Route>(&value_)) {
    return &r->source;
  }
  return nullptr;
}

const TargetId* TopicIdentity::target_id() const noexcept {
  const auto* r = std::get_if<Route>(&value_);
  return r != nullptr ? &r->target : nullptr;
}

// A System identity matches neither branch and passes unchecked.
Topic Topic::create(std::string key, TopicIdentity identity) {
  if (const auto* s = std::get_if<TopicIdentity::Source>(&identity.value())) {
    if (!encodes_source(leading_segments(key), s->source)) {
      throw InvariantFailure(
          "source Topic key must encode the complete source immediately after its namespace without a "
          "target route");
    }
  } else if (const auto* r = std::get_if<TopicIdentity::Route>(&identity.value())) {
    if (!encodes_route(leading_segments(key), r->source, r->target)) {
      throw InvariantFailure(
          "target Topic key must encode the complete source/to/target route immediately after its "
          "namespace");
    }
  }
  // The moves come last because the segments view the key, and the source and target being
  // compared live inside the identity.
  return Topic(std::move(key), std::move(identity));
}

// The constant is a string view, so each call makes its own string for the new topic to own.
Topic diagnostics_events_topic() {
  return Topic::create(std::string(kDiagnosticsEventsTopicKey), TopicIdentity::system());
}

Topic safety_state_topic() {
  return Topic::create(std::string(kSafetyStateTopicKey), TopicIdentity::system());
}

}  // namespace movra
