// JSON text writers.
//
// Each token is written in one step on the output string: room for its
// longest text is made, its bytes are written through a pointer and the
// string is cut to what was written. Every glove frame an application is
// given is written so; calling into the string for each byte would cost
// more than finding the digits.
#include "core/json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "core/json/utf8.hpp"

namespace movra::json {
namespace {

using namespace std::string_view_literals;

// Appends at most `room` bytes to `out`: `write` is given where they go and
// returns the end of what it wrote.
template <class Write>
void append_at_most(std::string& out, std::size_t room, Write write) {
  const std::size_t size = out.size();
  out.resize_and_overwrite(size + room, [&](char* data, std::size_t) {
    return static_cast<std::size_t>(write(data + size) - data);
  });
}

char* write_text(char* at, std::string_view text) { return std::copy(text.begin(), text.end(), at); }

char* newline_indent(char* at, std::size_t depth) {
  *at++ = '\n';
  return std::fill_n(at, 2 * depth, ' ');
}

// Room for any integer: 20 digits, or a sign and 19.
constexpr std::size_t kIntegerRoom = 20;

template <class Integer>
char* write_integer(char* at, Integer n) {
  return std::to_chars(at, at + kIntegerRoom, n).ptr;
}

// ---- Float digits ----
//
// The shortest digits that read back as the value come from the library's
// scientific form; only their layout is this writer's.

// A double has at most 17 significant digits. They are kept in a buffer of
// '0's long enough that the text is laid out with copies of a fixed
// kDigitsCopy bytes from any digit: such a copy needs no call, and its bytes
// past the digits are zeros where zeros are wanted and are cut off elsewhere.
constexpr int kMaxDigits = 17;
constexpr std::size_t kDigitsCopy = kMaxDigits;
using DigitBuffer = std::array<char, kMaxDigits - 1 + kDigitsCopy>;  // a copy from the last place fits

struct Digits {
  const char* first;  // into the buffer; no trailing zeros
  int count;
  int exponent;  // the power of ten of the first digit
};

Digits shortest_digits(double magnitude, DigitBuffer& buffer) {
  // The library's scientific form: d[.ddd]e(+|-)XX.
  char sci[32];
  const char* end = std::to_chars(sci, sci + sizeof sci, magnitude, std::chars_format::scientific).ptr;
  const char* p = sci;
  int count = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') buffer[static_cast<std::size_t>(count++)] = *p;
  }
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+'), end, exponent);
  return {buffer.data(), count, exponent};
}

// Copies `count` <= kDigitsCopy digits.
char* copy_digits(char* at, const char* digits, int count) {
  std::copy_n(digits, kDigitsCopy, at);
  return at + count;
}

// Room for the longest float text, with the bytes the fixed copies write
// past it: a sign, 16 digits, a point and a copy.
constexpr std::size_t kDoubleRoom = 1 + 16 + 1 + kDigitsCopy;

char* write_double(char* at, double value, FloatStyle style) {
  if (!std::isfinite(value)) return write_text(at, "null"sv);
  if (std::signbit(value)) *at++ = '-';
  if (value == 0) return write_text(at, "0.0"sv);
  DigitBuffer buffer;
  buffer.fill('0');
  const auto [digits, n, exp] = shortest_digits(std::fabs(value), buffer);
  if (exp >= 0 && exp <= 15) {
    // The first exp + 1 digits, zeros after the last one, and the rest
    // after a point; ".0" when there is no rest.
    at = copy_digits(at, digits, exp + 1);
    if (n <= exp + 1) return write_text(at, ".0"sv);
    *at++ = '.';
    return copy_digits(at, digits + exp + 1, n - exp - 1);
  }
  if (exp < 0 && exp >= -5) {
    // "0.", -exp - 1 zeros (at most four), the digits.
    write_text(at, "0.0000"sv);
    return copy_digits(at + 2 + (-exp - 1), digits, n);
  }
  *at++ = digits[0];
  if (n > 1) {
    *at++ = '.';
    at = copy_digits(at, digits + 1, n - 1);
  }
  *at++ = 'e';
  if (exp < 0) {
    *at++ = '-';
  } else if (style == FloatStyle::Canonical) {
    *at++ = '+';
  }
  return std::to_chars(at, at + 3, exp < 0 ? -exp : exp).ptr;  // |exp| <= 324
}

// ---- String literals ----

// What a byte becomes in a string literal: 0 for itself, 'u' for \u00xx,
// otherwise the letter after the backslash.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> escapes{};
  for (std::size_t c = 0; c < 0x20; ++c) escapes[c] = 'u';
  escapes['"'] = '"';
  escapes['\\'] = '\\';
  escapes['\b'] = 'b';
  escapes['\f'] = 'f';
  escapes['\n'] = 'n';
  escapes['\r'] = 'r';
  escapes['\t'] = 't';
  return escapes;
}();

char escape_of(char c) { return kEscapes[static_cast<unsigned char>(c)]; }

// Whether one of the 8 bytes of `word` is escaped: a control byte, '"' or
// '\\'. (x - 0x01..01·n) & ~x & 0x80..80 is nonzero exactly when a byte of
// x is below n, for n <= 0x80.
constexpr bool has_escaped_byte(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kTops = 0x8080808080808080;
  const auto has_below = [](std::uint64_t x, std::uint64_t n) { return ((x - kOnes * n) & ~x & kTops) != 0; };
  return has_below(word, 0x20) || has_below(word ^ (kOnes * '"'), 1) || has_below(word ^ (kOnes * '\\'), 1);
}

template <class Word>
Word load(const char* at) {
  Word word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// Whether `text` has a byte to escape, looked at a word at a time. Words may
// overlap: a byte looked at twice does no harm.
bool has_escaped_byte(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (has_escaped_byte(load<std::uint64_t>(p + i))) return true;
    }
    return has_escaped_byte(load<std::uint64_t>(p + n - 8));
  }
  if (n >= 4)
    return has_escaped_byte(load<std::uint32_t>(p) | std::uint64_t{load<std::uint32_t>(p + n - 4)} << 32);
  return std::any_of(text.begin(), text.end(), [](char c) { return escape_of(c) != 0; });
}

// The length of `text` as a string literal, quotes included.
std::size_t quoted_size(std::string_view text) {
  std::size_t size = text.size() + 2;
  if (!has_escaped_byte(text)) return size;
  for (const char c : text) {
    const char escape = escape_of(c);
    size += escape == 0 ? 0 : escape == 'u' ? 5 : 1;
  }
  return size;
}

// Writes `text` as a string literal of `quoted` bytes (its quoted_size).
char* write_quoted(char* at, std::string_view text, std::size_t quoted) {
  static constexpr char kHex[] = "0123456789abcdef";
  *at++ = '"';
  if (quoted == text.size() + 2) {
    at = write_text(at, text);
  } else {
    const char* run = text.data();
    const char* end = text.data() + text.size();
    for (const char* p = run; p != end; ++p) {
      const char escape = escape_of(*p);
      if (escape == 0) continue;
      at = std::copy(run, p, at);
      run = p + 1;
      *at++ = '\\';
      *at++ = escape;
      if (escape == 'u') {
        const auto c = static_cast<unsigned char>(*p);
        *at++ = '0';
        *at++ = '0';
        *at++ = kHex[c >> 4];
        *at++ = kHex[c & 0xF];
      }
    }
    at = std::copy(run, end, at);
  }
  *at++ = '"';
  return at;
}

}  // namespace

void append_double(std::string& out, double value, FloatStyle style) {
  append_at_most(out, kDoubleRoom, [&](char* at) { return write_double(at, value, style); });
}

std::string format_double(double value, FloatStyle style) {
  std::string out;
  append_double(out, value, style);
  return out;
}

void append_string(std::string& out, std::string_view text) {
  const std::size_t quoted = quoted_size(text);
  append_at_most(out, quoted, [&](char* at) { return write_quoted(at, text, quoted); });
}

namespace {

template <class Integer>
void append_integer(std::string& out, Integer n) {
  append_at_most(out, kIntegerRoom, [n](char* at) { return write_integer(at, n); });
}

void append_scalar(std::string& out, const Value& v, FloatStyle style) {
  switch (v.type()) {
    case Value::value_t::null:
      out += "null"sv;
      break;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true"sv : "false"sv;
      break;
    case Value::value_t::number_unsigned:
      append_integer(out, v.get<std::uint64_t>());
      break;
    case Value::value_t::number_integer:
      append_integer(out, v.get<std::int64_t>());
      break;
    case Value::value_t::number_float:
      append_double(out, v.get<double>(), style);
      break;
    case Value::value_t::string:
      append_string(out, v.get_ref<const std::string&>());
      break;
    case Value::value_t::binary:
    case Value::value_t::discarded:
    case Value::value_t::array:
    case Value::value_t::object:
      out += "null"sv;
      break;
  }
}

void append_pretty(std::string& out, const Value& v, FloatStyle style, std::size_t depth) {
  auto indent = [&](std::size_t d) {
    out.push_back('\n');
    out.append(2 * d, ' ');
  };
  if (v.is_object()) {
    const Object& obj = v.get_ref<const Object&>();
    if (obj.empty()) {
      out += "{}"sv;
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [k, member] : obj) {
      if (!first) out.push_back(',');
      first = false;
      indent(depth + 1);
      append_string(out, k);
      out += ": "sv;
      append_pretty(out, member, style, depth + 1);
    }
    indent(depth);
    out.push_back('}');
  } else if (v.is_array()) {
    const Array& arr = v.get_ref<const Array&>();
    if (arr.empty()) {
      out += "[]"sv;
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& element : arr) {
      if (!first) out.push_back(',');
      first = false;
      indent(depth + 1);
      append_pretty(out, element, style, depth + 1);
    }
    indent(depth);
    out.push_back(']');
  } else {
    append_scalar(out, v, style);
  }
}

}  // namespace

void append_compact(std::string& out, const Value& v, FloatStyle style) {
  if (v.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, member] : v.get_ref<const Object&>()) {
      if (!first) out.push_back(',');
      first = false;
      append_string(out, k);
      out.push_back(':');
      append_compact(out, member, style);
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : v.get_ref<const Array&>()) {
      if (!first) out.push_back(',');
      first = false;
      append_compact(out, element, style);
    }
    out.push_back(']');
  } else {
    append_scalar(out, v, style);
  }
}

std::string to_compact(const Value& value, FloatStyle style) {
  std::string out;
  append_compact(out, value, style);
  return out;
}

std::string to_pretty(const Value& value, FloatStyle style) {
  std::string out;
  append_pretty(out, value, style, 0);
  return out;
}

namespace {

// Appends the canonical text of `v`; the first refusal ends the walk.
std::expected<void, std::string> append_canonical(std::string& out, const Value& v) {
  const auto checked_string = [&out](const std::string& s) -> std::expected<void, std::string> {
    if (auto fault = utf8_fault(s)) {
      return std::unexpected("canonical JSON holds a string that is not UTF-8: " + *fault);
    }
    append_string(out, s);
    return {};
  };
  switch (v.type()) {
    case Value::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, member] : v.get_ref<const Object&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (auto r = checked_string(k); !r) return r;
        out.push_back(':');
        if (auto r = append_canonical(out, member); !r) return r;
      }
      out.push_back('}');
      return {};
    }
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& element : v.get_ref<const Array&>()) {
        if (!first) out.push_back(',');
        first = false;
        if (auto r = append_canonical(out, element); !r) return r;
      }
      out.push_back(']');
      return {};
    }
    case Value::value_t::string:
      return checked_string(v.get_ref<const std::string&>());
    case Value::value_t::binary:
    case Value::value_t::discarded:
      return std::unexpected(std::string("canonical JSON cannot hold a binary or discarded value"));
    case Value::value_t::null:
    case Value::value_t::boolean:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_integer:
    case Value::value_t::number_float:
      append_scalar(out, v, FloatStyle::Canonical);
      return {};
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> to_canonical(const Value& value) {
  std::string out;
  if (auto r = append_canonical(out, value); !r) return std::unexpected(std::move(r.error()));
  return out;
}

TextWriter::TextWriter(Layout layout, FloatStyle floats) : layout_(layout), floats_(floats) {}

std::size_t TextWriter::separator_room() const { return layout_ == Layout::Pretty ? 2 + 2 * depth_ : 1; }

char* TextWriter::write_separator(char* at) {
  if (after_key_) {
    after_key_ = false;
    return at;
  }
  if (depth_ == 0) return at;
  if (!container_empty_) *at++ = ',';
  container_empty_ = false;
  return layout_ == Layout::Pretty ? newline_indent(at, depth_) : at;
}

// Writes the separator the next value needs and then, through `write`, at
// most `room` bytes of the value.
template <class Write>
void TextWriter::put(std::size_t room, Write write) {
  append_at_most(out_, separator_room() + room, [&](char* at) { return write(write_separator(at)); });
}

void TextWriter::before_value() {
  put(0, [](char* at) { return at; });
}

void TextWriter::open(char bracket) {
  put(1, [bracket](char* at) {
    *at = bracket;
    return at + 1;
  });
  ++depth_;
  container_empty_ = true;
}

void TextWriter::close(char bracket) {
  const bool indent = depth_ > 0 && !container_empty_ && layout_ == Layout::Pretty;
  if (depth_ > 0) --depth_;
  container_empty_ = false;  // the closed container is a member of the one around it
  append_at_most(out_, indent ? 2 + 2 * depth_ : 1, [&](char* at) {
    if (indent) at = newline_indent(at, depth_);
    *at = bracket;
    return at + 1;
  });
}

TextWriter& TextWriter::begin_object() {
  open('{');
  return *this;
}
TextWriter& TextWriter::end_object() {
  close('}');
  return *this;
}
TextWriter& TextWriter::begin_array() {
  open('[');
  return *this;
}
TextWriter& TextWriter::end_array() {
  close(']');
  return *this;
}

TextWriter& TextWriter::key(std::string_view key) {
  const std::size_t quoted = quoted_size(key);
  const bool pretty = layout_ == Layout::Pretty;
  put(quoted + 2, [&](char* at) {
    at = write_quoted(at, key, quoted);
    *at++ = ':';
    if (pretty) *at++ = ' ';
    return at;
  });
  after_key_ = true;
  return *this;
}

TextWriter& TextWriter::null() {
  put(4, [](char* at) { return write_text(at, "null"sv); });
  return *this;
}
TextWriter& TextWriter::boolean(bool b) {
  put(5, [b](char* at) { return write_text(at, b ? "true"sv : "false"sv); });
  return *this;
}
TextWriter& TextWriter::number(std::uint64_t n) {
  put(kIntegerRoom, [n](char* at) { return write_integer(at, n); });
  return *this;
}
TextWriter& TextWriter::number(std::int64_t n) {
  put(kIntegerRoom, [n](char* at) { return write_integer(at, n); });
  return *this;
}
TextWriter& TextWriter::number(double d) {
  put(kDoubleRoom, [this, d](char* at) { return write_double(at, d, floats_); });
  return *this;
}
TextWriter& TextWriter::number_array(std::span<const double> values) {
  if (layout_ == Layout::Pretty) {
    begin_array();
    for (const double d : values) number(d);
    return end_array();
  }
  put(2 + values.size() * (1 + kDoubleRoom), [this, values](char* at) {
    *at++ = '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) *at++ = ',';
      at = write_double(at, values[i], floats_);
    }
    *at = ']';
    return at + 1;
  });
  return *this;
}
TextWriter& TextWriter::string(std::string_view s) {
  const std::size_t quoted = quoted_size(s);
  put(quoted, [&](char* at) { return write_quoted(at, s, quoted); });
  return *this;
}
TextWriter& TextWriter::value(const Value& v) {
  before_value();
  if (layout_ == Layout::Pretty) {
    append_pretty(out_, v, floats_, depth_);
  } else {
    append_compact(out_, v, floats_);
  }
  return *this;
}

}  // namespace movra::json
