// Small helpers shared by the readers and writers of the model
// records; internal to this folder.
#pragma once

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "core/json/record.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"

namespace movra::models_detail {

using json::assign;

// A time that the writers put down as null when it was not finite.
inline json::Read<double> read_time(const json::Node& node) {
  if (node->is_null()) return std::numeric_limits<double>::quiet_NaN();
  return json::read_f64(node);
}

// A float as a JSON value: a non-finite one becomes null, as in every text.
inline json::Value finite_or_null(double value) {
  return std::isfinite(value) ? json::Value(value) : json::Value(nullptr);
}

inline json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// Writes the text, or null when it is absent.
inline void write_text_or_null(json::TextWriter& out, const std::optional<std::string>& text) {
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

}  // namespace movra::models_detail
