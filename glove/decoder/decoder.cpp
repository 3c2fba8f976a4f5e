// Decoding one glove frame, the general path: any accepted form of a JSON
// frame read through the JSON reader, and the receiver's raw frames. The
// glove's own pose lines go first through the fast reader
// (fixed_shape_reader.cpp), which hands back what this path would give.
#include "glove/decoder/decoder.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "core/json/reader.hpp"
#include "core/json/utf8.hpp"
#include "core/text/ascii_case.hpp"
#include "glove/decoder/fixed_shape_reader.hpp"
#include "platform/clock.hpp"

namespace movra {

namespace decoder_detail {

namespace {
// Shared divisor for micrometres to metres and for quaternion components in micro-units.
constexpr double kMicro = 1'000'000.0;
}  // namespace

// Works on its own copy, so the caller's array is unchanged: 25000 becomes 0.025.
std::array<double, 3> micrometres_to_metres(std::array<double, 3> p) {
  for (double& c : p) c /= kMicro;
  return p;
}

// w, x, y, z, in micro-units when any component exceeds 1.5; normalised.
std::optional<std::array<double, 4>> unit_quaternion(std::array<double, 4> components) {
  std::optional<std::array<double, 4>> q = components;
  bool micro = false;
  // A component of a unit quaternion never exceeds 1, so anything above 1.5 must be scaled:
  // {1000000, 0, 0, 0} becomes {1, 0, 0, 0}. One large component scales all four, which keeps
  // their ratios. NaN fails this comparison and is caught by the norm check below.
  for (const double c : *q) micro = micro || std::abs(c) > 1.5;
  if (micro) {
    for (double& c : *q) c /= kMicro;
  }
  // A component of about 1.4e154 or more (after the micro-unit scaling)
  // overflows the squares: an infinite norm would divide the quaternion down
  // to zero, so it is refused like a norm that is too small.
  const double norm =
      std::sqrt((*q)[0] * (*q)[0] + (*q)[1] * (*q)[1] + (*q)[2] * (*q)[2] + (*q)[3] * (*q)[3]);
  // Refuses an all-zero quaternion, which has no direction to normalise, and NaN or infinite
  // components, which make the norm non-finite.
  if (!std::isfinite(norm) || !(norm > 1e-9)) return std::nullopt;
  for (double& c : *q) c /= norm;
  return q;
}

}  // namespace decoder_detail

namespace {

using decoder_detail::micrometres_to_metres;
using decoder_detail::unit_quaternion;

// Pi divided by 180.
constexpr double kDegreesToRadians = 0.017453292519943295;

// Names the JSON type for the failure fields. Integer and floating values both fall to the default
// and read as "number".
std::string_view type_name(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::null:
      return "null";
    case json::Value::value_t::boolean:
      return "bool";
    case json::Value::value_t::string:
      return "string";
    case json::Value::value_t::array:
      return "array";
    case json::Value::value_t::object:
      return "object";
    default:
      return "number";
  }
}

json::Object fields_of(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Object out;
  for (const auto& [key, value] : members) out.emplace(key, value);
  return out;
}

GloveDecodeFailure failure(std::string message, std::string reason, json::Object fields) {
  return GloveDecodeFailure{std::move(message), std::move(reason), std::move(fields)};
}

// The first `n` elements of an array of at least `n` numbers.
template <std::size_t N>
std::optional<std::array<double, N>> numbers(const json::Value& value, std::size_t from = 0) {
  // Reads elements `from` to `from + N - 1` and ignores what follows. With N = 3 and from = 4 the
  // array needs at least 7 elements.
  if (!value.is_array() || value.size() < from + N) return std::nullopt;
  std::array<double, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const json::Value& element = value[from + i];
    if (!element.is_number()) return std::nullopt;
    out[i] = element.get<double>();
    if (!std::isfinite(out[i])) return std::nullopt;
  }
  return out;
}

// Accepts a boolean or an integer, where any nonzero integer means true. A float such as 1.0, a
// string or null gives no value, and the caller then refuses the entry.
std::optional<bool> valid_flag(const json::Value& value) {
  if (value.is_boolean()) return value.get<bool>();
  // Tested before the general integer case, which also matches unsigned values. Anything above the
  // signed 64-bit maximum is refused here, so the signed read below never sees it.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return n != 0;
  }
  if (value.is_number_integer()) return value.get<std::int64_t>() != 0;
  return std::nullopt;
}

std::optional<std::array<double, 4>> quaternion(const json::Value& value, std::size_t from = 0) {
  auto q = numbers<4>(value, from);
  if (!q) return std::nullopt;
  return unit_quaternion(*q);
}

// Roll, pitch and yaw in milli-degrees: about x, then y, then z.
std::array<double, 4> from_roll_pitch_yaw(const std::array<double, 3>& milli_degrees) {
  // Milli-degrees to degrees to radians, then halved, because a quaternion is built from half
  // angles. A roll of 90000 gives a = pi/4, so with no pitch or yaw w and x are both about 0.7071.
  const double a = milli_degrees[0] / 1000.0 * kDegreesToRadians / 2.0;
  const double b = milli_degrees[1] / 1000.0 * kDegreesToRadians / 2.0;
  const double c = milli_degrees[2] / 1000.0 * kDegreesToRadians / 2.0;
  const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b), cc = std::cos(c),
               sc = std::sin(c);
  // Ordered w, x, y, z. The result already has unit length up to rounding, so it does not pass
  // through unit_quaternion.
  return {ca * cb * cc + sa * sb * sc, sa * cb * cc - ca * sb * sc, ca * sb * cc + sa * cb * sc,
          ca * cb * sc - sa * sb * cc};
}

// The order of `keys` is the priority. The first key present wins even if its value later proves
// unusable; the next spelling is not tried. The result points into `object` and must not outlive
// it.
const json::Value* first_member(const json::Value& object, std::initializer_list<std::string_view> keys) {
  for (const std::string_view key : keys) {
    if (const json::Value* member = json::find_member(object, key)) return member;
  }
  return nullptr;
}

// Reads one finger from either a positional array or an object with named members. No value means
// the whole entry is refused; a malformed optional member is not skipped. `quaternion_form`
// matters only for arrays, since an object shows its orientation form by its keys.
std::optional<FingerSample> parse_entry(const json::Value& entry, bool quaternion_form) {
  FingerSample sample;
  if (entry.is_array()) {
    if (quaternion_form) {
      // The flag is at index 0, the position at 1 to 3 and the quaternion at 4 to 7.
      if (entry.size() != 9) return std::nullopt;
    } else if (entry.size() < 4) {
      return std::nullopt;
    }
    auto valid = valid_flag(entry[0]);
    auto position = numbers<3>(entry, 1);
    if (!valid || !position) return std::nullopt;
    sample.valid = *valid;
    sample.position = micrometres_to_metres(*position);
    if (quaternion_form) {
      auto q = quaternion(entry, 4);
      if (!q) return std::nullopt;
      sample.orientation_wxyz = *q;
    } else if (entry.size() >= 7) {
      // Angles sit at indices 4 to 6, so an array of 4 to 6 elements keeps the sample's default
      // orientation. For example, [1, 25000, 0, 0, 0, 0, 90000] is valid, at x = 0.025 m, turned
      // 90 degrees about z.
      auto angles = numbers<3>(entry, 4);
      if (!angles) return std::nullopt;
      sample.orientation_wxyz = from_roll_pitch_yaw(*angles);
    }
    return sample;
  }
  if (!entry.is_object()) return std::nullopt;
  // Without a flag the sample keeps its default validity, but a flag that cannot be read refuses
  // the entry.
  if (const json::Value* flag = first_member(entry, {"v", "valid"})) {
    auto valid = valid_flag(*flag);
    if (!valid) return std::nullopt;
    sample.valid = *valid;
  }
  // The position is the one member an object entry must have.
  const json::Value* position = first_member(entry, {"p", "pos_milli_mm", "position"});
  if (position == nullptr) return std::nullopt;
  auto metres = numbers<3>(*position);
  if (!metres) return std::nullopt;
  sample.position = micrometres_to_metres(*metres);
  // Angles take priority over a quaternion when both are present, and malformed angles refuse the
  // entry without falling back to it. With neither, the default orientation stays.
  if (const json::Value* angles = json::find_member(entry, "a")) {
    auto rpy = numbers<3>(*angles);
    if (!rpy) return std::nullopt;
    sample.orientation_wxyz = from_roll_pitch_yaw(*rpy);
  } else if (const json::Value* q = first_member(entry, {"u", "quat_micro", "quat"})) {
    auto unit = quaternion(*q);
    if (!unit) return std::nullopt;
    sample.orientation_wxyz = *unit;
  }
  return sample;
}

// Takes the number as it stands, with no unit conversion. A missing or non-numeric "ts" is not an
// error: filter_into_payload then uses the wall clock.
std::optional<double> frame_seconds(const json::Value& frame) {
  if (const json::Value* ts = json::find_member(frame, "ts"); ts != nullptr && ts->is_number()) {
    return ts->get<double>();
  }
  return std::nullopt;
}

// A clock reading of zero or less becomes 0.0, so the time is never negative.
double wall_seconds() {
  const std::int64_t ns = platform::wall_clock_unix_ns();
  return ns > 0 ? static_cast<double>(ns) / 1e9 : 0.0;
}

bool is_integer(const json::Value& value) { return value.is_number_integer(); }

// Ends in one of three results: absent, rejected with a reason, or a payload. A rejection does not
// fail the frame, because decode_frame returns it beside the decoded pose.
GloveImuDecode read_imu(const json::Value& frame) {
  using Rejected = GloveImuDecode::Rejected;
  const json::Value* imu = json::find_member(frame, "imu");
  if (imu == nullptr) return {GloveImuDecode::Absent{}};
  if (!imu->is_array()) {
    return {Rejected{"imu_not_array", fields_of({{"value_type", std::string(type_name(*imu))}})}};
  }
  if (imu->size() != 7) {
    return {Rejected{"imu_length_mismatch", fields_of({{"expected", 7}, {"actual", imu->size()}})}};
  }
  const json::Value& validity = (*imu)[0];
  // Stricter than valid_flag: true, 1.0 and 2 are all refused.
  const bool zero_or_one =
      is_integer(validity) && (validity.is_number_unsigned() ? validity.get<std::uint64_t>() <= 1
                                                             : validity.get<std::int64_t>() == 0);
  if (!zero_or_one) {
    return {Rejected{"imu_invalid_validity",
                     fields_of({{"index", 0}, {"value_type", std::string(type_name(validity))}})}};
  }
  std::array<std::int16_t, 6> axes{};
  for (std::size_t i = 1; i < 7; ++i) {
    const json::Value& axis = (*imu)[i];
    // The unsigned case is compared as unsigned, because a huge value read as signed could wrap to
    // a negative one. The limits are those of int16: -32768 passes and 32768 does not.
    bool in_range = false;
    if (axis.is_number_unsigned()) {
      in_range = axis.get<std::uint64_t>() <= 32767;
    } else if (axis.is_number_integer()) {
      const auto v = axis.get<std::int64_t>();
      in_range = v >= -32768 && v <= 32767;
    }
    if (!in_range) {
      return {Rejected{"imu_axis_out_of_range",
                       fields_of({{"index", i}, {"value_type", std::string(type_name(axis))}})}};
    }
    // The range check above makes this narrowing lossless. Index 0 is the validity, hence the
    // shift by one.
    axes[i - 1] = static_cast<std::int16_t>(axis.get<std::int64_t>());
  }
  // Elements 1 to 3 are the gyroscope and 4 to 6 the accelerometer, kept as raw counts. A validity
  // of 0 still gives a payload, marked not valid.
  return {GloveImuPayload{.valid = validity.get<std::int64_t>() == 1,
                          .gyroscope_raw = {axes[0], axes[1], axes[2]},
                          .accelerometer_raw = {axes[3], axes[4], axes[5]}}};
}

}  // namespace

// Matches exactly, including case. The index is the same one that orders the finger entries and
// samples of a frame.
std::optional<std::size_t> parse_finger_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kGloveFingerNames.size(); ++i) {
    if (kGloveFingerNames[i] == name) return i;
  }
  return std::nullopt;
}

// The state sits behind a shared pointer, which lets the const decode methods lock and change it.
GloveDecoder::GloveDecoder(std::string glove_id, GloveSide side, GloveDecoderSettings settings)
    : glove_id_(std::move(glove_id)),
      side_(side),
      settings_(settings),
      state_(std::make_shared<platform::Mutex<GloveDecoderState>>()) {}

GloveDecoder GloveDecoder::create(std::string glove_id, GloveSide side, GloveDecoderSettings settings) {
  return GloveDecoder(std::move(glove_id), side, settings);
}

void GloveDecoder::clear_failure() const {
  auto state = state_->lock(kGloveDecoderStateLockPoisoned);
  state->failure_reason.reset();
  state->failure_fields.clear();
}

// Keeps the reason and fields for the last_failure accessors, replacing those of an earlier
// failure. The message is not stored; it goes only into the returned error.
GloveDecodeError GloveDecoder::record_failure(GloveDecodeFailure failure) const {
  auto state = state_->lock(kGloveDecoderStateLockPoisoned);
  state->failure_reason = std::move(failure.reason);
  state->failure_fields = std::move(failure.fields);
  return GloveDecodeError{std::move(failure.message)};
}

// Returns a copy made under the lock. The fields are fetched by a separate call with its own lock,
// so the two belong together only if no decode runs in between.
std::optional<std::string> GloveDecoder::last_failure_reason() const {
  return state_->lock(kGloveDecoderStateLockPoisoned)->failure_reason;
}

json::Object GloveDecoder::last_failure_fields() const {
  return state_->lock(kGloveDecoderStateLockPoisoned)->failure_fields;
}

// Clears the previous failure, checks the encoding, then tries the fast reader and finally the
// general JSON path. The IMU result is delivered only with a pose that decoded.
std::expected<DecodedGloveFrame, GloveDecodeError> GloveDecoder::decode_frame(std::string_view bytes) const {
  clear_failure();
  if (auto fault = json::utf8_fault(bytes)) {
    return std::unexpected(record_failure(
        failure("glove frame is not UTF-8", "json_decode_error", fields_of({{"error", *fault}}))));
  }
  const std::string_view text = text::trim_ascii_space(bytes);
  // A line for the other hand is left to the general path, which records the side mismatch.
  if (auto line = decoder_detail::read_fixed_shape_line(text); line && line->side == side_) {
    // All five samples are present, so the filter gives a payload and the history is not updated a
    // second time by the path below.
    auto payload = filter_into_payload(line->samples, 5, line->seconds);
    if (payload) return DecodedGloveFrame{std::move(*payload), std::move(line->imu)};
  }
  auto frame = json::parse(text);
  if (!frame) {
    const std::string error = frame.error().message();
    return std::unexpected(record_failure(
        failure("invalid glove JSON frame: " + error, "json_decode_error", fields_of({{"error", error}}))));
  }
  auto payload = decode_glove_json_frame(*frame);
  // The callee has already recorded this failure, so the error is only passed on.
  if (!payload) return std::unexpected(std::move(payload).error());
  return DecodedGloveFrame{std::move(*payload), read_imu(*frame)};
}

// Checks the object, message type, hand side and finger count in that order, and the first failure
// is the one recorded. None of these touches the filter history; only the finger entries do.
std::expected<GloveFeaturePayload, GloveDecodeError> GloveDecoder::decode_glove_json_frame(
    const json::Value& frame) const {
  auto refuse = [&](std::string message, std::string reason, json::Object fields) {
    return std::unexpected(record_failure(failure(std::move(message), std::move(reason), std::move(fields))));
  };
  const std::string configured(to_text(side_));
  if (!frame.is_object()) {
    return refuse("glove frame must be a JSON object", "not_json_object",
                  fields_of({{"value_type", std::string(type_name(frame))}}));
  }
  const json::Value* type = json::find_member(frame, "t");
  // A missing or non-string type becomes empty text and is refused below like an unknown one.
  const std::string message_type = type != nullptr && type->is_string() ? type->get<std::string>() : "";
  if (message_type != "p" && message_type != "o" && message_type != "pose" && message_type != "overview") {
    return refuse("unsupported glove message type", "unsupported_message_type",
                  fields_of({{"message_type", message_type}}));
  }
  const json::Value* hand = json::find_member(frame, "h");
  if (hand == nullptr) {
    return refuse("glove frame hand side is missing", "missing_hand_side",
                  fields_of({{"expected_side", configured}}));
  }
  const std::string raw_side = hand->is_string() ? hand->get<std::string>() : "";
  // Case and surrounding space do not matter, so " L " means left.
  const std::string side_text = text::ascii_lower(text::trim_ascii_space(raw_side));
  if (!hand->is_string() || (side_text != "l" && side_text != "r")) {
    return refuse("glove frame hand side is invalid", "unknown_hand_side",
                  fields_of({{"raw_hand_side", raw_side}}));
  }
  const GloveSide side = side_text == "l" ? GloveSide::Left : GloveSide::Right;
  if (side != side_) {
    const std::string frame_side(to_text(side));
    return refuse("glove frame side " + frame_side + " does not match configured side " + configured,
                  "side_mismatch", fields_of({{"expected_side", configured}, {"frame_side", frame_side}}));
  }
  // The mere presence of "fsq" selects the quaternion form. If it is not an array the count is 0
  // and the frame is refused, even when "fs" is also there.
  const bool quaternion_form = json::find_member(frame, "fsq") != nullptr;
  const json::Value* fingers = json::find_member(frame, quaternion_form ? "fsq" : "fs");
  // Entries beyond the fifth are allowed and ignored.
  const std::size_t count = fingers != nullptr && fingers->is_array() ? fingers->size() : 0;
  if (count < 5) {
    return refuse("glove frame has too few finger entries", "finger_count_mismatch",
                  fields_of({{"expected", 5}, {"actual", count}}));
  }

  // Parse outside the state lock, up to the first invalid entry; only the
  // filter, which cannot throw, runs under it. The fingers before a refused
  // entry still update the history, as a unit with respect to other frames.
  std::array<FingerSample, 5> samples;
  // Counts the good entries and so is also the index of the first bad one. If entry 2 is invalid,
  // fingers 0 and 1 are filtered and finger 2 is named in the failure.
  std::size_t parsed = 0;
  while (parsed < 5) {
    auto sample = parse_entry((*fingers)[parsed], quaternion_form);
    if (!sample) break;
    samples[parsed++] = *sample;
  }
  auto payload = filter_into_payload(samples, parsed, frame_seconds(frame));
  if (!payload) return std::unexpected(refuse_finger_entry(parsed));
  return std::move(*payload);
}

// The raw counterpart of the JSON path: the values are already typed, so only the side and the
// numbers are checked. Such a frame passes no time, so its payload gets the wall clock.
std::expected<GloveFeaturePayload, GloveDecodeError> GloveDecoder::decode_raw_frame(
    const RawGloveFrame& frame) const {
  if (frame.side != side_) {
    const std::string configured(to_text(side_));
    const std::string frame_side(to_text(frame.side));
    return std::unexpected(record_failure(
        failure("glove frame side " + frame_side + " does not match configured side " + configured,
                "side_mismatch", fields_of({{"expected_side", configured}, {"frame_side", frame_side}}))));
  }
  std::array<FingerSample, 5> samples;
  std::size_t parsed = 0;
  for (; parsed < 5; ++parsed) {
    const RawFingerEntry& entry = frame.fingers[parsed];
    const auto q = unit_quaternion(entry.quaternion_wxyz);
    // unit_quaternion does not see the position, which therefore needs its own finite check.
    if (!q || !std::ranges::all_of(entry.position_micrometres, [](double c) { return std::isfinite(c); }) ||
        !std::ranges::all_of(entry.quaternion_wxyz, [](double c) { return std::isfinite(c); })) {
      break;
    }
    samples[parsed] = FingerSample{.valid = entry.valid,
                                   .position = micrometres_to_metres(entry.position_micrometres),
                                   .orientation_wxyz = *q};
  }
  auto payload = filter_into_payload(samples, parsed, std::nullopt);
  if (!payload) return std::unexpected(refuse_finger_entry(parsed));
  return std::move(*payload);
}

// `finger` must be below 5. The callers keep to this, since filter_into_payload gives no payload
// only when `parsed` is less than 5.
GloveDecodeError GloveDecoder::refuse_finger_entry(std::size_t finger) const {
  const std::string name(kGloveFingerNames[finger]);
  return record_failure(failure("glove frame " + name + " entry is invalid", "finger_entry_decode_error",
                                fields_of({{"finger", name}})));
}

// Only the first `parsed` samples are read by the filter. With fewer than five the history is
// updated but no payload is returned, and the caller reports the failure.
std::optional<GloveFeaturePayload> GloveDecoder::filter_into_payload(
    const std::array<FingerSample, 5>& samples, std::size_t parsed, std::optional<double> seconds) const {
  std::array<FilteredFinger, 5> filtered;
  QualityFlags flags;
  {
    // One lock spans all the fingers, so frames decoded on other threads cannot mix into this
    // one's history. It is released before the maps and the payload are built.
    auto state = state_->lock(kGloveDecoderStateLockPoisoned);
    for (std::size_t i = 0; i < parsed; ++i)
      filtered[i] = state->filter_finger(i, samples[i], settings_, flags);
  }
  if (parsed < 5) return std::nullopt;

  FingerPoses poses;
  FingerMask raw_valid;
  FingerMask held;
  for (std::size_t i = 0; i < 5; ++i) {
    const std::string_view name = kGloveFingerNames[i];
    const auto& q = filtered[i].orientation_wxyz;
    // The filter keeps w first while the payload wants it last: {1, 0, 0, 0} becomes {0, 0, 0, 1}.
    poses.insert_or_assign(
        name, GloveNodePose{.position = filtered[i].position, .quaternion_xyzw = {q[1], q[2], q[3], q[0]}});
    // Validity is what the frame said, before filtering, whereas `held` is the filter's own
    // verdict.
    raw_valid.insert_or_assign(name, samples[i].valid);
    held.insert_or_assign(name, filtered[i].held);
  }
  // Copied first because `poses` is moved away in the call below. Both pose sets are equal here.
  FingerPoses world = poses;
  GloveFeaturePayload payload =
      GloveFeaturePayload::create(glove_id_, seconds ? *seconds : wall_seconds(), GloveNodePose{},
                                  std::move(world), std::move(poses), side_);
  payload.set_finger_masks(std::move(raw_valid), std::move(held), flags.texts());
  return payload;
}

}  // namespace movra
