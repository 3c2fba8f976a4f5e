// The test seam of the C runtime test: lends the C interface stand-in glove
// and algorithms modules whose devices are fakes, so the C program can drive
// started devices without hardware, and tells when a join is waiting.
#include <cstdint>
#include <memory>
#include <string>

#include "core/registry/testing/test_modules.hpp"
#include "core/sdk_runtime/sdk_runtime.hpp"
#include "core/system/testing/fake_glove_rig.hpp"
#include "ffi/state/sdk_instance.hpp"
#include "ffi/state/testing/sdk_modules_access.hpp"

extern "C" void test_install_fake_gloves(void) {
  static auto* rig = new movra::testing::FakeGloveRig();
  movra::ffi::SdkModulesTestAccess::set_module_factory([] {
    movra::ffi::SdkModuleSet modules;
    modules.push_back(std::make_unique<movra::testing::GloveLikeModule>(rig->factories()));
    modules.push_back(
        std::make_unique<movra::testing::AlgorithmsLikeModule>(std::vector<std::string>{"hand"}));
    return modules;
  });
}

// 1 while a join holds the instance's background runner: the runner is
// registered and its worker taken by the thread waiting for it to end.
extern "C" int test_join_waiting(std::uint64_t sdk) {
  auto instance = movra::ffi::resolve_sdk_handle(sdk);
  if (!instance) return 0;
  movra::RuntimeGuard guard = (*instance)->body().runtime().lock_directly();
  const movra::RunnerState& runner = guard.runner_state();
  return runner.kind == movra::RunnerKind::Background && !runner.worker ? 1 : 0;
}
