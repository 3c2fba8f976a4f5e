// The JSON text reader: one recursive-descent parser for every JSON text the
// system reads, with fixed fault descriptions and positions.
//
// Faults read "<description> at line <l> column <c>". The descriptions are
// part of the system's messages (package manifests, topic writes), so they
// never change wording.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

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

// Where the values of a parsed text stand, for readers that report the
// position of a typed fault (a wrong kind, a missing or repeated field).
// Values are addressed by path: member keys and element indices joined
// with the separator kPathSeparator.
class Locations {
 public:
  static constexpr char kPathSeparator = '\x1f';

  // Position of the last byte of the value at `path`.
  const Position* value_end(const std::string& path) const;
  // Position of the closing quote of member key `key` in the object at
  // `path` (its last occurrence).
  const Position* key_end(const std::string& path, std::string_view key) const;
  // Position of the key of the second occurrence of `key` in the object at
  // `path`, when the text gave that key more than once.
  const Position* duplicate_key(const std::string& path, std::string_view key) const;

  // Building (used by the parser).
  void set_value_end(const std::string& path, Position p) { value_end_[path] = p; }
  void set_key_end(const std::string& member_path, Position p) { key_end_[member_path] = p; }
  void add_duplicate(const std::string& member_path, Position p) { duplicates_.try_emplace(member_path, p); }

 private:
  std::unordered_map<std::string, Position> value_end_;
  std::unordered_map<std::string, Position> key_end_;
  std::unordered_map<std::string, Position> duplicates_;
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
