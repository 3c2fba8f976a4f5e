// The test seam of the capture and calibration C tests: lends the library
// the real glove module beside an algorithms stand-in whose capture and
// calibration services are the stand-in ones (a real coordinator and capture
// store in the data home, a fixed two-stage plan and target list, real
// calibration sessions the test ends), feeds the frames a collecting stage
// takes, and issues a calibration session handle for the handle checks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "algorithms/services/testing/fake_calibration_service.hpp"
#include "algorithms/services/testing/fake_capture_services.hpp"
#include "algorithms/services/testing/fake_services.hpp"
#include "core/data_home/data_home.hpp"
#include "core/registry/testing/test_modules.hpp"
#include "ffi-core/workflow_registry.hpp"
#include "ffi/state/testing/sdk_modules_access.hpp"
#include "glove/module/glove_module.hpp"

namespace {

std::shared_ptr<movra::testing::FakeCaptureServices>& seam_services() {
  static std::shared_ptr<movra::testing::FakeCaptureServices> services;
  return services;
}

std::shared_ptr<movra::testing::FakeCalibrationService>& seam_calibration() {
  static std::shared_ptr<movra::testing::FakeCalibrationService> service;
  return service;
}

// Whether later instances get the calibration service.
bool& seam_with_calibration() {
  static bool with = true;
  return with;
}

void lend_services() {
  auto services = seam_services();
  auto calibration = seam_with_calibration() ? seam_calibration() : nullptr;
  movra::ffi::SdkModulesTestAccess::set_module_factory([services, calibration] {
    movra::testing::AlgorithmServices published;
    published.capture_session = services;
    published.capture_readiness = services;
    published.calibration_session = calibration;
    published.retargeting = std::make_shared<movra::testing::FakeRetargetingService>();
    published.capture_interaction = std::make_shared<movra::testing::FakeCaptureInteractionService>();
    movra::ffi::SdkModuleSet modules;
    modules.push_back(
        std::make_unique<movra::testing::AlgorithmsLikeModule>(std::vector<std::string>{}, published));
    modules.push_back(std::make_unique<movra::GloveModule>());
    return modules;
  });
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
  seam_calibration() = std::make_shared<movra::testing::FakeCalibrationService>();
  seam_with_calibration() = true;
  lend_services();
  return 1;
}

// Instances created from now on have no capture or calibration services.
extern "C" void cap_seam_without_services(void) {
  movra::ffi::SdkModulesTestAccess::set_module_factory([] {
    movra::testing::AlgorithmServices published;
    published.retargeting = std::make_shared<movra::testing::FakeRetargetingService>();
    published.capture_interaction = std::make_shared<movra::testing::FakeCaptureInteractionService>();
    movra::ffi::SdkModuleSet modules;
    modules.push_back(
        std::make_unique<movra::testing::AlgorithmsLikeModule>(std::vector<std::string>{}, published));
    modules.push_back(std::make_unique<movra::GloveModule>());
    return modules;
  });
}

extern "C" void cap_seam_uninstall(void) {
  movra::ffi::SdkModulesTestAccess::set_module_factory({});
  seam_services().reset();
  seam_calibration().reset();
}

// The hand targets later capture runs prepare (canonical target id texts).
// 1 when every text is a target id.
extern "C" int cap_seam_set_targets(const char* const* targets, std::size_t count) {
  std::vector<movra::TargetId> ids;
  for (std::size_t k = 0; k < count; ++k) {
    auto id = movra::TargetId::parse(targets[k]);
    if (!id) return 0;
    ids.push_back(std::move(*id));
  }
  seam_services()->set_targets(std::move(ids));
  return 1;
}

// Whether instances created from now on have the calibration service.
extern "C" void cap_seam_calibration_service(int present) {
  seam_with_calibration() = present != 0;
  lend_services();
}

// Stores one record per job of every running calibration session and ends it.
extern "C" void cal_seam_finish_all(double created_at) { seam_calibration()->finish_all(created_at); }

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
