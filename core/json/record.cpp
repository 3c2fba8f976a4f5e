// Typed record reading: errors and field readers.
#include "core/json/record.hpp"

#include <limits>

#include "core/text/debug_quote.hpp"

namespace movra::json {

std::string ReadError::message() const {
  if (!position) return text;
  return text + " at line " + std::to_string(position->line) + " column " + std::to_string(position->column);
}

// An empty span would take the last branch and give `one of ` with no names after it, so
// `unknown_field` and `read_variant` test for an empty list before they call this.
std::string expected_names(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 1) {
    out = "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    out = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) out += ", ";
      out += "`" + std::string(names[i]) + "`";
    }
  }
  return out;
}

// The child keeps a pointer to `value`, so that value must outlive the returned node. Locations
// pass down from parent to child: a node built without them yields children without them, and
// errors raised anywhere below it then carry no position.
Node Node::member(std::string_view key, const Value& value) const {
  if (!locations_) return Node(value);
  return Node(&value, locations_, locations_->member(index_, key));
}

Node Node::element(std::size_t index, const Value& value) const {
  if (!locations_) return Node(value);
  return Node(&value, locations_, locations_->element(index_, index));
}

// Gives nullopt both when the node has no locations and when they hold no entry for its index. The
// position is copied out, so an error stays valid after the document is gone.
std::optional<Position> Node::end() const {
  if (!locations_) return std::nullopt;
  if (const Position* p = locations_->value_end(index_)) return *p;
  return std::nullopt;
}

ReadError Node::invalid_type(std::string_view expected) const {
  return {ReadErrorKind::InvalidType,
          "invalid type: " + describe_found(*value_) + ", expected " + std::string(expected), end()};
}

ReadError Node::invalid_value(std::string_view expected) const {
  return {ReadErrorKind::InvalidValue,
          "invalid value: " + describe_found(*value_) + ", expected " + std::string(expected), end()};
}

ReadError Node::invalid_length(std::size_t length, std::string_view expected) const {
  return {ReadErrorKind::InvalidLength,
          "invalid length " + std::to_string(length) + ", expected " + std::string(expected), end()};
}

ReadError Node::custom(std::string text) const { return {ReadErrorKind::Custom, std::move(text), end()}; }

// An absent key has no place of its own, so the error stands on the end of the object: for
// `{"time": 1}` that is the closing brace, column 11.
ReadError Node::missing_field(std::string_view key) const {
  return {ReadErrorKind::MissingField, "missing field `" + std::string(key) + "`", end()};
}

// Points at the key rather than its value, because the key is what was refused. The key comes from
// the input and may be huge, so it is quoted through `bounded_head` and `bounded_rest`; the
// accepted names come from the shape and are listed in full.
ReadError Node::unknown_field(std::string_view key, std::span<const std::string_view> accepted) const {
  std::string text = "unknown field `" + std::string(bounded_head(key)) + "`" + bounded_rest(key) + ", ";
  text += accepted.empty() ? "there are no fields" : "expected " + expected_names(accepted);
  std::optional<Position> pos;
  if (locations_) {
    if (const Position* p = locations_->key_end(index_, key)) pos = *p;
  }
  return {ReadErrorKind::UnknownField, std::move(text), pos};
}

ReadError Node::duplicate_field(std::string_view key) const {
  std::optional<Position> pos;
  if (locations_) {
    if (const Position* p = locations_->duplicate_key(index_, key)) pos = *p;
  }
  return {ReadErrorKind::DuplicateField,
          "duplicate field `" + std::string(bounded_head(key)) + "`" + bounded_rest(key), pos};
}

// A parsed object holds one value per key, so a repeat can be seen only in the locations; without
// them the answer is false. `read_record` asks this before it hands a field to its callback, so a
// repeated field is refused without its value being read.
bool Node::has_duplicate(std::string_view key) const {
  return locations_ && locations_->duplicate_key(index_, key) != nullptr;
}

namespace detail {

// The views borrow their characters from the shape's keys, so the result must not outlive those.
std::vector<std::string_view> field_keys(const RecordShape& shape) {
  std::vector<std::string_view> keys;
  keys.reserve(shape.fields.size());
  for (const auto& f : shape.fields) keys.push_back(f.key);
  return keys;
}

// The index found here is both the number passed to `on_field` and the slot marked in `seen`, so
// reordering a shape's fields changes what its callback receives.
std::optional<std::size_t> field_index(const RecordShape& shape, std::string_view key) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].key == key) return i;
  }
  return std::nullopt;
}

}  // namespace detail

Read<std::string> read_string(const Node& node) {
  if (!node->is_string()) return std::unexpected(node.invalid_type("a string"));
  return node->get_ref<const std::string&>();
}

Read<bool> read_bool(const Node& node) {
  if (!node->is_boolean()) return std::unexpected(node.invalid_type("a boolean"));
  return node->get<bool>();
}

namespace {

// Sorts a number by how it is stored. An unsigned value too large for T, such as 4294967296 for
// u32, is an invalid value, and so is `-1`, which the parser stores as signed. A float is an
// invalid type even when whole, as with `10.0`.
template <class T>
Read<T> read_unsigned(const Node& node, std::string_view name) {
  const Value& v = node.value();
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    if (u > std::numeric_limits<T>::max()) return std::unexpected(node.invalid_value(name));
    return static_cast<T>(u);
  }
  // `is_number_integer` is also true for unsigned values, so this test must come after the
  // unsigned branch or it would refuse valid numbers.
  if (v.is_number_integer()) return std::unexpected(node.invalid_value(name));
  return std::unexpected(node.invalid_type(name));
}

}  // namespace

Read<std::uint32_t> read_u32(const Node& node) { return read_unsigned<std::uint32_t>(node, "u32"); }

Read<std::uint64_t> read_u64(const Node& node) { return read_unsigned<std::uint64_t>(node, "u64"); }

Read<std::int64_t> read_i64(const Node& node) {
  const Value& v = node.value();
  if (v.is_number_unsigned()) {
    const std::uint64_t u = v.get<std::uint64_t>();
    // The check must precede the cast: 9223372036854775807 passes, while 9223372036854775808 would
    // turn negative if cast.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(node.invalid_value("i64"));
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::unexpected(node.invalid_type("i64"));
}

Read<double> read_f64(const Node& node) {
  const Value& v = node.value();
  if (v.is_number_float()) return v.get<double>();
  // Unsigned is tested before integer because the integer test accepts both, and reading a value
  // above the i64 maximum as signed would change its sign. Integers beyond 2^53 may lose low
  // digits in the conversion to double.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return std::unexpected(node.invalid_type("f64"));
}

Read<Object> read_map(const Node& node) {
  if (!node->is_object()) return std::unexpected(node.invalid_type("a map"));
  return node->get_ref<const Object&>();
}

Read<std::vector<double>> read_f64_array(const Node& node, std::size_t length) {
  const std::string expected = "an array of length " + std::to_string(length);
  if (!node->is_array()) return std::unexpected(node.invalid_type(expected));
  const Array& arr = node->get_ref<const Array&>();
  std::vector<double> out;
  out.reserve(length);
  // Elements are read before the length is judged, so for length 3 the array `[1, "x"]` fails on
  // the string, not on its size. Elements past `length` are not read: `[1,2,3,"x"]` gives invalid
  // length 4.
  for (std::size_t i = 0; i < arr.size() && i < length; ++i) {
    auto d = read_f64(node.element(i, arr[i]));
    if (!d) return std::unexpected(std::move(d.error()));
    out.push_back(*d);
  }
  if (arr.size() != length) return std::unexpected(node.invalid_length(arr.size(), expected));
  return out;
}

Read<std::size_t> read_variant(const Node& node, std::span<const std::string_view> names,
                               std::string_view description) {
  // Points at the string or key inside the node's value, which outlives this call's use of it, so
  // the name is not copied.
  const std::string* name = nullptr;
  if (node->is_string()) {
    name = &node->get_ref<const std::string&>();
  } else if (node->is_object()) {
    // An object names the variant by its one key: none or several is a
    // value of the right kind but the wrong shape.
    if (node->size() != 1) return std::unexpected(node.invalid_value("map with a single key"));
    // The size check above guarantees that `begin()` can be dereferenced. The binding refers to
    // the entry in the map itself, so `&key` stays valid after this block ends.
    const auto& [key, value] = *node->get_ref<const Object&>().begin();
    if (!value.is_null()) {
      // Raised on the member's node, so the position is that of the offending value and not of the
      // whole object.
      return std::unexpected(node.member(key, value).invalid_type("unit variant"));
    }
    name = &key;
  } else {
    return std::unexpected(node.invalid_type(description));
  }
  // Names are compared byte for byte, so `Confirm` does not match `confirm`. The index follows the
  // caller's order of `names`.
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == *name) return i;
  }
  std::string text =
      "unknown variant `" + std::string(bounded_head(*name)) + "`" + bounded_rest(*name) + ", ";
  text += names.empty() ? "there are no variants" : "expected " + expected_names(names);
  ReadError e = node.custom(std::move(text));
  // `custom` supplies the text and the end position but sets its own kind, which is replaced here
  // so that callers can tell an unknown variant from a record's own refusal.
  e.kind = ReadErrorKind::UnknownVariant;
  return std::unexpected(std::move(e));
}

}  // namespace movra::json
