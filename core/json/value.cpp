// Descriptions of JSON values for error messages, and member lookup.
#include "core/json/value.hpp"

#include "core/json/writer.hpp"
#include "core/text/debug_quote.hpp"

namespace movra::json {

// Describes a number as it is held, not as it was written: 2^128 is kept as a double and reads as
// floating point `3.402823669209385e38`.
std::string describe_found(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Value::value_t::number_float:
      return "floating point `" + format_double(value.get<double>()) + "`";
    case Value::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      return "string " + bounded_quoted(text);
    }
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::binary:
      return "byte array";
    case Value::value_t::discarded:
      break;
  }
  return "unknown value";
}

// Null means that the value is no object or lacks the key; a member that holds JSON null still
// gives a pointer. The pointer leads into the object's own storage, so it must not outlive the
// object or the member.
const Value* find_member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Object& obj = object.get_ref<const Object&>();
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &it->second;
}

bool strict_equal(const Value& a, const Value& b) {
  // Handled before the types are compared, because a signed 5 and an unsigned 5 differ in type but
  // must be equal.
  if (a.is_number_integer() && b.is_number_integer()) {
    // One number may be held signed on one side and unsigned on the other.
    const bool a_negative = !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    const bool b_negative = !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    // Without this, -1 read as unsigned would be 2^64 - 1 and match that number. Once the signs
    // agree, both values fit the type they are then read as.
    if (a_negative != b_negative) return false;
    return a_negative ? a.get<std::int64_t>() == b.get<std::int64_t>()
                      : a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  // An integer and a float part here, so 1 and 1.0 are never compared by ==, which would call them
  // equal.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::number_float: {
      // -0.0 and 0.0 are told apart; a NaN equals a NaN.
      const double x = a.get<double>();
      const double y = b.get<double>();
      if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
      return x == y && std::signbit(x) == std::signbit(y);
    }
    case Value::value_t::array: {
      const Array& x = a.get_ref<const Array&>();
      const Array& y = b.get_ref<const Array&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!strict_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case Value::value_t::object: {
      const Object& x = a.get_ref<const Object&>();
      const Object& y = b.get_ref<const Object&>();
      if (x.size() != y.size()) return false;
      // Walking both in step relies on objects keeping their members sorted by key, so the order
      // in the source text does not matter. The equal sizes checked above keep j within its
      // object.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !strict_equal(i->second, j->second)) return false;
      }
      return true;
    }
    default:
      // Left for null, booleans, strings and the like; the types already match, so == cannot mix
      // number kinds here.
      return a == b;
  }
}

}  // namespace movra::json
