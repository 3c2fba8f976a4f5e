#pragma once
// The typed registry: one container, per registration kind, of the values
// that named providers registered under keys. Modules hand their extensions
// to the core through the "extension" registry, service factories publish
// into the "service" registry, and every device keeps its capabilities in a
// "capability" registry of its own.
//
// Threads: the registry has no lock. Registering and freezing need exclusive
// access (they happen on the thread that builds the SDK instance); once
// nothing registers any more, lookups may run from any number of threads.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/errors/registry_error.hpp"
#include "core/registry/kind.hpp"
#include "core/registry/provider_id.hpp"
#include "platform/invariant.hpp"

namespace movra {

// One accepted registration. The registration number is the kind's count of
// registrations accepted before this one: unique within the kind and
// increasing in acceptance order across all its keys.
template <class Value>
struct Registration {
  ProviderId provider;
  Value value;
  std::uint64_t registration_number = 0;
};

// A read-only view of one registration as listed by TypedRegistry::all. It
// points into the registry and is valid while the registry is not modified.
template <RegistrationKind K>
class RegistryEntry {
 public:
  using Key = typename K::Key;
  using Value = typename K::Value;

  RegistryEntry(const Key& key, const Registration<Value>& registration) noexcept
      : key_(&key), registration_(&registration) {}

  [[nodiscard]] const Key& key() const noexcept { return *key_; }
  [[nodiscard]] const ProviderId& provider() const noexcept { return registration_->provider; }
  [[nodiscard]] const Value& value() const noexcept { return registration_->value; }
  [[nodiscard]] std::uint64_t registration_number() const noexcept {
    return registration_->registration_number;
  }

 private:
  const Key* key_;
  const Registration<Value>* registration_;
};

namespace detail {

// The face of a kind's store inside the registry's one map of all kinds.
// Typed access compares the store's type tag before it casts.
class ErasedStore {
 public:
  virtual ~ErasedStore() = default;
  [[nodiscard]] virtual const void* store_type() const noexcept = 0;

 protected:
  ErasedStore() = default;
  ErasedStore(const ErasedStore&) = default;
  ErasedStore& operator=(const ErasedStore&) = default;
};

template <class K>
inline constexpr char kStoreTypeTag = 0;

}  // namespace detail

// The registrations of one kind. Each key's list keeps registration order and
// is never empty; keys are ordered by the key type's order.
template <RegistrationKind K>
class TypedStore final : public detail::ErasedStore {
 public:
  using Key = typename K::Key;
  using Value = typename K::Value;
  using Entries = std::map<Key, std::vector<Registration<Value>>>;

  [[nodiscard]] static const void* type() noexcept { return &detail::kStoreTypeTag<K>; }
  [[nodiscard]] const void* store_type() const noexcept override { return type(); }

  [[nodiscard]] const Entries& entries() const noexcept { return entries_; }
  [[nodiscard]] std::uint64_t next_registration_number() const noexcept { return next_registration_number_; }

 private:
  friend class TypedRegistry;

  Entries entries_;
  std::uint64_t next_registration_number_ = 0;
};

class TypedRegistry {
 public:
  // An empty, open registry. The name ("extension", "service" or
  // "capability") appears only in refusal messages.
  [[nodiscard]] static TypedRegistry create(std::string name) { return TypedRegistry(std::move(name)); }
  // A device's own registry, named "capability".
  [[nodiscard]] static TypedRegistry capability() { return create("capability"); }

  TypedRegistry(TypedRegistry&&) noexcept = default;
  TypedRegistry& operator=(TypedRegistry&&) noexcept = default;
  TypedRegistry(const TypedRegistry&) = delete;
  TypedRegistry& operator=(const TypedRegistry&) = delete;
  ~TypedRegistry() = default;

  [[nodiscard]] const std::string& name() const noexcept { return name_; }
  [[nodiscard]] bool is_frozen() const noexcept { return frozen_; }

  // Records `value` under `key` for `provider`. A frozen registry refuses
  // with Frozen before anything else is looked at; a second registration
  // under a key of a Unique kind is refused with Conflict and leaves the
  // registry (its numbering included) as it was. On refusal the three
  // arguments are released.
  template <RegistrationKind K>
  std::expected<void, RegistryError> register_(ProviderId provider, typename K::Key key,
                                               typename K::Value value);

  // The kind's registrations under exactly `key` (no trimming, no case
  // folding), in registration order; empty when there are none. The view is
  // valid while the registry is not modified.
  template <RegistrationKind K>
  [[nodiscard]] std::span<const Registration<typename K::Value>> registrations(
      const typename K::Key& key) const;

  // Every registration of the kind: for an OrderedCollection kind in
  // acceptance order across all keys, for a Unique kind in ascending key
  // order.
  template <RegistrationKind K>
  [[nodiscard]] std::vector<RegistryEntry<K>> all() const;

  // Refuses every later registration, for good. Lookups are unaffected.
  void freeze() noexcept { frozen_ = true; }

 private:
  explicit TypedRegistry(std::string name) : name_(std::move(name)) {}

  // The kind's store, or null when the kind has none or the stored object
  // is not the kind's store type.
  template <RegistrationKind K>
  [[nodiscard]] const TypedStore<K>* find_store() const noexcept;

  std::string name_;
  std::unordered_map<KindId, std::unique_ptr<detail::ErasedStore>> stores_;
  bool frozen_ = false;
};

// A module's registration access during its register operation: its provider
// id and exclusive use of the open "extension" registry. Lives only for that
// call.
class ModuleRegistrar {
 public:
  ModuleRegistrar(ProviderId provider, TypedRegistry& registry) noexcept
      : provider_(std::move(provider)), registry_(&registry) {}

  ModuleRegistrar(const ModuleRegistrar&) = delete;
  ModuleRegistrar& operator=(const ModuleRegistrar&) = delete;

  [[nodiscard]] const ProviderId& provider() const noexcept { return provider_; }

  // TypedRegistry::register_ with a copy of the registrar's provider id.
  template <RegistrationKind K>
  std::expected<void, RegistryError> register_(typename K::Key key, typename K::Value value) {
    return registry_->template register_<K>(provider_, std::move(key), std::move(value));
  }

 private:
  ProviderId provider_;
  TypedRegistry* registry_;
};

// ---------------------------------------------------------------------------

template <RegistrationKind K>
const TypedStore<K>* TypedRegistry::find_store() const noexcept {
  const auto found = stores_.find(KindId::of<K>());
  if (found == stores_.end() || found->second->store_type() != TypedStore<K>::type()) {
    return nullptr;
  }
  return static_cast<const TypedStore<K>*>(found->second.get());
}

template <RegistrationKind K>
std::expected<void, RegistryError> TypedRegistry::register_(ProviderId provider, typename K::Key key,
                                                            typename K::Value value) {
  if (frozen_) {
    return std::unexpected(RegistryError(RegistryError::Frozen{
        .key = registry_key_text(key),
        .provider = provider.text(),
        .registry = name_,
        .kind = std::string(K::name),
    }));
  }

  auto& slot = stores_[KindId::of<K>()];
  if (!slot) {
    slot = std::make_unique<TypedStore<K>>();
  }
  if (slot->store_type() != TypedStore<K>::type()) {
    throw InvariantFailure("registry kind TypeId must retain one typed store");
  }
  auto& store = static_cast<TypedStore<K>&>(*slot);

  auto list = store.entries_.find(key);
  if constexpr (K::policy == RegistryPolicy::Unique) {
    if (list != store.entries_.end()) {
      std::vector<std::string> existing;
      existing.reserve(list->second.size());
      for (const auto& registration : list->second) {
        existing.push_back(registration.provider.text());
      }
      return std::unexpected(RegistryError(RegistryError::Conflict{
          .key = registry_key_text(key),
          .incoming_provider = provider.text(),
          .existing_providers = std::move(existing),
          .registry = name_,
          .kind = std::string(K::name),
          .policy = K::policy,
      }));
    }
  }
  if (list == store.entries_.end()) {
    list = store.entries_.emplace(std::move(key), std::vector<Registration<typename K::Value>>{}).first;
  }
  const std::uint64_t number = store.next_registration_number_++;
  list->second.push_back(Registration<typename K::Value>{std::move(provider), std::move(value), number});
  return {};
}

template <RegistrationKind K>
std::span<const Registration<typename K::Value>> TypedRegistry::registrations(
    const typename K::Key& key) const {
  const TypedStore<K>* store = find_store<K>();
  if (store == nullptr) {
    return {};
  }
  const auto found = store->entries().find(key);
  if (found == store->entries().end()) {
    return {};
  }
  return found->second;
}

template <RegistrationKind K>
std::vector<RegistryEntry<K>> TypedRegistry::all() const {
  std::vector<RegistryEntry<K>> entries;
  const TypedStore<K>* store = find_store<K>();
  if (store == nullptr) {
    return entries;
  }
  for (const auto& [key, list] : store->entries()) {
    for (const auto& registration : list) {
      entries.emplace_back(key, registration);
    }
  }
  if constexpr (K::policy == RegistryPolicy::OrderedCollection) {
    std::sort(entries.begin(), entries.end(), [](const RegistryEntry<K>& a, const RegistryEntry<K>& b) {
      return a.registration_number() < b.registration_number();
    });
  }
  return entries;
}

}  // namespace movra
