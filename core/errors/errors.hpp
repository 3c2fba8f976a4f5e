#pragma once
// Every error type the core hands to the rest of the system.

#include "core/errors/config_error.hpp"
#include "core/errors/debug_trace_gap_range.hpp"
#include "core/errors/device_runtime_error.hpp"
#include "core/errors/error_base.hpp"
#include "core/errors/model_serialization_error.hpp"
#include "core/errors/registry_error.hpp"
#include "core/errors/registry_policy.hpp"
#include "core/errors/robot_system_error.hpp"
#include "core/errors/runtime_operation_error.hpp"
#include "core/errors/runtime_schedule_error.hpp"
#include "core/errors/sdk_runtime_error.hpp"
#include "core/errors/service_errors.hpp"
#include "core/errors/system_build_error.hpp"
#include "core/errors/topic_error_handle.hpp"
