// The telemetry envelope in which a device's decoded data travels on its
// topics ("device/{}/telemetry", "device/{}/imu") and reaches the
// application as JSON text.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace movra {

// Where and when a telemetry value comes from.
struct TelemetryMeta {
  std::string source;                     // the producing source's id text
  double timestamp = 0.0;                 // seconds, as the producer gives it
  std::optional<std::uint64_t> sequence;  // the producer's running number
  std::optional<std::string> frame_id;    // the glove producers leave it absent

  // {"source", "timestamp", then "sequence" and "frame_id" only when present}.
  // A missing member and a null one are different to some readers, so the
  // absent optionals are left out rather than written as null.
  void write_json(json::TextWriter& out) const;
  std::string to_json_text() const;

  // Reads the object form. "sequence" and "frame_id" may be missing or null
  // (both mean absent); "timestamp": null reads as NaN, since that is how a
  // non-finite time is written. Unknown members are skipped.
  static json::Read<TelemetryMeta> from_value(const json::Node& node);
  static json::Read<TelemetryMeta> from_value(const json::Value& value) {
    return from_value(json::Node(value));
  }

  bool operator==(const TelemetryMeta&) const = default;
};

// A payload that can stand in a telemetry envelope's text form: it writes its
// own JSON object, in its own member order, as the next value of `out`.
template <class T>
concept TelemetryPayload = requires(const T& payload, json::TextWriter& out) { payload.write_json(out); };

namespace detail {

// "movra_sdk_core::models::telemetry::Telemetry<" + T's name + ">", built at
// compile time so the topic store can keep it as static text.
template <class T>
struct TelemetryTypeName {
  static constexpr std::string_view prefix = "movra_sdk_core::models::telemetry::Telemetry<";
  static constexpr std::string_view inner = T::type_name();
  static constexpr auto storage = [] {
    std::array<char, prefix.size() + inner.size() + 1> out{};
    std::size_t at = 0;
    for (char c : prefix) out[at++] = c;
    for (char c : inner) out[at++] = c;
    out[at] = '>';
    return out;
  }();
  static constexpr std::string_view value{storage.data(), storage.size()};
};

}  // namespace detail

// One telemetry value: meta, the decoded payload and free-form quality
// indications. A plain value: copied or shared whole, never changed once
// published.
template <class T>
struct Telemetry {
  TelemetryMeta meta;
  T payload;
  json::Object quality;  // ordered by key

  // The qualified name the topic store reports in type mismatches.
  static constexpr std::string_view type_name()
    requires requires { T::type_name(); }
  {
    return detail::TelemetryTypeName<T>::value;
  }

  // {"meta", "payload" (the payload's own form), "quality" (in key order)}.
  void write_json(json::TextWriter& out) const
    requires TelemetryPayload<T>
  {
    out.begin_object();
    out.key("meta");
    meta.write_json(out);
    out.key("payload");
    payload.write_json(out);
    out.key("quality").begin_object();
    for (const auto& [key, value] : quality) out.key(key).value(value);
    out.end_object();
    out.end_object();
  }

  // The compact text form, as handed to the application.
  std::string to_json_text() const
    requires TelemetryPayload<T>
  {
    json::TextWriter out;
    write_json(out);
    return out.take();
  }

  bool operator==(const Telemetry&) const = default;
};

}  // namespace movra
