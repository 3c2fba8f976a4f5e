// The JSON value type of the whole system.
//
// nlohmann's ordered-by-key `json` is used as the value: its objects keep
// members in byte order of their keys, and it keeps unsigned, signed and
// floating-point numbers apart. Two hazards of that type matter here:
// `==` treats 1 and 1.0 as equal, and `operator[]` on a const object is
// undefined for a missing key. Code that tells integers from floats looks
// at the kind (`is_number_float()` and friends), never at equality.
#pragma once

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace movra::json {

using Value = nlohmann::json;
using Object = Value::object_t;
using Array = Value::array_t;

// Line and column of a place in a JSON text: lines from 1, columns count the
// bytes of the line from 1 (0 before the first byte of a line).
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// The short description of a value met where another was expected, as used
// in "invalid type: {found}, expected {expected}": the kind and, for a
// scalar, the value ("integer `5`", "string \"a\"", "null", "map").
std::string describe_found(const Value& value);

// Looks a member up without inserting it; nullptr when absent or when
// `object` is not an object.
const Value* find_member(const Value& object, std::string_view key);

// Deep equality in which an integer never equals a float (unlike `==`,
// where 1 == 1.0); a signed and an unsigned integer of one value are equal.
bool strict_equal(const Value& a, const Value& b);

// A float as a value: null when it is not finite, as every text writes it.
inline Value finite_or_null(double value) { return std::isfinite(value) ? Value(value) : Value(nullptr); }

}  // namespace movra::json
