// Destroying an instance while the host's standard error is a pipe that
// nobody reads: the console worker is stuck writing the instance's first
// diagnostic, and destroy still returns.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/data_home/testing/temporary_home.hpp"
#include "movra/movra.h"
#include "platform/testing/stderr_pipe.hpp"

namespace movra {
namespace {

TEST(StalledStandardError, DestroyReturnsWhileTheConsoleCannotBeWritten) {
  testing::TemporaryDataHome home;
  platform::testing::StderrPipe stderr_pipe;
  stderr_pipe.fill();

  const std::string config = R"({"devices":[],"targets":[]})";
  const std::string version = "1.0";
  movra_create_args args{};
  args.abi_version = MOVRA_ABI_VERSION;
  args.struct_size = sizeof args;
  args.config_json = movra_bytes{config.data(), config.size()};
  args.sdk_version = movra_bytes{version.data(), version.size()};
  movra_sdk_handle sdk = 0;
  // Creation emits "sdk_initialized", which the console worker cannot write.
  ASSERT_EQ(movra_sdk_create(&args, &sdk), MOVRA_STATUS_OK);

  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  movra_status status = MOVRA_STATUS_OK;
  std::thread destroyer([&] {
    const movra_status s = movra_sdk_destroy(&sdk);
    std::lock_guard lock(mutex);
    status = s;
    done = true;
    changed.notify_all();
  });
  bool returned = false;
  {
    std::unique_lock lock(mutex);
    returned = changed.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
  }
  // Lets a worker (or a destroy) that still waits on the pipe go, whatever happened.
  stderr_pipe.close_read_end();
  destroyer.join();
  EXPECT_TRUE(returned) << "destroy waited for the console";
  EXPECT_EQ(status, MOVRA_STATUS_OK);
  EXPECT_EQ(sdk, 0u);
}

}  // namespace
}  // namespace movra
