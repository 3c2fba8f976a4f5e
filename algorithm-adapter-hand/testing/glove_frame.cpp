/*
 * Builds one glove sample as a JSON object from fixed values, so tests can compare results with
 * known numbers. Both functions return plain values and share no state. Only the side, the
 * timestamp and the local fingertip position vary between calls, and all five fingers get the same
 * poses.
 */
#include "algorithm-adapter-hand/testing/glove_frame.hpp"

#include <cmath>

namespace movra::hand::testing {

namespace {

json::Value frame_pose(std::array<double, 3> position, std::array<double, 4> quaternion_xyzw = {0, 0, 0, 1}) {
  json::Value p = json::Value::object();
  p["position"] = {position[0], position[1], position[2]};
  p["quaternion_xyzw"] = {quaternion_xyzw[0], quaternion_xyzw[1], quaternion_xyzw[2], quaternion_xyzw[3]};
  return p;
}

}  // namespace

json::Value glove_frame(std::string_view side, double timestamp, std::array<double, 3> fingertip_local) {
  json::Value v = json::Value::object();
  v["glove_id"] = "glove-1";
  v["timestamp_sec"] = timestamp;
  v["root_pose"] = frame_pose({0.1, 0.2, 0.3});
  v["fingertip_world"] = json::Value::object();
  v["fingertip_local"] = json::Value::object();
  for (const char* finger : {"thumb", "index", "middle", "ring", "pinky"}) {
    // A quaternion holds half the turning angle, so the sine and cosine of 0.2 give a turn of 0.4
    // rad. The sine sits in the x slot and the cosine last, in w.
    v["fingertip_local"][finger] = frame_pose(fingertip_local, {std::sin(0.2), 0, 0, std::cos(0.2)});
    v["fingertip_world"][finger] = frame_pose({1, 2, 3});
  }
  v["hand_side"] = side;
  v["finger_names"] = {"thumb", "index", "middle", "ring", "pinky"};
  v["raw_valid_mask"] = json::Value::object();
  v["held_mask"] = json::Value::object();
  v["quality_flags"] = json::Value::array();
  return v;
}

}  // namespace movra::hand::testing
