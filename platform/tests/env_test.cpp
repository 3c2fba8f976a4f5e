/*
 * Checks that env_var tells an absent variable from an empty one, returns values byte for byte and
 * finds nothing under impossible names. The tests change the process's real environment and unset
 * their variables at the end.
 */
#include "platform/env.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace movra::platform {
namespace {

using namespace std::string_literals;

TEST(EnvVar, TellsAbsentFromEmptyFromSet) {
  constexpr const char* kName = "MOVRA_PLATFORM_TEST_VARIABLE";
  ::unsetenv(kName);
  EXPECT_EQ(env_var(kName), std::nullopt);

  ASSERT_EQ(::setenv(kName, "", 1), 0);
  EXPECT_EQ(env_var(kName), std::optional<std::string>(""));

  ASSERT_EQ(::setenv(kName, "a b=c\xc3\xa9", 1), 0);
  EXPECT_EQ(env_var(kName), std::optional<std::string>("a b=c\xc3\xa9"));

  ::unsetenv(kName);
  EXPECT_EQ(env_var(kName), std::nullopt);
}

TEST(EnvVar, NamesNoVariableCanHaveAreNeverFound) {
  // getenv("A=B") would find variable "A" with a value starting "B=".
  ASSERT_EQ(::setenv("MOVRA_PLATFORM_TEST_A", "B=value", 1), 0);
  // The s suffix keeps the full length, so the last name contains a null byte; cut there as a C
  // string, it would match the variable set above.
  const std::string cases[] = {""s, "MOVRA_PLATFORM_TEST_A=B"s, "MOVRA_PLATFORM_TEST_A\0x"s};
  for (const auto& name : cases) {
    EXPECT_EQ(env_var(name), std::nullopt) << "name size " << name.size();
  }
  EXPECT_EQ(env_var("MOVRA_PLATFORM_TEST_A"), std::optional<std::string>("B=value"));
  ::unsetenv("MOVRA_PLATFORM_TEST_A");
}

}  // namespace
}  // namespace movra::platform
