// The typed registry: numbering, policies, orders, refusals and their texts.

#include "core/registry/typed_registry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/registry/kinds.hpp"
#include "core/registry/physical_driver_key.hpp"
#include "core/registry/tests/provider.hpp"

namespace movra {
namespace {

// Test kind whose keys take one registration each; a second one under the same key is a Conflict.
struct UniqueNumbers {
  static constexpr std::string_view name = "unique_numbers";
  static constexpr RegistryPolicy policy = RegistryPolicy::Unique;
  using Key = std::string;
  using Value = int;
};

// Has the same key and value types as UniqueNumbers, so differences in behaviour between the two
// come from the policy.
struct OrderedNumbers {
  static constexpr std::string_view name = "ordered_numbers";
  static constexpr RegistryPolicy policy = RegistryPolicy::OrderedCollection;
  using Key = std::string;
  using Value = int;
};

// Same name as UniqueNumbers, different kind: identity is not the name.
struct UniqueNumbersTwin {
  static constexpr std::string_view name = "unique_numbers";
  static constexpr RegistryPolicy policy = RegistryPolicy::Unique;
  using Key = std::string;
  using Value = int;
};

// The value is a shared pointer so that a weak_ptr outside the registry can observe when a stored
// or refused value is released.
struct SharedValues {
  static constexpr std::string_view name = "shared_values";
  static constexpr RegistryPolicy policy = RegistryPolicy::Unique;
  using Key = std::string;
  using Value = std::shared_ptr<int>;
};

using registry_test::provider;

// Takes value() without a check, so callers must pass texts that form a valid key. The refusal of
// invalid text is tested through from_texts directly.
PhysicalDriverKey driver_key(const char* type, const char* connection) {
  return PhysicalDriverKey::from_texts(type, connection).value();
}

// An empty factory with no required services is enough, because the registry stores the value and
// does not call it.
FactoryRegistration<RuntimeTaskFactory> task_factory() {
  return FactoryRegistration<RuntimeTaskFactory>(RuntimeTaskFactory{});
}

FactoryRegistration<PhysicalDriverFactory> driver_factory() {
  return FactoryRegistration<PhysicalDriverFactory>(PhysicalDriverFactory{});
}

// Returns the numbers in the order of the key's list, or an empty vector when the key or the whole
// kind is absent.
template <class K>
std::vector<std::uint64_t> numbers_under(const TypedRegistry& registry, const typename K::Key& key) {
  std::vector<std::uint64_t> numbers;
  for (const auto& registration : registry.registrations<K>(key)) {
    numbers.push_back(registration.registration_number);
  }
  return numbers;
}

// Yields one text per registration, not per key, so a key with two registrations appears twice.
// The order is the one all() gives.
template <class K>
std::vector<std::string> keys_of_all(const TypedRegistry& registry) {
  std::vector<std::string> keys;
  for (const auto& entry : registry.all<K>()) {
    keys.push_back(registry_key_text(entry.key()));
  }
  return keys;
}

TEST(TypedRegistryTest, NewRegistryIsOpenAndEveryLookupIsEmpty) {
  const auto registry = TypedRegistry::create("extension");
  EXPECT_EQ(registry.name(), "extension");
  EXPECT_FALSE(registry.is_frozen());
  // A lookup in a kind without a store takes the null path of find_store and returns an empty
  // span.
  EXPECT_TRUE(registry.registrations<UniqueNumbers>("a").empty());
  EXPECT_TRUE(registry.all<OrderedNumbers>().empty());
  EXPECT_TRUE(registry.registrations<PhysicalDriverFactoryKind>(driver_key("glove", "serial")).empty());
  EXPECT_EQ(TypedRegistry::capability().name(), "capability");
}

// Numbers are counted per kind, not per key or per registry. UniqueNumbers receives "a" and then
// "b", numbered 0 and 1, although two registrations of other kinds lie between them.
TEST(TypedRegistryTest, EachKindNumbersItsOwnRegistrationsFromZero) {
  auto registry = TypedRegistry::create("extension");
  ASSERT_TRUE(registry.register_<UniqueNumbers>(provider("p"), "a", 1));
  ASSERT_TRUE(registry.register_<OrderedNumbers>(provider("p"), "a", 2));
  ASSERT_TRUE(registry.register_<UniqueNumbersTwin>(provider("p"), "a", 3));
  ASSERT_TRUE(registry.register_<UniqueNumbers>(provider("p"), "b", 4));

  EXPECT_EQ(numbers_under<UniqueNumbers>(registry, "a"), std::vector<std::uint64_t>{0});
  EXPECT_EQ(numbers_under<UniqueNumbers>(registry, "b"), std::vector<std::uint64_t>{1});
  EXPECT_EQ(numbers_under<OrderedNumbers>(registry, "a"), std::vector<std::uint64_t>{0});
  // A kind with the same name is still its own kind, with its own store.
  ASSERT_EQ(registry.registrations<UniqueNumbersTwin>("a").size(), 1u);
  // Both kinds use the key "a" and the same name, but the values 3 and 1 stay apart because stores
  // are found by KindId.
  EXPECT_EQ(registry.registrations<UniqueNumbersTwin>("a")[0].value, 3);
  EXPECT_EQ(registry.registrations<UniqueNumbers>("a")[0].value, 1);
}

TEST(TypedRegistryTest, RefusedConflictKeepsTheRegistryAndItsNumberingAsTheyWere) {
  auto registry = TypedRegistry::create("extension");
  ASSERT_TRUE(registry.register_<UniqueNumbers>(provider("first"), "a", 1));

  // register_ returns the Conflict before it takes a number or appends to the list, so nothing has
  // to be undone.
  auto refused = registry.register_<UniqueNumbers>(provider("second"), "a", 2);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().get_if<RegistryError::Conflict>(), nullptr);

  ASSERT_TRUE(registry.register_<UniqueNumbers>(provider("third"), "b", 3));
  const auto under_a = registry.registrations<UniqueNumbers>("a");
  ASSERT_EQ(under_a.size(), 1u);
  EXPECT_EQ(under_a[0].provider.text(), "first");
  EXPECT_EQ(under_a[0].value, 1);
  // "a" took 0 and the refused attempt took none, so "b" gets 1. A 2 here would mean that the
  // refusal had used up a number.
  EXPECT_EQ(numbers_under<UniqueNumbers>(registry, "b"), std::vector<std::uint64_t>{1});
}

// Compares whole messages, so a change in wording, spacing or the order of the providers makes
// this fail.
TEST(TypedRegistryTest, ConflictAndFrozenTextsAreExact) {
  auto extension = TypedRegistry::create("extension");
  ASSERT_TRUE(extension.register_<RuntimeTaskFactoryKind>(provider("glove"), "glove", task_factory()));
  // The same provider registering again is still a conflict: the Unique policy looks only at the
  // key, not at who holds it.
  auto conflict = extension.register_<RuntimeTaskFactoryKind>(provider("glove"), "glove", task_factory());
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(),
            "extension registry runtime_task_factory registration for glove conflicts under Unique policy: "
            "existing providers [glove], incoming provider glove");

  // The key's text form is the driver key's: type, "/", connection kind.
  ASSERT_TRUE(extension.register_<PhysicalDriverFactoryKind>(provider("glove"), driver_key("glove", "serial"),
                                                             driver_factory()));
  // With two different providers the message shows which is which: the holder of the key is listed
  // as existing, the caller as incoming.
  auto driver_conflict = extension.register_<PhysicalDriverFactoryKind>(
      provider("algorithms"), driver_key("glove", "serial"), driver_factory());
  ASSERT_FALSE(driver_conflict);
  EXPECT_EQ(driver_conflict.error().message(),
            "extension registry physical_driver_factory registration for glove/serial conflicts under Unique "
            "policy: existing providers [glove], incoming provider algorithms");

  extension.freeze();
  // This key is already taken as well, but only the frozen state is reported.
  auto frozen = extension.register_<PhysicalDriverFactoryKind>(
      provider("glove"), driver_key("glove", "serial"), driver_factory());
  ASSERT_FALSE(frozen);
  EXPECT_EQ(frozen.error().message(),
            "extension registry is frozen; provider glove cannot register physical_driver_factory for "
            "glove/serial");

  auto capabilities = TypedRegistry::capability();
  // The null capability is accepted and holds the key, so the second provider below meets a
  // conflict.
  ASSERT_TRUE(
      capabilities.register_<SerialControlCapabilityKind>(provider("glove.serial"), "default", nullptr));
  auto capability_conflict =
      capabilities.register_<SerialControlCapabilityKind>(provider("glove.external"), "default", nullptr);
  ASSERT_FALSE(capability_conflict);
  EXPECT_EQ(capability_conflict.error().message(),
            "capability registry serial_control_capability registration for default conflicts under Unique "
            "policy: existing providers [glove.serial], incoming provider glove.external");
}

TEST(TypedRegistryTest, FrozenIsTestedBeforeEverythingElse) {
  auto registry = TypedRegistry::create("service");
  ASSERT_TRUE(registry.register_<UniqueNumbers>(provider("p"), "a", 1));
  registry.freeze();
  EXPECT_TRUE(registry.is_frozen());

  // Would conflict, but the registry is frozen.
  auto conflicting = registry.register_<UniqueNumbers>(provider("q"), "a", 2);
  ASSERT_FALSE(conflicting);
  // The Frozen alternative carries the registry name, provider, kind and key as separate fields,
  // so callers need not parse the message.
  const auto* frozen = conflicting.error().get_if<RegistryError::Frozen>();
  ASSERT_NE(frozen, nullptr);
  EXPECT_EQ(frozen->registry, "service");
  EXPECT_EQ(frozen->provider, "q");
  EXPECT_EQ(frozen->kind, "unique_numbers");
  EXPECT_EQ(frozen->key, "a");

  // A kind never registered before is refused and stays absent.
  auto fresh = registry.register_<OrderedNumbers>(provider("p"), "a", 3);
  ASSERT_FALSE(fresh);
  EXPECT_NE(fresh.error().get_if<RegistryError::Frozen>(), nullptr);
  // The frozen check returns before register_ creates a store for a new kind, so the refused call
  // leaves no trace in the registry.
  EXPECT_TRUE(registry.all<OrderedNumbers>().empty());

  // Lookups are unaffected by freezing.
  ASSERT_EQ(registry.registrations<UniqueNumbers>("a").size(), 1u);
  EXPECT_EQ(registry.all<UniqueNumbers>().size(), 1u);
}

// Under OrderedCollection neither a repeated key nor a repeated provider is refused; each call
// appends to the key's list.
TEST(TypedRegistryTest, OrderedCollectionKeepsEveryRegistrationUnderAKeyInOrder) {
  auto registry = TypedRegistry::create("extension");
  ASSERT_TRUE(registry.register_<OrderedNumbers>(provider("glove"), "hook", 10));
  ASSERT_TRUE(registry.register_<OrderedNumbers>(provider("glove"), "hook", 20));
  const auto list = registry.registrations<OrderedNumbers>("hook");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].value, 10);
  EXPECT_EQ(list[1].value, 20);
  EXPECT_EQ(list[0].provider, list[1].provider);
  // Numbers follow acceptance: the value 10 came first and has 0, the value 20 has 1.
  EXPECT_EQ(list[0].registration_number, 0u);
  EXPECT_EQ(list[1].registration_number, 1u);
}

TEST(TypedRegistryTest, AllListsOrderedCollectionsInAcceptanceOrderAndUniqueKindsInKeyOrder) {
  auto registry = TypedRegistry::create("extension");
  // "a" comes twice to separate acceptance order from key order. The numbers are b=0, a=1, c=2,
  // a=3.
  for (const char* key : {"b", "a", "c", "a"}) {
    ASSERT_TRUE(registry.register_<OrderedNumbers>(provider("p"), key, 0));
  }
  // No repeated "a" here, since a Unique kind would refuse it.
  for (const char* key : {"b", "a", "c"}) {
    ASSERT_TRUE(registry.register_<UniqueNumbers>(provider("p"), key, 0));
  }
  // The store's map is walked as a(1), a(3), b(0), c(2). Sorting by registration number turns that
  // into b, a, c, a.
  EXPECT_EQ(keys_of_all<OrderedNumbers>(registry), (std::vector<std::string>{"b", "a", "c", "a"}));
  // Unique kinds skip the sort, so the map's ascending key order shows through.
  EXPECT_EQ(keys_of_all<UniqueNumbers>(registry), (std::vector<std::string>{"a", "b", "c"}));

  const auto entries = registry.all<OrderedNumbers>();
  // Index and number coincide because all() lists every registration of the kind and the kind's
  // numbering starts at zero without gaps.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].registration_number(), i);
    EXPECT_EQ(entries[i].provider().text(), "p");
  }
}

TEST(TypedRegistryTest, KeysAreComparedExactlyAndOrderedByteByByte) {
  auto registry = TypedRegistry::create("service");
  ASSERT_TRUE(registry.register_<UniqueNumbers>(provider("algorithms"), "default", 1));
  // Each probe differs from the stored key by case, an outer space or a missing letter, and none
  // may match.
  for (const char* other : {"Default", " default", "default ", "DEFAULT", "defaul"}) {
    EXPECT_TRUE(registry.registrations<UniqueNumbers>(other).empty()) << '"' << other << '"';
  }
  // Differently written keys are separate keys, so none of them conflicts.
  ASSERT_TRUE(registry.register_<UniqueNumbers>(provider("algorithms"), "Default", 2));
  ASSERT_TRUE(registry.register_<UniqueNumbers>(provider("algorithms"), " default ", 3));
  ASSERT_TRUE(registry.register_<UniqueNumbers>(provider("algorithms"), "defaults", 4));
  ASSERT_TRUE(registry.register_<UniqueNumbers>(provider("algorithms"), "d\xC3\xA9", 5));  // "dé"
  // Byte values decide: the space (0x20) comes before "D" (0x44), which comes before "d" (0x64).
  // "default" precedes "defaults" as its prefix. The last key follows both because its second byte
  // 0xC3, compared as unsigned, is greater than "e" (0x65).
  EXPECT_EQ(keys_of_all<UniqueNumbers>(registry),
            (std::vector<std::string>{" default ", "Default", "default", "defaults", "d\xC3\xA9"}));
}

TEST(TypedRegistryTest, RefusedValuesAreReleasedAndDroppingTheRegistryReleasesTheRest) {
  // Weak pointers, declared outside the inner scope, watch the values without keeping them alive
  // and can still be asked once the registry is gone.
  std::weak_ptr<int> kept;
  std::weak_ptr<int> refused;
  {
    auto registry = TypedRegistry::create("service");
    auto first = std::make_shared<int>(1);
    kept = first;
    // Moved rather than copied, so the registry ends up as the only owner. A reference left in
    // `first` would hide whether the registry holds the value.
    ASSERT_TRUE(registry.register_<SharedValues>(provider("p"), "default", std::move(first)));
    auto second = std::make_shared<int>(2);
    refused = second;
    // The refused value was moved into a by-value parameter and is destroyed with it, so no owner
    // remains when the next line checks.
    ASSERT_FALSE(registry.register_<SharedValues>(provider("p"), "default", std::move(second)));
    EXPECT_TRUE(refused.expired());
    EXPECT_FALSE(kept.expired());
  }
  // The registry was destroyed at the end of the scope, and its store released the last reference.
  EXPECT_TRUE(kept.expired());
}

TEST(PhysicalDriverKeyTest, TextFormAndOrder) {
  EXPECT_EQ(driver_key("glove", "serial").text(), "glove/serial");
  EXPECT_EQ(registry_key_text(driver_key("glove", "external")), "glove/external");
  // With equal device types the connection kind decides: "external" sorts before "serial".
  EXPECT_LT(driver_key("glove", "external"), driver_key("glove", "serial"));
  // Device type first, then connection kind; not the order of the texts,
  // in which "glove.x/a" would come before "glove/z".
  EXPECT_LT(driver_key("glove", "z"), driver_key("glove.x", "a"));
  // An upper-case "G" (0x47) sorts before "g" (0x67), and the type settles the order even though
  // "serial" would come after "external".
  EXPECT_LT(driver_key("Glove", "serial"), driver_key("glove", "external"));
  EXPECT_EQ(driver_key("glove", "serial"), driver_key("glove", "serial"));

  auto registry = TypedRegistry::create("extension");
  for (const auto& key :
       {driver_key("glove", "serial"), driver_key("glove", "external"), driver_key("cam", "usb")}) {
    ASSERT_TRUE(registry.register_<PhysicalDriverFactoryKind>(provider("p"), key, driver_factory()));
  }
  // The kind is Unique, so all() gives map order, here by device type and then connection kind,
  // regardless of the order of registration above.
  EXPECT_EQ(keys_of_all<PhysicalDriverFactoryKind>(registry),
            (std::vector<std::string>{"cam/usb", "glove/external", "glove/serial"}));

  // The device type is valid and the connection kind contains a space, so the error names the
  // connection and quotes it unchanged.
  auto invalid = PhysicalDriverKey::from_texts("glove", "se rial");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "invalid connection type: se rial");
}

TEST(ModuleRegistrarTest, RegistersUnderItsProviderIdIntoTheGivenRegistry) {
  auto registry = TypedRegistry::create("extension");
  {
    // The registrar only points to the registry, so the registry must outlive it. The inner scope
    // ends the registrar first, as in real use.
    ModuleRegistrar registrar(provider("glove"), registry);
    EXPECT_EQ(registrar.provider().text(), "glove");
    ASSERT_TRUE(registrar.register_<UniqueNumbers>("a", 1));
    // The registrar passes a copy of its provider id on each call, so the second call still
    // carries "glove", as the message shows.
    auto conflict = registrar.register_<UniqueNumbers>("a", 2);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().message(),
              "extension registry unique_numbers registration for a conflicts under Unique policy: existing "
              "providers [glove], incoming provider glove");
  }
  // Read after the registrar is gone: the accepted registration belongs to the registry and keeps
  // its own provider id.
  const auto list = registry.registrations<UniqueNumbers>("a");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].provider.text(), "glove");
}

}  // namespace
}  // namespace movra
