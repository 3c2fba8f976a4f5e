// The test seam of the C runtime test: lends the C interface stand-in glove
// and algorithms modules whose devices are fakes, so the C program can drive
// started devices without hardware.
#include <memory>
#include <string>

#include "core/registry/testing/test_modules.hpp"
#include "core/system/testing/fake_glove_rig.hpp"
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
