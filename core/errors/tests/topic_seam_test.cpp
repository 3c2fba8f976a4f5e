// The topic store's own error travels through the runtime operation error's
// type-erased holder and comes back as itself.

#include <gtest/gtest.h>

#include "core/errors/runtime_operation_error.hpp"
#include "core/topic/topic_error.hpp"

namespace movra {
namespace {

TEST(TopicSeam, BufferCarriesTheTopicError) {
  const TopicError topic_error = TopicError::InvalidCapacity{"device/x/imu", 0};
  const RuntimeOperationError error = RuntimeOperationError::Buffer{share_error(topic_error)};

  EXPECT_EQ(error.message(),
            "failed to store runtime operation: capacity for device/x/imu must be positive, got 0");
  EXPECT_EQ(error.diagnostic(), "Buffer(" + topic_error.debug() + ")");

  ASSERT_NE(error.cause(), nullptr);
  const TopicError* back = error_as<TopicError>(*error.cause());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(*back, topic_error);
  EXPECT_EQ(find_cause<TopicError>(error), back);
}

}  // namespace
}  // namespace movra
