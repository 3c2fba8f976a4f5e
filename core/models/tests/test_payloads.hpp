// Two small payloads standing in for the glove's feature and IMU payloads:
// each writes its own object, so the envelope can be checked with either.
#pragma once

#include <string>
#include <string_view>

#include "core/json/writer.hpp"

namespace movra::testing {

struct FeatureLike {
  std::string glove_id;
  double timestamp_sec = 0.0;

  static constexpr std::string_view type_name() { return "movra_sdk_glove::payload::GloveFeaturePayload"; }
  void write_json(json::TextWriter& out) const {
    out.begin_object();
    out.key("glove_id").string(glove_id);
    out.key("timestamp_sec").number(timestamp_sec);
    out.end_object();
  }
  bool operator==(const FeatureLike&) const = default;
};

struct ImuLike {
  bool valid = false;
  double gyro = 0.0;

  static constexpr std::string_view type_name() { return "movra_sdk_glove::payload::GloveImuPayload"; }
  void write_json(json::TextWriter& out) const {
    out.begin_object();
    out.key("valid").boolean(valid);
    out.key("gyroscope_raw").begin_array().number(gyro).end_array();
    out.end_object();
  }
  bool operator==(const ImuLike&) const = default;
};

}  // namespace movra::testing
