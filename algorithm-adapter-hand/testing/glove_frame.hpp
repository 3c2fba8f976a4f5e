#pragma once
// A glove frame in the payload's JSON form, as the external glove's input
// hands it on: one the stand-in calibrator and retargeter accept.

#include <array>
#include <string_view>

#include "core/json/value.hpp"

namespace movra::hand::testing {

// Root at (0.1, 0.2, 0.3); every fingertip at `fingertip_local`, turned by
// 0.4 rad about x, and at (1, 2, 3) in the world.
// `side` is "left" or "right".
json::Value glove_frame(std::string_view side, double timestamp = 12.5,
                        std::array<double, 3> fingertip_local = {0.1, 0, 0});

}  // namespace movra::hand::testing
