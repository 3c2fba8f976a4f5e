// Sets MOVRA_ALGORITHM_PATH: a program of its own, as setenv is not
// thread-safe.
#include <gtest/gtest.h>

#include <cstdlib>

#include "algorithms/config/config.hpp"
#include "core/json/reader.hpp"

namespace movra::algorithms {
namespace {

class AlgorithmPathEnvironment : public testing::Test {
 protected:
  void TearDown() override { unsetenv("MOVRA_ALGORITHM_PATH"); }
};

TEST_F(AlgorithmPathEnvironment, RetiredVariableIsReadAfreshAtEachValidation) {
  const json::Value valid = *json::parse(R"({"calibration":{"interaction":"external"}})");
  ASSERT_TRUE(AlgorithmsConfig::validate(valid).has_value());

  setenv("MOVRA_ALGORITHM_PATH", "", 1);
  EXPECT_TRUE(AlgorithmsConfig::validate(valid).has_value());
  EXPECT_TRUE(AlgorithmsConfig::from_sdk_config(MovraConfig{}).has_value());

  for (const char* value : {"/x", " "}) {
    setenv("MOVRA_ALGORITHM_PATH", value, 1);
    EXPECT_EQ(AlgorithmsConfig::validate(valid).error(), kRetiredAlgorithmPathMessage) << value;
    // Before every other step: a section that fails them gets this text too.
    EXPECT_EQ(AlgorithmsConfig::validate(json::Value()).error(), kRetiredAlgorithmPathMessage);
    EXPECT_EQ(AlgorithmsConfig::normalize_section(valid).error(), kRetiredAlgorithmPathMessage);
    EXPECT_EQ(AlgorithmsConfig::from_sdk_config(MovraConfig{}).error(), kRetiredAlgorithmPathMessage);
    // The member rules alone never look at the environment.
    EXPECT_TRUE(AlgorithmsConfig::read_members(valid).has_value());
  }

  unsetenv("MOVRA_ALGORITHM_PATH");
  EXPECT_TRUE(AlgorithmsConfig::validate(valid).has_value());
}

}  // namespace
}  // namespace movra::algorithms
