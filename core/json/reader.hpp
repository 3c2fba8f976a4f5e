// The JSON text reader: one recursive-descent parser for every JSON text the
// system reads, with fixed fault descriptions and positions.
//
// Faults read "<description> at line <l> column <c>". The descriptions are
// part of the system's messages (package manifests, topic writes), so they
// never change wording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace movra::json {

// Nesting limit: at most this many arrays and objects may be open at once,
// minus one (opening the 128th fails).
inline constexpr std::size_t kMaxNesting = 128;

struct SyntaxError {
  std::string description;  // e.g. "expected `,` or `}`"
  Position position;
  // "<description> at line <line> column <column>".
  std::string message() const;
};

namespace detail {
template <bool Track>
class Parser;
}  // namespace detail

// Where the values of a parsed text stand, for readers that report the
// position of a typed fault (a wrong kind, a missing or repeated field).
// Values are numbered in text order, the top-level value first; a reader
// walks from a value to an element or member of it. Each value costs a few
// words whatever its depth, so building the locations stays linear in the
// size of the text.
class Locations {
 public:
  using Index = std::uint32_t;
  static constexpr Index kRoot = 0;
  static constexpr Index kNone = std::numeric_limits<Index>::max();

  // Position of the last byte of the value; null for kNone.
  const Position* value_end(Index value) const;
  // The value's own bytes in `text`, the text these locations were read
  // from (the raw text of a member: "[1, 2]"); empty for kNone.
  std::string_view raw_text(std::string_view text, Index value) const;
  // The element `i` of the array `value`, or kNone.
  Index element(Index value, std::size_t i) const;
  // The member `key` of the object `value` (its last occurrence), or kNone.
  Index member(Index value, std::string_view key) const;
  // Position of the closing quote of member key `key` in the object
  // `value` (its last occurrence).
  const Position* key_end(Index value, std::string_view key) const;
  // Position of the key of the second occurrence of `key` in the object
  // `value`, when the text gave that key more than once.
  const Position* duplicate_key(Index value, std::string_view key) const;

 private:
  template <bool Track>
  friend class detail::Parser;

  struct ValueEntry {
    Position end;
    std::size_t begin_offset = 0, end_offset = 0;  // the value's bytes in the text
    Index first = 0;                               // into elements_ (array) or members_ (object)
    Index count = 0;
  };
  struct MemberEntry {
    std::size_t key_offset = 0;  // into keys_
    std::size_t key_length = 0;
    Index value = kNone;
    Position key_end;
    Position duplicate;
    bool repeated = false;
  };

  std::string_view key_of(const MemberEntry& m) const {
    return std::string_view(keys_).substr(m.key_offset, m.key_length);
  }
  const MemberEntry* find_member(Index value, std::string_view key) const;

  std::vector<ValueEntry> values_;
  std::vector<Index> elements_;
  std::vector<MemberEntry> members_;  // per object sorted by key, one entry per distinct key
  std::string keys_;
};

// A parsed text together with the positions of its values.
struct Document {
  Value value;
  std::shared_ptr<const Locations> locations;
};

// Parses one JSON value surrounded by optional whitespace. A key given twice
// in one object keeps its last value.
std::expected<Value, SyntaxError> parse(std::string_view text);

// As `parse`, and also records where each value stands and which keys were
// given twice, for strict record readers.
std::expected<Document, SyntaxError> parse_with_locations(std::string_view text);

}  // namespace movra::json
