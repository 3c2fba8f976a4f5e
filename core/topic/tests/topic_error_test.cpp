// Message and diagnostic texts of the topic store's errors.

#include "core/topic/topic_error.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace movra {
namespace {

// Checks the texts and the held fields of the topic store's errors. A table pairs each error with
// its exact message and debug form, with InvalidCapacity listed twice because its wording depends
// on whether a key is present. A second test reads a variant back out of an error and checks
// inequality.
TEST(TopicErrorTexts, MessageAndDebugPerVariant) {
  struct Case {
    TopicError error;
    const char* message;
    const char* debug;
  };
  const std::vector<Case> cases = {
      {TopicError::InvalidCapacity{std::nullopt, 0}, "default_capacity must be positive, got 0",
       "InvalidCapacity { key: None, capacity: 0 }"},
      {TopicError::InvalidCapacity{"device/x/imu", 0}, "capacity for device/x/imu must be positive, got 0",
       R"(InvalidCapacity { key: Some("device/x/imu"), capacity: 0 })"},
      {TopicError::TopicTypeMismatch{"device/x/imu", "movra::Telemetry", "std::string"},
       "topic device/x/imu stores movra::Telemetry, but std::string was requested",
       R"(TopicTypeMismatch { key: "device/x/imu", stored: "movra::Telemetry", requested: "std::string" })"},
      {TopicError::TopicIdentityMismatch{"safety/state"},
       "topic safety/state is already bound to another identity",
       R"(TopicIdentityMismatch { key: "safety/state" })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(TopicErrorFields, VariantKeepsItsFields) {
  const TopicError error = TopicError::InvalidCapacity{"k", 0};
  const auto* capacity = std::get_if<TopicError::InvalidCapacity>(&error.value());
  // std::get_if gives null for another variant, so the test must stop here before the pointer is
  // used.
  ASSERT_NE(capacity, nullptr);
  EXPECT_EQ(capacity->key, "k");
  EXPECT_EQ(capacity->capacity, 0U);
  // The first comparison differs only in the key, the second keeps "k" but changes the variant.
  EXPECT_NE(error, TopicError(TopicError::InvalidCapacity{std::nullopt, 0}));
  EXPECT_NE(error, TopicError(TopicError::TopicIdentityMismatch{"k"}));
}

}  // namespace
}  // namespace movra
