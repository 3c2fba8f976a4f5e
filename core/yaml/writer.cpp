// The YAML writer: block style, two spaces per level, keys in byte order
// (the order of the value's own objects), texts quoted whenever a plain
// scalar could be read as something else.
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

#include "core/text/ascii_case.hpp"
#include "core/text/utf8.hpp"
#include "core/yaml/yaml.hpp"

namespace movra::yaml {

namespace {

constexpr std::size_t kMaxImplicitKey = 1000;

struct Failure {
  const char* message;
};

// Whether `s` may stand as a plain scalar that every YAML 1.1 and 1.2 reader
// reads back as this very text. Deliberately wider than the grammar needs:
// quoting a text that did not need it costs two characters, a plain text
// read as a number or a boolean corrupts the record.
bool plain_is_safe(std::string_view s) {
  if (s.empty()) return false;
  // Numbers of both versions (1e3, 0x1F, 0o7, 1_000, 12:30, +1, -1, .5,
  // .inf, dates) all begin with a digit, a sign or a point; so do the
  // sequence entry "- x" and the document marker "---".
  const char first = s.front();
  if ((first >= '0' && first <= '9') || first == '-' || first == '+' || first == '.') return false;
  // Indicators that start another kind of node, and blanks the reader trims.
  if (std::string_view("?:,[]{}#&*!|>'\"%@`~= ").find(first) != std::string_view::npos) return false;
  if (s.back() == ' ') return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    // Controls, line breaks and tabs, and everything beyond ASCII (among it
    // the line breaks U+0085, U+2028 and U+2029 of YAML 1.1), go quoted;
    // ": " and " #" and flow indicators anywhere as well.
    if (u < 0x20 || u >= 0x7F) return false;
    if (c == ':' || c == '#' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}') return false;
  }
  // The null and boolean words of both versions, in any letter case, and
  // the merge key.
  static constexpr std::array<std::string_view, 12> words = {"null", "true", "false", "yes", "no",  "y",
                                                             "n",    "on",   "off",   "<<",  "nan", "inf"};
  if (s.size() <= 5) {
    const std::string folded = text::ascii_lower(s);
    for (std::string_view w : words) {
      if (folded == w) return false;
    }
  }
  return true;
}

void append_escape(std::string& out, char32_t cp) {
  static constexpr char digits[] = "0123456789ABCDEF";
  if (cp > 0xFFFF) {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(digits[(cp >> shift) & 0xF]);
    return;
  }
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(digits[(cp >> shift) & 0xF]);
}

// A double-quoted scalar: only escapes YAML 1.1 and 1.2 readers share.
void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t at = 0;
  while (at < s.size()) {
    const auto u = static_cast<unsigned char>(s[at]);
    if (u < 0x80) {
      switch (s[at]) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          if (u < 0x20 || u == 0x7F) {
            append_escape(out, u);
          } else {
            out.push_back(s[at]);
          }
      }
      ++at;
      continue;
    }
    const text::Utf8Scalar scalar = text::decode_utf8(s, at);
    if (!scalar.valid()) throw Failure{"text is not valid utf-8"};
    const char32_t cp = scalar.code_point;
    // C1 controls (U+0085 a line break to YAML 1.1), the line and paragraph
    // separators, the byte order mark and the non-characters stay escaped.
    if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE ||
        cp == 0xFFFF) {
      append_escape(out, cp);
    } else {
      out.append(s.substr(at, scalar.length));
    }
    at += scalar.length;
  }
  out.push_back('"');
}

void append_text(std::string& out, std::string_view s) {
  if (plain_is_safe(s)) {
    out.append(s);
  } else {
    append_quoted(out, s);
  }
}

void append_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += ".nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-.inf" : ".inf";
    return;
  }
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  (void)ec;
  const std::string_view digits(buf, static_cast<std::size_t>(end - buf));
  out.append(digits);
  // "5" would read back as an integer.
  if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

bool is_block(const json::Value& v) { return (v.is_object() || v.is_array()) && !v.empty(); }

// A value that fits on its line: a scalar or an empty container.
void append_inline(std::string& out, const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      out += "null";
      return;
    case json::Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case json::Value::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case json::Value::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case json::Value::value_t::number_float:
      append_float(out, v.get<double>());
      return;
    case json::Value::value_t::string:
      append_text(out, v.get_ref<const std::string&>());
      return;
    case json::Value::value_t::object:
      out += "{}";
      return;
    case json::Value::value_t::array:
      out += "[]";
      return;
    case json::Value::value_t::binary:
    case json::Value::value_t::discarded:
      break;
  }
  throw Failure{"value has no yaml form"};
}

// A non-empty container whose lines start at column `indent`.
void append_block(std::string& out, const json::Value& v, std::size_t indent) {
  if (v.is_object()) {
    for (const auto& [key, member] : v.get_ref<const json::Object&>()) {
      out.append(indent, ' ');
      std::string written_key;
      append_text(written_key, key);
      // A reader takes at most 1024 characters as an implicit key; a longer
      // one is written as an explicit key ("? key" then ": value").
      if (written_key.size() > kMaxImplicitKey) {
        out += "? ";
        out += written_key;
        out.push_back('\n');
        out.append(indent, ' ');
      } else {
        out += written_key;
      }
      out.push_back(':');
      if (is_block(member)) {
        out.push_back('\n');
        append_block(out, member, indent + 2);
      } else {
        out.push_back(' ');
        append_inline(out, member);
        out.push_back('\n');
      }
    }
    return;
  }
  for (const json::Value& item : v.get_ref<const json::Array&>()) {
    out.append(indent, ' ');
    out.push_back('-');
    if (is_block(item)) {
      // The item's first line goes on the entry's own line ("- a: 1").
      std::string nested;
      append_block(nested, item, indent + 2);
      out.push_back(' ');
      out.append(std::string_view(nested).substr(indent + 2));
    } else {
      out.push_back(' ');
      append_inline(out, item);
      out.push_back('\n');
    }
  }
}

}  // namespace

std::expected<std::string, WriteError> write(const json::Value& value) {
  std::string out;
  try {
    if (is_block(value)) {
      append_block(out, value, 0);
    } else {
      append_inline(out, value);
      out.push_back('\n');
    }
  } catch (const Failure& f) {
    return std::unexpected(WriteError{f.message});
  }
  return out;
}

}  // namespace movra::yaml
