#pragma once
// Building the diagnostic forms of error values: a variant or record name
// followed by its named fields in braces, or by its single unnamed field in
// parentheses. Texts are written as quoted string literals, optional values
// as Some(...) or None, lists in square brackets.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace movra::diag {

// The text as a quoted string literal.
[[nodiscard]] std::string text(std::string_view value);
// Some("...") or None.
[[nodiscard]] std::string optional_text(const std::optional<std::string>& value);
// ["a", "b"]
[[nodiscard]] std::string text_list(const std::vector<std::string>& values);

// Name(form): a variant with one unnamed field.
[[nodiscard]] std::string tuple(std::string_view name, std::string_view field_form);

// Name { a: form, b: form }, or just Name without fields.
[[nodiscard]] std::string record(std::string_view name,
                                 std::initializer_list<std::pair<std::string_view, std::string>> fields);

}  // namespace movra::diag

namespace movra {

// The shortest plain decimal that reads back as the same f64 (no exponent:
// 1e20 is written with all its digits), "NaN", "inf" or "-inf".
[[nodiscard]] std::string shortest_decimal(double value);

}  // namespace movra
