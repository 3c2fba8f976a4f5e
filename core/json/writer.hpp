// JSON text writers: compact and 2-space pretty forms of a value, and a token
// writer for records whose text lists members in a fixed field order.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/json/u128.hpp"
#include "core/json/value.hpp"

namespace movra::json {

// How a finite double is written. Both use the shortest digits that read
// back as the same double, plain notation for 1e-5 <= |x| < 1e16 and
// exponent notation outside it, and always show a fraction or an exponent
// ("3.0", "1e16"), so a float never reads back as an integer.
enum class FloatStyle {
  Shortest,   // exponent without '+': 1e16, 1e-7
  Canonical,  // exponent with its sign: 1e+16, 1e-7 (package manifest digests)
};

// A non-finite value is written "null".
std::string format_double(double value, FloatStyle style = FloatStyle::Shortest);
void append_double(std::string& out, double value, FloatStyle style = FloatStyle::Shortest);

// Appends `text` as a JSON string literal: '"' and '\' escaped, \b \f \n \r \t
// for those controls, \u00xx (lower-case) for the other controls, every other
// character (including '/', U+007F and non-ASCII) as its UTF-8 bytes.
void append_string(std::string& out, std::string_view text);

void append_compact(std::string& out, const Value& value, FloatStyle style = FloatStyle::Shortest);
std::string to_compact(const Value& value, FloatStyle style = FloatStyle::Shortest);
// Two-space indentation, "key": value, "[]" and "{}" for empty containers,
// no trailing newline.
std::string to_pretty(const Value& value, FloatStyle style = FloatStyle::Shortest);

// The canonical text a digest is taken over (package release manifests):
// compact, objects in byte order of their keys (as the value keeps them),
// integers as integers, floats in FloatStyle::Canonical, strings escaped by
// append_string. A value built in code can hold what no reader gives back
// (a string or key that is not UTF-8, a binary value): such a value is
// refused with a text naming the fault, rather than hashed as bytes no JSON
// reader would accept. A non-finite float is written "null".
std::expected<std::string, std::string> to_canonical(const Value& value);

// Writes JSON tokens in the order they are given, for records whose text form
// has a fixed member order. The caller keeps the nesting balanced.
class TextWriter {
 public:
  enum class Layout { Compact, Pretty };
  explicit TextWriter(Layout layout = Layout::Compact, FloatStyle floats = FloatStyle::Shortest);

  TextWriter& begin_object();
  TextWriter& end_object();
  TextWriter& begin_array();
  TextWriter& end_array();
  TextWriter& key(std::string_view key);

  TextWriter& null();
  TextWriter& boolean(bool b);
  TextWriter& number(std::uint64_t n);
  TextWriter& number(std::int64_t n);
  TextWriter& number(double d);
  // An array of the numbers, as begin_array, number for each, end_array.
  TextWriter& number_array(std::span<const double> values);
  TextWriter& number_u128(UInt128 n);  // in u128.cpp
  TextWriter& string(std::string_view s);
  // Writes a whole value (objects in key order).
  TextWriter& value(const Value& v);

  // Makes room for `bytes` more bytes of text, for a writer that knows
  // about how long its record's text will be.
  void reserve_more(std::size_t bytes) { out_.reserve(out_.size() + bytes); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  std::size_t separator_room() const;
  char* write_separator(char* at);
  template <class Write>
  void put(std::size_t room, Write write);
  void open(char bracket);
  void close(char bracket);

  std::string out_;
  Layout layout_;
  FloatStyle floats_;
  // Containers open. Only the innermost one's state is kept: an outer one
  // has at least one member, the container being written.
  std::size_t depth_ = 0;
  bool container_empty_ = false;  // the innermost open container has no member yet
  bool after_key_ = false;
};

}  // namespace movra::json
