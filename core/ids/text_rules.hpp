#pragma once
// The three text rules that every identifier kind is validated by, once, at
// construction. They keep out exactly what would break the forms identifiers
// end up in: the topic key separator "/", the target separator ".", the
// absent-part marker "~", and whitespace.

#include <expected>
#include <string>
#include <string_view>

#include "core/text/debug_quote.hpp"
#include "core/text/whitespace.hpp"

namespace movra {

// The refusal of a text rule, and the error of SourceId and TargetId: a copy of
// the whole refused segment.
struct InvalidIdentifier {
  std::string segment;

  // "invalid identifier segment: {segment}"
  [[nodiscard]] std::string message() const;
  // InvalidIdentifier { segment: "..." }
  [[nodiscard]] std::string debug() const;

  bool operator==(const InvalidIdentifier&) const = default;
};

// Not empty, no "/", no whitespace. Used by SourceId.
[[nodiscard]] std::expected<std::string, InvalidIdentifier> parse_identifier_segment(std::string text);

// Not empty, not exactly "~", no ".", no "/", no whitespace. Used by
// TargetType, Side and the name part of a TargetId.
[[nodiscard]] std::expected<std::string, InvalidIdentifier> parse_target_segment(std::string text);

// Not empty, no whitespace ("." and "/" are allowed). Used by DeviceType,
// ConnectionType and DomainScopeId.
[[nodiscard]] std::expected<std::string, InvalidIdentifier> parse_name_token(std::string text);

}  // namespace movra
