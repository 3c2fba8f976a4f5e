#pragma once
// The frame the retargeting benchmarks submit to a route: twenty finger
// values, a side and a timestamp, the size of a glove's pose as a route's
// chain receives it.

#include "core/json/value.hpp"

namespace movra::bench {

inline json::Value route_frame() {
  json::Value fingers = json::Value::array();
  for (int i = 0; i < 20; ++i) fingers.push_back(0.1 * i);
  return json::Value{{"fingers", fingers}, {"side", "right"}, {"timestamp", 12.5}};
}

}  // namespace movra::bench
