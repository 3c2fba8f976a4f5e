// The YAML reader: yaml-cpp parses, this handler builds the value from its
// events. The event interface, unlike yaml-cpp's node tree, tells a quoted
// scalar (tag "!") from a plain one (tag "?"), which is what keeps "5" and
// '5' apart.
#include "core/json/reader.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

#include "core/text/ascii_case.hpp"
#include "core/text/utf8.hpp"
#include "core/yaml/yaml.hpp"

namespace movra::yaml {

std::string ReadError::message() const {
  return description + " at line " + std::to_string(position.line) + " column " +
         std::to_string(position.column);
}

namespace {

// The "!!" shorthand reaches the handler expanded with this prefix, so "!!str" arrives as
// "tag:yaml.org,2002:str".
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

json::Position position_of(const YAML::Mark& mark) {
  // A null mark carries no place, so the default position is used; other marks count from zero and
  // are shifted to the one-based lines and columns of the messages.
  if (mark.is_null()) return {};
  return {static_cast<std::uint32_t>(mark.line + 1), static_cast<std::uint32_t>(mark.column + 1)};
}

// Ends the parse from inside a handler callback; caught by read().
struct Refusal {
  std::string description;
  YAML::Mark mark;
};

bool all_of(std::string_view s, bool (*pred)(char)) {
  // An empty run must fail: it is what keeps "-" from being an integer and "1e" from being a
  // float.
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool is_dec(char c) { return text::is_ascii_digit(c); }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return text::is_ascii_hex_digit(c); }

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_core_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0;
  while (i < s.size() && is_dec(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t frac_digits = 0;
    while (i < s.size() && is_dec(s[i])) ++i, ++frac_digits;
    // One side of the point may be empty but not both: "1." and ".5" are floats, "." is text.
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (!all_of(s.substr(i), is_dec)) return false;
    i = s.size();
  }
  // Anything left over makes the scalar text: "12:30" stops at the colon after two digits.
  return i == s.size();
}

std::optional<std::uint64_t> to_u64(std::string_view digits, int base) {
  std::uint64_t v = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // Empty on overflow as well as on a stray character. Callers have already checked the digits, so
  // for them an empty result means the number is above 18446744073709551615.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

double to_double(std::string_view s) {
  // from_chars does not accept a leading plus sign, which the core schema allows.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double d = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // On a range error from_chars leaves d at 0, so its result counts only when the call succeeded
  // and used the whole text; "1e400" goes on to strtod and becomes infinity.
  if (ec == std::errc() && ptr == s.data() + s.size()) return d;
  // Out of range: strtod gives the infinity or the signed zero.
  const std::string copy(s);
  return std::strtod(copy.c_str(), nullptr);
}

// A plain scalar typed by the YAML 1.2 core schema.
json::Value resolve_plain(const std::string& s, const YAML::Mark& mark) {
  // The empty text must be handled first, because the code below reads v[0]. The spellings are
  // matched exactly, so "TrUe" stays text.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  const std::string_view v(s);
  // At least one character must follow the prefix, so "0x" stays text, while "0o17" gives 15. No
  // sign is accepted here.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'x')) {
    const std::string_view digits = v.substr(2);
    if (v[1] == 'o' ? all_of(digits, is_oct) : all_of(digits, is_hex)) {
      auto n = to_u64(digits, v[1] == 'o' ? 8 : 16);
      // Unlike a decimal integer, a hexadecimal or octal one beyond 64 bits is refused and not
      // turned into a float.
      if (!n) throw Refusal{"number out of range", mark};
      return *n;
    }
    return s;
  }
  {
    const bool negative = v[0] == '-';
    const std::string_view digits = (v[0] == '-' || v[0] == '+') ? v.substr(1) : v;
    if (all_of(digits, is_dec)) {
      if (auto n = to_u64(digits, 10)) {
        if (!negative) return *n;
        // The lowest int64 has a magnitude one above the highest: "-9223372036854775808" passes
        // and "-9223372036854775809" becomes a float. The subtraction below is unsigned, so it
        // wraps without overflow and the cast gives the negative value.
        if (*n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          return static_cast<std::int64_t>(0 - *n);
        }
      }
      return to_double(v);  // beyond 64 bits: the nearest float, as the JSON reader does
    }
  }
  // Plain digits were settled above, so "5" is an integer and only forms with a point or an
  // exponent, such as "5.0" or "1e3", become floats here.
  if (is_core_float(v)) return to_double(v);
  const std::string_view body = (v[0] == '-' || v[0] == '+') ? v.substr(1) : v;
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return v[0] == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // Not a number takes no sign, so the whole scalar is compared, not the body; "-.nan" stays text.
  if (v == ".nan" || v == ".NaN" || v == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  return s;
}

// Turns the parser's events into one value. Opening a container pushes a frame, closing it pops
// the frame, and both scalars and finished containers go through place(), which hands them to the
// innermost open frame or, with none open, to result. Faults are thrown as Refusal, which
// read_any() catches, so a builder is not used again after one.
class Builder final : public YAML::EventHandler {
 public:
  // Stays empty until a root value is complete, which lets read_document() tell an explicit null
  // from a text with no document.
  std::optional<json::Value> result;

  void OnDocumentStart(const YAML::Mark& mark) override {
    // The count outlives a single document because read_any() passes the same builder to each
    // parser call.
    if (documents_++ > 0) throw Refusal{"more than one document", mark};
  }
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // Checking the anchor on the node that defines it refuses "a: &x 1" even when no alias
    // follows.
    check_anchor(mark, anchor);
    place(nullptr, mark);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { refuse_alias(mark); }
  void OnAnchor(const YAML::Mark& mark, const std::string&) override { refuse_alias(mark); }

  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    check_anchor(mark, anchor);
    if (tag == "?") {
      place(resolve_plain(value, mark), mark);
    } else if (tag == "!" || tag == std::string(kTagPrefix) + "str") {
      // Quoted text skips resolve_plain(), so '5' remains the string "5"; an explicit str tag does
      // the same for a plain 5.
      place(value, mark);
    } else {
      place(resolve_tagged(tag, value, mark), mark);
    }
  }

  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(mark, tag, anchor, "seq", json::Value::array());
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(mark, tag, anchor, "map", json::Value::object());
  }
  void OnMapEnd() override { close(); }

 private:
  struct Frame {
    json::Value value;
    YAML::Mark mark;
    std::optional<std::string> key;  // a mapping's key waiting for its value
  };

  [[noreturn]] static void refuse_alias(const YAML::Mark& mark) {
    throw Refusal{"aliases are not allowed", mark};
  }
  static void check_anchor(const YAML::Mark& mark, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) refuse_alias(mark);
  }

  // A scalar with an explicit core tag must have that tag's form.
  static json::Value resolve_tagged(const std::string& tag, const std::string& value,
                                    const YAML::Mark& mark) {
    const std::string_view name = std::string_view(tag).starts_with(kTagPrefix)
                                      ? std::string_view(tag).substr(kTagPrefix.size())
                                      : std::string_view();
    // The form decides, not the tag: "!!int x" resolves to a string and is refused. A tag outside
    // the core prefix leaves the name empty, which matches none of the kinds below.
    json::Value v = resolve_plain(value, mark);
    const bool fits = (name == "null" && v.is_null()) || (name == "bool" && v.is_boolean()) ||
                      (name == "int" && v.is_number_integer()) || (name == "float" && v.is_number());
    if (!fits) throw Refusal{"unsupported tag `" + tag + "`", mark};
    // "!!float 7" resolves to an integer first, so it is converted here to be stored as 7.0.
    if (name == "float") return v.get<double>();
    return v;
  }

  void open(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor, std::string_view kind,
            json::Value empty) {
    check_anchor(mark, anchor);
    if (tag != "?" && tag != "!" && tag != std::string(kTagPrefix) + std::string(kind)) {
      throw Refusal{"unsupported tag `" + tag + "`", mark};
    }
    // A container opened while a mapping waits for a key would itself be the key. Refusing it now
    // puts the error at its start, before its contents are read.
    if (!stack_.empty() && stack_.back().value.is_object() && !stack_.back().key) {
      throw Refusal{"mapping key must be a string", mark};
    }
    // As in the JSON reader: opening the kMaxNesting-th container fails.
    if (stack_.size() + 1 >= json::kMaxNesting) throw Refusal{"recursion limit exceeded", mark};
    stack_.push_back(Frame{std::move(empty), mark, std::nullopt});
  }

  void close() {
    // The frame must leave the stack before place() runs, or the container would be put into
    // itself and not into its parent.
    Frame done = std::move(stack_.back());
    stack_.pop_back();
    place(std::move(done.value), done.mark);
  }

  void place(json::Value v, const YAML::Mark& mark) {
    if (stack_.empty()) {
      result = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    if (top.value.is_array()) {
      top.value.push_back(std::move(v));
      return;
    }
    if (!top.key) {
      // The key has been typed by now, so a plain 1 or null is refused while a quoted '1' is a
      // valid key.
      if (!v.is_string()) throw Refusal{"mapping key must be a string", mark};
      std::string key = v.get<std::string>();
      // Checked when the key arrives, so the error points at the second key and not at its value.
      // Quoting makes no difference: a and 'a' are the same key.
      if (top.value.contains(key)) throw Refusal{"duplicate key `" + key + "`", mark};
      top.key = std::move(key);
      return;
    }
    top.value.emplace(std::move(*top.key), std::move(v));
    top.key.reset();
  }

  std::vector<Frame> stack_;
  int documents_ = 0;
};

}  // namespace

namespace {

// The document's value, or nothing when the text holds no document at all.
std::expected<std::optional<json::Value>, ReadError> read_any(std::string_view text) {
  // Runs before the parser so that the place comes from the bytes themselves. For "a: \xFF" the
  // fault is at offset 3, reported as column 4; columns here count bytes.
  if (const std::size_t at = text::first_utf8_fault(text); at != text.size()) {
    json::Position pos;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at; ++i) {
      if (text[i] == '\n') ++pos.line, line_start = i + 1;
    }
    pos.column = static_cast<std::uint32_t>(at - line_start + 1);
    return std::unexpected(ReadError{"invalid utf-8", pos});
  }
  std::istringstream stream{std::string(text)};
  Builder builder;
  try {
    YAML::Parser parser(stream);
    // The loop goes on after the first document so that the builder meets a second one and refuses
    // it; stopping early would drop the rest of the text silently.
    while (parser.HandleNextDocument(builder)) {
    }
  } catch (const Refusal& r) {
    return std::unexpected(ReadError{r.description, position_of(r.mark)});
  } catch (const YAML::Exception& e) {
    // msg is the bare description; what() would already contain the place, which message() adds
    // again.
    return std::unexpected(ReadError{e.msg, position_of(e.mark)});
  }
  return std::move(builder.result);
}

}  // namespace

std::expected<json::Value, ReadError> read(std::string_view text) {
  auto read = read_any(text);
  if (!read) return std::unexpected(std::move(read.error()));
  // An empty or comment-only text counts as null here; read_document() refuses it.
  if (!*read) return json::Value(nullptr);
  return std::move(**read);
}

std::expected<json::Value, ReadError> read_document(std::string_view text) {
  auto read = read_any(text);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) {
    // Where the text ends: there was nothing to read before it.
    json::Position end;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') ++end.line, line_start = i + 1;
    }
    end.column = static_cast<std::uint32_t>(text.size() - line_start + 1);
    return std::unexpected(ReadError{"no document", end});
  }
  return std::move(**read);
}

}  // namespace movra::yaml
