#pragma once
// One service named by kind and instance, as factories declare what they
// publish and what they need. Written in messages as the kind name followed by
// the instance in square brackets: retargeting_service[default].

#include <concepts>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/service_errors.hpp"
#include "core/registry/kind.hpp"
#include "core/registry/provider_id.hpp"
#include "core/registry/typed_registry.hpp"

namespace movra {

// A shared value of any type that knows its own type identity, so that an
// instance equality can tell whether it holds what it compares with.
class ErasedInstance {
 public:
  template <class T>
  [[nodiscard]] static std::shared_ptr<const ErasedInstance> of(T value);

  virtual ~ErasedInstance() = default;
  ErasedInstance(const ErasedInstance&) = delete;
  ErasedInstance& operator=(const ErasedInstance&) = delete;

  [[nodiscard]] const void* type_identity() const noexcept { return type_; }

  // The held value when it is a T, else null.
  template <class T>
  [[nodiscard]] const T* get() const noexcept;

  template <class T>
  [[nodiscard]] static const void* type_identity_of() noexcept {
    return &kTypeTag<T>;
  }

 protected:
  explicit ErasedInstance(const void* type) noexcept : type_(type) {}

 private:
  template <class T>
  static constexpr char kTypeTag = 0;

  const void* type_;
};

namespace detail {

template <class T>
class HeldInstance final : public ErasedInstance {
 public:
  explicit HeldInstance(T value)
      : ErasedInstance(ErasedInstance::type_identity_of<T>()), value_(std::move(value)) {}
  [[nodiscard]] const T& value() const noexcept { return value_; }

 private:
  T value_;
};

}  // namespace detail

template <class T>
std::shared_ptr<const ErasedInstance> ErasedInstance::of(T value) {
  return std::make_shared<const detail::HeldInstance<T>>(std::move(value));
}

template <class T>
const T* ErasedInstance::get() const noexcept {
  if (type_ != type_identity_of<T>()) {
    return nullptr;
  }
  return &static_cast<const detail::HeldInstance<T>*>(this)->value();
}

class ServiceDescriptor {
 public:
  // Answers whether another descriptor's instance value names the same
  // instance.
  using InstanceEquality = std::function<bool(const ErasedInstance&)>;
  // The providers of this kind under this instance in a "service" registry,
  // in registration order; empty when there are none.
  using RegistrationsAccessor = std::function<std::vector<ProviderId>(const TypedRegistry&)>;

  // The descriptor of the service kind K (a kind with text keys) under
  // `instance`, usually "default".
  template <RegistrationKind K>
    requires std::same_as<typename K::Key, std::string>
  [[nodiscard]] static ServiceDescriptor of(std::string instance);

  [[nodiscard]] const std::string& instance() const noexcept { return instance_; }
  [[nodiscard]] std::string_view kind_name() const noexcept { return kind_.name(); }
  [[nodiscard]] KindId kind() const noexcept { return kind_; }
  [[nodiscard]] const std::shared_ptr<const ErasedInstance>& instance_value() const noexcept {
    return instance_value_;
  }
  [[nodiscard]] const std::shared_ptr<const InstanceEquality>& instance_equality() const noexcept {
    return instance_equality_;
  }
  [[nodiscard]] const std::shared_ptr<const RegistrationsAccessor>& registrations_accessor() const noexcept {
    return registrations_;
  }

  // True when `other`'s instance value holds text byte-equal to this
  // descriptor's instance.
  [[nodiscard]] bool accepts_instance(const ErasedInstance& other) const {
    return (*instance_equality_)(other);
  }

  // Both descriptors name one service: the same kind identity, and this
  // descriptor's instance equality accepts the other's instance value.
  [[nodiscard]] bool same_service(const ServiceDescriptor& other) const {
    return kind_ == other.kind_ && accepts_instance(*other.instance_value_);
  }

  // The providers registered for this service in `services`.
  [[nodiscard]] std::vector<ProviderId> providers(const TypedRegistry& services) const {
    return (*registrations_)(services);
  }

  // "{kind}[{instance}]"
  [[nodiscard]] std::string text() const { return std::string(kind_name()) + "[" + instance_ + "]"; }

 private:
  ServiceDescriptor(std::string instance, KindId kind, std::shared_ptr<const ErasedInstance> instance_value,
                    std::shared_ptr<const InstanceEquality> instance_equality,
                    std::shared_ptr<const RegistrationsAccessor> registrations)
      : instance_(std::move(instance)),
        kind_(kind),
        instance_value_(std::move(instance_value)),
        instance_equality_(std::move(instance_equality)),
        registrations_(std::move(registrations)) {}

  std::string instance_;
  KindId kind_;
  std::shared_ptr<const ErasedInstance> instance_value_;
  std::shared_ptr<const InstanceEquality> instance_equality_;
  std::shared_ptr<const RegistrationsAccessor> registrations_;
};

template <RegistrationKind K>
  requires std::same_as<typename K::Key, std::string>
ServiceDescriptor ServiceDescriptor::of(std::string instance) {
  auto equality = std::make_shared<const InstanceEquality>([instance](const ErasedInstance& other) {
    const std::string* text = other.get<std::string>();
    return text != nullptr && *text == instance;
  });
  auto registrations =
      std::make_shared<const RegistrationsAccessor>([instance](const TypedRegistry& services) {
        std::vector<ProviderId> providers;
        for (const auto& registration : services.registrations<K>(instance)) {
          providers.push_back(registration.provider);
        }
        return providers;
      });
  auto value = ErasedInstance::of(instance);
  return ServiceDescriptor(std::move(instance), KindId::of<K>(), std::move(value), std::move(equality),
                           std::move(registrations));
}

// The first descriptor in `descriptors` that names the same service as
// `wanted`, or null.
[[nodiscard]] inline const ServiceDescriptor* find_service_descriptor(
    std::span<const ServiceDescriptor> descriptors, const ServiceDescriptor& wanted) {
  for (const auto& descriptor : descriptors) {
    if (descriptor.same_service(wanted)) {
      return &descriptor;
    }
  }
  return nullptr;
}

// Reads a service that a consumer declared it depends on: refused with
// UndeclaredDependency when K[instance] is not among `declared`; otherwise
// the value of the one registration under the instance, or none when there is
// not exactly one (the consumer reports that in its own words).
template <RegistrationKind K>
  requires std::same_as<typename K::Key, std::string>
[[nodiscard]] std::expected<std::optional<typename K::Value>, ServiceAccessError> read_declared_service(
    const TypedRegistry& services, std::span<const ServiceDescriptor> declared, std::string instance) {
  const ServiceDescriptor wanted = ServiceDescriptor::of<K>(instance);
  if (find_service_descriptor(declared, wanted) == nullptr) {
    return std::unexpected(ServiceAccessError(ServiceAccessError::UndeclaredDependency{
        .instance = std::move(instance),
        .kind = std::string(K::name),
    }));
  }
  const auto registrations = services.registrations<K>(instance);
  if (registrations.size() != 1) {
    return std::optional<typename K::Value>{};
  }
  return std::optional<typename K::Value>{registrations.front().value};
}

}  // namespace movra
