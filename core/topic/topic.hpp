#pragma once
// Topic keys and the descriptor that binds a key to whose data it carries.
// Each topic family has exactly one key form, produced by its builder, and a
// Topic refuses a key that does not encode its identity, so the topic store
// can trust that a source's or route's topics all name it in the same place.

#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/ids/ids.hpp"

namespace movra {

// Key builders, one per topic family. Pass them to Topic::source and
// Topic::route rather than formatting keys by hand.
// "device/{source}/raw"
[[nodiscard]] std::string device_raw_topic_key(const SourceId& source);
// "device/{source}/telemetry"
[[nodiscard]] std::string device_telemetry_topic_key(const SourceId& source);
// "device/{source}/imu"
[[nodiscard]] std::string device_imu_topic_key(const SourceId& source);
// "device/{source}/status"
[[nodiscard]] std::string device_status_topic_key(const SourceId& source);
// "device/{source}/{state_name}/state"
[[nodiscard]] std::string device_state_topic_key(const SourceId& source, std::string_view state_name);
// "output/{source}/to/{target}/command.joint_angles"
[[nodiscard]] std::string output_joint_angles_topic_key(const SourceId& source, const TargetId& target);
// "output/{source}/to/{target}/command.pose"
[[nodiscard]] std::string output_pose_topic_key(const SourceId& source, const TargetId& target);

// The fixed keys of the two system topics.
inline constexpr std::string_view kDiagnosticsEventsTopicKey = "diagnostics/events";
inline constexpr std::string_view kSafetyStateTopicKey = "safety/state";

// Whose data a topic carries: nobody's in particular, one source's, or one
// source-to-target route's. Equal when the variant and every held value are
// equal (target ids by all their fields).
class TopicIdentity {
 public:
  struct System {
    bool operator==(const System&) const = default;
  };
  struct Source {
    SourceId source;
    bool operator==(const Source&) const = default;
  };
  struct Route {
    SourceId source;
    TargetId target;
    bool operator==(const Route&) const = default;
  };
  using Variant = std::variant<System, Source, Route>;

  explicit TopicIdentity(Variant value) : value_(std::move(value)) {}

  [[nodiscard]] static TopicIdentity system() { return TopicIdentity(System{}); }
  [[nodiscard]] static TopicIdentity source(SourceId source) {
    return TopicIdentity(Source{std::move(source)});
  }
  [[nodiscard]] static TopicIdentity route(SourceId source, TargetId target) {
    return TopicIdentity(Route{std::move(source), std::move(target)});
  }

  [[nodiscard]] const Variant& value() const noexcept { return value_; }
  [[nodiscard]] bool is_system() const noexcept { return std::holds_alternative<System>(value_); }
  // The source of a Source or Route identity; null for System.
  [[nodiscard]] const SourceId* source_id() const noexcept;
  // The target of a Route identity; null otherwise.
  [[nodiscard]] const TargetId* target_id() const noexcept;

  bool operator==(const TopicIdentity&) const = default;

 private:
  Variant value_;
};

// One topic: a key together with the identity it encodes. Immutable once
// built and freely copied between threads. The value type is not part of it;
// the topic store fixes that when the key is first bound.
class Topic {
 public:
  // System identities accept any key. A Source key must have the source id
  // as its second segment and no "to" in the third; a Route key must read
  // <namespace>/<source>/to/<target>[/...]. A key that does not encode its
  // identity is a programming error: throws InvariantFailure with a fixed
  // text.
  [[nodiscard]] static Topic create(std::string key, TopicIdentity identity);

  // The topic of `source` whose key `build(source)` gives.
  template <class Builder>
    requires std::invocable<Builder&, const SourceId&>
  [[nodiscard]] static Topic source(const SourceId& source, Builder&& build) {
    std::string key = std::invoke(build, source);
    return create(std::move(key), TopicIdentity::source(source));
  }

  // The topic of the route from `source` to `target` whose key
  // `build(source, target)` gives.
  template <class Builder>
    requires std::invocable<Builder&, const SourceId&, const TargetId&>
  [[nodiscard]] static Topic route(const SourceId& source, const TargetId& target, Builder&& build) {
    std::string key = std::invoke(build, source, target);
    return create(std::move(key), TopicIdentity::route(source, target));
  }

  [[nodiscard]] const std::string& key() const noexcept { return key_; }
  [[nodiscard]] const TopicIdentity& identity() const noexcept { return identity_; }

  bool operator==(const Topic&) const = default;

 private:
  Topic(std::string key, TopicIdentity identity) : key_(std::move(key)), identity_(std::move(identity)) {}

  std::string key_;
  TopicIdentity identity_;
};

// The diagnostics stream and the safety state, both System topics.
[[nodiscard]] Topic diagnostics_events_topic();
[[nodiscard]] Topic safety_state_topic();

}  // namespace movra
