#pragma once
// A stand-in hand library loaded straight through platform::DynamicLibrary,
// with its entry points typed, for tests that call the library themselves.

#include <filesystem>
#include <string>

#include "algorithm-adapter-hand/native/mh_abi.h"
#include "platform/dynamic_library.hpp"

namespace movra::hand::testing {

struct StubLibrary {
  // Loads `path`; throws std::runtime_error with the loader's text. Entry
  // points the library does not export stay null.
  explicit StubLibrary(const std::filesystem::path& path);

  platform::DynamicLibrary library;
  MhEngineSkeletonNodeCountFn node_count = nullptr;
  MhEngineSkeletonNodeNameFn node_name = nullptr;
  MhEngineGetLastSkeletonPoseFn get_pose = nullptr;
  MhAbiVersionMajorFn abi_major = nullptr;
  MhAbiVersionMinorFn abi_minor = nullptr;
  MhStatusMessageFn status_message = nullptr;
  MhLastErrorFn last_error = nullptr;
  MhRetargetingManifestJsonFn retargeting_manifest = nullptr;
  MhCalibrationManifestJsonFn calibration_manifest = nullptr;
  MhSdkCreateFn sdk_create = nullptr;
  MhSdkDestroyFn sdk_destroy = nullptr;
  MhSdkLastErrorFn sdk_last_error = nullptr;
  MhSdkCreateEngineFn sdk_create_engine = nullptr;
  MhEngineCreateFn engine_create = nullptr;
  MhEngineDestroyFn engine_destroy = nullptr;
  MhEngineLastErrorFn engine_last_error = nullptr;
  MhEngineJointCountFn joint_count = nullptr;
  MhEngineJointNameFn joint_name = nullptr;
  MhEngineStepFn step = nullptr;
  MhSdkCreateCalibratorFn sdk_create_calibrator = nullptr;
  MhCalibratorDestroyFn calibrator_destroy = nullptr;
  MhCalibratorLastErrorFn calibrator_last_error = nullptr;
  MhCalibratorAddFrameFn add_frame = nullptr;
  MhCalibratorFitFn fit = nullptr;
  MhCalibratorGetResultFn get_result = nullptr;
  MhCalibratorResultYamlFn result_yaml = nullptr;
};

// A zeroed step input with its header, glove id and timestamp set.
MhStepInput blank_step_input(const std::string& glove_id, double timestamp_sec, int side);

}  // namespace movra::hand::testing
