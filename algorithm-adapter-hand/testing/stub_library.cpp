// Loads a stand-in hand library with typed entry points.

#include "algorithm-adapter-hand/testing/stub_library.hpp"

#include <cstring>
#include <stdexcept>

namespace movra::hand::testing {

namespace {

platform::DynamicLibrary open_or_throw(const std::filesystem::path& path) {
  auto library = platform::DynamicLibrary::open(path);
  if (!library) throw std::runtime_error(library.error());
  return std::move(*library);
}

template <class F>
void bind(const platform::DynamicLibrary& library, F& slot, const char* name) {
  auto fn = library.function<F>(name);
  slot = fn ? *fn : nullptr;
}

}  // namespace

StubLibrary::StubLibrary(const std::filesystem::path& path) : library(open_or_throw(path)) {
  bind(library, node_count, "mh_engine_skeleton_node_count");
  bind(library, node_name, "mh_engine_skeleton_node_name");
  bind(library, get_pose, "mh_engine_get_last_skeleton_pose");
  bind(library, abi_major, "mh_abi_version_major");
  bind(library, abi_minor, "mh_abi_version_minor");
  bind(library, status_message, "mh_status_message");
  bind(library, last_error, "mh_last_error");
  bind(library, retargeting_manifest, "mh_retargeting_manifest_json");
  bind(library, calibration_manifest, "mh_calibration_manifest_json");
  bind(library, sdk_create, "mh_sdk_create");
  bind(library, sdk_destroy, "mh_sdk_destroy");
  bind(library, sdk_last_error, "mh_sdk_last_error");
  bind(library, sdk_create_engine, "mh_sdk_create_engine");
  bind(library, engine_create, "mh_engine_create");
  bind(library, engine_destroy, "mh_engine_destroy");
  bind(library, engine_last_error, "mh_engine_last_error");
  bind(library, joint_count, "mh_engine_joint_count");
  bind(library, joint_name, "mh_engine_joint_name");
  bind(library, step, "mh_engine_step");
  bind(library, sdk_create_calibrator, "mh_sdk_create_calibrator");
  bind(library, calibrator_destroy, "mh_calibrator_destroy");
  bind(library, calibrator_last_error, "mh_calibrator_last_error");
  bind(library, add_frame, "mh_calibrator_add_frame");
  bind(library, fit, "mh_calibrator_fit");
  bind(library, get_result, "mh_calibrator_get_result");
  bind(library, result_yaml, "mh_calibrator_result_yaml");
}

MhStepInput blank_step_input(const std::string& glove_id, double timestamp_sec, int side) {
  MhStepInput input;
  std::memset(&input, 0, sizeof input);
  input.struct_size = sizeof input;
  input.abi_version = MH_ABI_VERSION;
  input.glove_id = {glove_id.data(), glove_id.size()};
  input.timestamp_sec = timestamp_sec;
  input.side = side;
  return input;
}

}  // namespace movra::hand::testing
