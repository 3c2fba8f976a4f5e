#pragma once
// A JSON text a test writes by hand, parsed; a text that does not parse fails
// the running test and gives null, so the test goes on to report what differs.

#include <gtest/gtest.h>

#include <string_view>

#include "core/json/reader.hpp"
#include "core/json/value.hpp"

namespace movra::json_test {

inline json::Value parsed_json(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : json::Value();
}

}  // namespace movra::json_test
