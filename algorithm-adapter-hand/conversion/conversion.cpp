// Glove frame conversion: checks in the order timestamp, root, local, world,
// and within a pose position before quaternion before matrix.

#include "algorithm-adapter-hand/conversion/conversion.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string_view>

namespace movra::hand {

namespace {

// Decodes a JSON glove payload and fills an MhStepInput from it, stopping at the first value that
// fails a check. convert_feature_payload converts the root pose, then runs convert_map over the
// local and the world fingertips, and each pose passes through convert_pose. The results gather in
// a local record that is wrapped in a ConvertedFrame only once every check has passed. A name's
// position in this table is both its slot index and its mask bit, so the order must match the
// finger slots in mh_abi.h.
constexpr std::array<std::string_view, MH_FINGER_COUNT> kFingerSlots = {"thumb", "index", "middle", "ring",
                                                                        "pinky"};

std::unexpected<std::string> not_finite(std::string_view name) {
  return std::unexpected("movra_hand " + std::string(name) + " must be finite");
}

// `label` is "root_pose", or a map label and a finger; labels are only
// written out for a failure.
struct Label {
  std::string_view first;
  std::string_view finger;  // empty for the root pose

  [[nodiscard]] std::string text() const {
    return finger.empty() ? std::string(first) : std::string(first) + "." + std::string(finger);
  }
};

// Writes to out only after the last check, so a failed pose leaves its slot as it was.
std::expected<void, std::string> convert_pose(const GloveNodePose& pose, const Label& label,
                                              MhNodePose& out) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (!std::isfinite(pose.position[i]))
      return not_finite(label.text() + ".position[" + std::to_string(i) + "]");
  }
  for (std::size_t i = 0; i < 4; ++i) {
    if (!std::isfinite(pose.quaternion_xyzw[i])) {
      return not_finite(label.text() + ".quaternion_xyzw[" + std::to_string(i) + "]");
    }
  }
  // Scaling by the largest component first keeps the squares finite for
  // components near the largest double.
  double s = 0;
  for (const double c : pose.quaternion_xyzw) s = std::max(s, std::abs(c));
  // NaN is already ruled out, so s is zero only when all four components are zero; a tiny but
  // non-zero quaternion is still normalised.
  if (s == 0) return std::unexpected("movra_hand " + label.text() + " quaternion must have non-zero norm");
  double q[4];
  for (std::size_t i = 0; i < 4; ++i) q[i] = pose.quaternion_xyzw[i] / s;
  // One scaled component is now 1 or -1, so the sum of squares lies between 1 and 4 and the
  // division below is well defined. For {0, 0, 0, 2}, s is 2, q is {0, 0, 0, 1} and length is 1.
  const double length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
  const double x = q[0] / length, y = q[1] / length, z = q[2] / length, w = q[3] / length;
  const double m[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
                       2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
                       2 * (x * z - y * w),     2 * (y * z + w * x),     1 - 2 * (x * x + y * y)};
  for (const double entry : m) {
    if (!std::isfinite(entry)) {
      return std::unexpected("movra_hand " + label.text() + " rotation matrix must be finite");
    }
  }
  std::copy(pose.position.begin(), pose.position.end(), out.position);
  std::copy(std::begin(m), std::end(m), out.rotation);
  return {};
}

std::expected<std::uint32_t, std::string> convert_map(const FingerPoses& poses, const FingerMask& valid,
                                                      std::string_view map_label,
                                                      MhNodePose (&slots)[MH_FINGER_COUNT]) {
  std::uint32_t mask = 0;
  // Walking the table rather than the map ignores unknown finger names and fixes the order in
  // which faults are found, thumb to pinky.
  for (std::size_t i = 0; i < kFingerSlots.size(); ++i) {
    const std::string finger(kFingerSlots[i]);
    const auto pose = poses.find(finger);
    if (pose == poses.end()) continue;
    // Converted before the valid flag is looked up, so a finger marked invalid must still hold
    // finite numbers and still fills its slot.
    if (auto converted = convert_pose(pose->second, {map_label, kFingerSlots[i]}, slots[i]); !converted) {
      return std::unexpected(std::move(converted.error()));
    }
    const auto flag = valid.find(finger);
    // A finger without a flag counts as valid. With all five present and only ring false, bit 3
    // stays clear and the mask is 0x17.
    if (flag == valid.end() || flag->second) mask |= 1u << i;
  }
  return mask;
}

}  // namespace

ConvertedFrame::ConvertedFrame(GloveFeaturePayload payload, const MhStepInput& input)
    : payload_(std::move(payload)), input_(input) {
  point_at_payload();
}

ConvertedFrame::ConvertedFrame(ConvertedFrame&& other) noexcept
    : payload_(std::move(other.payload_)), input_(other.input_) {
  point_at_payload();
}

ConvertedFrame& ConvertedFrame::operator=(ConvertedFrame&& other) noexcept {
  payload_ = std::move(other.payload_);
  input_ = other.input_;
  point_at_payload();
  return *this;
}

// Must run after every change of payload_: a short string may keep its characters inside the
// object, so a move can change their address.
void ConvertedFrame::point_at_payload() noexcept {
  input_.glove_id.data = payload_.glove_id.data();
  input_.glove_id.len = payload_.glove_id.size();
}

std::expected<ConvertedFrame, std::string> convert_feature_payload(const json::Value& value,
                                                                   std::int32_t side) {
  auto payload = GloveFeaturePayload::from_json_value(value);
  if (!payload) return std::unexpected("invalid movra_hand glove payload: " + payload.error());
  MhStepInput input;
  // Slots of absent fingers and the padding field are never written later, so this is what makes
  // them zero.
  std::memset(&input, 0, sizeof input);
  if (!std::isfinite(payload->timestamp_sec)) return not_finite("timestamp_sec");
  if (auto root = convert_pose(payload->root_pose, {"root_pose", {}}, input.root); !root) {
    return std::unexpected(std::move(root.error()));
  }
  auto local = convert_map(payload->fingertip_local, payload->raw_valid_mask, "fingertip_local",
                           input.fingertip_local);
  if (!local) return std::unexpected(std::move(local.error()));
  auto world = convert_map(payload->fingertip_world, payload->raw_valid_mask, "fingertip_world",
                           input.fingertip_world);
  if (!world) return std::unexpected(std::move(world.error()));
  input.struct_size = sizeof(MhStepInput);
  input.abi_version = MH_ABI_VERSION;
  input.timestamp_sec = payload->timestamp_sec;
  input.side = side;
  input.fingertip_local_mask = *local;
  input.fingertip_world_mask = *world;
  // The payload is moved out last because the lines above still read it; the constructor then sets
  // the glove_id view, which is still null here.
  return ConvertedFrame(std::move(*payload), input);
}

}  // namespace movra::hand
