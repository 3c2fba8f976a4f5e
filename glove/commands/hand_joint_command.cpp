/*
 * Turns a hand joint command into JSON along two separate paths: written straight to a text
 * writer, where the order of the calls fixes the member order, or built in memory as a
 * json::Value. The string overload runs the writer overload on a writer of its own and takes the
 * text.
 */
#include "glove/commands/hand_joint_command.hpp"

#include <cmath>

namespace movra {

void HandJointCommand::serialize(json::TextWriter& out) const {
  out.begin_object();
  out.key("target").string(target.text());
  out.key("joints").begin_object();
  for (const auto& [name, angle] : joints) out.key(name).number(angle);
  out.end_object();
  out.key("timestamp").number(timestamp);
  out.key("source");
  if (source) {
    out.string(*source);
  } else {
    out.null();
  }
  out.key("metadata").value(json::Value(metadata));
  out.end_object();
}

std::string HandJointCommand::serialize() const {
  json::TextWriter out;
  serialize(out);
  return out.take();
}

std::expected<json::Value, ModelSerializationError> HandJointCommand::to_json_value() const {
  try {
    json::Value value = json::Value::object();
    value["target"] = target.text();
    json::Value joint_values = json::Value::object();
    for (const auto& [name, angle] : joints) joint_values[name] = json::finite_or_null(angle);
    value["joints"] = std::move(joint_values);
    value["timestamp"] = json::finite_or_null(timestamp);
    value["source"] = source ? json::Value(*source) : json::Value(nullptr);
    value["metadata"] = json::Value(metadata);
    return value;
  } catch (const std::exception& error) {
    // A standard exception raised while the value is built comes back as the error result instead
    // of reaching the caller.
    return std::unexpected(ModelSerializationError(error.what()));
  }
}

}  // namespace movra
