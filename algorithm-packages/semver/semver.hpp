#pragma once

// Package release versions. The store orders the versions of one package to
// find its current release, and names objects and leases after version
// texts, so parsing is strict: a text either is a SemVer 2.0.0 version
// exactly as written, or it is refused. Nothing is trimmed or normalised.

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movra::packages {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // identifiers after '-', empty when none
  std::vector<std::string> build;        // identifiers after '+', empty when none

  // major.minor.patch[-pre][+build]: the text parse() accepted, byte for byte.
  [[nodiscard]] std::string to_string() const;
  bool operator==(const SemVer&) const = default;
};

// Strict SemVer 2.0.0: three decimal cores without leading zeros that fit in
// 64 bits; dot-separated non-empty pre-release identifiers of [0-9A-Za-z-],
// numeric ones without leading zeros (of any length); build identifiers
// likewise, leading zeros allowed. No 'v', no blanks. nullopt otherwise.
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);
// parse_semver with the first fault named, e.g. "invalid leading zero in
// major version number" for 01.2.3.
[[nodiscard]] std::expected<SemVer, std::string> read_semver(std::string_view text);

// Whether `text` is a version exactly as parse_semver would print it.
[[nodiscard]] bool is_canonical_semver(std::string_view text);

// Precedence of SemVer 2.0.0 section 11: build metadata takes no part.
[[nodiscard]] std::strong_ordering semver_precedence(const SemVer& a, const SemVer& b);

// The store's total order of version texts: precedence first, then the texts
// bytewise, so only identical texts compare equal (1.0.0 < 1.0.0+a < 1.0.0+b).
// Both texts must parse; a text that does not is a broken invariant of the
// caller (only validated versions reach here) and throws InvariantFailure.
[[nodiscard]] std::strong_ordering compare_package_versions(std::string_view a, std::string_view b);

}  // namespace movra::packages
