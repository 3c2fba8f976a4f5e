#pragma once
// Identifier kinds: small value types over one text, validated once when they
// are built and trusted everywhere afterwards. They become topic key segments,
// parts of dotted target identifiers and JSON strings, so each kind admits
// only texts that cannot break those forms.

#include <compare>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "core/ids/text_rules.hpp"

#if __has_include(<format>)
#include <format>
#endif

namespace movra {

struct Target;  // a configured target (core/config/records.hpp)

// Errors of the kinds that carry only the refused text, written unchanged.
struct InvalidTargetType {
  std::string text;
  [[nodiscard]] std::string message() const;  // "invalid target type: {}"
  [[nodiscard]] std::string debug() const;    // InvalidTargetType("...")
  bool operator==(const InvalidTargetType&) const = default;
};

struct InvalidSide {
  std::string text;
  [[nodiscard]] std::string message() const;  // "invalid side: {}"
  [[nodiscard]] std::string debug() const;    // InvalidSide("...")
  bool operator==(const InvalidSide&) const = default;
};

struct InvalidDeviceType {
  std::string text;
  [[nodiscard]] std::string message() const;  // "invalid device type: {}"
  [[nodiscard]] std::string debug() const;    // InvalidDeviceType("...")
  bool operator==(const InvalidDeviceType&) const = default;
};

struct InvalidConnectionType {
  std::string text;
  [[nodiscard]] std::string message() const;  // "invalid connection type: {}"
  // InvalidConnectionType("...") with the text quoted; modules show it when a
  // kind they build from a fixed word is refused.
  [[nodiscard]] std::string debug() const;
  bool operator==(const InvalidConnectionType&) const = default;
};

// A domain scope id is refused as Empty or as Invalid (holding the text, which
// contains whitespace). It has no message text of its own.
struct DomainScopeIdError {
  enum class Kind { Empty, Invalid };

  Kind kind = Kind::Empty;
  std::string text;  // the refused text for Invalid; empty for Empty

  [[nodiscard]] static DomainScopeIdError empty() { return {Kind::Empty, {}}; }
  [[nodiscard]] static DomainScopeIdError invalid(std::string text) {
    return {Kind::Invalid, std::move(text)};
  }

  // Empty, or Invalid("...")
  [[nodiscard]] std::string debug() const;
  bool operator==(const DomainScopeIdError&) const = default;
};

namespace detail {

// The shared shape of every identifier kind: one validated text that the kind
// compares, hashes and displays as. Only the kinds themselves can build one.
template <class Kind>
class TextIdentifier {
 public:
  [[nodiscard]] const std::string& text() const noexcept { return text_; }

  bool operator==(const TextIdentifier&) const = default;
  auto operator<=>(const TextIdentifier&) const = default;

  friend std::ostream& operator<<(std::ostream& os, const Kind& value) { return os << value.text(); }

 protected:
  explicit TextIdentifier(std::string text) noexcept : text_(std::move(text)) {}

 private:
  std::string text_;
};

template <class Kind>
struct TextIdentifierHash {
  std::size_t operator()(const Kind& value) const noexcept { return std::hash<std::string>{}(value.text()); }
};

}  // namespace detail

// One source of data (a device's data stream): always exactly one topic key
// segment. The core gives the text no inner structure.
class SourceId : public detail::TextIdentifier<SourceId> {
 public:
  [[nodiscard]] static std::expected<SourceId, InvalidIdentifier> create(std::string text);

 private:
  using TextIdentifier::TextIdentifier;
};

// The kind of a robot hand target.
class TargetType : public detail::TextIdentifier<TargetType> {
 public:
  [[nodiscard]] static std::expected<TargetType, InvalidTargetType> create(std::string text);

 private:
  using TextIdentifier::TextIdentifier;
};

// The side part of a target; any target segment is a side here, the modules
// decide which sides they accept.
class Side : public detail::TextIdentifier<Side> {
 public:
  [[nodiscard]] static std::expected<Side, InvalidSide> create(std::string text);

 private:
  using TextIdentifier::TextIdentifier;
};

// A device kind as written in the configuration.
class DeviceType : public detail::TextIdentifier<DeviceType> {
 public:
  [[nodiscard]] static std::expected<DeviceType, InvalidDeviceType> create(std::string text);

 private:
  using TextIdentifier::TextIdentifier;
};

// A connection kind as written in the configuration.
class ConnectionType : public detail::TextIdentifier<ConnectionType> {
 public:
  [[nodiscard]] static std::expected<ConnectionType, InvalidConnectionType> create(std::string text);

 private:
  using TextIdentifier::TextIdentifier;
};

// A group of sources that the runtime opens and closes as a unit.
class DomainScopeId : public detail::TextIdentifier<DomainScopeId> {
 public:
  [[nodiscard]] static std::expected<DomainScopeId, DomainScopeIdError> create(std::string text);

 private:
  using TextIdentifier::TextIdentifier;
};

// The identity of one robot hand target. Its canonical text joins type, name
// and side with "."; "~" stands for an absent name or side. No part contains
// "." and no present part is "~", so the text always splits back into the
// same three parts.
class TargetId {
 public:
  // Validates the name with the target segment rule; the type and side are
  // valid by construction.
  [[nodiscard]] static std::expected<TargetId, InvalidIdentifier> create(TargetType target_type,
                                                                         std::optional<std::string> name,
                                                                         std::optional<Side> side);

  // For inputs the caller knows to be valid (fixed names such as "skeleton").
  // Throws InvariantFailure("target id inputs must be valid") on refusal.
  [[nodiscard]] static TargetId from_parts(TargetType target_type, std::optional<std::string> name,
                                           std::optional<Side> side);

  // The identity of a configured target that passed Target::validate; a
  // refusal is the same broken invariant as for from_parts. Defined with the
  // configuration records.
  [[nodiscard]] static TargetId from_target(const Target& target);

  // The inverse of the canonical text. Reports the whole text when it does
  // not have exactly three parts, else the first refused part.
  [[nodiscard]] static std::expected<TargetId, InvalidIdentifier> parse(std::string_view text);

  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] const TargetType& target_type() const noexcept { return target_type_; }
  [[nodiscard]] const std::optional<std::string>& name() const noexcept { return name_; }
  [[nodiscard]] const std::optional<Side>& side() const noexcept { return side_; }

  bool operator==(const TargetId&) const = default;
  auto operator<=>(const TargetId&) const = default;

  friend std::ostream& operator<<(std::ostream& os, const TargetId& id) { return os << id.text(); }

 private:
  TargetId(std::string text, TargetType target_type, std::optional<std::string> name,
           std::optional<Side> side)
      : text_(std::move(text)),
        target_type_(std::move(target_type)),
        name_(std::move(name)),
        side_(std::move(side)) {}

  std::string text_;
  TargetType target_type_;
  std::optional<std::string> name_;
  std::optional<Side> side_;
};

}  // namespace movra

template <>
struct std::hash<movra::SourceId> : movra::detail::TextIdentifierHash<movra::SourceId> {};
template <>
struct std::hash<movra::TargetType> : movra::detail::TextIdentifierHash<movra::TargetType> {};
template <>
struct std::hash<movra::Side> : movra::detail::TextIdentifierHash<movra::Side> {};
template <>
struct std::hash<movra::DeviceType> : movra::detail::TextIdentifierHash<movra::DeviceType> {};
template <>
struct std::hash<movra::ConnectionType> : movra::detail::TextIdentifierHash<movra::ConnectionType> {};
template <>
struct std::hash<movra::DomainScopeId> : movra::detail::TextIdentifierHash<movra::DomainScopeId> {};
// The text determines the other three fields, so it is all the hash needs.
template <>
struct std::hash<movra::TargetId> : movra::detail::TextIdentifierHash<movra::TargetId> {};

#if defined(__cpp_lib_format)
namespace movra::detail {
// Identifiers format as their text, like their stream form.
template <class Kind>
struct TextIdentifierFormatter : std::formatter<std::string_view, char> {
  auto format(const Kind& value, std::format_context& ctx) const {
    return std::formatter<std::string_view, char>::format(value.text(), ctx);
  }
};
}  // namespace movra::detail

template <>
struct std::formatter<movra::SourceId, char> : movra::detail::TextIdentifierFormatter<movra::SourceId> {};
template <>
struct std::formatter<movra::TargetType, char> : movra::detail::TextIdentifierFormatter<movra::TargetType> {};
template <>
struct std::formatter<movra::Side, char> : movra::detail::TextIdentifierFormatter<movra::Side> {};
template <>
struct std::formatter<movra::DeviceType, char> : movra::detail::TextIdentifierFormatter<movra::DeviceType> {};
template <>
struct std::formatter<movra::ConnectionType, char>
    : movra::detail::TextIdentifierFormatter<movra::ConnectionType> {};
template <>
struct std::formatter<movra::DomainScopeId, char>
    : movra::detail::TextIdentifierFormatter<movra::DomainScopeId> {};
template <>
struct std::formatter<movra::TargetId, char> : movra::detail::TextIdentifierFormatter<movra::TargetId> {};
#endif
