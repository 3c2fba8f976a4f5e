// System resolution: turns a normalized configuration and the ordered module
// list into the robot system of one SDK instance.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "core/errors/system_build_error.hpp"
#include "core/system/robot_system.hpp"
#include "core/system/system_builder.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"

namespace movra {

// The top-level configuration keys no module may claim.
inline constexpr std::string_view kReservedConfigKeys[] = {"devices", "targets", "debug"};

inline constexpr std::string_view kEmptyModuleName = "module names must not be empty";
inline constexpr std::string_view kMissingFrozenDataRoot = "normalized configuration has a frozen data root";

// Settles which module owns which top-level section and has it normalized,
// validates the configuration, lets every module register into the
// "extension" registry (then frozen), checks target support, builds the
// service graph, runs the before-execute factories, builds the physical
// devices, the runtime tasks and their scheduler, binds the safety topic and
// installs the overrun observer. Without a recorder or hub in the builder it
// creates its own.
//
// On failure everything built so far is released, the later-built first
// (runtime tasks, physical devices, hook list, device catalog, "service"
// registry, hub, recorder, "extension" registry, configuration), together
// with the builder's recorder and hub, and the error is returned; no driver
// has been connected. Runs on the thread that creates the instance; modules
// are called one at a time.
std::expected<RobotSystem, SystemBuildError> resolve_system(SystemBuilder builder,
                                                            std::shared_ptr<TopicBuffer> topic_buffer);

}  // namespace movra
