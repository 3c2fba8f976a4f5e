// The test seam of the C runtime test: lends the C interface stand-in glove
// and algorithms modules whose devices are fakes, and counts an instance's
// diagnostics, so the C program can drive started devices without hardware.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "core/registry/testing/test_modules.hpp"
#include "core/system/testing/fake_glove_rig.hpp"
#include "ffi/state/sdk_instance.hpp"
#include "ffi/state/sdk_modules.hpp"

extern "C" void test_install_fake_gloves(void) {
  static auto* rig = new movra::testing::FakeGloveRig();
  movra::ffi::set_sdk_module_factory_for_testing([] {
    movra::ffi::SdkModuleSet modules;
    modules.push_back(std::make_unique<movra::testing::GloveLikeModule>(rig->factories()));
    modules.push_back(
        std::make_unique<movra::testing::AlgorithmsLikeModule>(std::vector<std::string>{"hand"}));
    return modules;
  });
}

extern "C" std::size_t test_count_diagnostics(std::uint64_t sdk, const char* code) {
  auto instance = movra::ffi::resolve_sdk_handle(sdk);
  if (!instance) return 0;
  auto guard = (*instance)->body().runtime().lock();
  if (!guard) return 0;
  std::size_t count = 0;
  for (const auto& sample : guard->system().diagnostics().retained_events()) {
    if (sample->value->code == code) ++count;
  }
  return count;
}
