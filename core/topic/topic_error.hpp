#pragma once
// The errors of the topic store, created when it is built (capacities) and
// when a key is bound to a slot (type and identity mismatches).

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace movra {

class TopicError {
 public:
  // A history bound of 0: for the store's default (no key) or for one key.
  struct InvalidCapacity {
    std::optional<std::string> key;
    std::size_t capacity = 0;
    bool operator==(const InvalidCapacity&) const = default;
  };
  // The key is bound to another value type; both are full type names meant
  // for people to read, not for parsing.
  struct TopicTypeMismatch {
    std::string key;
    std::string stored;
    std::string requested;
    bool operator==(const TopicTypeMismatch&) const = default;
  };
  // The key is bound to another identity.
  struct TopicIdentityMismatch {
    std::string key;
    bool operator==(const TopicIdentityMismatch&) const = default;
  };
  using Variant = std::variant<InvalidCapacity, TopicTypeMismatch, TopicIdentityMismatch>;

  // Implicit, so each variant converts to the error wherever one is returned.
  TopicError(InvalidCapacity e) : value_(std::move(e)) {}
  TopicError(TopicTypeMismatch e) : value_(std::move(e)) {}
  TopicError(TopicIdentityMismatch e) : value_(std::move(e)) {}

  [[nodiscard]] const Variant& value() const noexcept { return value_; }

  // "default_capacity must be positive, got {capacity}"
  // "capacity for {key} must be positive, got {capacity}"
  // "topic {key} stores {stored}, but {requested} was requested"
  // "topic {key} is already bound to another identity"
  [[nodiscard]] std::string message() const;
  // The variant name and its fields, e.g. TopicIdentityMismatch { key: "k" }.
  [[nodiscard]] std::string debug() const;

  bool operator==(const TopicError&) const = default;

 private:
  Variant value_;
};

}  // namespace movra
