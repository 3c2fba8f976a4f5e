// The test seam of the capture C test: lends the library the real glove
// module beside an algorithms stand-in whose capture services are the
// stand-in ones (a real coordinator and capture store in the data home, a
// fixed two-stage plan), feeds the frames a collecting stage takes, and
// issues a calibration session handle for the handle checks.
#include <cstdint>
#include <memory>
#include <string>

#include "algorithms/services/testing/fake_capture_services.hpp"
#include "core/data_home/data_home.hpp"
#include "core/registry/testing/test_modules.hpp"
#include "ffi-core/workflow_registry.hpp"
#include "ffi/state/sdk_modules.hpp"
#include "glove/module/glove_module.hpp"

namespace {

std::shared_ptr<movra::testing::FakeCaptureServices>& seam_services() {
  static std::shared_ptr<movra::testing::FakeCaptureServices> services;
  return services;
}

std::string& seam_text() {
  static std::string text;
  return text;
}

}  // namespace

// Every later instance gets the capture services: "open_hand" (2 samples,
// required) and "fist" (1 sample, optional), stored in <home>/glove/captures.
// 1 on success.
extern "C" int cap_seam_install(void) {
  auto home = movra::data_home_from_env();
  if (!home) return 0;
  auto domain = movra::data_domain_dir(*home, "glove");
  if (!domain) return 0;
  seam_services() = std::make_shared<movra::testing::FakeCaptureServices>(
      std::vector<movra::algorithms::CaptureStagePlan>{{"open_hand", "Open your hand", 2, false},
                                                       {"fist", "Make a fist", 1, true}},
      *domain / "captures");
  auto services = seam_services();
  movra::ffi::set_sdk_module_factory_for_testing([services] {
    movra::testing::AlgorithmServices published;
    published.capture_session = services;
    published.capture_readiness = services;
    movra::ffi::SdkModuleSet modules;
    modules.push_back(
        std::make_unique<movra::testing::AlgorithmsLikeModule>(std::vector<std::string>{}, published));
    modules.push_back(std::make_unique<movra::GloveModule>());
    return modules;
  });
  return 1;
}

// Instances created from now on have no capture services.
extern "C" void cap_seam_without_services(void) {
  movra::ffi::set_sdk_module_factory_for_testing([] {
    movra::ffi::SdkModuleSet modules;
    modules.push_back(std::make_unique<movra::GloveModule>());
    return modules;
  });
}

extern "C" void cap_seam_uninstall(void) {
  movra::ffi::set_sdk_module_factory_for_testing({});
  seam_services().reset();
}

// One frame for the source's collecting stage.
extern "C" void cap_seam_feed(const char* source) {
  static double time = 1.0;
  seam_services()->feed(source, time);
  time += 0.01;
}

// The operator id the services were last asked with ("" before any).
extern "C" const char* cap_seam_last_operator(void) {
  const auto request = seam_services()->last_request();
  seam_text() = request ? request->operator_id : std::string();
  return seam_text().c_str();
}

// A calibration session handle of `sdk` (its session is nothing).
extern "C" std::uint64_t cap_seam_calibration_handle(std::uint64_t sdk) {
  return movra::ffi::workflow_object_registry().register_workflow_object(
      sdk, movra::ffi::WorkflowObjectKind::CalibrationSession, std::make_shared<int>(0));
}
