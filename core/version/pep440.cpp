// PEP 440 parsing and ordering, after the standard's own grammar: each
// optional part is tried in the standard's order and given up when it does
// not match, which accepts exactly what its reference expression accepts.
#include "core/version/pep440.hpp"

#include <algorithm>

#include "core/text/ascii_case.hpp"

namespace movra::version {

namespace {

using text::is_ascii_digit;
bool is_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z'); }
bool is_separator(char c) { return c == '.' || c == '-' || c == '_'; }

std::string strip_zeros(std::string_view digits) {
  const std::size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string() : std::string(digits.substr(first));
}

std::strong_ordering compare_numbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::string show_number(const std::string& n) { return n.empty() ? "0" : n; }

}  // namespace

// Walks the lower-cased text; every try_* restores the position when its
// part does not match.
class Pep440Parser {
 public:
  explicit Pep440Parser(std::string text) : s_(std::move(text)) {}

  std::optional<Pep440Version> run(Pep440Version& v) {
    if (at('v')) ++p_;
    // Epoch or first release number: both start with digits.
    auto first = digits();
    if (!first) return std::nullopt;
    if (at('!')) {
      ++p_;
      v.epoch_ = *first;
      first = digits();
      if (!first) return std::nullopt;
    }
    v.release_.push_back(*first);
    for (;;) {
      const std::size_t mark = p_;
      if (!at('.')) break;
      ++p_;
      auto n = digits();
      if (!n) {
        p_ = mark;
        break;
      }
      v.release_.push_back(*n);
    }
    try_pre(v);
    try_post(v);
    try_dev(v);
    if (at('+')) {
      ++p_;
      if (!local(v)) return std::nullopt;
    }
    if (p_ != s_.size()) return std::nullopt;
    return std::move(v);
  }

 private:
  bool at(char c) const { return p_ < s_.size() && s_[p_] == c; }

  std::optional<std::string> digits() {
    const std::size_t start = p_;
    while (p_ < s_.size() && is_ascii_digit(s_[p_])) ++p_;
    if (p_ == start) return std::nullopt;
    return strip_zeros(std::string_view(s_).substr(start, p_ - start));
  }

  void skip_separator() {
    if (p_ < s_.size() && is_separator(s_[p_])) ++p_;
  }

  // The first of `words` standing at the position (longer words listed
  // before their prefixes), consumed.
  std::optional<std::size_t> word(std::initializer_list<std::string_view> words) {
    std::size_t i = 0;
    for (std::string_view w : words) {
      if (std::string_view(s_).substr(p_, w.size()) == w) {
        p_ += w.size();
        return i;
      }
      ++i;
    }
    return std::nullopt;
  }

  // [-_.]? (a|b|c|rc|alpha|beta|pre|preview) [-_.]? N?
  void try_pre(Pep440Version& v) {
    const std::size_t mark = p_;
    skip_separator();
    const auto w = word({"alpha", "beta", "preview", "pre", "rc", "a", "b", "c"});
    if (!w) {
      p_ = mark;
      return;
    }
    // In the order of the words above.
    static constexpr Pep440Version::PreKind by_word[] = {Pep440Version::PreKind::Alpha,
                                                         Pep440Version::PreKind::Beta,
                                                         Pep440Version::PreKind::ReleaseCandidate,
                                                         Pep440Version::PreKind::ReleaseCandidate,
                                                         Pep440Version::PreKind::ReleaseCandidate,
                                                         Pep440Version::PreKind::Alpha,
                                                         Pep440Version::PreKind::Beta,
                                                         Pep440Version::PreKind::ReleaseCandidate};
    Pep440Version::Pre pre{by_word[*w], {}};
    skip_separator();
    if (auto n = digits()) pre.number = *n;
    v.pre_ = std::move(pre);
  }

  // -N | [-_.]? (post|rev|r) [-_.]? N?
  void try_post(Pep440Version& v) {
    const std::size_t mark = p_;
    if (at('-')) {
      ++p_;
      if (auto n = digits()) {
        v.post_ = *n;
        return;
      }
      p_ = mark;
    }
    skip_separator();
    if (!word({"post", "rev", "r"})) {
      p_ = mark;
      return;
    }
    skip_separator();
    auto n = digits();
    v.post_ = n ? *n : std::string();
  }

  // [-_.]? dev [-_.]? N?
  void try_dev(Pep440Version& v) {
    const std::size_t mark = p_;
    skip_separator();
    if (!word({"dev"})) {
      p_ = mark;
      return;
    }
    skip_separator();
    auto n = digits();
    v.dev_ = n ? *n : std::string();
  }

  // [a-z0-9]+ ([-_.][a-z0-9]+)*
  bool local(Pep440Version& v) {
    for (;;) {
      const std::size_t start = p_;
      while (p_ < s_.size() && is_alnum(s_[p_])) ++p_;
      if (p_ == start) return false;
      const std::string_view part = std::string_view(s_).substr(start, p_ - start);
      const bool numeric = std::all_of(part.begin(), part.end(), is_ascii_digit);
      v.local_.push_back({numeric, numeric ? strip_zeros(part) : std::string(part)});
      if (p_ == s_.size()) return true;
      if (!is_separator(s_[p_])) return true;
      ++p_;
    }
  }

  std::string s_;
  std::size_t p_ = 0;
};

std::optional<Pep440Version> Pep440Version::parse(std::string_view text) {
  const std::string_view trimmed = text::trim_ascii_space(text);
  std::string folded = text::ascii_lower(trimmed);
  Pep440Version v;
  v.text_ = std::string(text);
  return Pep440Parser(std::move(folded)).run(v);
}

std::string Pep440Version::normalized() const {
  std::string out;
  if (!epoch_.empty()) out += epoch_ + "!";
  for (std::size_t i = 0; i < release_.size(); ++i) {
    if (i) out += '.';
    out += show_number(release_[i]);
  }
  if (pre_) {
    out += pre_->kind == PreKind::Alpha ? "a" : pre_->kind == PreKind::Beta ? "b" : "rc";
    out += show_number(pre_->number);
  }
  if (post_) out += ".post" + show_number(*post_);
  if (dev_) out += ".dev" + show_number(*dev_);
  for (std::size_t i = 0; i < local_.size(); ++i) {
    out += i ? '.' : '+';
    out += local_[i].numeric ? show_number(local_[i].text) : local_[i].text;
  }
  return out;
}

std::strong_ordering operator<=>(const Pep440Version& a, const Pep440Version& b) {
  if (auto c = compare_numbers(a.epoch_, b.epoch_); c != 0) return c;
  // Release: trailing zeros do not count, so compare as if both were padded.
  const std::size_t n = std::max(a.release_.size(), b.release_.size());
  static const std::string zero;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& x = i < a.release_.size() ? a.release_[i] : zero;
    const std::string& y = i < b.release_.size() ? b.release_[i] : zero;
    if (auto c = compare_numbers(x, y); c != 0) return c;
  }
  // Pre-release phase: a dev release of the final version comes before its
  // pre-releases (rank 0), pre-releases by kind and number, the final and
  // post releases after them (rank 2).
  const auto pre_rank = [](const Pep440Version& v) {
    if (v.pre_) return 1;
    return (!v.post_ && v.dev_) ? 0 : 2;
  };
  if (auto c = pre_rank(a) <=> pre_rank(b); c != 0) return c;
  if (a.pre_ && b.pre_) {
    if (auto c = a.pre_->kind <=> b.pre_->kind; c != 0) return c;
    if (auto c = compare_numbers(a.pre_->number, b.pre_->number); c != 0) return c;
  }
  // No post release comes before any post release.
  if (auto c = a.post_.has_value() <=> b.post_.has_value(); c != 0) return c;
  if (a.post_ && b.post_) {
    if (auto c = compare_numbers(*a.post_, *b.post_); c != 0) return c;
  }
  // A dev release comes before the same version without one.
  if (auto c = b.dev_.has_value() <=> a.dev_.has_value(); c != 0) return c;
  if (a.dev_ && b.dev_) {
    if (auto c = compare_numbers(*a.dev_, *b.dev_); c != 0) return c;
  }
  // Local labels: none is lowest; part by part, numbers above words; a
  // longer label above its own prefix.
  const std::size_t m = std::min(a.local_.size(), b.local_.size());
  for (std::size_t i = 0; i < m; ++i) {
    const auto& x = a.local_[i];
    const auto& y = b.local_[i];
    if (auto c = x.numeric <=> y.numeric; c != 0) return c;
    auto c = x.numeric ? compare_numbers(x.text, y.text) : (x.text.compare(y.text) <=> 0);
    if (c != 0) return c;
  }
  return a.local_.size() <=> b.local_.size();
}

}  // namespace movra::version
