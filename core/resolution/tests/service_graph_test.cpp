/*
 * Checks how service factories are ordered, built and verified, and how support for a target type
 * is decided. A graph test fills an extension registry through add(), then resolve() freezes it
 * and passes its factories to the resolver, so each add() has to come first. Expectations rest on
 * two outputs: the returned registry or error text, and a shared log that gains one name per
 * build() call. An empty log therefore proves that resolution stopped before building anything.
 */
#include "core/resolution/service_graph.hpp"

#include <gtest/gtest.h>

#include "core/json/reader.hpp"

namespace movra {
namespace {

ServiceDescriptor retargeting() { return ServiceDescriptor::of<RetargetingServiceKind>("default"); }
ServiceDescriptor capture_control() { return ServiceDescriptor::of<CaptureControlServiceKind>("default"); }
ServiceDescriptor capture_session() { return ServiceDescriptor::of<CaptureSessionServiceKind>("default"); }

// Declares and depends on what it is told, records its build and publishes
// every declared service unless told not to.
class RecordingFactory final : public ServiceFactory {
 public:
  RecordingFactory(std::string name, std::vector<ServiceDescriptor> declared,
                   std::vector<ServiceDescriptor> deps, std::vector<std::string>& log, bool publish = true)
      : name_(std::move(name)),
        declared_(std::move(declared)),
        deps_(std::move(deps)),
        log_(&log),
        publish_(publish) {}

  std::string name() const override { return name_; }
  std::vector<ServiceDescriptor> service_descriptors() const override { return declared_; }
  std::vector<ServiceDescriptor> dependencies() const override { return deps_; }
  std::expected<void, Refusal> build(const ServiceBuildResources&, ServiceContext& context) const override {
    // Logged before the publish check, so a factory told to publish nothing still shows that it
    // ran.
    log_->push_back(name_);
    if (!publish_) return {};
    for (const auto& d : declared_) {
      // Starts as success, so a descriptor matching none of the three kinds below is passed over
      // in silence. A new kind needs its own branch here, or its factory will look like one that
      // declared without publishing.
      std::expected<void, ServiceAccessError> r;
      if (d.same_service(retargeting())) r = context.publish<RetargetingServiceKind>("default", nullptr);
      if (d.same_service(capture_control()))
        r = context.publish<CaptureControlServiceKind>("default", nullptr);
      if (d.same_service(capture_session()))
        r = context.publish<CaptureSessionServiceKind>("default", nullptr);
      if (!r) return std::unexpected(r.error().message());
    }
    return {};
  }

 private:
  std::string name_;
  std::vector<ServiceDescriptor> declared_;
  std::vector<ServiceDescriptor> deps_;
  // Points at the test's own vector, so several factories write one common order and the const
  // build() can still append.
  std::vector<std::string>* log_;
  bool publish_;
};

class GraphTest : public ::testing::Test {
 protected:
  // Returns void because ASSERT_TRUE leaves the function on failure. The name serves both as the
  // registry key and as the name that errors report, which is why it is copied into the factory
  // and not moved.
  void add(std::string name, std::vector<ServiceDescriptor> declared, std::vector<ServiceDescriptor> deps,
           bool publish = true) {
    auto f =
        std::make_shared<const RecordingFactory>(name, std::move(declared), std::move(deps), log, publish);
    ASSERT_TRUE(
        extensions.register_<ServiceFactoryKind>(*ProviderId::create("algorithms"), name, f).has_value());
  }
  std::expected<TypedRegistry, ServiceResolutionError> resolve() {
    extensions.freeze();
    const ServiceBuildResources resources{config, extensions, nullptr,
                                          *reinterpret_cast<const DebugTraceRecorder*>(this)};
    return resolve_service_graph(extensions.all<ServiceFactoryKind>(), resources);
  }
  // Maps success to "ok", so a case that expects an error fails on a readable comparison instead
  // of asking a successful result for its error.
  std::string failure() {
    auto r = resolve();
    return r ? "ok" : r.error().message();
  }

  MovraConfig config;
  TypedRegistry extensions = TypedRegistry::create("extension");
  std::vector<std::string> log;
};

TEST_F(GraphTest, NoFactoryGivesAnEmptyFrozenRegistry) {
  auto r = resolve();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->is_frozen());
  EXPECT_EQ(r->name(), "service");
  EXPECT_TRUE(retargeting().providers(*r).empty());
}

// Registered as b, a, B but built as B, a, b. B and a have no dependencies and go in the first
// pass, where 'B' (0x42) sorts before 'a' (0x61); b has to wait for the retargeting service that a
// declares.
TEST_F(GraphTest, BuildsInPassesAndByteOrderWithinAPass) {
  add("b", {capture_session()}, {retargeting()});
  add("a", {retargeting()}, {});
  add("B", {capture_control()}, {});
  auto r = resolve();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(log, (std::vector<std::string>{"B", "a", "b"}));
  ASSERT_EQ(retargeting().providers(*r).size(), 1u);
  EXPECT_EQ(retargeting().providers(*r)[0].text(), "algorithms");
  EXPECT_TRUE(r->is_frozen());
}

// a needs the session that b declares and b needs the retargeting that a declares, so neither can
// go first. The path starts at a although b was registered first, and the empty log shows that the
// cycle stops resolution before any build.
TEST_F(GraphTest, CyclesNameThePathFromTheFirstOccurrence) {
  add("b", {capture_session()}, {retargeting()});
  add("a", {retargeting()}, {capture_session()});
  EXPECT_EQ(failure(), "cyclic service dependencies: a -> b -> a");
  EXPECT_TRUE(log.empty());
}

TEST_F(GraphTest, SelfDependencyIsACycleOfOne) {
  add("self", {retargeting()}, {retargeting()});
  EXPECT_EQ(failure(), "cyclic service dependencies: self -> self");
}

// The build itself reports success and is logged, so the refusal comes from comparing declared
// with published services afterwards.
TEST_F(GraphTest, DeclaredButNotPublishedIsRefusedAfterASuccessfulBuild) {
  add("lazy", {retargeting()}, {}, /*publish=*/false);
  EXPECT_EQ(failure(), "service factory lazy did not provide declared service retargeting_service[default]");
  EXPECT_EQ(log, std::vector<std::string>{"lazy"});
}

TEST_F(GraphTest, DuplicateAndMissingServices) {
  add("x", {retargeting()}, {});
  add("y", {retargeting()}, {});
  EXPECT_EQ(failure(), "service retargeting_service[default] is declared by both x and y");
}

TEST_F(GraphTest, DependencyWithoutDeclaration) {
  add("x", {}, {capture_control()});
  EXPECT_EQ(failure(), "service factory x requires missing service capture_control_service[default]");
}

TEST_F(GraphTest, RequireServicesNamesTheConsumerLabel) {
  add("a", {retargeting()}, {});
  auto services = resolve();
  ASSERT_TRUE(services.has_value());
  const ServiceDescriptor needed[] = {retargeting(), capture_control()};
  auto r = require_services(*services, needed, "before_execute_factory[glove-terminal]");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "service factory before_execute_factory[glove-terminal] requires missing service "
            "capture_control_service[default]");
  // A span of length 1 covers just the retargeting service, which a published, so the same array
  // now passes.
  EXPECT_TRUE(require_services(*services, std::span(needed, 1), "x").has_value());
}

class TypeHandler final : public TargetTypeHandler {
 public:
  // Without a refusal the handler accepts each target it is asked to validate; with one it still
  // claims the type but rejects the target.
  explicit TypeHandler(std::string type, std::optional<std::string> refusal = {})
      : type_(std::move(type)), refusal_(std::move(refusal)) {}
  bool supports_target_type(std::string_view t) const override { return t == type_; }
  std::optional<std::string> validate_target(const Target&) const override { return refusal_; }

 private:
  std::string type_;
  std::optional<std::string> refusal_;
};

// Handlers are counted before their verdict matters: gripper is claimed by h2, which accepts, and
// h3, which refuses, yet the error is about two modules. The refusal text surfaces for arm, where
// h4 is the single claimant.
TEST(TargetSupport, ExactlyOneHandlerMustServeAndAccept) {
  TypedRegistry extensions = TypedRegistry::create("extension");
  auto provider = *ProviderId::create("algorithms");
  ASSERT_TRUE(
      extensions.register_<TargetTypeHandlerKind>(provider, "h1", std::make_shared<TypeHandler>("hand")));
  ASSERT_TRUE(
      extensions.register_<TargetTypeHandlerKind>(provider, "h2", std::make_shared<TypeHandler>("gripper")));
  ASSERT_TRUE(extensions.register_<TargetTypeHandlerKind>(
      provider, "h3", std::make_shared<TypeHandler>("gripper", "gripper side must be left")));
  ASSERT_TRUE(extensions.register_<TargetTypeHandlerKind>(provider, "h4",
                                                          std::make_shared<TypeHandler>("arm", "no arms")));
  // Builds a one-element array such as ["hand"]. Both results are dereferenced unchecked, so the
  // type must be plain text that needs no JSON escaping.
  auto target = [](const char* type) {
    return *Target::from_value(*json::parse(std::string("[\"") + type + "\"]"));
  };
  EXPECT_TRUE(check_target_support(extensions, target("hand")).has_value());
  EXPECT_EQ(check_target_support(extensions, target("leg")).error().message(),
            "no module supports target type leg");
  EXPECT_EQ(check_target_support(extensions, target("gripper")).error().message(),
            "2 modules support target type gripper");
  EXPECT_EQ(check_target_support(extensions, target("arm")).error().message(), "invalid arm target: no arms");
}

}  // namespace
}  // namespace movra
