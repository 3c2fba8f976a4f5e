// JSON text writers.
#include "core/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "core/json/utf8.hpp"

namespace movra::json {

void append_double(std::string& out, double value, FloatStyle style) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits, taken from the scientific form d.ddde±XX.
  char sci[40];
  auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  const char* end = res.ptr;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  int n = 0;
  while (p != end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int exp = 0;
  if (p != end) {
    ++p;  // 'e'
    bool neg = *p == '-';
    ++p;
    std::from_chars(p, end, exp);
    if (neg) exp = -exp;
  }
  // `exp` is the power of ten of the first digit.
  if (exp >= 0 && exp <= 15) {
    if (n <= exp + 1) {
      out.append(digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(exp + 1 - n), '0');
      out += ".0";
    } else {
      out.append(digits, static_cast<std::size_t>(exp + 1));
      out.push_back('.');
      out.append(digits + exp + 1, static_cast<std::size_t>(n - exp - 1));
    }
    return;
  }
  if (exp < 0 && exp >= -5) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits, static_cast<std::size_t>(n));
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, static_cast<std::size_t>(n - 1));
  }
  out.push_back('e');
  if (exp < 0) {
    out.push_back('-');
  } else if (style == FloatStyle::Canonical) {
    out.push_back('+');
  }
  out += std::to_string(exp < 0 ? -exp : exp);
}

std::string format_double(double value, FloatStyle style) {
  std::string out;
  append_double(out, value, style);
  return out;
}

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* run = text.data();
  const char* end = text.data() + text.size();
  for (const char* p = run; p != end; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

namespace {

void append_integer(std::string& out, std::uint64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void append_integer(std::string& out, std::int64_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void append_scalar(std::string& out, const Value& v, FloatStyle style) {
  switch (v.type()) {
    case Value::value_t::null:
      out += "null";
      break;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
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
      out += "null";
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
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [k, member] : obj) {
      if (!first) out.push_back(',');
      first = false;
      indent(depth + 1);
      append_string(out, k);
      out += ": ";
      append_pretty(out, member, style, depth + 1);
    }
    indent(depth);
    out.push_back('}');
  } else if (v.is_array()) {
    const Array& arr = v.get_ref<const Array&>();
    if (arr.empty()) {
      out += "[]";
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

void TextWriter::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

void TextWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_.push_back(',');
  if (layout_ == Layout::Pretty) newline_indent(counts_.size());
}

void TextWriter::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  counts_.push_back(0);
}

void TextWriter::close(char bracket) {
  const bool had_members = !counts_.empty() && counts_.back() > 0;
  if (!counts_.empty()) counts_.pop_back();
  if (had_members && layout_ == Layout::Pretty) newline_indent(counts_.size());
  out_.push_back(bracket);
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
  before_value();
  append_string(out_, key);
  out_ += layout_ == Layout::Pretty ? ": " : ":";
  after_key_ = true;
  return *this;
}

TextWriter& TextWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}
TextWriter& TextWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}
TextWriter& TextWriter::number(std::uint64_t n) {
  before_value();
  append_integer(out_, n);
  return *this;
}
TextWriter& TextWriter::number(std::int64_t n) {
  before_value();
  append_integer(out_, n);
  return *this;
}
TextWriter& TextWriter::number(double d) {
  before_value();
  append_double(out_, d, floats_);
  return *this;
}
TextWriter& TextWriter::string(std::string_view s) {
  before_value();
  append_string(out_, s);
  return *this;
}
TextWriter& TextWriter::value(const Value& v) {
  before_value();
  if (layout_ == Layout::Pretty) {
    append_pretty(out_, v, floats_, counts_.size());
  } else {
    append_compact(out_, v, floats_);
  }
  return *this;
}

}  // namespace movra::json
