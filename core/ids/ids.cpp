// Construction of the identifier kinds and the canonical target identifier.

#include "core/ids/ids.hpp"

#include <vector>

#include "platform/invariant.hpp"

namespace movra {

namespace {

// Tuple-form diagnostic text: Name("text").
std::string tuple_debug(std::string_view name, const std::string& text) {
  std::string out(name);
  out += '(';
  // The quotes come from debug_quoted; only the parentheses are added here.
  out += debug_quoted(text);
  out += ')';
  return out;
}

// Keeps empty pieces, so there is one more piece than there are dots: "hand..left" gives "hand",
// "" and "left". TargetId::parse counts on this to notice a wrong number of parts. The views point
// into the caller's text and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      // After a trailing dot, start equals the size; substr accepts that and yields an empty last
      // piece.
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

// Writes ~ for an absent part so that there are always three fields: type hand, no name and side
// left give "hand.~.left". It checks nothing, so the name must have passed its rule before.
std::string canonical_text(const TargetType& target_type, const std::optional<std::string>& name,
                           const std::optional<Side>& side) {
  std::string text = target_type.text();
  text += '.';
  text += name ? *name : std::string("~");
  text += '.';
  text += side ? side->text() : std::string("~");
  return text;
}

}  // namespace

std::string InvalidTargetType::message() const { return "invalid target type: " + bounded_escaped(text); }
std::string InvalidTargetType::debug() const { return tuple_debug("InvalidTargetType", text); }

std::string InvalidSide::message() const { return "invalid side: " + bounded_escaped(text); }
std::string InvalidSide::debug() const { return tuple_debug("InvalidSide", text); }

std::string InvalidDeviceType::message() const { return "invalid device type: " + bounded_escaped(text); }
std::string InvalidDeviceType::debug() const { return tuple_debug("InvalidDeviceType", text); }

std::string InvalidConnectionType::message() const {
  return "invalid connection type: " + bounded_escaped(text);
}
std::string InvalidConnectionType::debug() const { return tuple_debug("InvalidConnectionType", text); }

std::string DomainScopeIdError::debug() const {
  // Empty has no offending text to show, so it prints as a bare name.
  return kind == Kind::Empty ? std::string("Empty") : tuple_debug("Invalid", text);
}

std::expected<SourceId, InvalidIdentifier> SourceId::create(std::string text) {
  auto checked = parse_identifier_segment(std::move(text));
  if (!checked) {
    // SourceId reports InvalidIdentifier directly, so the parser's error is passed on as it is.
    return std::unexpected(std::move(checked.error()));
  }
  return SourceId(std::move(*checked));
}

std::expected<TargetType, InvalidTargetType> TargetType::create(std::string text) {
  auto checked = parse_target_segment(std::move(text));
  if (!checked) {
    // Moves the refused segment into this type's own error, so the message says which kind of
    // value was wrong.
    return std::unexpected(InvalidTargetType{std::move(checked.error().segment)});
  }
  return TargetType(std::move(*checked));
}

std::expected<Side, InvalidSide> Side::create(std::string text) {
  auto checked = parse_target_segment(std::move(text));
  if (!checked) {
    return std::unexpected(InvalidSide{std::move(checked.error().segment)});
  }
  return Side(std::move(*checked));
}

// Device and connection types follow the name token rule, not the segment rule used for target
// types and sides.
std::expected<DeviceType, InvalidDeviceType> DeviceType::create(std::string text) {
  auto checked = parse_name_token(std::move(text));
  if (!checked) {
    return std::unexpected(InvalidDeviceType{std::move(checked.error().segment)});
  }
  return DeviceType(std::move(*checked));
}

std::expected<ConnectionType, InvalidConnectionType> ConnectionType::create(std::string text) {
  auto checked = parse_name_token(std::move(text));
  if (!checked) {
    return std::unexpected(InvalidConnectionType{std::move(checked.error().segment)});
  }
  return ConnectionType(std::move(*checked));
}

std::expected<DomainScopeId, DomainScopeIdError> DomainScopeId::create(std::string text) {
  // Must come before the parse, which takes the text by move; it also gives empty input its own
  // error kind instead of Invalid.
  if (text.empty()) {
    return std::unexpected(DomainScopeIdError::empty());
  }
  auto checked = parse_name_token(std::move(text));
  if (!checked) {
    return std::unexpected(DomainScopeIdError::invalid(std::move(checked.error().segment)));
  }
  return DomainScopeId(std::move(*checked));
}

// The type and side were checked when they were created, so the name, a plain string, is the only
// part that can be refused here.
std::expected<TargetId, InvalidIdentifier> TargetId::create(TargetType target_type,
                                                            std::optional<std::string> name,
                                                            std::optional<Side> side) {
  if (name) {
    auto checked = parse_target_segment(std::move(*name));
    if (!checked) {
      return std::unexpected(std::move(checked.error()));
    }
    // The parse moved the string out of name, so it has to be refilled before canonical_text reads
    // it.
    name = std::move(*checked);
  }
  // Built in its own statement because the call below moves from the same parts, and the order in
  // which arguments are evaluated is not fixed.
  std::string text = canonical_text(target_type, name, side);
  return TargetId(std::move(text), std::move(target_type), std::move(name), std::move(side));
}

// For callers whose name must already be valid: a refusal becomes an InvariantFailure, and the
// refused text is not passed on.
TargetId TargetId::from_parts(TargetType target_type, std::optional<std::string> name,
                              std::optional<Side> side) {
  auto id = create(std::move(target_type), std::move(name), std::move(side));
  if (!id) {
    throw InvariantFailure("target id inputs must be valid");
  }
  return std::move(*id);
}

// Reverses canonical_text: "hand.~.left" gives type hand, no name and side left.
std::expected<TargetId, InvalidIdentifier> TargetId::parse(std::string_view text) {
  const std::vector<std::string_view> pieces = split_dots(text);
  if (pieces.size() != 3) {
    // With a wrong number of parts no single piece is at fault, so the error carries the whole
    // input. The later errors carry only the refused piece.
    return std::unexpected(InvalidIdentifier{std::string(text)});
  }

  auto target_type = TargetType::create(std::string(pieces[0]));
  if (!target_type) {
    return std::unexpected(InvalidIdentifier{std::move(target_type.error().text)});
  }

  std::optional<std::string> name;
  // A lone ~ means "no name" and skips the segment rule, leaving the optional empty.
  if (pieces[1] != "~") {
    auto checked = parse_target_segment(std::string(pieces[1]));
    if (!checked) {
      return std::unexpected(std::move(checked.error()));
    }
    name = std::move(*checked);
  }

  std::optional<Side> side;
  if (pieces[2] != "~") {
    auto checked = Side::create(std::string(pieces[2]));
    if (!checked) {
      // Callers see one error type whichever part failed, so the text of InvalidSide is moved into
      // an InvalidIdentifier.
      return std::unexpected(InvalidIdentifier{std::move(checked.error().text)});
    }
    side = std::move(*checked);
  }

  // Every part passed its rule, so the input already is the canonical text.
  return TargetId(std::string(text), std::move(*target_type), std::move(name), std::move(side));
}

}  // namespace movra
