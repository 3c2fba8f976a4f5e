// Diagnostic form helpers shared by the error types.

#include "core/errors/debug_format.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "core/ids/text_rules.hpp"

namespace movra::diag {

std::string text(std::string_view value) { return debug_quoted(value); }

// Presence decides, not content: an empty string that is present still takes the Some branch.
std::string optional_text(const std::optional<std::string>& value) {
  return value ? tuple("Some", text(*value)) : std::string("None");
}

std::string text_list(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += text(values[i]);
  }
  out += "]";
  return out;
}

// The field form goes in verbatim, so a text must already have been through text(); a form of 5
// under the name Some gives Some(5).
std::string tuple(std::string_view name, std::string_view field_form) {
  std::string out(name);
  out += "(";
  out += field_form;
  out += ")";
  return out;
}

// Fields appear in the order given, and their forms are copied as they stand, which lets a nested
// record or a bare number serve as a value.
std::string record(std::string_view name,
                   std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out(name);
  if (fields.size() == 0) {
    return out;
  }
  out += " { ";
  bool first = true;
  for (const auto& [field, form] : fields) {
    if (!first) {
      out += ", ";
    }
    first = false;
    out += field;
    out += ": ";
    out += form;
  }
  out += " }";
  return out;
}

}  // namespace movra::diag

namespace movra {

std::string shortest_decimal(double value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value < 0 ? "-inf" : "inf";
  }
  // The largest finite double has 309 integer digits in fixed notation; the
  // smallest subnormal needs 1074 digits after the point.
  std::array<char, 1100> buffer{};
  // With no precision given, to_chars picks the fewest digits that read back exactly. The longest
  // result, a sign, "0." and 1074 digits, takes 1077 characters and so fits. No terminator is
  // written, hence the end taken from result.ptr.
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  return std::string(buffer.data(), result.ptr);
}

}  // namespace movra
