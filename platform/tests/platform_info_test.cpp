#include "platform/platform_info.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <string>

namespace movra::platform {
namespace {

TEST(PlatformInfo, MatchesTheRunningSystem) {
  utsname info{};
  ASSERT_EQ(::uname(&info), 0);
  // This process runs the build's own architecture, so the kernel's
  // machine name is the package architecture.
  EXPECT_EQ(kPackageArchitecture, std::string(info.machine));
  EXPECT_EQ(std::string(info.sysname), "Linux");
  EXPECT_EQ(kPackagePlatform, "linux");
}

}  // namespace
}  // namespace movra::platform
