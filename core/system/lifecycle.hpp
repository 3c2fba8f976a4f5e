#pragma once
// The device lifecycle of the robot system: which requested sources exist,
// connecting their physical devices, starting the sources with their runtime
// tasks, and taking them down again (stop with disconnect, or a shutdown that
// leaves connections alone). Every failing forward step is undone in reverse
// order; every backward step is attempted even after a failure, and one
// failure is returned.
//
// Per-source work follows the system's device_order, per-device work its
// physical_device_order; undo runs in reverse. The lifecycle publishes
// nothing of its own: what the outside sees comes from the drivers and the
// runtime tasks it calls.
//
// Threads: the caller holds the SDK runtime's lock for the whole call. Each
// driver call holds that driver's own lock for the one call; no two driver
// locks are ever held together. Runtime tasks start and stop on the calling
// thread.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/robot_system_error.hpp"
#include "core/errors/runtime_operation_error.hpp"
#include "core/ids/ids.hpp"
#include "core/system/robot_system.hpp"

namespace movra::lifecycle {

// The fixed text of a connect whose selected device owns no requested source.
inline constexpr std::string_view kDeviceWithoutRequestedSource =
    "requested physical device must own a requested source";

// What an undo step's failure says about the failure that caused the undo.
inline constexpr std::string_view kOriginalFailureSeparator = "; original lifecycle failure: ";

// The requested sources in device_order, without duplicates. An empty request
// is NoDevices; a source the system has not enabled is UnknownSource (which
// one, when several are missing, is not defined). Changes nothing.
[[nodiscard]] std::expected<std::vector<SourceId>, RobotSystemError> resolve_sources(
    const RobotSystem& system, std::span<const SourceId> requested);

// The physical devices serving `sources`. A source without a device stops
// with InvariantFailure("no entry found for key").
[[nodiscard]] DeviceIdSet collect_source_devices(const RobotSystem& system,
                                                 std::span<const SourceId> sources);

// Connects the devices owning the requested sources, in device order, each
// at most once, and tells every driver which of its sources are connected.
// A device that fails to connect (Device {its first requested source,
// "connect", the driver's error}) undoes the connections of this call; the
// undo's own failure wins over the connect failure.
std::expected<void, RobotSystemError> connect(RobotSystem& system, std::span<const SourceId> requested);

// Disconnects, in reverse device order, the devices connected since the
// snapshots were taken and restores both connection sets to the snapshots,
// except that a device whose disconnect failed and that still reports a
// connected source (or cannot say) stays connected with the sources it had.
// Every device is attempted; the first failure is returned as Device
// {source, "rollback disconnect", "<error>; original lifecycle failure:
// <cited>"} without cause.
std::expected<void, RobotSystemError> rollback(RobotSystem& system, const SourceSet& connected_snapshot,
                                               const DeviceIdSet& devices_snapshot,
                                               const RobotSystemError& cited);

// Starts (stops) every runtime task bound to `source`. The scheduler is
// detached for the call, so the tasks, which receive the system, see an
// empty one.
std::expected<void, RuntimeOperationError> install_source_tasks(RobotSystem& system, const SourceId& source);
std::expected<void, RuntimeOperationError> remove_source_tasks(RobotSystem& system, const SourceId& source);

// Enables the telemetry stream of each requested source that a configured
// target consumes, connects, starts each source not yet started with its
// runtime tasks, and refreshes the schedule. A failed start, task install or
// refresh undoes the whole call in reverse order; the result is the failure
// of the undo of connections, else the first undo failure (citing the
// triggering one), else the triggering failure.
std::expected<void, RobotSystemError> start(RobotSystem& system, std::span<const SourceId> requested);

// Takes the sources fully down: cancels their connection recovery, releases
// them in their drivers, drops values still queued for their subscribers,
// clears and stops them, removes their runtime tasks and disconnects every
// device that no longer serves a source in use. A source whose clear or
// stop failed stays started, connected and in use, with its tasks and its
// device, so a later stop reaches it again. An empty request does nothing.
// Every step runs; the first failure is returned.
std::expected<void, RobotSystemError> stop(RobotSystem& system, std::span<const SourceId> requested);

// Clears and stops the started ones among the sources, removing their
// runtime tasks, without disconnecting anything or touching the topics. An
// empty request does nothing. Every step runs; the first failure is returned.
std::expected<void, RobotSystemError> shutdown(RobotSystem& system, std::span<const SourceId> requested);

// The text a device step of an undo fails with: the step's message, then
// the cited failure's text.
[[nodiscard]] RobotSystemError composed_device_failure(const SourceId& source, std::string operation,
                                                       const DeviceRuntimeError& step_error,
                                                       const RobotSystemError& cited);
// The failure of a task or schedule step of an undo: Runtime {Rejected
// "rollback <stage> failed: <step text>; original lifecycle failure:
// <cited>"}.
[[nodiscard]] RobotSystemError composed_step_failure(std::string_view stage, const std::string& step_text,
                                                     const RobotSystemError& cited);

}  // namespace movra::lifecycle
