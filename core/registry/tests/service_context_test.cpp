// Service descriptors and what a factory's service context lets it publish
// and read.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/registry/kinds.hpp"
#include "core/registry/module.hpp"
#include "core/registry/tests/provider.hpp"

namespace movra {

// Test doubles of services that the real subsystems define elsewhere.
class RetargetingService {};
// Both doubles are complete types because make_shared has to construct them. They stay empty since
// the tests compare only pointers.
class CaptureControlService {};

namespace {

using registry_test::provider;

// Copies the id texts in list order, so one comparison with a vector of strings checks count,
// order and content together.
std::vector<std::string> provider_texts(const std::vector<ProviderId>& providers) {
  std::vector<std::string> texts;
  for (const auto& id : providers) {
    texts.push_back(id.text());
  }
  return texts;
}

// Two descriptors name the same service only when both the kind and the instance text agree. The
// checks vary one of the two at a time.
TEST(ServiceDescriptorTest, NamesOneServiceByKindIdentityAndExactInstance) {
  const auto retargeting = ServiceDescriptor::of<RetargetingServiceKind>("default");
  EXPECT_EQ(retargeting.text(), "retargeting_service[default]");
  EXPECT_EQ(retargeting.kind_name(), "retargeting_service");
  EXPECT_EQ(retargeting.instance(), "default");
  EXPECT_EQ(retargeting.kind(), KindId::of<RetargetingServiceKind>());

  EXPECT_TRUE(retargeting.same_service(ServiceDescriptor::of<RetargetingServiceKind>("default")));
  // Case and trailing spaces count: unlike provider ids, instance texts are not trimmed, so
  // "default " is a different service.
  EXPECT_FALSE(retargeting.same_service(ServiceDescriptor::of<RetargetingServiceKind>("Default")));
  EXPECT_FALSE(retargeting.same_service(ServiceDescriptor::of<RetargetingServiceKind>("default ")));
  // Equal instance text is not enough when the kind differs.
  EXPECT_FALSE(retargeting.same_service(ServiceDescriptor::of<CaptureControlServiceKind>("default")));

  // The instance equality accepts only a text value, byte-equal.
  EXPECT_TRUE(retargeting.accepts_instance(*ErasedInstance::of(std::string("default"))));
  EXPECT_FALSE(retargeting.accepts_instance(*ErasedInstance::of(42)));
  // The erased value's type must be std::string itself. A string_view with the same characters is
  // refused.
  EXPECT_FALSE(retargeting.accepts_instance(*ErasedInstance::of(std::string_view("default"))));
}

// The descriptor carries kind and instance, so the caller passes only the registry and names no
// template argument.
TEST(ServiceDescriptorTest, RegistrationsAccessorListsProvidersInOrderAndEmptyWhenNone) {
  auto services = TypedRegistry::create("service");
  const auto retargeting = ServiceDescriptor::of<RetargetingServiceKind>("default");
  // Nothing has been registered yet, so the registry holds no store for the kind. That case must
  // read as an empty list, not as a failure.
  EXPECT_TRUE(retargeting.providers(services).empty());

  ASSERT_TRUE(services.register_<RetargetingServiceKind>(provider("algorithms"), "default", nullptr));
  // Same kind but another key. It must not appear in the list for "default", which is why only
  // "algorithms" is expected below.
  ASSERT_TRUE(services.register_<RetargetingServiceKind>(provider("other"), "secondary", nullptr));
  EXPECT_EQ(provider_texts(retargeting.providers(services)), std::vector<std::string>{"algorithms"});
  EXPECT_TRUE(ServiceDescriptor::of<CaptureControlServiceKind>("default").providers(services).empty());
}

// Holds one open registry and one context that may read capture control and publish retargeting,
// both as "default". GoogleTest builds a fresh fixture for each test, so registrations and
// freezing do not carry over.
class ServiceContextTest : public ::testing::Test {
 protected:
  // Must stay declared before the context: members are initialized in declaration order, and the
  // context is constructed from this registry.
  TypedRegistry services = TypedRegistry::create("service");
  // The first list holds the dependencies the factory may read, the second the services it may
  // publish. Swapping them would turn the permitted calls in these tests into refusals.
  ServiceContext context{provider("algorithms"),
                         services,
                         {ServiceDescriptor::of<CaptureControlServiceKind>("default")},
                         {ServiceDescriptor::of<RetargetingServiceKind>("default")}};
};

TEST_F(ServiceContextTest, PublishesADeclaredServiceUnderTheFactorysProvider) {
  auto service = std::make_shared<RetargetingService>();
  ASSERT_TRUE(context.publish<RetargetingServiceKind>("default", service));
  // Reads the registry directly rather than through the context, which may publish this service
  // but not read it.
  const auto list = services.registrations<RetargetingServiceKind>("default");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].provider.text(), "algorithms");
  EXPECT_EQ(list[0].value, service);
}

// Covers a wrong instance, a wrong case, and a service declared only as a dependency.
TEST_F(ServiceContextTest, RefusesAnUndeclaredPublicationAndRegistersNothing) {
  struct Case {
    std::expected<void, ServiceAccessError> result;
    const char* message;
  };
  // The three publications run while this array is initialized, so all of them are finished before
  // the first result is checked. A null service is enough because the descriptor alone decides the
  // refusal.
  Case cases[] = {
      {context.publish<RetargetingServiceKind>("other", nullptr),
       "undeclared service publication retargeting_service[other] by provider algorithms"},
      {context.publish<RetargetingServiceKind>("Default", nullptr),
       "undeclared service publication retargeting_service[Default] by provider algorithms"},
      // A dependency is not something the factory may publish.
      {context.publish<CaptureControlServiceKind>("default", nullptr),
       "undeclared service publication capture_control_service[default] by provider algorithms"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result);
    EXPECT_NE(c.result.error().get_if<ServiceAccessError::UndeclaredPublication>(), nullptr);
    EXPECT_EQ(c.result.error().message(), c.message);
  }
  // Checks both kinds, so a refusal that was reported but still stored its value would be noticed.
  EXPECT_TRUE(services.all<RetargetingServiceKind>().empty());
  EXPECT_TRUE(services.all<CaptureControlServiceKind>().empty());
}

TEST_F(ServiceContextTest, PassesRegistryRefusalsBack) {
  // A null service is stored like any other value and occupies the key, which sets up the conflict
  // in the next call.
  ASSERT_TRUE(context.publish<RetargetingServiceKind>("default", nullptr));
  auto twice = context.publish<RetargetingServiceKind>("default", nullptr);
  ASSERT_FALSE(twice);
  // The declaration check passes here. The refusal comes from the registry and arrives wrapped,
  // with the registry's own message text.
  ASSERT_NE(twice.error().get_if<ServiceAccessError::Registry>(), nullptr);
  EXPECT_EQ(twice.error().message(),
            "service registry retargeting_service registration for default conflicts under Unique policy: "
            "existing providers [algorithms], incoming provider algorithms");

  // The key is still taken, yet the next refusal speaks of freezing, because the registry tests
  // its frozen flag before it looks for a conflict.
  services.freeze();
  auto frozen = context.publish<RetargetingServiceKind>("default", nullptr);
  ASSERT_FALSE(frozen);
  EXPECT_EQ(
      frozen.error().message(),
      "service registry is frozen; provider algorithms cannot register retargeting_service for default");
}

TEST_F(ServiceContextTest, ReadsOnlyDeclaredDependenciesAndOnlyASingleRegistration) {
  // Retargeting is declared for publication only, and that gives no right to read it.
  auto undeclared = context.dependency<RetargetingServiceKind>("default");
  ASSERT_FALSE(undeclared);
  EXPECT_NE(undeclared.error().get_if<ServiceAccessError::UndeclaredDependency>(), nullptr);
  EXPECT_EQ(undeclared.error().message(), "undeclared service dependency retargeting_service[default]");

  // Two layers of result: the outer one says whether the read was allowed, the inner one whether a
  // service is registered. A declared but absent dependency is therefore a success with an empty
  // value.
  auto missing = context.dependency<CaptureControlServiceKind>("default");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  auto control = std::make_shared<CaptureControlService>();
  // Registered after the context was built and still found below, so the lookup happens at the
  // time of the call.
  ASSERT_TRUE(services.register_<CaptureControlServiceKind>(provider("capture"), "default", control));
  auto present = context.dependency<CaptureControlServiceKind>("default");
  ASSERT_TRUE(present);
  ASSERT_TRUE(present->has_value());
  // The first dereference opens the allowed result, the second the optional service, leaving the
  // shared pointer to compare.
  EXPECT_EQ(**present, control);
}

TEST(FactoryServicesTest, LooksUpRequiredServicesOnly) {
  auto services = TypedRegistry::create("service");
  auto retargeting = std::make_shared<RetargetingService>();
  ASSERT_TRUE(services.register_<RetargetingServiceKind>(provider("algorithms"), "default", retargeting));

  // The list passed with the factory is the whole set of services it may look up later.
  const FactoryRegistration<RuntimeTaskFactory> registration(
      RuntimeTaskFactory{}, {ServiceDescriptor::of<RetargetingServiceKind>("default")});
  // Joins the registration's declared list with a concrete registry. Lookups through the result
  // are limited to that list.
  const FactoryServices reach = registration.services(services);
  ASSERT_EQ(reach.required_services().size(), 1u);

  auto found = reach.service<RetargetingServiceKind>("default");
  // The left operand must come first: it confirms that the lookup was allowed before the inner
  // value is inspected.
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ(**found, retargeting);

  // Refused because it is not in the required list, with the same wording a service context uses
  // for an undeclared dependency.
  auto undeclared = reach.service<CaptureControlServiceKind>("default");
  ASSERT_FALSE(undeclared);
  EXPECT_EQ(undeclared.error().message(), "undeclared service dependency capture_control_service[default]");
}

TEST(FactoryRegistrationTest, KeepsTheRequiredServicesInOrderInOneSharedList) {
  const FactoryRegistration<BeforeExecuteFactory> registration(
      BeforeExecuteFactory{}, {ServiceDescriptor::of<RetargetingServiceKind>("default"),
                               ServiceDescriptor::of<CaptureControlServiceKind>("default")});
  const auto copy = registration;
  // Compares the handles, not the elements: the copy must point to the same list as the
  // registration it came from.
  ASSERT_EQ(copy.required_services, registration.required_services);
  ASSERT_EQ(copy.required_services->size(), 2u);
  EXPECT_EQ((*copy.required_services)[0].text(), "retargeting_service[default]");
  EXPECT_EQ((*copy.required_services)[1].text(), "capture_control_service[default]");
  EXPECT_EQ(copy.factory, registration.factory);
}

}  // namespace
}  // namespace movra
