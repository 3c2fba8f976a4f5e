// Typed record reading: the one way every record of the system is read from a
// JSON value or text, with one vocabulary of errors.
//
// A record is read member by member in the object's key order (or element
// by element in field order for the array form); the first fault ends the
// read. Missing required fields are looked for only after every present
// member read well, in field order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/reader.hpp"
#include "core/json/value.hpp"

namespace movra::json {

enum class ReadErrorKind {
  Syntax,          // the text is not JSON
  InvalidType,     // "invalid type: {found}, expected {expected}"
  InvalidValue,    // "invalid value: {found}, expected {expected}" (out of range)
  InvalidLength,   // "invalid length {n}, expected {expected}"
  MissingField,    // "missing field `{key}`"
  UnknownField,    // "unknown field `{key}`, expected ..."
  DuplicateField,  // "duplicate field `{key}`"
  UnknownVariant,  // "unknown variant `{name}`, expected ..."
  Custom,          // a record's own text, e.g. an identifier refusal
};

struct ReadError {
  ReadErrorKind kind = ReadErrorKind::Custom;
  std::string text;                  // the description, without a position
  std::optional<Position> position;  // set when the value was read from text

  // The text, followed by " at line {l} column {c}" when positioned.
  std::string message() const;
};

template <class T>
using Read = std::expected<T, ReadError>;

// Lists names the way the errors do: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

// A value being read, and where it stands when it came from a text parsed
// with locations.
class Node {
 public:
  explicit Node(const Value& value) : value_(&value) {}
  explicit Node(const Document& doc)
      : value_(&doc.value), locations_(doc.locations.get()), index_(Locations::kRoot) {}

  const Value& value() const { return *value_; }
  const Value* operator->() const { return value_; }

  Node member(std::string_view key, const Value& value) const;
  Node element(std::size_t index, const Value& value) const;

  ReadError invalid_type(std::string_view expected) const;
  ReadError invalid_value(std::string_view expected) const;
  ReadError invalid_length(std::size_t length, std::string_view expected) const;
  ReadError custom(std::string text) const;
  // The errors below are about members of this node, an object.
  ReadError missing_field(std::string_view key) const;
  ReadError unknown_field(std::string_view key, std::span<const std::string_view> accepted) const;
  ReadError duplicate_field(std::string_view key) const;
  bool has_duplicate(std::string_view key) const;
  // Where the value's last byte stands, when it was read from a text.
  std::optional<Position> end_position() const { return end(); }

 private:
  Node(const Value* value, const Locations* locations, Locations::Index index)
      : value_(value), locations_(locations), index_(index) {}
  std::optional<Position> end() const;

  const Value* value_;
  const Locations* locations_ = nullptr;
  Locations::Index index_ = Locations::kNone;
};

// What a record does with an object member that is not one of its fields.
enum class UnknownMembers { Refuse, Skip, Keep };

struct FieldRule {
  std::string_view key;
  bool required;
};

struct RecordShape {
  std::string_view description;  // quoted by the wrong-kind error: "struct Target"
  std::span<const FieldRule> fields;
  UnknownMembers unknown;
  bool array_form;
  // Expectation of the length error for a short array: "struct Target with 6 elements".
  std::string_view length_text;
};

namespace detail {
std::vector<std::string_view> field_keys(const RecordShape& shape);
std::optional<std::size_t> field_index(const RecordShape& shape, std::string_view key);
}  // namespace detail

// Reads one record. `on_field(index, node)` is called for each present field
// (index into shape.fields); `on_unknown(key, node)` for members kept under
// UnknownMembers::Keep. Both return Read<void>.
template <class OnField, class OnUnknown>
Read<void> read_record(const Node& node, const RecordShape& shape, OnField&& on_field,
                       OnUnknown&& on_unknown) {
  const Value& v = node.value();
  if (v.is_object()) {
    std::vector<bool> seen(shape.fields.size(), false);
    for (const auto& [key, member] : v.get_ref<const Object&>()) {
      const auto index = detail::field_index(shape, key);
      if (index) {
        if (node.has_duplicate(key)) return std::unexpected(node.duplicate_field(key));
        seen[*index] = true;
        if (auto r = on_field(*index, node.member(key, member)); !r) return r;
        continue;
      }
      switch (shape.unknown) {
        case UnknownMembers::Refuse: {
          const auto keys = detail::field_keys(shape);
          return std::unexpected(node.unknown_field(key, keys));
        }
        case UnknownMembers::Skip:
          break;
        case UnknownMembers::Keep:
          if (auto r = on_unknown(key, node.member(key, member)); !r) return r;
          break;
      }
    }
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (shape.fields[i].required && !seen[i]) {
        return std::unexpected(node.missing_field(shape.fields[i].key));
      }
    }
    return {};
  }
  if (v.is_array() && shape.array_form) {
    const Array& arr = v.get_ref<const Array&>();
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (i < arr.size()) {
        if (auto r = on_field(i, node.element(i, arr[i])); !r) return r;
      } else if (shape.fields[i].required) {
        return std::unexpected(node.invalid_length(i, shape.length_text));
      }
    }
    if (arr.size() > shape.fields.size()) {
      return std::unexpected(node.invalid_length(arr.size(), "fewer elements in array"));
    }
    return {};
  }
  return std::unexpected(node.invalid_type(shape.description));
}

template <class OnField>
Read<void> read_record(const Node& node, const RecordShape& shape, OnField&& on_field) {
  return read_record(node, shape, std::forward<OnField>(on_field),
                     [](const std::string&, const Node&) -> Read<void> { return {}; });
}

// Stores a field reader's result in `field`, or passes its error on: the
// step every record's on_field callback takes for a plain member.
template <class T, class R>
Read<void> assign(T& field, R&& result) {
  if (!result) return std::unexpected(std::move(result.error()));
  field = std::move(*result);
  return {};
}

// Field readers. Each refuses a value of the wrong JSON kind with
// InvalidType quoting its expectation.
Read<std::string> read_string(const Node& node);  // "a string"
Read<bool> read_bool(const Node& node);           // "a boolean"
Read<std::uint32_t> read_u32(const Node& node);   // "u32"; out of range is InvalidValue
Read<std::uint64_t> read_u64(const Node& node);   // "u64"
Read<std::int64_t> read_i64(const Node& node);    // "i64"
Read<double> read_f64(const Node& node);          // "f64": any JSON number
Read<Object> read_map(const Node& node);          // "a map"
// A JSON array of exactly `length` numbers: "an array of length {length}".
Read<std::vector<double>> read_f64_array(const Node& node, std::size_t length);
// A variant name: a string, or an object whose single key is the name and
// whose value is null. Returns the index of the name in `names`. An object
// with no key or several is "invalid value: map, expected map with a single
// key"; any other kind is the invalid-type error quoting `description`.
Read<std::size_t> read_variant(const Node& node, std::span<const std::string_view> names,
                               std::string_view description);

// null gives nullopt; anything else is read by `read`.
template <class F>
auto read_optional(const Node& node, F&& read)
    -> Read<std::optional<typename std::invoke_result_t<F, const Node&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Node&>::value_type;
  if (node->is_null()) return std::optional<T>();
  auto r = read(node);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

// A JSON array whose elements are read in order by `read`.
template <class F>
auto read_list(const Node& node, F&& read)
    -> Read<std::vector<typename std::invoke_result_t<F, const Node&>::value_type>> {
  using T = typename std::invoke_result_t<F, const Node&>::value_type;
  if (!node->is_array()) return std::unexpected(node.invalid_type("a sequence"));
  const Array& arr = node->template get_ref<const Array&>();
  std::vector<T> out;
  out.reserve(arr.size());
  for (std::size_t i = 0; i < arr.size(); ++i) {
    auto r = read(node.element(i, arr[i]));
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// A string checked by a validated kind's `create`, whose refusal becomes a
// read error carrying the refusal's message.
template <class Kind>
Read<Kind> read_identifier(const Node& node) {
  auto text = read_string(node);
  if (!text) return std::unexpected(std::move(text.error()));
  auto made = Kind::create(std::move(*text));
  if (!made) return std::unexpected(node.custom(made.error().message()));
  return std::move(*made);
}

// Parses `text` with locations and reads it with `read(node)`; syntax faults
// and typed faults both carry their position.
template <class F>
auto read_text(std::string_view text, F&& read) -> std::invoke_result_t<F, const Node&> {
  auto doc = parse_with_locations(text);
  if (!doc) {
    return std::unexpected(
        ReadError{ReadErrorKind::Syntax, std::move(doc.error().description), doc.error().position});
  }
  return read(Node(*doc));
}

}  // namespace movra::json
