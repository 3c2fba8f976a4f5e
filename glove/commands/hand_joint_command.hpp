#pragma once
// The joint-angle command for one robot hand target, made from one glove
// frame. It is only ever written out (topic values, debug records), so it has
// two writers and no reader.

#include <expected>
#include <map>
#include <optional>
#include <string>

#include "core/errors/model_serialization_error.hpp"
#include "core/ids/ids.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/topic_pubsub/topic_value_name.hpp"

namespace movra {

struct HandJointCommand {
  TargetId target;
  std::map<std::string, double> joints;  // ascending byte order of the names
  double timestamp = 0.0;                // seconds, of the glove frame the result came from
  std::optional<std::string> source;     // the producer
  json::Object metadata;

  static constexpr std::string_view type_name() { return topic_value_names::kHandJointCommand; }

  // {"target","joints","timestamp","source","metadata"} in that order, with
  // no white space; numbers in their shortest round-trip form (a whole
  // number keeps ".0"), non-finite numbers and an absent source as null.
  [[nodiscard]] std::string serialize() const;
  void serialize(json::TextWriter& out) const;

  // The same members as a value (whose object keeps them in key order); a
  // non-finite number becomes null.
  [[nodiscard]] std::expected<json::Value, ModelSerializationError> to_json_value() const;

  bool operator==(const HandJointCommand&) const = default;
};

}  // namespace movra
