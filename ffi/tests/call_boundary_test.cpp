// The call boundary: handle resolution, admission, containment of unexpected
// failures, and what each outcome does to the status and the last error.

#include "ffi/boundary/call_boundary.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/sdk/sdk_core.hpp"
#include "core/sdk_runtime/sdk_runtime.hpp"
#include "core/system/testing/lifecycle_rig.hpp"
#include "ffi/state/sdk_instance.hpp"
#include "movra/movra.h"
#include "platform/invariant.hpp"

namespace movra::ffi {
namespace {

// A stand-in for the runtime: counts how often it was closed.
struct FakeBody {
  // Copies of a FakeBody share this counter. SetUp registers a copy of the fixture's body, and the
  // fixture can still read how often that copy was closed.
  std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);
  void close_quietly() noexcept { closes->fetch_add(1); }
};

// Gives each test a registry of its own with one live instance in it. The last error belongs to
// the thread, not to the registry, so it is cleared before and after each test to keep one test's
// message out of the next.
class CallBoundaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_last_error();
    handle = registry.register_sdk_instance([&] { return std::make_shared<FakeBody>(body); });
  }
  void TearDown() override { clear_last_error(); }

  // A template because the bodies differ: some take the resolved instance and some nothing, and
  // they return a CallOutcome, an FfiError, an FfiStatus or an unexpected error.
  template <class Body>
  std::int32_t call(SdkHandle h, Body&& b, HandleUse use = HandleUse::Admit) {
    return run_call_boundary(registry, use, h, std::forward<Body>(b));
  }
  std::shared_ptr<BasicSdkInstance<FakeBody>> instance() {
    // value() throws if the handle no longer resolves, so call this only while it is registered.
    // The result is a further owner of the instance and delays its close while held.
    return registry.resolve_sdk_handle(handle).value();
  }

  BasicSdkRegistry<FakeBody> registry;
  FakeBody body;
  SdkHandle handle = 0;
};

TEST_F(CallBoundaryTest, RefusedHandlesNeverRunTheBody) {
  const SdkHandle stale = handle;
  // Frees slot 0, so that the next registration reuses it under a new generation.
  ASSERT_TRUE(registry.remove(handle));
  const SdkHandle live = registry.register_sdk_instance([] { return std::make_shared<FakeBody>(); });
  // The upper 32 bits hold the generation and the lower 32 the slot index plus one. Generation 2
  // in slot 0 is 2 * 2^32 + 1 = 8589934593.
  ASSERT_EQ(live, (std::uint64_t{2} << 32) + 1) << "slot 0, next generation";

  // Each handle breaks one rule: 0 is empty, stale has the live slot but the earlier generation, 1
  // has generation 0, 1 << 32 has no slot, and live + 1 names a slot not yet handed out.
  for (const SdkHandle h : {SdkHandle{0}, stale, SdkHandle{1}, SdkHandle{1} << 32, live + 1}) {
    // ResolveOnly skips the admission count, not the handle lookup, so both uses must refuse
    // alike.
    for (const HandleUse use : {HandleUse::Admit, HandleUse::ResolveOnly}) {
      bool ran = false;
      EXPECT_EQ(call(
                    h,
                    [&] {
                      ran = true;
                      return CallOutcome::ok();
                    },
                    use),
                2)
          << std::hex << h;
      EXPECT_FALSE(ran);
      EXPECT_EQ(thread_last_error().message, "invalid SDK handle");
    }
  }
}

TEST_F(CallBoundaryTest, TheBodyGetsTheResolvedInstanceAndItsOutcomeIsFinished) {
  // Kept so that the body can compare pointers: it must receive this very instance, not an equal
  // one.
  const auto expected = instance();
  EXPECT_EQ(call(handle,
                 [&](const auto& inst) {
                   EXPECT_EQ(inst, expected);
                   EXPECT_EQ(inst->admission().active(), 1u) << "counted while the body runs";
                   return CallOutcome::ok();
                 }),
            0);
  EXPECT_EQ(expected->admission().active(), 0u);

  // The steps from here build on each other, as each expected message is either set by its own
  // call or left over from the one before.
  EXPECT_EQ(call(handle, [] { return FfiError::rejected("glove refused"); }), 8);
  EXPECT_EQ(thread_last_error().message, "glove refused");
  // A completion with a non-zero status leaves the stored error alone.
  EXPECT_EQ(call(handle, [] { return CallOutcome::completed(3); }), 3);
  EXPECT_EQ(thread_last_error().message, "glove refused");
  EXPECT_EQ(call(handle, [] { return std::unexpected(FfiError::stale("old token")); }), 11);
  EXPECT_EQ(thread_last_error().message, "old token");
  // Success clears the stored error, which still held "old token".
  EXPECT_EQ(call(handle, [] { return FfiStatus::Ok; }), 0);
  EXPECT_EQ(thread_last_error().message, "");
}

TEST_F(CallBoundaryTest, AnyExceptionIsContainedAsInternalPanic) {
  // Plain function pointers are enough, since the lambdas in the table capture nothing.
  struct Thrower {
    const char* name;
    void (*fn)();
  };
  const Thrower throwers[] = {
      {"invariant failure", [] { throw InvariantFailure("slot table corrupted"); }},
      {"runtime error", [] { throw std::runtime_error("boom"); }},
      {"bad alloc", [] { throw std::bad_alloc(); }},
      {"not an exception", [] { throw 42; }},
  };
  for (const Thrower& t : throwers) {
    // Plants an earlier error, so that the checks below show the contained failure replacing it
    // whole, with no details left behind.
    set_last_error(FfiError::NotFound{"earlier", "source", {}, std::nullopt});
    EXPECT_EQ(call(handle,
                   [&]() -> CallOutcome {
                     t.fn();
                     return CallOutcome::ok();
                   }),
              4)
        << t.name;
    EXPECT_EQ(thread_last_error().message, "internal panic") << t.name;
    EXPECT_FALSE(thread_last_error().details) << t.name;
    // The admission has to be left during unwinding as well. A count stuck at 1 would make the
    // begin_close below wait forever.
    EXPECT_EQ(instance()->admission().active(), 0u) << t.name << ": the operation was left";
  }
  // A close afterwards does not wait for anything.
  auto guard = instance()->admission().begin_close();
  ASSERT_TRUE(guard);
}

TEST_F(CallBoundaryTest, ARunningCallKeepsARemovedInstanceAlive) {
  const auto closes = body.closes;
  EXPECT_EQ(call(handle,
                 [&] {
                   // remove hands the registry's reference to the caller, so the instance lives on
                   // in this variable until the reset.
                   auto removed = registry.remove(handle);
                   EXPECT_TRUE(removed);
                   removed->reset();  // the registry's reference is gone
                   EXPECT_EQ(closes->load(), 0) << "still held by this call";
                   return CallOutcome::ok();
                 }),
            0);
  // One close, from the registered copy. The fixture's own body shares the counter but is never
  // closed.
  EXPECT_EQ(closes->load(), 1) << "closed when the call let go of the last reference";
  EXPECT_EQ(call(handle, [] { return CallOutcome::ok(); }), 2);
}

TEST_F(CallBoundaryTest, NoHandleBoundaryAndLastErrorBoundary) {
  // This form takes no handle, so nothing is resolved or admitted, but the outcome sets status and
  // last error in the same way.
  EXPECT_EQ(ffi_call_boundary([] { return FfiError::unavailable("no dongle"); }), 7);
  EXPECT_EQ(thread_last_error().message, "no dongle");
  // The return type is spelled out because a body that only throws would otherwise deduce void.
  EXPECT_EQ(ffi_call_boundary([]() -> CallOutcome { throw std::logic_error("x"); }), 4);
  EXPECT_EQ(thread_last_error().message, "internal panic");

  set_last_error(FfiError::invalid_state("kept"));
  // A last-error read that completes never clears, even with 0.
  EXPECT_EQ(ffi_last_error_boundary([] { return CallOutcome::ok(); }), 0);
  EXPECT_EQ(thread_last_error().message, "kept");
  // Only completion leaves the stored error alone here; a failed read replaces it.
  EXPECT_EQ(ffi_last_error_boundary([] { return FfiError::invalid_argument("replaced"); }), 1);
  EXPECT_EQ(thread_last_error().message, "replaced");
  EXPECT_EQ(ffi_last_error_boundary([]() -> CallOutcome { throw InvariantFailure("x"); }), 4);
  EXPECT_EQ(thread_last_error().message, "internal panic");
}

TEST_F(CallBoundaryTest, AFailedRegistrationRegistersNothing) {
  // No call boundary surrounds the registration, so the factory's own exception reaches the caller
  // unchanged.
  EXPECT_THROW(
      registry.register_sdk_instance([]() -> std::shared_ptr<FakeBody> { throw std::runtime_error("x"); }),
      std::runtime_error);
  // The one entry is the instance from SetUp.
  EXPECT_EQ(registry.size(), 1u);
}

TEST(ConnectNotice, ClaimedOncePerInstance) {
  // Built without a registry, because the claim is kept in the instance itself: using up a's
  // leaves b's untouched.
  BasicSdkInstance<FakeBody> a(std::make_shared<FakeBody>());
  BasicSdkInstance<FakeBody> b(std::make_shared<FakeBody>());
  EXPECT_TRUE(a.claim_connect_notice());
  EXPECT_FALSE(a.claim_connect_notice());
  EXPECT_TRUE(b.claim_connect_notice());
}

// A trace seam of the diagnostics hub that fails the way foreign code can.
class ThrowingTraceRecorder final : public DiagnosticsTraceRecorder {
 public:
  std::shared_ptr<DiagnosticEventObserver> observer(const DiagnosticObserverKey&) override {
    throw std::runtime_error("observer gone");
  }
};

TEST(ConnectNotice, AFailingEmissionNeverReachesTheCaller) {
  testing::LifecycleRig rig;
  // The throwing recorder is put in place before build, ahead of the system that the runtime takes
  // over.
  rig.hub = DiagnosticsHub::create(rig.buffer, std::make_shared<ThrowingTraceRecorder>());
  rig.build({{"a", {"a"}}});
  auto runtime = SdkRuntime::create(SdkCore{std::move(*rig.system), {}, std::nullopt, std::nullopt});
  SdkInstance instance(std::make_shared<RuntimeBody>(runtime));
  EXPECT_NO_THROW(notify_connect_deprecated(instance));
  // The notice counts as claimed even though its emission threw, so a later connect does not try
  // again.
  EXPECT_FALSE(instance.claim_connect_notice());  // used up all the same
}

// A destroy whose close fails keeps the handle (the caller's variable
// included) and the instance usable, and a later destroy completes it.
TEST(SdkDestroyExport, AFailedCloseKeepsTheHandleForARetry) {
  testing::LifecycleRig rig;
  rig.build({{"receiver", {"left"}}});
  auto runtime = SdkRuntime::create(SdkCore{std::move(*rig.system), {}, std::nullopt, std::nullopt});
  ASSERT_TRUE(runtime->start());
  // The close has to disconnect "left", marked as connected on the next line, and this scripted
  // failure makes that step fail.
  rig.scripts.at("receiver")->fail("disconnect", "cable stuck");
  rig.scripts.at("receiver")->connected = {"left"};
  // Uses the process-wide registry, because movra_sdk_destroy gets only the handle's address and
  // looks the instance up there.
  SdkHandle h =
      sdk_handle_registry().register_sdk_instance([&] { return std::make_shared<RuntimeBody>(runtime); });
  // A copy of the value, since a successful destroy sets h to 0 and the old handle is still needed
  // for the last check.
  const SdkHandle issued = h;

  EXPECT_NE(movra_sdk_destroy(&h), MOVRA_STATUS_OK);
  EXPECT_NE(thread_last_error().message.find("disconnect failed for left: cable stuck"), std::string::npos)
      << thread_last_error().message;
  EXPECT_EQ(h, issued);
  EXPECT_TRUE(resolve_sdk_handle(h));
  EXPECT_FALSE(runtime->is_closed());
  EXPECT_EQ(ffi_call_boundary(HandleUse::Admit, h, [] { return CallOutcome::ok(); }), 0)
      << "admission reopened";

  // With the scripted failure gone the same handle can be destroyed, which shows that the failed
  // attempt left nothing half closed.
  rig.scripts.at("receiver")->failures.clear();
  EXPECT_EQ(movra_sdk_destroy(&h), MOVRA_STATUS_OK);
  EXPECT_EQ(h, 0u);
  EXPECT_TRUE(runtime->is_closed());
  // Checks the saved copy, because h is 0 by now and would not resolve in any case.
  EXPECT_FALSE(resolve_sdk_handle(issued));
}

// The SDK's own registry and boundary, with a runtime of no devices.
TEST(SdkRegistry, ExportsResolveThroughTheProcessWideRegistry) {
  auto core = SdkCore::create(json::Value::object(), {});
  ASSERT_TRUE(core.has_value()) << core.error().message();
  std::shared_ptr<SdkRuntime> runtime = SdkRuntime::create(std::move(*core));
  const SdkHandle h =
      sdk_handle_registry().register_sdk_instance([&] { return std::make_shared<RuntimeBody>(runtime); });
  EXPECT_EQ(ffi_call_boundary(HandleUse::Admit, h,
                              [&](const std::shared_ptr<SdkInstance>& inst) {
                                EXPECT_EQ(inst->body().shared_runtime(), runtime);
                                return CallOutcome::ok();
                              }),
            0);
  // The last reference to the instance closes its runtime.
  ASSERT_TRUE(sdk_handle_registry().remove(h));
  // The reference returned by remove was a temporary and died with that statement, taking the
  // instance with it. The test's own pointer keeps the runtime object alive, so it can still be
  // asked.
  EXPECT_TRUE(runtime->is_closed());
  EXPECT_EQ(ffi_call_boundary(HandleUse::Admit, h, [] { return CallOutcome::ok(); }), 2);
  EXPECT_FALSE(resolve_sdk_handle(h));
}

}  // namespace
}  // namespace movra::ffi
