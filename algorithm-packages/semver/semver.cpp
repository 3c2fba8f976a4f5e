/*
 * Reads a version text strictly into a SemVer, prints one back and puts versions in order.
 * read_semver runs a one-use scanner that stops at the first fault and words it; parse_semver
 * drops that wording, and is_canonical_semver and compare_package_versions build on parse_semver.
 * semver_precedence compares the parsed parts and relies on the scanner's rule that numeric
 * pre-release identifiers carry no leading zeros, so loosening the scanner would change the order
 * as well.
 */
#include "algorithm-packages/semver/semver.hpp"

#include <algorithm>

#include "core/text/ascii_case.hpp"
#include "platform/invariant.hpp"

namespace movra::packages {
namespace {

using text::is_ascii_alnum;
using text::is_ascii_digit;

bool is_identifier_char(char c) { return is_ascii_alnum(c) || c == '-'; }

// True for an empty text too, so parse_core tests for empty first and the scanner asks for more
// than one character.
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_ascii_digit); }

// A core number: digits, no leading zero unless it is "0", within 64 bits.
std::optional<std::uint64_t> parse_core(std::string_view s) {
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. At 1844674407370955161 a next digit 5 gives
    // the limit 1844674407370955161 and passes, reaching the 64-bit maximum; a digit 6 gives the
    // limit 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Numeric identifiers have no leading zeros, so the longer is the greater
// and equal lengths compare by their digits: no size limit, no overflow.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    // "10" beats "9" here by length, where a bytewise compare would put "10" first.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below one with a letter or hyphen, whatever its value: 1.0.0-99
  // comes before 1.0.0-a.
  if (a_numeric) return std::strong_ordering::less;
  if (b_numeric) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

void append_joined(std::string& out, char lead, const std::vector<std::string>& parts) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The lead goes before the first part and dots between the rest, so {"rc", "1"} with '-' gives
    // "-rc.1" and an empty list leaves no stray '-' or '+'.
    out.push_back(i == 0 ? lead : '.');
    out += parts[i];
  }
}

}  // namespace

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
  append_joined(out, '-', pre_release);
  append_joined(out, '+', build);
  return out;
}

namespace {

// Reads a version left to right and names the first fault, in the words
// "invalid package SemVer: {fault}" shows.
class SemVerScanner {
 public:
  explicit SemVerScanner(std::string_view text) : text_(text) {}

  // Each step moves pos_ past what it accepted and the first error returns at once. pos_ is not
  // reset, so a scanner serves one run.
  std::expected<SemVer, std::string> run() {
    if (text_.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
    SemVer v;
    if (auto r = core("major", v.major); !r) return std::unexpected(std::move(r.error()));
    if (auto r = dot("major"); !r) return std::unexpected(std::move(r.error()));
    if (auto r = core("minor", v.minor); !r) return std::unexpected(std::move(r.error()));
    if (auto r = dot("minor"); !r) return std::unexpected(std::move(r.error()));
    if (auto r = core("patch", v.patch); !r) return std::unexpected(std::move(r.error()));
    // Has to come before the peek below, which reads without a bounds check.
    if (at_end()) return v;
    if (peek() == '-') {
      ++pos_;
      if (auto r = identifiers("pre-release identifier", true, v.pre_release); !r) {
        return std::unexpected(std::move(r.error()));
      }
      if (at_end()) return v;
    } else if (peek() != '+') {
      return std::unexpected("unexpected character " + shown(peek()) + " after patch version number");
    }
    // The text stands on a '+' here: a pre-release stops without error just at the end or at '+',
    // and the branch above refused any other character.
    ++pos_;  // '+'
    if (auto r = identifiers("build metadata", false, v.build); !r)
      return std::unexpected(std::move(r.error()));
    if (!at_end()) {
      return std::unexpected("unexpected character " + shown(peek()) + " after build metadata");
    }
    return v;
  }

 private:
  bool at_end() const { return pos_ == text_.size(); }
  // Needs at_end() to be false.
  char peek() const { return text_[pos_]; }

  // A printable ASCII character in quotes, any other byte by its value, so
  // the fault text stays printable whatever the version held.
  static std::string shown(char c) {
    // Where char is signed, a byte such as 0xC3 would be negative and shift to an index outside
    // kHex. As unsigned it splits into 0xc and 0x3 and prints "byte 0xc3". A blank, 0x20, is also
    // shown by value.
    const auto b = static_cast<unsigned char>(c);
    if (b > 0x20 && b < 0x7F) return std::string("'") + c + "'";
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string("byte 0x") + kHex[b >> 4] + kHex[b & 0xF];
  }

  // Consumes the whole run of digits and stops on the first other character, which dot or run then
  // judges. `out` is written on success alone.
  std::expected<void, std::string> core(const char* part, std::uint64_t& out) {
    const std::string what = std::string(part) + " version number";
    if (at_end()) return std::unexpected("unexpected end of input while parsing " + what);
    if (!is_ascii_digit(peek()))
      return std::unexpected("unexpected character " + shown(peek()) + " while parsing " + what);
    const std::size_t begin = pos_;
    while (!at_end() && is_ascii_digit(peek())) ++pos_;
    const std::string_view digits = text_.substr(begin, pos_ - begin);
    // parse_core returns nullopt for a leading zero as well as for overflow. With the zero ruled
    // out here, nullopt below can just mean a value that is too large.
    if (digits.size() > 1 && digits[0] == '0') return std::unexpected("invalid leading zero in " + what);
    const auto value = parse_core(digits);
    if (!value) return std::unexpected("value of " + what + " exceeds 18446744073709551615");
    out = *value;
    return {};
  }

  std::expected<void, std::string> dot(const char* part) {
    if (at_end())
      return std::unexpected(std::string("unexpected end of input after ") + part + " version number");
    if (peek() != '.') {
      return std::unexpected("unexpected character " + shown(peek()) + " after " + part + " version number");
    }
    ++pos_;
    return {};
  }

  // Dot-separated non-empty identifiers of [0-9A-Za-z-], up to the end or
  // (for a pre-release) a '+'.
  std::expected<void, std::string> identifiers(const char* what, bool pre_release,
                                               std::vector<std::string>& out) {
    for (;;) {
      const std::size_t begin = pos_;
      while (!at_end() && is_identifier_char(peek())) ++pos_;
      const std::string_view part = text_.substr(begin, pos_ - begin);
      if (part.empty()) {
        // A '+' ends a pre-release, so "1.0.0-+b" has an empty segment; in build metadata a '+'
        // ends nothing and is reported as an unexpected character.
        if (at_end() || peek() == '.' || (pre_release && peek() == '+')) {
          return std::unexpected(std::string("empty identifier segment in ") + what);
        }
        return std::unexpected("unexpected character " + shown(peek()) + " in " + what);
      }
      // "0" and "0a" pass, "01" does not. compare_identifier depends on this, since it takes the
      // longer number as the greater.
      if (pre_release && part.size() > 1 && part[0] == '0' && all_digits(part)) {
        return std::unexpected(std::string("invalid leading zero in ") + what);
      }
      out.emplace_back(part);
      if (at_end() || (pre_release && peek() == '+')) return {};
      if (peek() != '.') return std::unexpected("unexpected character " + shown(peek()) + " in " + what);
      // Past a dot another identifier is due, so "a." comes round with an empty part and fails.
      ++pos_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<SemVer, std::string> read_semver(std::string_view text) { return SemVerScanner(text).run(); }

std::optional<SemVer> parse_semver(std::string_view text) {
  auto v = read_semver(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

bool is_canonical_semver(std::string_view text) {
  const auto v = parse_semver(text);
  return v && v->to_string() == text;
}

std::strong_ordering semver_precedence(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its pre-releases.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // Compares two bools, with true the greater: 1.0.0 against 1.0.0-b is true <=> false, greater.
    // Two releases give equal.
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // With the shared identifiers equal, the longer list ranks higher: a before a.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

std::strong_ordering compare_package_versions(std::string_view a, std::string_view b) {
  const auto va = parse_semver(a);
  const auto vb = parse_semver(b);
  if (!va || !vb) throw InvariantFailure("validated package version is canonical SemVer");
  if (auto c = semver_precedence(*va, *vb); c != 0) return c;
  // At equal precedence two parsed texts can differ in build metadata alone, so this settles just
  // that tie.
  return a.compare(b) <=> 0;
}

}  // namespace movra::packages
