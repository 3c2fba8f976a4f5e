#pragma once
// Glove frames for the native hand library: the glove feature payload read
// from its JSON value, every number that reaches the library checked, each
// node pose turned from position plus quaternion into position plus rotation
// matrix, all laid out in one fixed MhStepInput record.

#include <cstdint>
#include <expected>
#include <string>

#include "algorithm-adapter-hand/native/mh_abi.h"
#include "core/json/value.hpp"
#include "glove/payload/payload.hpp"

namespace movra::hand {

// The decoded payload together with its step input. The input's glove_id
// view points into the payload's text, so the input may be handed to the
// library only while this object exists; moving it keeps the view right.
class ConvertedFrame {
 public:
  ConvertedFrame(GloveFeaturePayload payload, const MhStepInput& input);
  ConvertedFrame(ConvertedFrame&& other) noexcept;
  ConvertedFrame& operator=(ConvertedFrame&& other) noexcept;
  ConvertedFrame(const ConvertedFrame&) = delete;
  ConvertedFrame& operator=(const ConvertedFrame&) = delete;

  [[nodiscard]] const GloveFeaturePayload& payload() const noexcept { return payload_; }
  [[nodiscard]] const MhStepInput& input() const noexcept { return input_; }

 private:
  void point_at_payload() noexcept;

  GloveFeaturePayload payload_;
  MhStepInput input_;
};

// Converts one glove frame for the target side (0 right, 1 left, written
// unchanged; the payload's own hand_side is not consulted). The value is
// only read. The first failed check gives the text; nothing partial is made.
[[nodiscard]] std::expected<ConvertedFrame, std::string> convert_feature_payload(const json::Value& value,
                                                                                 std::int32_t side);

}  // namespace movra::hand
