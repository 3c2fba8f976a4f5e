// Recursive-descent JSON parser building nlohmann values directly, and the
// positions of the values it read.
#include "core/json/reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/text/ascii_case.hpp"
#include "core/text/utf8.hpp"

namespace movra::json {

std::string SyntaxError::message() const {
  return description + " at line " + std::to_string(position.line) + " column " +
         std::to_string(position.column);
}

// kNone is the largest Index and fails the bounds test, so a reader can pass the result of
// `member` or `element` straight in and test only the final pointer.
const Position* Locations::value_end(Index value) const {
  return value < values_.size() ? &values_[value].end : nullptr;
}

// The offsets count bytes of the parsed text, which is not kept here. The caller must pass that
// same text: with a shorter one substr can throw.
std::string_view Locations::raw_text(std::string_view text, Index value) const {
  if (value >= values_.size()) return {};
  const ValueEntry& v = values_[value];
  return text.substr(v.begin_offset, v.end_offset - v.begin_offset);
}

// `first` points into elements_ only for an array, so `value` must not be a non-empty object.
// Scalars and empty containers have count 0 and give kNone.
Locations::Index Locations::element(Index value, std::size_t i) const {
  if (value >= values_.size() || i >= values_[value].count) return kNone;
  return elements_[values_[value].first + i];
}

const Locations::MemberEntry* Locations::find_member(Index value, std::string_view key) const {
  if (value >= values_.size()) return nullptr;
  const ValueEntry& v = values_[value];
  const auto begin = members_.begin() + v.first;
  const auto end = begin + v.count;
  const auto it = std::lower_bound(
      begin, end, key, [this](const MemberEntry& m, std::string_view k) { return key_of(m) < k; });
  if (it == end || key_of(*it) != key) return nullptr;
  return &*it;
}

Locations::Index Locations::member(Index value, std::string_view key) const {
  const MemberEntry* m = find_member(value, key);
  return m ? m->value : kNone;
}

const Position* Locations::key_end(Index value, std::string_view key) const {
  const MemberEntry* m = find_member(value, key);
  return m ? &m->key_end : nullptr;
}

// For a key given three times this is still the second occurrence, while `member` gives the third.
const Position* Locations::duplicate_key(Index value, std::string_view key) const {
  const MemberEntry* m = find_member(value, key);
  return m && m->repeated ? &m->duplicate : nullptr;
}

namespace detail {

// The first fault of a parse: it ends the whole parse. Every step returns
// false once it is set, so a refused text costs no exception (under the
// sanitizers and the fuzzers an unwinding costs more than the parse itself).
struct Fault {
  // Only the pointer is stored, so the string must outlive the parser; the parse steps pass
  // literals, and run_parser copies the text into the SyntaxError.
  const char* description;
  std::size_t offset;  // offending byte, or text size for end of input
  bool at_end;
};

}  // namespace detail

namespace {

inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace detail {

// Reads the text in one forward pass: `run` calls parse_value, which dispatches on the first byte
// and recurses through parse_array and parse_object. p_ is the next unread byte and must be
// compared with end_ before it is read. Track decides at compile time whether positions are
// recorded; without it locations_ is null and no step touches it. One Parser serves one run, as
// its state is not reset.
template <bool Track>
class Parser {
 public:
  Parser(std::string_view text, Locations* locations)
      : text_(text),
        begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        locations_(locations) {}

  // False with `fault()` set when the text does not parse.
  [[nodiscard]] bool run(Value& v) {
    skip_ws();
    if (!parse_value(v)) return false;
    skip_ws();
    // Only whitespace may follow the value: "1 2" fails at offset 2.
    if (p_ != end_) return fail("trailing characters");
    return true;
  }

  const Fault& fault() const { return fault_; }

  // Only a fault's position is computed from the start of the text, once
  // per parse; positions of values come from the line count kept while
  // reading (see skip_ws).
  Position position_of(const Fault& f) const {
    // End-of-input faults stand after the last byte read; others on the
    // offending byte itself.
    const std::size_t upto = f.at_end ? f.offset : f.offset + 1;
    Position pos;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < upto; ++i) {
      if (begin_[i] == '\n') {
        ++pos.line;
        line_start = i + 1;
      }
    }
    // Columns count bytes from 1: in "[1 x]" the fault is at offset 3, so `upto` and the column
    // are 4. A line feed that is itself the fault is counted too, giving column 0 of the next
    // line.
    pos.column = static_cast<std::uint32_t>(upto - line_start);
    return pos;
  }

 private:
  // Records the fault at the current byte; always false, for `return fail(...)`.
  bool fail(const char* description) { return fail_at(description, p_); }
  bool fail_at(const char* description, const unsigned char* at) {
    // A fault at end_ has no byte of its own; the flag keeps position_of from reading past the
    // text.
    fault_ = Fault{description, static_cast<std::size_t>(at - begin_), at == end_};
    return false;
  }

  // White space is the only place a line feed can stand in a text that
  // parses (a raw one inside a string is a fault), so counting lines here
  // keeps the current line and its start exact for every value read.
  void skip_ws() {
    while (p_ != end_ && text::is_json_whitespace(static_cast<char>(*p_))) {
      if constexpr (Track) {
        if (*p_ == '\n') {
          ++line_;
          line_start_ = static_cast<std::size_t>(p_ - begin_) + 1;
        }
      }
      ++p_;
    }
  }

  // Position of the byte just consumed (p_ - 1), which is never a line feed.
  Position here_last() const {
    // p_ is already one past the byte, so the difference is a column counted from 1: after the 1
    // in "[1, 2]" p_ is at offset 2 and the column is 2.
    return Position{line_, static_cast<std::uint32_t>(static_cast<std::size_t>(p_ - begin_) - line_start_)};
  }

  // Numbers the value about to be read and returns its entry.
  Locations::Index open_value() {
    // Hands out an index, not a reference, because nested values grow values_ and can move its
    // entries.
    const auto index = static_cast<Locations::Index>(locations_->values_.size());
    locations_->values_.emplace_back().begin_offset = static_cast<std::size_t>(p_ - begin_);
    return index;
  }

  [[nodiscard]] bool parse_value(Value& out) {
    if (p_ == end_) return fail("EOF while parsing a value");
    Locations::Index index = 0;
    // Must precede the reading of nested values: it numbers a container before its children, and
    // lets the containers predict a child's number from values_.size().
    if constexpr (Track) index = open_value();
    bool ok = false;
    switch (*p_) {
      case '{':
        ok = parse_object(out, index);
        break;
      case '[':
        ok = parse_array(out, index);
        break;
      case '"': {
        ++p_;
        std::string s;
        ok = parse_string_body(s);
        if (ok) out = Value(std::move(s));
        break;
      }
      case 't':
        ok = parse_literal("true");
        if (ok) out = true;
        break;
      case 'f':
        ok = parse_literal("false");
        if (ok) out = false;
        break;
      case 'n':
        ok = parse_literal("null");
        if (ok) out = nullptr;
        break;
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        ok = parse_number(out);
        break;
      default:
        return fail("expected value");
    }
    if (!ok) return false;
    if constexpr (Track) {
      locations_->values_[index].end = here_last();
      locations_->values_[index].end_offset = static_cast<std::size_t>(p_ - begin_);
    }
    return true;
  }

  // The caller has matched the first letter. "nul" fails at end of input and "nulx" on the x; in
  // "nullx" the literal succeeds and whoever reads on refuses the x.
  [[nodiscard]] bool parse_literal(const char* word) {
    ++p_;
    for (const char* w = word + 1; *w; ++w) {
      if (p_ == end_) return fail("EOF while parsing a value");
      if (*p_ != static_cast<unsigned char>(*w)) return fail("expected ident");
      ++p_;
    }
    return true;
  }

  [[nodiscard]] bool enter() {
    // Bounds the recursion. The depth is raised before the test, so 127 open containers pass, and
    // p_ is still on the bracket, so the fault for the 128th points at it.
    if (++depth_ >= kMaxNesting) return fail("recursion limit exceeded");
    return true;
  }

  [[nodiscard]] bool parse_array(Value& out, [[maybe_unused]] Locations::Index index) {
    if (!enter()) return false;
    ++p_;
    out = Value::array();
    Array& arr = out.get_ref<Array&>();
    skip_ws();
    if (p_ == end_) return fail("EOF while parsing a list");
    // An empty array returns before close_array, leaving its entry's first and count at 0.
    if (*p_ == ']') {
      ++p_;
      --depth_;
      return true;
    }
    // Entries below `mark` belong to the enclosing arrays that are still open; this array owns
    // only those above it.
    const std::size_t mark = open_elements_.size();
    for (;;) {
      arr.emplace_back();
      if constexpr (Track)
        open_elements_.push_back(static_cast<Locations::Index>(locations_->values_.size()));
      // The element is parsed in place; nothing is added to `arr` until the call returns, so the
      // reference stays valid.
      if (!parse_value(arr.back())) return false;
      skip_ws();
      if (p_ == end_) return fail("EOF while parsing a list");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ == end_) return fail("EOF while parsing a value");
        // Tested here because parse_value would report the bracket as "expected value".
        if (*p_ == ']') return fail("trailing comma");
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        break;
      }
      return fail("expected `,` or `]`");
    }
    if constexpr (Track) close_array(index, mark);
    --depth_;
    return true;
  }

  // Moves the element entries of the array just closed from the scratch
  // stack into one contiguous run.
  void close_array(Locations::Index index, std::size_t mark) {
    // Inner arrays close first, so their runs come first. In "[[1,2],3]" the values are numbered 0
    // to 4 and the inner array, number 1, moves 2 and 3 to elements_ with first 0. The outer one
    // then adds 1 and 4 with first 2 and count 2.
    Locations::ValueEntry& entry = locations_->values_[index];
    entry.first = static_cast<Locations::Index>(locations_->elements_.size());
    entry.count = static_cast<Locations::Index>(open_elements_.size() - mark);
    locations_->elements_.insert(locations_->elements_.end(),
                                 open_elements_.begin() + static_cast<std::ptrdiff_t>(mark),
                                 open_elements_.end());
    open_elements_.resize(mark);
  }

  [[nodiscard]] bool parse_object(Value& out, [[maybe_unused]] Locations::Index index) {
    if (!enter()) return false;
    ++p_;
    out = Value::object();
    Object& obj = out.get_ref<Object&>();
    skip_ws();
    if (p_ == end_) return fail("EOF while parsing an object");
    if (*p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    const std::size_t mark = open_members_.size();
    std::string key;
    for (;;) {
      // Both ways into this iteration have ruled out end of input, so p_ can be read.
      if (*p_ != '"') return fail("key must be a string");
      ++p_;
      key.clear();
      if (!parse_string_body(key)) return false;
      if constexpr (Track) {
        Locations::MemberEntry m;
        // keys_ holds the decoded keys end to end; entries keep offsets because appending can move
        // the buffer.
        m.key_offset = locations_->keys_.size();
        m.key_length = key.size();
        m.key_end = here_last();
        locations_->keys_ += key;
        open_members_.push_back(m);
      }
      skip_ws();
      if (p_ == end_) return fail("EOF while parsing an object");
      if (*p_ != ':') return fail("expected `:`");
      ++p_;
      skip_ws();
      auto [it, inserted] = obj.try_emplace(key);
      // A repeated key reuses its slot, emptied before the new value is read, so the last value
      // wins.
      if (!inserted) it->second = Value();
      if constexpr (Track)
        open_members_.back().value = static_cast<Locations::Index>(locations_->values_.size());
      if (!parse_value(it->second)) return false;
      skip_ws();
      if (p_ == end_) return fail("EOF while parsing an object");
      if (*p_ == ',') {
        ++p_;
        skip_ws();
        if (p_ == end_) return fail("EOF while parsing a value");
        if (*p_ == '}') return fail("trailing comma");
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        break;
      }
      return fail("expected `,` or `}`");
    }
    if constexpr (Track) close_object(index, mark);
    --depth_;
    return true;
  }

  // Sorts the member entries of the object just closed by key and keeps one
  // per key, as the value does: the last occurrence's value and key, and the
  // key of the second occurrence as the duplicate.
  void close_object(Locations::Index index, std::size_t mark) {
    const std::string& keys = locations_->keys_;
    const auto key_of = [&keys](const Locations::MemberEntry& m) {
      return std::string_view(keys).substr(m.key_offset, m.key_length);
    };
    const auto begin = open_members_.begin() + static_cast<std::ptrdiff_t>(mark);
    // The sort must be stable: equal keys stay in text order, which makes the last of a run the
    // one to keep and the second the duplicate.
    std::stable_sort(begin, open_members_.end(),
                     [&](const Locations::MemberEntry& a, const Locations::MemberEntry& b) {
                       return key_of(a) < key_of(b);
                     });
    auto& members = locations_->members_;
    Locations::ValueEntry& entry = locations_->values_[index];
    entry.first = static_cast<Locations::Index>(members.size());
    // Each turn takes one run of equal keys. For {"b":1,"a":2,"b":3} the sorted entries refer to
    // values 2, 1, 3; "a" is kept with value 2, then "b" with value 3, marked repeated with the
    // key position of its second occurrence. The count becomes 2.
    for (auto it = begin; it != open_members_.end();) {
      auto run_end = it + 1;
      while (run_end != open_members_.end() && key_of(*run_end) == key_of(*it)) ++run_end;
      Locations::MemberEntry kept = *(run_end - 1);
      if (run_end - it > 1) {
        kept.repeated = true;
        kept.duplicate = (it + 1)->key_end;
      }
      members.push_back(kept);
      it = run_end;
    }
    entry.count = static_cast<Locations::Index>(members.size() - entry.first);
    open_members_.resize(mark);
  }

  // Reads a string after its opening quote, up to and including the closing
  // quote, appending the decoded text to `out`.
  [[nodiscard]] bool parse_string_body(std::string& out) {
    for (;;) {
      // Plain ASCII is copied a run at a time. The scan stops at a quote, a backslash, a control
      // byte or a byte from 0x80 up, and the code below deals with each.
      const unsigned char* run = p_;
      while (p_ != end_ && *p_ >= 0x20 && *p_ != '"' && *p_ != '\\' && *p_ < 0x80) ++p_;
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return fail("EOF while parsing a string");
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        ++p_;
        if (!parse_escape(out)) return false;
        continue;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      // Only bytes from 0x80 up get here. The sequence is validated and then copied as it stands,
      // so the output stays valid UTF-8.
      const text::Utf8Scalar scalar = text::decode_utf8(text_, static_cast<std::size_t>(p_ - begin_));
      if (!scalar.valid()) return fail("invalid unicode code point");
      out.append(reinterpret_cast<const char*>(p_), scalar.length);
      p_ += scalar.length;
    }
  }

  [[nodiscard]] bool parse_hex4(std::uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail("EOF while parsing a string");
      const int h = hex_value(*p_);
      if (h < 0) return fail("invalid escape");
      // Four digits of four bits each keep v within 0xFFFF.
      v = (v << 4) | static_cast<std::uint32_t>(h);
      ++p_;
    }
    return true;
  }

  [[nodiscard]] bool parse_escape(std::string& out) {
    if (p_ == end_) return fail("EOF while parsing a string");
    const unsigned char c = *p_++;
    switch (c) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        // Steps back so that the fault stands on the character after the backslash, not on the one
        // behind it.
        --p_;
        return fail("invalid escape");
    }
    std::uint32_t cp = 0;
    if (!parse_hex4(cp)) return false;
    // A low surrogate with no high one before it encodes no character. parse_hex4 left p_ past the
    // digits, so stepping back puts the fault on the last of them.
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      --p_;
      return fail("lone leading surrogate in hex escape");
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (p_ == end_) return fail("EOF while parsing a string");
      if (*p_ != '\\') return fail("unexpected end of hex escape");
      ++p_;
      if (p_ == end_) return fail("EOF while parsing a string");
      if (*p_ != 'u') return fail("unexpected end of hex escape");
      ++p_;
      std::uint32_t low = 0;
      if (!parse_hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) {
        --p_;
        return fail("lone leading surrogate in hex escape");
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    text::append_utf8(out, static_cast<char32_t>(cp));
    return true;
  }

  // Checks the JSON grammar byte by byte, then picks the kind: unsigned for non-negative integers,
  // signed for negative ones, and double for fractions, exponents, "-0" and integers that do not
  // fit in 64 bits.
  [[nodiscard]] bool parse_number(Value& out) {
    const unsigned char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) {
      ++p_;
      if (p_ == end_) return fail("invalid number");
    }
    const unsigned char* int_begin = p_;
    if (*p_ == '0') {
      // A leading zero must stand alone: "01" fails on the 1, while "0.5" goes on to the fraction.
      ++p_;
      if (p_ != end_ && *p_ >= '0' && *p_ <= '9') return fail("invalid number");
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return fail("invalid number");
    }
    const unsigned char* int_end = p_;
    // Set by the notation, not the value: 1.0 and 1e2 become doubles although they are whole.
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_) return fail("EOF while parsing a value");
      if (*p_ < '0' || *p_ > '9') return fail("invalid number");
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return fail("invalid number");
      if (*p_ < '0' || *p_ > '9') return fail("invalid number");
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (!is_float) {
      const std::size_t digits = static_cast<std::size_t>(int_end - int_begin);
      // Nineteen digits cannot overflow: 9999999999999999999 is below 2^64, so this loop needs no
      // check.
      if (digits <= 19) {
        std::uint64_t u = 0;
        for (const unsigned char* d = int_begin; d != int_end; ++d) u = u * 10 + (*d - '0');
        if (!negative) {
          out = u;
          return true;
        }
        if (u == 0) {
          out = -0.0;  // "-0" is a float: no integer kind can hold its sign
          return true;
        }
        // The limit is 2^63, the magnitude of the smallest int64. 0 - u wraps modulo 2^64 and the
        // cast reads it as the negative value, so -9223372036854775808 stays exact; one lower
        // falls through to double.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          out = static_cast<std::int64_t>(0 - u);
          return true;
        }
      } else if (digits == 20 && !negative) {
        std::uint64_t u = 0;
        bool overflow = false;
        for (const unsigned char* d = int_begin; d != int_end; ++d) {
          const unsigned digit = *d - '0';
          // Tests before multiplying, so u never wraps. With u at 1844674407370955161, a last
          // digit 5 gives exactly the uint64 maximum, while for 6 the bound drops to
          // 1844674407370955160 and the number falls through to double.
          if (u > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            overflow = true;
            break;
          }
          u = u * 10 + digit;
        }
        if (!overflow) {
          out = u;
          return true;
        }
      }
    }
    double d = 0;
    const auto [ptr, ec] =
        std::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(p_), d);
    (void)ptr;
    // from_chars reports too large and too small alike and leaves d unchanged, so the two are told
    // apart here: 1e-400 becomes 0.0 and -1e-400 becomes -0.0, but 1e400 is refused.
    if (ec == std::errc::result_out_of_range) {
      if (is_underflow(int_begin, int_end)) {
        d = negative ? -0.0 : 0.0;
      } else {
        // p_ is past the number, so the fault is put on its last byte.
        return fail_at("number out of range", p_ - 1);
      }
    } else if (ec != std::errc()) {
      return fail("invalid number");
    }
    out = d;
    return true;
  }

  // Whether an out-of-range number is too small rather than too large: its
  // decimal magnitude is below 1 when its exponent outweighs its digits.
  bool is_underflow(const unsigned char* int_begin, const unsigned char* int_end) const {
    // Finds the power of ten that writes the number as 0.d... times 10^magnitude, with d its first
    // nonzero digit: 123 gives 3, and 0.0012 gives -2 for the two zeros after the point.
    long magnitude = 0;
    const unsigned char* q = int_begin;
    while (q != int_end && *q == '0') ++q;
    magnitude = static_cast<long>(int_end - q);  // digits before the point
    const unsigned char* r = int_end;
    if (r != p_ && *r == '.') {
      ++r;
      if (magnitude == 0) {
        while (r != p_ && *r == '0') {
          --magnitude;
          ++r;
        }
      }
      while (r != p_ && *r >= '0' && *r <= '9') ++r;
    }
    long exp = 0;
    if (r != p_ && (*r == 'e' || *r == 'E')) {
      ++r;
      bool neg = false;
      if (*r == '+' || *r == '-') neg = *r++ == '-';
      while (r != p_) {
        // Digits stop counting once exp reaches 100000000, so a very long exponent cannot overflow
        // a 32-bit long, yet still outweighs any ordinary digit count.
        if (exp < 100000000) exp = exp * 10 + (*r - '0');
        ++r;
      }
      if (neg) exp = -exp;
    }
    // The sign suffices because the caller has already learned that the number is out of range:
    // 1e-400 gives 1 - 400 = -399, and 1e400 gives 401.
    return magnitude + exp < 0;
  }

  std::string_view text_;
  // Unsigned, so that bytes from 0x80 up compare as large values and not as negative ones in the
  // range tests.
  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  Locations* locations_;
  std::size_t depth_ = 0;
  // Line of p_ and the offset its line starts at, kept only when tracking.
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  // Entries of the containers still open, innermost last.
  std::vector<Locations::Index> open_elements_;
  std::vector<Locations::MemberEntry> open_members_;
  Fault fault_{};
};

}  // namespace detail

namespace {

template <bool Track>
std::expected<Value, SyntaxError> run_parser(std::string_view text, Locations* locations) {
  // The parser only borrows the text and the locations. On failure v may be half built, and it is
  // dropped here.
  detail::Parser<Track> parser(text, locations);
  Value v;
  if (!parser.run(v))
    return std::unexpected(SyntaxError{parser.fault().description, parser.position_of(parser.fault())});
  return v;
}

}  // namespace

std::expected<Value, SyntaxError> parse(std::string_view text) { return run_parser<false>(text, nullptr); }

std::expected<Document, SyntaxError> parse_with_locations(std::string_view text) {
  // Shared ownership lets copies of a Document use one table. After a failed parse the partly
  // filled table is released on return.
  auto locations = std::make_shared<Locations>();
  auto v = run_parser<true>(text, locations.get());
  if (!v) return std::unexpected(std::move(v.error()));
  return Document{std::move(*v), std::move(locations)};
}

}  // namespace movra::json
