// The glove payload records: their text form in declared order, the value
// form, and the reader's shapes, defaults and refusals.
#include "glove/payload/payload.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json/reader.hpp"

namespace movra {
namespace {

// A parse failure is reported with its text but does not stop the test. The caller then gets a
// default Value, so a mistyped literal shows up as a failed expectation and not as a read of an
// empty result.
json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

std::string text_of(const GloveFeaturePayload& payload) {
  json::TextWriter out;
  payload.write_json(out);
  return out.take();
}

// Only x differs between poses, so a number in the written text tells where it came from: 0 is the
// root, 1 a world fingertip, 0.25 a local one. The quaternion's squared length is 0.5, so finding
// it unchanged in the text shows that it is not normalised on the way.
GloveNodePose pose(double x) { return GloveNodePose{{x, 2.0, 3.0}, {0.0, 0.0, 0.5, 0.5}}; }

// No finger names are passed in, so those the tests find on the payload come from create(). The
// masks cover only some fingers on purpose: index and thumb in the raw mask, thumb alone in the
// held mask.
GloveFeaturePayload five_fingers() {
  FingerPoses world;
  FingerPoses local;
  for (const auto finger : kGloveFingerNames) {
    world[std::string(finger)] = pose(1.0);
    local[std::string(finger)] = pose(0.25);
  }
  auto payload = GloveFeaturePayload::create("glove-7", 12.5, pose(0.0), world, local, GloveSide::Right);
  payload.set_finger_masks({{"index", true}, {"thumb", false}}, {{"thumb", true}}, {"held_thumb"});
  return payload;
}

// The outer braces are left off so that a test can append members before object_with() closes the
// object. The root pose has no quaternion, which lets the same text exercise that default too.
constexpr std::string_view kRequired =
    R"("glove_id":"g","timestamp_sec":1,"root_pose":{"position":[0,0,0]},"fingertip_world":{},)"
    R"("fingertip_local":{},"hand_side":"left")";

std::string object_with(std::string_view members) { return "{" + std::string(members) + "}"; }

TEST(GloveFeaturePayload, TheTextFormIsInDeclaredOrderAndBothFormsReadBack) {
  const GloveFeaturePayload payload = five_fingers();
  // The list runs from thumb to pinky, unlike the finger maps, which are sorted by key. The text
  // checks below depend on that difference.
  EXPECT_EQ(payload.finger_names, (std::vector<std::string>{"thumb", "index", "middle", "ring", "pinky"}));
  const std::string text = text_of(payload);
  const std::string pose_text = R"({"position":[1.0,2.0,3.0],"quaternion_xyzw":[0.0,0.0,0.5,0.5]})";
  // The adjacent raw literals are joined by the compiler before the first +, which then appends a
  // std::string to them. The world map opens with index because its keys are sorted.
  EXPECT_TRUE(
      text.starts_with(R"({"glove_id":"glove-7","timestamp_sec":12.5,"root_pose":{"position":[0.0,2.0,3.0],)"
                       R"("quaternion_xyzw":[0.0,0.0,0.5,0.5]},"fingertip_world":{"index":)" +
                       pose_text + R"(,"middle":)"))
      << text;
  // A mask is written with just the fingers it was given: held_mask holds thumb alone and is not
  // filled up to five.
  EXPECT_TRUE(
      text.ends_with(R"("hand_side":"right","finger_names":["thumb","index","middle","ring","pinky"],)"
                     R"("raw_valid_mask":{"index":true,"thumb":false},"held_mask":{"thumb":true},)"
                     R"("quality_flags":["held_thumb"]})"))
      << text;
  // Fingers in key order: index, middle, pinky, ring, thumb.
  EXPECT_LT(text.find("\"pinky\""), text.find("\"ring\""));
  // find() returns the first match, and fingertip_world comes before finger_names in the text, so
  // these positions are those of the map keys. In finger_names thumb would come first.
  EXPECT_LT(text.find("\"ring\""), text.find("\"thumb\""));

  EXPECT_EQ(GloveFeaturePayload::from_json_value(parse(text)), payload);
  // The value form sorts its members by name instead of keeping the declared order. finger_names
  // leads because '_' sorts before the 't' of fingertip_local. Reading it back must still give an
  // equal payload.
  const json::Value value = payload.to_json_value();
  EXPECT_TRUE(json::to_compact(value).starts_with(R"({"finger_names":)"));
  EXPECT_EQ(GloveFeaturePayload::from_json_value(value), payload);
}

TEST(GloveFeaturePayload, ANonFiniteTimeIsWrittenAsNullAndNotReadBack) {
  GloveFeaturePayload payload = five_fingers();
  // The field is set directly, after create() has run. NaN compares unequal even to itself, so
  // this test looks at the written forms and the error and never compares payloads.
  payload.timestamp_sec = std::numeric_limits<double>::quiet_NaN();
  const std::string text = text_of(payload);
  EXPECT_NE(text.find(R"("timestamp_sec":null)"), std::string::npos);
  EXPECT_TRUE(payload.to_json_value().at("timestamp_sec").is_null());
  // The time is a required number, so the null written for NaN is refused and not turned back into
  // NaN or zero.
  EXPECT_EQ(GloveFeaturePayload::from_json_value(parse(text)).error(), "invalid type: null, expected f64");
}

TEST(GloveFeaturePayload, ShapesAndDefaults) {
  auto only_required = GloveFeaturePayload::from_json_value(parse(object_with(kRequired)));
  ASSERT_TRUE(only_required) << only_required.error();
  EXPECT_TRUE(only_required->finger_names.empty());
  EXPECT_TRUE(only_required->raw_valid_mask.empty());
  EXPECT_TRUE(only_required->held_mask.empty());
  EXPECT_TRUE(only_required->quality_flags.empty());
  // The default is the identity rotation in x, y, z, w order, so the 1 comes last.
  EXPECT_EQ(only_required->root_pose.quaternion_xyzw, (std::array<double, 4>{0, 0, 0, 1}));

  // A member the payload does not know is skipped whatever its shape, and the result equals the
  // one read without it.
  auto with_extra =
      GloveFeaturePayload::from_json_value(parse(object_with(std::string(kRequired) + R"(,"debug":[1,{}])")));
  EXPECT_EQ(with_extra, only_required);

  // An array is read by position in declared order. Six elements reach hand_side, the last
  // required member, and the four after it take their defaults. The root pose is itself an array
  // of one element, and the side uses its single-key map form.
  auto six = GloveFeaturePayload::from_json_value(parse(R"(["g",1,[[1,2,3]],{},{},{"right":null}])"));
  ASSERT_TRUE(six) << six.error();
  EXPECT_EQ(six->hand_side, GloveSide::Right);
  EXPECT_EQ(six->root_pose.position, (std::array<double, 3>{1, 2, 3}));
  EXPECT_TRUE(six->quality_flags.empty());
}

TEST(GloveFeaturePayload, RefusalsNameTheFirstFault) {
  const std::string required(kRequired);
  // Several rows hold two faults to pin which one is reported. The second row lacks both glove_id
  // and hand_side and names glove_id; the third has a bad id and a bad time and names the id. Five
  // elements stop short of hand_side, and the message gives the full count of 10 although six are
  // enough.
  const struct {
    std::string json;
    const char* error;
  } cases[] = {
      {"7", "invalid type: integer `7`, expected struct GloveFeaturePayload"},
      {R"({"timestamp_sec":1,"root_pose":[[0,0,0]],"fingertip_world":{},"fingertip_local":{}})",
       "missing field `glove_id`"},
      {R"({"glove_id":5,"timestamp_sec":"x","root_pose":[[0,0,0]],"fingertip_world":{},"fingertip_local":{},"hand_side":"left"})",
       "invalid type: integer `5`, expected a string"},
      {R"(["g",1,[[0,0,0]],{},{}])",
       "invalid length 5, expected struct GloveFeaturePayload with 10 elements"},
      {R"(["g",1,[[0,0,0]],{},{},"left",[],{},{},[],0])",
       "invalid length 11, expected fewer elements in array"},
      {object_with(required + R"(,"held_mask":{"thumb":1})"),
       "invalid type: integer `1`, expected a boolean"},
      {object_with(required + R"(,"finger_names":"thumb")"),
       "invalid type: string \"thumb\", expected a sequence"},
      {R"(["g",1,[[0,0,0]],[],{},"left"])", "invalid type: sequence, expected a map"},
  };
  for (const auto& c : cases) {
    auto read = GloveFeaturePayload::from_json_value(parse(c.json));
    // error() is only meaningful on a refused read, so an accepted row ends the whole test here
    // and the rows after it do not run.
    ASSERT_FALSE(read) << c.json;
    EXPECT_EQ(read.error(), c.error) << c.json;
  }
}

// The finger table keeps the map's order and lookups: keys by byte order
// whatever the insertion order, one entry per key, a missing key refused by
// at(), and names other than the five fingers kept like them.
TEST(FingerTable, KeepsMapOrderAndLookups) {
  FingerMask mask;
  // The names go in unsorted, and Zed checks that the order is by byte: upper-case 'Z' sorts
  // before every lower-case letter.
  for (const char* finger : {"thumb", "pinky", "index", "ring", "middle", "Zed"}) mask[finger] = true;
  // insert_or_assign replaces the value already there, while emplace leaves it and returns false.
  // That is why ring reads false and index still reads true further down.
  mask.insert_or_assign("ring", false);
  EXPECT_FALSE(mask.emplace("index", false).second);
  std::vector<std::string> keys;
  for (const auto& [key, flag] : mask) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Zed", "index", "middle", "pinky", "ring", "thumb"}));
  EXPECT_FALSE(mask.at("ring"));
  EXPECT_TRUE(mask.at("index"));
  EXPECT_THROW((void)mask.at("wrist"), std::out_of_range);
  EXPECT_EQ(mask.erase("Zed"), 1u);
  EXPECT_EQ(mask.erase("Zed"), 0u);
  // Equality does not depend on the order in which the entries are listed. Zed is gone by now, so
  // five entries remain.
  EXPECT_EQ(mask, (FingerMask{
                      {"thumb", true}, {"ring", false}, {"pinky", true}, {"middle", true}, {"index", true}}));
  EXPECT_EQ(mask.count("thumb"), 1u);
  EXPECT_FALSE(mask.contains("Zed"));
}

TEST(GloveNodePose, ShapesAndRefusals) {
  const GloveNodePose expected{{1.0, 2.0, 3.0}, {0.0, 0.0, 0.0, 1.0}};
  EXPECT_EQ(GloveNodePose::from_json_value(parse(R"({"position":[1,2,3]})")), expected);
  EXPECT_EQ(GloveNodePose::from_json_value(parse(R"([[1,2,3]])")), expected);
  // Too many and too few elements give different messages: four numbers give "expected fewer
  // elements", two give the length that was wanted. An empty array is refused for want of
  // position, yet the message counts both members.
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"position":[1,2,3,4]})", "invalid length 4, expected fewer elements in array"},
      {R"({"position":[1,2]})", "invalid length 2, expected an array of length 3"},
      {R"({"position":[1,"2",3]})", "invalid type: string \"2\", expected f64"},
      {R"({"position":{}})", "invalid type: map, expected an array of length 3"},
      {R"({"position":[1,2,3],"quaternion_xyzw":[0,0,1]})",
       "invalid length 3, expected an array of length 4"},
      {R"({"quaternion_xyzw":[0,0,0,1]})", "missing field `position`"},
      {"[]", "invalid length 0, expected struct GloveNodePose with 2 elements"},
      {R"([[1,2,3],[0,0,0,1],0])", "invalid length 3, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct GloveNodePose"},
  };
  for (const auto& c : cases) {
    auto read = GloveNodePose::from_json_value(parse(c.json));
    ASSERT_FALSE(read) << c.json;
    EXPECT_EQ(read.error(), c.error) << c.json;
  }
}

TEST(GloveSide, NamesAndRefusals) {
  EXPECT_EQ(glove_side_from_json_value(parse(R"("left")")), GloveSide::Left);
  EXPECT_EQ(glove_side_from_json_value(parse(R"({"right":null})")), GloveSide::Right);
  // Names are matched exactly, so a capital letter makes an unknown variant. A map must have
  // exactly one key; none and two give the same message.
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"("Left")", "unknown variant `Left`, expected `left` or `right`"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"left":null,"right":null})", "invalid value: map, expected map with a single key"},
      {"3", "invalid type: integer `3`, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(glove_side_from_json_value(parse(c.json)).error(), c.error) << c.json;
  // Only the start of the message is pinned, so the wording of what was expected in place of the 1
  // can vary.
  EXPECT_TRUE(
      glove_side_from_json_value(parse(R"({"right":1})")).error().starts_with("invalid type: integer `1`"));
}

TEST(GloveImuPayload, WritesItsThreeMembersInOrder) {
  // The accelerometer values include both ends of the signed 16-bit range, so a narrowing or a
  // lost sign would show in the text.
  const GloveImuPayload imu{true, {1, -2, 3}, {-32768, 0, 32767}};
  json::TextWriter out;
  imu.write_json(out);
  EXPECT_EQ(out.text(), R"({"valid":true,"gyroscope_raw":[1,-2,3],"accelerometer_raw":[-32768,0,32767]})");
  // The value form sorts by name, which moves valid from first to last.
  EXPECT_EQ(json::to_compact(imu.to_json_value()),
            R"({"accelerometer_raw":[-32768,0,32767],"gyroscope_raw":[1,-2,3],"valid":true})");
}

TEST(HapticsStateTopicKey, IsTheHapticsStateOfTheSource) {
  EXPECT_EQ(haptics_state_topic_key(SourceId::create("left-glove").value()),
            "device/left-glove/haptics/state");
}

}  // namespace
}  // namespace movra
