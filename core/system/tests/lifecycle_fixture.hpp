#pragma once
// The hand-built robot system of the lifecycle tests as a gtest fixture.

#include <gtest/gtest.h>

#include "core/system/testing/lifecycle_rig.hpp"

namespace movra::testing {

class LifecycleTest : public ::testing::Test, public LifecycleRig {};

}  // namespace movra::testing
