// The joint command's two JSON forms: member order, number forms and nulls.
#include "glove/commands/hand_joint_command.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace movra {
namespace {

HandJointCommand command(std::map<std::string, double> joints, double timestamp,
                         std::optional<std::string> source = "retargeting") {
  return HandJointCommand{.target = TargetId::parse("hand.robot.left").value(),
                          .joints = std::move(joints),
                          .timestamp = timestamp,
                          .source = std::move(source),
                          .metadata = {}};
}

// The joints go in as b, a, c and come out as a, b, c, since std::map keeps its keys sorted. The
// NaN becomes null in its place, so the joint is not dropped.
TEST(HandJointCommand, TextFormInFieldOrder) {
  std::map<std::string, double> joints;
  joints["b"] = 1.0;
  joints["a"] = 0.5;
  joints["c"] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(command(joints, 1.5).serialize(),
            R"({"target":"hand.robot.left","joints":{"a":0.5,"b":1.0,"c":null},"timestamp":1.5,)"
            R"("source":"retargeting","metadata":{}})");
  EXPECT_EQ(command({}, std::numeric_limits<double>::infinity(), std::nullopt).serialize(),
            R"({"target":"hand.robot.left","joints":{},"timestamp":null,"source":null,"metadata":{}})");
  // 1e16 is whole but comes out in exponent form, which takes no ".0".
  EXPECT_EQ(
      command({{"x", 0.1}}, 1e16).serialize(),
      R"({"target":"hand.robot.left","joints":{"x":0.1},"timestamp":1e16,"source":"retargeting","metadata":{}})");

  HandJointCommand with_metadata = command({}, 2.0);
  // Metadata comes out by key, not by insertion. The 1 is a JSON integer and so has no ".0",
  // unlike the timestamp.
  with_metadata.metadata["z"] = 1;
  with_metadata.metadata["a"] = json::Value::array({true});
  EXPECT_EQ(with_metadata.serialize(),
            R"({"target":"hand.robot.left","joints":{},"timestamp":2.0,"source":"retargeting",)"
            R"("metadata":{"a":[true],"z":1}})");
}

// The same members now come in key order, joints first and timestamp last, because a json::Value
// object sorts them; the text form starts with target. The infinite angle is already null in the
// value.
TEST(HandJointCommand, ValueFormInKeyOrder) {
  auto value = command({{"a", -std::numeric_limits<double>::infinity()}, {"b", 0.25}}, 3.0, std::nullopt)
                   .to_json_value();
  ASSERT_TRUE(value);
  EXPECT_EQ(
      value->dump(),
      R"({"joints":{"a":null,"b":0.25},"metadata":{},"source":null,"target":"hand.robot.left","timestamp":3.0})");
}

}  // namespace
}  // namespace movra
