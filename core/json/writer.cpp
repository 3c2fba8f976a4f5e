// JSON text writers.
//
// Each token is written in one step on the output string: room for its
// longest text is made, its bytes are written through a pointer and the
// string is cut to what was written. Every glove frame an application is
// given is written so; calling into the string for each byte used to cost
// more than finding the digits.
#include "core/json/writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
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

// ---- Shortest float digits ----
//
// A positive double is c·2^q with c < 2^53. The reals that read back as it
// form its rounding interval: halfway to each neighbour, both ends included
// when c is even (the even double wins a tie). Scaled by 10^e, with e
// chosen so that the interval is between 1 and 10 units wide, the interval
// holds at least one integer and at most one multiple of ten. The multiple
// of ten, when there is one, has the fewest digits; otherwise the integers
// inside all have as many digits, and the one nearest the value (the even
// one on a tie) is the value correctly rounded.
//
// Done with exact integer arithmetic when q is in [kMinExactQ, kMaxExactQ]
// (magnitudes of about 7e-12 to 7e16): e is then 0 to 27, 5^e fits 64 bits
// and every quantity below fits 128. The library gives the digits of the
// other magnitudes.

constexpr int kMinExactQ = -89;
constexpr int kMaxExactQ = 3;
constexpr int kMaxExactE = 27;

constexpr std::array<std::uint64_t, kMaxExactE + 1> kPowersOf5 = [] {
  std::array<std::uint64_t, kMaxExactE + 1> powers{};
  powers[0] = 1;
  for (std::size_t i = 1; i < powers.size(); ++i) powers[i] = powers[i - 1] * 5;
  return powers;
}();

// The least e >= 0 with width·10^e >= 1, where the interval is 2^q wide, or
// 3/4·2^q when c = 2^52 (`narrow`: the double below is half as far as the
// one above). width·10^e is then below 10: for e > 0 because it was below 1
// at e - 1, for e = 0 because q <= 3.
constexpr std::uint8_t least_scale(int q, bool narrow) {
  for (int e = 0;; ++e) {
    // width·10^e = f·5^e·2^(q+e), f being 1 or 3·2^-2.
    const UInt128 odd_part = UInt128{narrow ? 3u : 1u} * kPowersOf5[static_cast<std::size_t>(e)];
    const int twos = q + e - (narrow ? 2 : 0);
    if (twos >= 0 || odd_part >= UInt128{1} << -twos) return static_cast<std::uint8_t>(e);
  }
}
static_assert(least_scale(kMinExactQ, false) <= kMaxExactE && least_scale(kMinExactQ, true) <= kMaxExactE,
              "e only grows as q falls");

struct Scales {
  std::uint8_t regular;
  std::uint8_t narrow;
};

constexpr std::array<Scales, kMaxExactQ - kMinExactQ + 1> kScales = [] {
  std::array<Scales, kMaxExactQ - kMinExactQ + 1> scales{};
  for (int q = kMinExactQ; q <= kMaxExactQ; ++q) {
    scales[static_cast<std::size_t>(q - kMinExactQ)] = {least_scale(q, false), least_scale(q, true)};
  }
  return scales;
}();

// significand·10^exponent
struct Decimal {
  std::uint64_t significand;
  int exponent;
};

// The shortest decimal of the positive finite double with these bits, when
// its q is in the exact range.
std::optional<Decimal> exact_shortest(std::uint64_t bits) {
  constexpr std::uint64_t kHiddenBit = std::uint64_t{1} << 52;
  const int q = static_cast<int>(bits >> 52) - 1075;
  if (q < kMinExactQ || q > kMaxExactQ) return std::nullopt;
  const std::uint64_t fraction = bits & (kHiddenBit - 1);
  const std::uint64_t c = kHiddenBit | fraction;
  const bool narrow = fraction == 0;
  const Scales& scales = kScales[static_cast<std::size_t>(q - kMinExactQ)];
  const int e = narrow ? scales.narrow : scales.regular;
  const std::uint64_t five_e = kPowersOf5[static_cast<std::size_t>(e)];

  // Times 10^e, the value and the interval's ends are these over 2^shift:
  // c·2^q·10^e = 4c·5^e·2^(q+e-2).
  int shift = 2 - q - e;
  UInt128 value = UInt128{4 * c} * five_e;
  UInt128 low = value - UInt128{narrow ? 1u : 2u} * five_e;
  UInt128 high = value + UInt128{2u} * five_e;
  if (shift < 0) {  // only for q = 3, where 10^e = 1
    value <<= -shift;
    low <<= -shift;
    high <<= -shift;
    shift = 0;
  }
  const UInt128 fraction_mask = (UInt128{1} << shift) - 1;
  const auto floor_of = [shift](UInt128 x) { return static_cast<std::uint64_t>(x >> shift); };
  const auto is_integer = [fraction_mask](UInt128 x) { return (x & fraction_mask) == 0; };

  // The least and the greatest integer inside the interval.
  const bool ends_included = c % 2 == 0;
  const std::uint64_t first = floor_of(low) + (ends_included && is_integer(low) ? 0 : 1);
  const std::uint64_t last = floor_of(high) - (!ends_included && is_integer(high) ? 1 : 0);

  const std::uint64_t ten = (first + 9) / 10 * 10;
  if (ten <= last) return Decimal{ten, -e};
  const std::uint64_t below = floor_of(value);
  const std::uint64_t above = below + 1;
  if (below < first) return Decimal{above, -e};
  if (above > last) return Decimal{below, -e};
  // Both are inside: the nearer, or the even one when the value is halfway.
  const UInt128 twice_fraction = (value & fraction_mask) << 1;
  const UInt128 one = UInt128{1} << shift;
  const bool take_below = twice_fraction < one || (twice_fraction == one && below % 2 == 0);
  return Decimal{take_below ? below : above, -e};
}

// Two-digit groups "00" to "99".
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (std::size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

void write_pair(char* at, std::uint32_t pair) { std::copy_n(&kDigitPairs[2 * pair], 2, at); }

// Writes n < 10^8 as exactly 8 digits. Its four pairs come from independent
// divisions, not from one chain of them as a digit loop would.
void write_8_digits(char* at, std::uint32_t n) {
  const std::uint32_t high = n / 10000;
  const std::uint32_t low = n % 10000;
  write_pair(at, high / 100);
  write_pair(at + 2, high % 100);
  write_pair(at + 4, low / 100);
  write_pair(at + 6, low % 100);
}

// How many of the 8 digits at `at` are '0's after the last other one.
int trailing_zeros_of_8(const char* at) {
  static_assert(std::endian::native == std::endian::little, "the last digit is the word's top byte");
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  word ^= 0x3030303030303030;  // each '0' becomes a zero byte
  return word == 0 ? 8 : std::countl_zero(word) / 8;
}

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
  if (const auto decimal = exact_shortest(std::bit_cast<std::uint64_t>(magnitude))) {
    // Below 10^17: one digit and two blocks of eight.
    const std::uint64_t u = decimal->significand;
    const std::uint64_t high = u / 100000000;
    buffer[0] = static_cast<char>('0' + high / 100000000);
    write_8_digits(&buffer[1], static_cast<std::uint32_t>(high % 100000000));
    write_8_digits(&buffer[9], static_cast<std::uint32_t>(u % 100000000));
    const char* first = buffer.data();
    const char* end = buffer.data() + kMaxDigits;
    while (*first == '0') ++first;  // u is not 0
    const int exponent = decimal->exponent + static_cast<int>(end - first) - 1;
    // Without its trailing zeros: those of the last block, and of the one
    // before when the last is all zeros (the first place is not then: u > 0).
    end -= u % 100000000 == 0 ? 8 + trailing_zeros_of_8(&buffer[1]) : trailing_zeros_of_8(&buffer[9]);
    return {first, static_cast<int>(end - first), exponent};
  }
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
