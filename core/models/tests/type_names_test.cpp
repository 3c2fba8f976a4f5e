#include <gtest/gtest.h>

#include "core/models/diagnostics.hpp"
#include "core/models/safety.hpp"
#include "core/models/status.hpp"

namespace movra {
namespace {

// The topic store reports these in type mismatches; they are part of the
// system's messages.
TEST(ModelTypeNames, AreTheQualifiedNamesOfTheTopicStore) {
  EXPECT_EQ(DiagnosticEvent::type_name(), "movra_sdk_core::models::diagnostics::DiagnosticEvent");
  EXPECT_EQ(SafetyState::type_name(), "movra_sdk_core::models::safety::SafetyState");
  EXPECT_EQ(DeviceStatus::type_name(), "movra_sdk_core::models::status::DeviceStatus");
}

TEST(SafetyState, DefaultIsNotEngaged) {
  const SafetyState state;
  EXPECT_FALSE(state.estop_engaged);
  EXPECT_EQ(state.reason, std::nullopt);
  EXPECT_NE(state, (SafetyState{true, "operator"}));
}

}  // namespace
}  // namespace movra
