#pragma once
// Versions in the Python packaging standard's form (PEP 440), as algorithm
// manifests and calibration records give them: "1.2.3", "1!2.0rc1",
// "1.0.post1.dev0+local.7". Parsing applies the standard's normalisation
// (letter case, a leading "v", the separators ".", "-", "_", the spelled-out
// pre-release words, the implicit post-release "-N"), so two spellings of one
// version compare equal; the text is kept as written for messages.

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movra::version {

class Pep440Version {
 public:
  enum class PreKind { Alpha, Beta, ReleaseCandidate };

  // The version `text` stands for, or nothing when it is not a PEP 440
  // version. Leading and trailing ASCII white space is ignored, as the
  // standard asks. Numbers may have any number of digits.
  [[nodiscard]] static std::optional<Pep440Version> parse(std::string_view text);

  // The text as given to parse.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  // The standard's normal form, e.g. "1!2.0rc1.post0.dev3+abc.7" from
  // "1!2.0-RC1-0_dev3+ABC-7".
  [[nodiscard]] std::string normalized() const;

  // The standard's order: epoch, release (trailing zeros do not count), then
  // dev-only releases < pre-releases < the final release < post-releases,
  // and a local label above the same public version without one. Equality
  // is this order's: "1.0" == "1.0.0".
  friend std::strong_ordering operator<=>(const Pep440Version& a, const Pep440Version& b);
  friend bool operator==(const Pep440Version& a, const Pep440Version& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }

 private:
  // Numbers are kept as digit strings without leading zeros ("" for 0), so
  // no number is too long; a longer string is a larger number.
  using Number = std::string;
  struct Pre {
    PreKind kind = PreKind::Alpha;
    Number number;
  };
  struct LocalPart {
    bool numeric = false;
    std::string text;  // lower case; a Number when numeric
  };

  std::string text_;
  Number epoch_;
  std::vector<Number> release_;
  std::optional<Pre> pre_;
  std::optional<Number> post_;
  std::optional<Number> dev_;
  std::vector<LocalPart> local_;

  friend class Pep440Parser;
};

}  // namespace movra::version
