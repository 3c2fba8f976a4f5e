/* The C interface of a movra_hand native hand library (ABI family "movra_hand",
 * version 2): the records that cross the boundary, the statuses and the 26
 * entry points. The adapter never links a hand library; it looks the entry
 * points up by name and calls them through the pointer types below, so every
 * prototype has a matching `Mh...Fn` typedef.
 *
 * Every record is little-endian with 8-byte alignment and starts with
 * struct_size (its size in bytes) and abi_version (always 2). Views are
 * passed by value, records and outputs by pointer. Texts the library returns
 * are NUL-terminated UTF-8 owned by the library: copy them at once, a later
 * call may free them. */
#ifndef MOVRA_MH_ABI_H
#define MOVRA_MH_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MH_ABI_VERSION 2u

typedef int32_t MhStatus;
/* Only 0 and 3 have a meaning the caller relies on; every other value is a
 * failure described by the object's last-error text. */
#define MH_STATUS_OK ((MhStatus)0)
#define MH_STATUS_INVALID_ARGUMENT ((MhStatus)1)
#define MH_STATUS_NOT_READY ((MhStatus)2)
#define MH_STATUS_BUFFER_TOO_SMALL ((MhStatus)3) /* mh_engine_step only */
#define MH_STATUS_FAILURE ((MhStatus)4)

typedef struct MhSdk MhSdk;
typedef struct MhEngine MhEngine;
typedef struct MhCalibrator MhCalibrator;

/* A text without a terminating NUL; an absent text is an empty view. */
typedef struct MhStringView {
  const char* data;
  uint64_t len;
} MhStringView;

typedef struct MhSdkParams {
  uint32_t struct_size;      /* 24 */
  uint32_t abi_version;      /* 2 */
  const char* resource_root; /* UTF-8, not NUL-terminated */
  uint64_t resource_root_len;
} MhSdkParams;

/* Position in metres and a row-major rotation matrix (m00 m01 m02 m10 ...). */
typedef struct MhNodePose {
  double position[3];
  double rotation[9];
} MhNodePose;

/* Finger slots: thumb 0, index 1, middle 2, ring 3, pinky 4. */
#define MH_FINGER_COUNT 5

typedef struct MhStepInput {
  uint32_t struct_size; /* 1104 */
  uint32_t abi_version; /* 2 */
  MhStringView glove_id;
  double timestamp_sec;
  int32_t side; /* 0 right, 1 left */
  uint32_t fingertip_local_mask;
  uint32_t fingertip_world_mask;
  uint32_t padding;
  MhNodePose root;
  MhNodePose fingertip_local[MH_FINGER_COUNT];
  MhNodePose fingertip_world[MH_FINGER_COUNT];
} MhStepInput;

typedef struct MhEngineParams {
  uint32_t struct_size;              /* 40 */
  uint32_t abi_version;              /* 2 */
  MhStringView calibration_artifact; /* file path */
  MhStringView bone_configuration;   /* file path, empty when absent */
} MhEngineParams;

/* The in/out record of mh_engine_step (one f64 per joint) and of
 * mh_engine_get_last_skeleton_pose (25 nodes of 7 f64: x y z qx qy qz qw). */
typedef struct MhStepOutput {
  uint32_t struct_size; /* 48 */
  uint32_t abi_version; /* 2 */
  double timestamp;
  int32_t side;
  uint32_t padding;
  uint64_t count; /* written, or needed on status 3 */
  uint64_t capacity;
  double* values;
} MhStepOutput;

typedef MhStepOutput MhSkeletonPoseOutput;

typedef struct MhCalibrationResult {
  uint32_t struct_size; /* 48 */
  uint32_t abi_version; /* 2 */
  double raw_scale;
  double scale;
  double palm_offset_local[3];
} MhCalibrationResult;

/* The layout is the contract, not whatever this compiler picks. */
#if defined(__cplusplus)
#define MH_ABI_ASSERT(cond, what) static_assert(cond, what)
#else
#define MH_ABI_ASSERT(cond, what) _Static_assert(cond, what)
#endif
MH_ABI_ASSERT(sizeof(void*) == 8, "movra_hand records assume 64-bit pointers");
MH_ABI_ASSERT(sizeof(MhStringView) == 16, "MhStringView size");
MH_ABI_ASSERT(offsetof(MhStringView, len) == 8, "MhStringView.len");
MH_ABI_ASSERT(sizeof(MhSdkParams) == 24, "MhSdkParams size");
MH_ABI_ASSERT(offsetof(MhSdkParams, abi_version) == 4, "MhSdkParams.abi_version");
MH_ABI_ASSERT(offsetof(MhSdkParams, resource_root) == 8, "MhSdkParams.resource_root");
MH_ABI_ASSERT(offsetof(MhSdkParams, resource_root_len) == 16, "MhSdkParams.resource_root_len");
MH_ABI_ASSERT(sizeof(MhNodePose) == 96, "MhNodePose size");
MH_ABI_ASSERT(offsetof(MhNodePose, rotation) == 24, "MhNodePose.rotation");
MH_ABI_ASSERT(sizeof(MhStepInput) == 1104, "MhStepInput size");
MH_ABI_ASSERT(offsetof(MhStepInput, abi_version) == 4, "MhStepInput.abi_version");
MH_ABI_ASSERT(offsetof(MhStepInput, glove_id) == 8, "MhStepInput.glove_id");
MH_ABI_ASSERT(offsetof(MhStepInput, timestamp_sec) == 24, "MhStepInput.timestamp_sec");
MH_ABI_ASSERT(offsetof(MhStepInput, side) == 32, "MhStepInput.side");
MH_ABI_ASSERT(offsetof(MhStepInput, fingertip_local_mask) == 36, "MhStepInput.fingertip_local_mask");
MH_ABI_ASSERT(offsetof(MhStepInput, fingertip_world_mask) == 40, "MhStepInput.fingertip_world_mask");
MH_ABI_ASSERT(offsetof(MhStepInput, root) == 48, "MhStepInput.root");
MH_ABI_ASSERT(offsetof(MhStepInput, fingertip_local) == 144, "MhStepInput.fingertip_local");
MH_ABI_ASSERT(offsetof(MhStepInput, fingertip_world) == 624, "MhStepInput.fingertip_world");
MH_ABI_ASSERT(sizeof(MhEngineParams) == 40, "MhEngineParams size");
MH_ABI_ASSERT(offsetof(MhEngineParams, calibration_artifact) == 8, "MhEngineParams.calibration_artifact");
MH_ABI_ASSERT(offsetof(MhEngineParams, bone_configuration) == 24, "MhEngineParams.bone_configuration");
MH_ABI_ASSERT(sizeof(MhStepOutput) == 48, "MhStepOutput size");
MH_ABI_ASSERT(offsetof(MhStepOutput, timestamp) == 8, "MhStepOutput.timestamp");
MH_ABI_ASSERT(offsetof(MhStepOutput, side) == 16, "MhStepOutput.side");
MH_ABI_ASSERT(offsetof(MhStepOutput, count) == 24, "MhStepOutput.count");
MH_ABI_ASSERT(offsetof(MhStepOutput, capacity) == 32, "MhStepOutput.capacity");
MH_ABI_ASSERT(offsetof(MhStepOutput, values) == 40, "MhStepOutput.values");
MH_ABI_ASSERT(sizeof(MhCalibrationResult) == 48, "MhCalibrationResult size");
MH_ABI_ASSERT(offsetof(MhCalibrationResult, raw_scale) == 8, "MhCalibrationResult.raw_scale");
MH_ABI_ASSERT(offsetof(MhCalibrationResult, scale) == 16, "MhCalibrationResult.scale");
MH_ABI_ASSERT(offsetof(MhCalibrationResult, palm_offset_local) == 24,
              "MhCalibrationResult.palm_offset_local");
#undef MH_ABI_ASSERT

/* The entry points in lookup order: the first three are exported all together
 * or not at all (skeleton pose support); the other 23 are required. */
typedef uint64_t (*MhEngineSkeletonNodeCountFn)(const MhEngine* engine);
typedef const char* (*MhEngineSkeletonNodeNameFn)(const MhEngine* engine, uint64_t index);
typedef MhStatus (*MhEngineGetLastSkeletonPoseFn)(MhEngine* engine, MhSkeletonPoseOutput* pose);
typedef uint32_t (*MhAbiVersionMajorFn)(void);
typedef uint32_t (*MhAbiVersionMinorFn)(void);
typedef const char* (*MhStatusMessageFn)(MhStatus status);
typedef const char* (*MhLastErrorFn)(void);
typedef const char* (*MhRetargetingManifestJsonFn)(void);
typedef const char* (*MhCalibrationManifestJsonFn)(void);
typedef MhStatus (*MhSdkCreateFn)(const MhSdkParams* params, MhSdk** out_sdk);
typedef void (*MhSdkDestroyFn)(MhSdk* sdk);
typedef const char* (*MhSdkLastErrorFn)(const MhSdk* sdk);
typedef MhStatus (*MhSdkCreateEngineFn)(MhSdk* sdk, MhStringView hand_resource,
                                        MhStringView bone_configuration, MhEngine** out_engine);
typedef MhStatus (*MhEngineCreateFn)(const MhEngineParams* params, MhEngine** out_engine);
typedef void (*MhEngineDestroyFn)(MhEngine* engine);
typedef const char* (*MhEngineLastErrorFn)(const MhEngine* engine);
typedef uint64_t (*MhEngineJointCountFn)(const MhEngine* engine);
typedef const char* (*MhEngineJointNameFn)(const MhEngine* engine, uint64_t index);
typedef MhStatus (*MhEngineStepFn)(MhEngine* engine, const MhStepInput* input, MhStepOutput* output);
typedef MhStatus (*MhSdkCreateCalibratorFn)(MhSdk* sdk, MhStringView hand_resource,
                                            MhStringView bone_configuration, MhCalibrator** out_calibrator);
typedef void (*MhCalibratorDestroyFn)(MhCalibrator* calibrator);
typedef const char* (*MhCalibratorLastErrorFn)(const MhCalibrator* calibrator);
typedef MhStatus (*MhCalibratorAddFrameFn)(MhCalibrator* calibrator, MhStringView stage_id,
                                           const MhStepInput* input);
typedef MhStatus (*MhCalibratorFitFn)(MhCalibrator* calibrator);
typedef MhStatus (*MhCalibratorGetResultFn)(MhCalibrator* calibrator, MhCalibrationResult* result);
typedef MhStatus (*MhCalibratorResultYamlFn)(MhCalibrator* calibrator, MhStringView* out_yaml);

/* Prototypes, for a hand library's own build; MH_ABI_EXPORT marks them
 * exported there. */
#ifndef MH_ABI_EXPORT
#define MH_ABI_EXPORT
#endif
MH_ABI_EXPORT uint64_t mh_engine_skeleton_node_count(const MhEngine* engine);
MH_ABI_EXPORT const char* mh_engine_skeleton_node_name(const MhEngine* engine, uint64_t index);
MH_ABI_EXPORT MhStatus mh_engine_get_last_skeleton_pose(MhEngine* engine, MhSkeletonPoseOutput* pose);
MH_ABI_EXPORT uint32_t mh_abi_version_major(void);
MH_ABI_EXPORT uint32_t mh_abi_version_minor(void);
MH_ABI_EXPORT const char* mh_status_message(MhStatus status);
MH_ABI_EXPORT const char* mh_last_error(void);
MH_ABI_EXPORT const char* mh_retargeting_manifest_json(void);
MH_ABI_EXPORT const char* mh_calibration_manifest_json(void);
MH_ABI_EXPORT MhStatus mh_sdk_create(const MhSdkParams* params, MhSdk** out_sdk);
MH_ABI_EXPORT void mh_sdk_destroy(MhSdk* sdk);
MH_ABI_EXPORT const char* mh_sdk_last_error(const MhSdk* sdk);
MH_ABI_EXPORT MhStatus mh_sdk_create_engine(MhSdk* sdk, MhStringView hand_resource,
                                            MhStringView bone_configuration, MhEngine** out_engine);
MH_ABI_EXPORT MhStatus mh_engine_create(const MhEngineParams* params, MhEngine** out_engine);
MH_ABI_EXPORT void mh_engine_destroy(MhEngine* engine);
MH_ABI_EXPORT const char* mh_engine_last_error(const MhEngine* engine);
MH_ABI_EXPORT uint64_t mh_engine_joint_count(const MhEngine* engine);
MH_ABI_EXPORT const char* mh_engine_joint_name(const MhEngine* engine, uint64_t index);
MH_ABI_EXPORT MhStatus mh_engine_step(MhEngine* engine, const MhStepInput* input, MhStepOutput* output);
MH_ABI_EXPORT MhStatus mh_sdk_create_calibrator(MhSdk* sdk, MhStringView hand_resource,
                                                MhStringView bone_configuration,
                                                MhCalibrator** out_calibrator);
MH_ABI_EXPORT void mh_calibrator_destroy(MhCalibrator* calibrator);
MH_ABI_EXPORT const char* mh_calibrator_last_error(const MhCalibrator* calibrator);
MH_ABI_EXPORT MhStatus mh_calibrator_add_frame(MhCalibrator* calibrator, MhStringView stage_id,
                                               const MhStepInput* input);
MH_ABI_EXPORT MhStatus mh_calibrator_fit(MhCalibrator* calibrator);
MH_ABI_EXPORT MhStatus mh_calibrator_get_result(MhCalibrator* calibrator, MhCalibrationResult* result);
MH_ABI_EXPORT MhStatus mh_calibrator_result_yaml(MhCalibrator* calibrator, MhStringView* out_yaml);

#ifdef __cplusplus
}
#endif

#endif /* MOVRA_MH_ABI_H */
