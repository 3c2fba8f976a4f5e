// Text and value forms of the device status records.
#include "core/models/status.hpp"

#include "core/models/json_support.hpp"

namespace movra {

// Members go out in the order of the calls, so the text starts with "device_type", while
// serialize() gives key order. A change to the member set has to be made in both.
void DeviceStatus::write_json(json::TextWriter& out) const {
  out.begin_object();
  out.key("device_type").string(device_type);
  out.key("connected").boolean(connected);
  out.key("stale").boolean(stale);
  out.key("timestamp").number(timestamp);
  out.key("last_error");
  models_detail::write_text_or_null(out, last_error);
  out.key("reconnect_count").number(reconnect_count);
  out.key("fields").begin_object();
  // An empty map still yields "fields":{}, since the object is opened before the loop and closed
  // after it.
  for (const auto& [key, value] : fields) out.key(key).value(value);
  out.end_object();
  out.end_object();
}

std::string DeviceStatus::to_json_text() const {
  json::TextWriter out;
  write_json(out);
  return out.take();
}

json::Value DeviceStatus::serialize() const {
  json::Value v = json::Value::object();
  v["device_type"] = device_type;
  v["connected"] = connected;
  v["stale"] = stale;
  // A NaN or infinite time is turned into null before it is stored.
  v["timestamp"] = models_detail::finite_or_null(timestamp);
  v["last_error"] = models_detail::text_or_null(last_error);
  v["reconnect_count"] = reconnect_count;
  v["fields"] = json::Value(fields);
  return v;
}

DeviceHealth DeviceHealth::from_status(const DeviceStatus& status) {
  // Initialised by position: connected and stale are both bool, so reordering them in the struct
  // would swap them here without a compile error.
  return DeviceHealth{status.connected, status.stale, status.last_error};
}

void DeviceHealth::write_json(json::TextWriter& out) const {
  out.begin_object();
  out.key("connected").boolean(connected);
  out.key("stale").boolean(stale);
  out.key("last_error");
  models_detail::write_text_or_null(out, last_error);
  out.end_object();
}

std::string DeviceHealth::to_json_text() const {
  json::TextWriter out;
  write_json(out);
  return out.take();
}

}  // namespace movra
