#pragma once
// How a registration kind is declared and told apart from every other kind.
//
// A kind is a descriptor type, fixed at compile time:
//
//   struct ExampleKind {
//       static constexpr std::string_view name = "example_factory";
//       static constexpr RegistryPolicy policy = RegistryPolicy::Unique;
//       using Key = std::string;
//       using Value = std::shared_ptr<const Example>;
//   };
//
// Its identity is the address of one tag object per descriptor type, never a
// name or run-time type information, so two kinds that happened to share a
// name would still get separate stores.

#include <compare>
#include <concepts>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/errors/registry_policy.hpp"

namespace movra {

// The text form of a text key: the text itself. Keys of other types provide
// their own overload (found by argument-dependent lookup).
[[nodiscard]] inline std::string registry_key_text(const std::string& key) { return key; }

// A key type: totally ordered (the order the registry walks keys in) and with
// a text form for refusal messages.
template <class Key>
concept RegistryKey = std::totally_ordered<Key> && std::copy_constructible<Key> && requires(const Key& key) {
  { registry_key_text(key) } -> std::convertible_to<std::string>;
};

// A registration kind descriptor: name, policy, key type and value type.
template <class K>
concept RegistrationKind = requires {
  { K::name } -> std::convertible_to<std::string_view>;
  { K::policy } -> std::convertible_to<RegistryPolicy>;
  typename K::Key;
  typename K::Value;
} && RegistryKey<typename K::Key> && std::move_constructible<typename K::Value>;

namespace detail {

struct KindTag {
  std::string_view name;
};

// One tag per descriptor type; an inline variable has one address in the
// whole program.
template <class K>
inline constexpr KindTag kKindTag{K::name};

}  // namespace detail

// The identity of a registration kind: selects the kind's store in a
// registry and tells service descriptors of different kinds apart.
class KindId {
 public:
  template <RegistrationKind K>
  [[nodiscard]] static constexpr KindId of() noexcept {
    return KindId(&detail::kKindTag<K>);
  }

  // The kind's name, for messages; identity never depends on it.
  [[nodiscard]] constexpr std::string_view name() const noexcept { return tag_->name; }

  friend constexpr bool operator==(KindId a, KindId b) noexcept { return a.tag_ == b.tag_; }

  [[nodiscard]] std::size_t hash() const noexcept { return std::hash<const void*>{}(tag_); }

 private:
  constexpr explicit KindId(const detail::KindTag* tag) noexcept : tag_(tag) {}

  const detail::KindTag* tag_;
};

}  // namespace movra

template <>
struct std::hash<movra::KindId> {
  std::size_t operator()(movra::KindId id) const noexcept { return id.hash(); }
};
