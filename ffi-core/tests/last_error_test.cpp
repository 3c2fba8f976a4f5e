// The per-thread last error and how each outcome of a body changes it.

#include "ffi-core/last_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace movra::ffi {
namespace {

class LastErrorTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_last_error(); }
  void TearDown() override { clear_last_error(); }

  static FfiError selection_error() {
    return FfiError::NotFound{"glove device not found: g", "source", {"h"}, "g"};
  }
};

TEST_F(LastErrorTest, FinishingEachOutcome) {
  // Failed replaces message and details together.
  EXPECT_EQ(finish_ffi_call(selection_error()), 12);
  EXPECT_EQ(thread_last_error().message, "glove device not found: g");
  ASSERT_TRUE(thread_last_error().details);

  // A non-zero completion keeps both (buffer too small, no value yet, or an
  // error the body stored itself).
  for (const std::int32_t kept : {3, 9, 6}) {
    EXPECT_EQ(finish_ffi_call(CallOutcome::completed(kept)), kept);
    EXPECT_EQ(thread_last_error().message, "glove device not found: g");
    EXPECT_TRUE(thread_last_error().details);
  }

  // An error without details drops the earlier details.
  EXPECT_EQ(finish_ffi_call(FfiError::rejected("no")), 8);
  EXPECT_EQ(thread_last_error().message, "no");
  EXPECT_FALSE(thread_last_error().details);

  // Aborted records only the fixed text.
  EXPECT_EQ(finish_ffi_call(selection_error()), 12);
  EXPECT_EQ(finish_ffi_call(CallOutcome::aborted()), 4);
  EXPECT_EQ(thread_last_error().message, "internal panic");
  EXPECT_FALSE(thread_last_error().details);

  // Success clears.
  EXPECT_EQ(finish_ffi_call(CallOutcome::ok()), 0);
  EXPECT_EQ(thread_last_error().message, "");
  EXPECT_FALSE(thread_last_error().details);

  // An unexpected value converts like a plain error.
  EXPECT_EQ(finish_ffi_call(std::unexpected(FfiError::invalid_handle())), 2);
  EXPECT_EQ(thread_last_error().message, "invalid SDK handle");
}

TEST_F(LastErrorTest, ReportStoresAndReturnsTheStatus) {
  EXPECT_EQ(report_ffi_error(FfiError::Workflow{"stale", "capture_session", "stale_request", {}, 11}), 11);
  EXPECT_EQ(thread_last_error().message, "stale");
  const auto details = clone_last_error_details();
  ASSERT_TRUE(details);
  EXPECT_EQ(details->label(), "workflow error details");
  // The clone is a copy: the stored error is unchanged by reading it.
  EXPECT_TRUE(thread_last_error().details);
}

TEST_F(LastErrorTest, ThreadsDoNotSeeEachOthersError) {
  set_last_error(FfiError::invalid_argument("main thread error"));
  std::string seen_before;
  std::string seen_after;
  bool other_had_details = true;
  std::thread other([&] {
    seen_before = thread_last_error().message;
    set_last_error(selection_error());
    seen_after = thread_last_error().message;
    other_had_details = clone_last_error_details().has_value();
  });
  other.join();
  EXPECT_EQ(seen_before, "");
  EXPECT_EQ(seen_after, "glove device not found: g");
  EXPECT_TRUE(other_had_details);
  EXPECT_EQ(thread_last_error().message, "main thread error");
  EXPECT_FALSE(thread_last_error().details);
}

TEST_F(LastErrorTest, CopyingTheMessage) {
  std::size_t required = 0;
  char buffer[16];

  // Empty message: one NUL byte.
  EXPECT_EQ(copy_last_error_message(nullptr, 0, required), FfiStatus::BufferTooSmall);
  EXPECT_EQ(required, 1u);
  buffer[0] = 'x';
  EXPECT_EQ(copy_last_error_message(buffer, 1, required), FfiStatus::Ok);
  EXPECT_EQ(buffer[0], '\0');

  set_last_error(FfiError::invalid_argument("abcde"));
  std::fill(std::begin(buffer), std::end(buffer), '#');
  EXPECT_EQ(copy_last_error_message(buffer, 5, required), FfiStatus::BufferTooSmall);
  EXPECT_EQ(required, 6u);
  EXPECT_EQ(buffer[0], '#') << "a short buffer receives nothing";
  EXPECT_EQ(copy_last_error_message(buffer, 6, required), FfiStatus::Ok);
  EXPECT_STREQ(buffer, "abcde");
  EXPECT_EQ(buffer[6], '#');
  EXPECT_EQ(thread_last_error().message, "abcde") << "copying never clears";
}

}  // namespace
}  // namespace movra::ffi
