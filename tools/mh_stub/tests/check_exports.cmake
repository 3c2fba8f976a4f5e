# cmake -DNM=... -DLIBRARY=... -DVARIANT=... -P check_exports.cmake
# Fails unless the library's defined dynamic symbols are exactly the
# variant's mh_ entry points.
set(pose mh_engine_skeleton_node_count mh_engine_skeleton_node_name mh_engine_get_last_skeleton_pose)
set(required mh_abi_version_major mh_abi_version_minor mh_status_message mh_last_error
  mh_retargeting_manifest_json mh_calibration_manifest_json mh_sdk_create mh_sdk_destroy mh_sdk_last_error
  mh_sdk_create_engine mh_engine_create mh_engine_destroy mh_engine_last_error mh_engine_joint_count
  mh_engine_joint_name mh_engine_step mh_sdk_create_calibrator mh_calibrator_destroy mh_calibrator_last_error
  mh_calibrator_add_frame mh_calibrator_fit mh_calibrator_get_result mh_calibrator_result_yaml)
if(VARIANT STREQUAL "full")
  set(expected ${pose} ${required})
elseif(VARIANT STREQUAL "nopose")
  set(expected ${required})
elseif(VARIANT STREQUAL "partialpose")
  set(expected mh_engine_skeleton_node_count mh_engine_skeleton_node_name ${required})
  list(REMOVE_ITEM expected mh_engine_joint_count)
elseif(VARIANT STREQUAL "missing_yaml")
  set(expected ${pose} ${required})
  list(REMOVE_ITEM expected mh_calibrator_result_yaml)
else()
  message(FATAL_ERROR "unknown variant ${VARIANT}")
endif()
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(found)
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] (.+)$")
    list(APPEND found ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "${VARIANT} exports\n  ${found}\nexpected\n  ${expected}")
endif()
