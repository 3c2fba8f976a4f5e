// Source resolution, connect and its undo, start and its undo, stop and
// shutdown of the robot system's sources.
#include "core/system/lifecycle.hpp"

#include <algorithm>
#include <optional>
#include <ranges>
#include <utility>

#include "core/system/connection_events.hpp"
#include "core/topic/topic.hpp"
#include "platform/invariant.hpp"

namespace movra::lifecycle {

namespace {

using Failure = std::optional<RobotSystemError>;

// Keeps the first failure of a step sequence; later ones are dropped.
void keep_first(Failure& first, RobotSystemError failure) {
  // Every step still runs after a failure; this decides which error the caller finally sees.
  if (!first) first = std::move(failure);
}

RobotSystemError device_failure(const SourceId& source, std::string operation, DeviceRuntimeError error) {
  return RobotSystemError(RobotSystemError::Device{
      .source = source.text(), .operation = std::move(operation), .error = std::move(error)});
}

// The device's sources that are in `set`, in the device's source order.
std::vector<SourceId> sources_in(const PhysicalDeviceEntry& device, const SourceSet& set) {
  // The result may be empty, and callers use that to tell that a device is not concerned.
  std::vector<SourceId> found;
  for (const SourceId& source : device.sources) {
    if (set.contains(source)) found.push_back(source);
  }
  return found;
}

// Tells every driver, in device order, which of its sources are connected.
void report_all_connections(RobotSystem& system) {
  for (const std::string& device : system.physical_device_order()) {
    PhysicalDeviceEntry& entry = system.device_entry(device);
    // A driver with no connected source is told so with an empty list rather than being skipped.
    const std::vector<SourceId> connected = sources_in(entry, system.connected_sources());
    entry.driver->report_connection(connected);
  }
}

// Runs `call` on the detached scheduler, putting it back afterwards even when
// a task's failure escapes as an exception.
template <class Call>
std::expected<void, RuntimeOperationError> with_detached_scheduler(RobotSystem& system, Call&& call) {
  RuntimeScheduler detached = std::exchange(system.scheduler(), RuntimeScheduler());
  struct PutBack {
    RobotSystem& system;
    RuntimeScheduler& detached;
    // Runs after the call's result has been built. `put_back` is declared after `detached`, so it
    // is destroyed first and still finds the scheduler alive.
    ~PutBack() { system.scheduler() = std::move(detached); }
  } put_back{system, detached};
  return std::forward<Call>(call)(detached);
}

}  // namespace

RobotSystemError composed_device_failure(const SourceId& source, std::string operation,
                                         const DeviceRuntimeError& step_error,
                                         const RobotSystemError& cited) {
  // One error has to carry two failures: the undo step's message comes first, then the separator,
  // then the message of the failure that made the undo necessary. The source and operation
  // describe the undo step.
  return device_failure(
      source, std::move(operation),
      DeviceRuntimeError(step_error.message() + std::string(kOriginalFailureSeparator) + cited.message()));
}

RobotSystemError composed_step_failure(std::string_view stage, const std::string& step_text,
                                       const RobotSystemError& cited) {
  // For stage "runtime task stop" the text starts with "rollback runtime task stop failed: ",
  // followed by the step's text, the separator and the cited message.
  std::string text = "rollback " + std::string(stage) + " failed: " + step_text +
                     std::string(kOriginalFailureSeparator) + cited.message();
  return RobotSystemError(RobotSystemError::Runtime{
      .error = RuntimeOperationError(RuntimeOperationError::Rejected{std::move(text)})});
}

std::expected<std::vector<SourceId>, RobotSystemError> resolve_sources(const RobotSystem& system,
                                                                       std::span<const SourceId> requested) {
  // An empty request is an error here. stop and shutdown treat it as nothing to do, so they must
  // test for it before calling.
  if (requested.empty()) return std::unexpected(RobotSystemError(RobotSystemError::NoDevices{}));
  // The set drops duplicates, and one unknown source refuses the whole request before a caller has
  // changed anything.
  const SourceSet wanted(requested.begin(), requested.end());
  for (const SourceId& source : wanted) {
    if (!system.physical_sources().contains(source)) {
      return std::unexpected(RobotSystemError(RobotSystemError::UnknownSource{source.text()}));
    }
  }
  // The result follows the system's device order, not the caller's: with the order A, B, C a
  // request for C, A, C resolves to A, C.
  std::vector<SourceId> resolved;
  for (const SourceId& source : system.device_order()) {
    if (wanted.contains(source)) resolved.push_back(source);
  }
  return resolved;
}

DeviceIdSet collect_source_devices(const RobotSystem& system, std::span<const SourceId> sources) {
  // Two sources of one device give one identifier, so callers handle each device once.
  DeviceIdSet devices;
  for (const SourceId& source : sources) devices.insert(system.device_of(source));
  return devices;
}

std::expected<void, RobotSystemError> connect(RobotSystem& system, std::span<const SourceId> requested) {
  auto resolved = resolve_sources(system, requested);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // Copies, taken before the first change: rollback() restores these sets and uses the device set
  // to tell which devices this call connected.
  const SourceSet connected_snapshot = system.connected_sources();
  const DeviceIdSet devices_snapshot = system.connected_devices();
  const SourceSet wanted(resolved->begin(), resolved->end());

  for (const std::string& device : system.physical_device_order()) {
    PhysicalDeviceEntry& entry = system.device_entry(device);
    const std::vector<SourceId> requested_here = sources_in(entry, wanted);
    if (requested_here.empty()) continue;
    // A device that is already connected is not connected again; it just gains the requested
    // sources.
    if (!system.connected_devices().contains(device)) {
      auto connected = entry.driver->connect();
      if (!connected) {
        RobotSystemError failure =
            device_failure(requested_here.front(), "connect", std::move(connected.error()));
        // The failing device is not in the connected set yet, so the rollback disconnects the
        // devices connected earlier in this loop but not this one.
        auto undone = rollback(system, connected_snapshot, devices_snapshot, failure);
        // If the undo failed too, its error is returned, and that error already cites the connect
        // failure.
        if (!undone) return undone;
        return std::unexpected(std::move(failure));
      }
      system.connected_devices().insert(device);
    }
    system.connected_sources().insert(requested_here.begin(), requested_here.end());
    // The driver gets the full list of its connected sources, including those from earlier calls,
    // and not just the new ones.
    entry.driver->report_connection(sources_in(entry, system.connected_sources()));
  }
  system.connected_sources().insert(resolved->begin(), resolved->end());
  report_all_connections(system);
  return {};
}

std::expected<void, RobotSystemError> rollback(RobotSystem& system, const SourceSet& connected_snapshot,
                                               const DeviceIdSet& devices_snapshot,
                                               const RobotSystemError& cited) {
  // Copied because the live set is overwritten below, while devices that refuse to disconnect need
  // their sources from before that.
  const SourceSet before_rollback = system.connected_sources();
  Failure failure;
  std::vector<std::string> remain_connected;

  // Devices are disconnected in the reverse of the order in which connect() brought them up.
  for (const std::string& device : system.physical_device_order() | std::views::reverse) {
    // Devices in the snapshot are left alone. rollback_start() relies on this: it takes a device
    // out of the set it passes in to have that device disconnected here.
    if (!system.connected_devices().contains(device) || devices_snapshot.contains(device)) continue;
    PhysicalDeviceEntry& entry = system.device_entry(device);
    auto disconnected = entry.driver->disconnect();
    if (disconnected) continue;
    const std::vector<SourceId> had = sources_in(entry, before_rollback);
    // The error needs a source to name: the first one that was connected, or the device's first
    // source when none was.
    const SourceId& label = had.empty() ? entry.sources.front() : had.front();
    const auto still_connected = entry.any_source_connected();
    // When the driver cannot tell whether a source is still connected, the device is assumed to be
    // connected, so that it is not forgotten while possibly open.
    if (!still_connected || *still_connected) remain_connected.push_back(device);
    if (!failure)
      failure = composed_device_failure(label, "rollback disconnect", disconnected.error(), cited);
  }

  // Restore the snapshot first, then add back the devices that stayed connected. In the other
  // order the assignment would wipe them out again.
  system.connected_sources() = connected_snapshot;
  system.connected_devices() = devices_snapshot;
  for (const std::string& device : remain_connected) {
    system.connected_devices().insert(device);
    for (const SourceId& source : sources_in(system.device_entry(device), before_rollback)) {
      system.connected_sources().insert(source);
    }
  }
  // The sets were changed without telling the drivers, so each one now gets its final list.
  report_all_connections(system);
  // Success means that the undo worked, not the operation that led to it; the caller still has to
  // return the failure it cited.
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

// Starts the tasks without scheduling them. They get their schedule entries at the refresh that
// start() makes once the started set is complete.
std::expected<void, RuntimeOperationError> install_source_tasks(RobotSystem& system, const SourceId& source) {
  return with_detached_scheduler(
      system, [&](RuntimeScheduler& scheduler) { return scheduler.start_source_tasks(source, &system); });
}

// Stops the tasks but leaves their schedule entries in place; those go at the next refresh after
// the source has left the started set.
std::expected<void, RuntimeOperationError> remove_source_tasks(RobotSystem& system, const SourceId& source) {
  return with_detached_scheduler(
      system, [&](RuntimeScheduler& scheduler) { return scheduler.stop_source_tasks(source, &system); });
}

namespace {

// The undo of a start call, from the snapshots taken at its entry.
RobotSystemError rollback_start(RobotSystem& system, const SourceSet& connected_snapshot,
                                const DeviceIdSet& devices_snapshot, const SourceSet& started_snapshot,
                                const RobotSystemError& triggering) {
  // The first failed undo step. It replaces the triggering error in the result but cites it in its
  // text.
  Failure recorded;
  // Working copies of the state to end up in. They are adjusted where a source or device cannot go
  // back to how it was, while the snapshots stay untouched to answer what held before the call.
  SourceSet connected_work = connected_snapshot;
  DeviceIdSet devices_work = devices_snapshot;
  SourceSet started_work = started_snapshot;

  auto remove_tasks = [&](const SourceId& source) {
    auto removed = remove_source_tasks(system, source);
    if (!removed)
      keep_first(recorded, composed_step_failure("runtime task stop", removed.error().message(), triggering));
  };

  // Newly started sources, last first.
  for (const SourceId& source : system.device_order() | std::views::reverse) {
    // Covers the sources this call started. One whose own start failed never entered the started
    // set, so it is not stopped here; one whose tasks failed to start did enter it and is undone.
    if (!system.started_sources().contains(source) || started_snapshot.contains(source)) continue;
    PhysicalSource& physical = *system.source_entry(source).source;
    bool failed = false;
    // The stop is attempted even when the clear failed, and either failure marks the source as not
    // undone.
    if (auto cleared = physical.clear(); !cleared) {
      failed = true;
      keep_first(recorded, composed_device_failure(source, "rollback clear", cleared.error(), triggering));
    }
    if (auto stopped = physical.stop(); !stopped) {
      failed = true;
      keep_first(recorded, composed_device_failure(source, "rollback stop", stopped.error(), triggering));
    }
    if (!failed) {
      // Tasks are stopped after their source has stopped, and a failure there is recorded without
      // keeping the source in the started set.
      remove_tasks(source);
      system.started_sources().erase(source);
      continue;
    }
    const std::string& device = system.device_of(source);
    PhysicalDeviceEntry& entry = system.device_entry(device);
    // Decides how to treat a source that would not stop. If the device has sources A and B and A
    // was started before the call, disconnecting it to get rid of B would also cut off A.
    const bool device_was_started = std::ranges::any_of(
        entry.sources, [&](const SourceId& other) { return started_snapshot.contains(other); });
    if (device_was_started) {
      // It stays in service with its device, as another source keeps it.
      started_work.insert(source);
      connected_work.insert(source);
    } else {
      // Disconnect the device even if it was connected before the call.
      devices_work.erase(device);
      // With the device gone from devices_work, rollback() below disconnects it. Its sources must
      // leave the target set as well, or they would be restored as connected on a disconnected
      // device.
      for (const SourceId& other : entry.sources) connected_work.erase(other);
    }
  }

  // Devices connected before the call that lost every source meanwhile.
  for (const std::string& device : devices_snapshot) {
    // The loop walks the snapshot, so erasing from devices_work inside it is harmless.
    PhysicalDeviceEntry& entry = system.device_entry(device);
    const auto any_connected = entry.any_source_connected();
    // A driver that cannot answer is left as it is; the device is dropped only on a definite no.
    if (!any_connected || *any_connected) continue;
    devices_work.erase(device);
    // Taken out of the live set too, so that rollback() does not try to disconnect a device that
    // is already gone.
    system.connected_devices().erase(device);
    for (const SourceId& source : entry.sources) {
      connected_work.erase(source);
      system.connected_sources().erase(source);
      // The erase tells whether the source was going to stay started. Sources undone above are not
      // in started_work, so their tasks are not stopped a second time.
      if (started_work.erase(source) > 0) remove_tasks(source);
    }
    entry.driver->report_connection({});
  }

  // Cites the first failed undo step if there is one. Its text already contains the triggering
  // error, so the chain stays complete.
  auto undone = rollback(system, connected_work, devices_work, recorded ? *recorded : triggering);
  const bool recorded_before_undo = recorded.has_value();
  // Must come before the refresh, which drops the entries of sources outside this set and adds
  // those missing for sources inside it.
  system.started_sources() = std::move(started_work);
  // A refresh error is kept only when no earlier step had failed.
  if (auto refreshed = system.scheduler().refresh(system.started_sources());
      !refreshed && !recorded_before_undo) {
    const RobotSystemError schedule(RobotSystemError::RuntimeSchedule{std::move(refreshed.error())});
    recorded = composed_step_failure("runtime schedule refresh", schedule.message(), triggering);
  }
  // Order of preference: the error of the connection rollback, then the first failed step, then
  // the triggering error itself when everything was undone.
  if (!undone) return std::move(undone.error());
  if (recorded) return std::move(*recorded);
  return triggering;
}

}  // namespace

std::expected<void, RobotSystemError> start(RobotSystem& system, std::span<const SourceId> requested) {
  auto resolved = resolve_sources(system, requested);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // Taken before connect(), so that undoing a failed start also takes back the connections made by
  // this call.
  const SourceSet connected_snapshot = system.connected_sources();
  const DeviceIdSet devices_snapshot = system.connected_devices();
  const SourceSet started_snapshot = system.started_sources();

  for (const SourceId& source : *resolved) {
    // Telemetry is subscribed for sources that a configured target reads from; the others are
    // skipped.
    const bool consumed = std::ranges::any_of(system.config().targets,
                                              [&](const Target& target) { return target.source == source; });
    if (!consumed) continue;
    const Topic telemetry =
        Topic::source(source, [](const SourceId& s) { return "device/" + s.text() + "/telemetry"; });
    // Done ahead of connecting, so a refusal returns before any device or source has been touched.
    if (auto subscribed = system.subscribe_device(source, telemetry); !subscribed) return subscribed;
  }

  // connect() has already rolled itself back when it fails and nothing has been started yet, so
  // its error is returned as it is.
  if (auto connected = connect(system, *resolved); !connected) return connected;

  auto undo = [&](const RobotSystemError& triggering) -> std::expected<void, RobotSystemError> {
    return std::unexpected(
        rollback_start(system, connected_snapshot, devices_snapshot, started_snapshot, triggering));
  };

  for (const SourceId& source : *resolved) {
    // A source that is already running is neither started again nor given a second start of its
    // tasks.
    if (system.started_sources().contains(source)) continue;
    auto started = system.source_entry(source).source->start();
    if (!started) return undo(device_failure(source, "start", std::move(started.error())));
    // Recorded before its tasks are started: if one of them fails, the undo finds the source in
    // the started set and stops both it and its tasks.
    system.started_sources().insert(source);
    if (auto installed = install_source_tasks(system, source); !installed) {
      return undo(RobotSystemError(RobotSystemError::Runtime{.error = std::move(installed.error())}));
    }
  }

  // One refresh after the loop gives the tasks of all new sources their entries. A task with an
  // invalid period fails it, and the whole start is then undone.
  if (auto refreshed = system.scheduler().refresh(system.started_sources()); !refreshed) {
    return undo(RobotSystemError(RobotSystemError::RuntimeSchedule{.error = std::move(refreshed.error())}));
  }
  return {};
}

namespace {

// Forgets the resolved sources in the recovery entries of their devices.
// Returns the devices still recovering for other sources and those whose
// recovery ended.
struct RecoveryCancel {
  DeviceIdSet still_recovering;
  DeviceIdSet no_longer_recovering;
};

RecoveryCancel forget_recovery(RobotSystem& system, std::span<const SourceId> resolved) {
  RecoveryCancel cancel;
  // Works per device: the whole resolved list is passed each time, and a device with several of
  // these sources is visited once.
  for (const std::string& device : collect_source_devices(system, resolved)) {
    switch (recovery::forget_sources(system.recovery(), device, resolved)) {
      case recovery::ForgetOutcome::NoEntry:
        break;
      case recovery::ForgetOutcome::Kept:
        cancel.still_recovering.insert(device);
        break;
      case recovery::ForgetOutcome::Removed:
        cancel.no_longer_recovering.insert(device);
        break;
    }
  }
  return cancel;
}

// Drops the source's peer state and has the driver let go of it. Callers do this whether or not
// the source is connected or started.
void release_sources(RobotSystem& system, const SourceId& source) {
  system.peer_states().erase(source);
  system.device_entry(system.device_of(source)).driver->release_source(source);
}

// The bookkeeping of a device that is no longer connected.
void forget_device(RobotSystem& system, const std::string& device, PhysicalDeviceEntry& entry,
                   Failure& first) {
  // Takes all of the device's sources out, including ones the caller did not ask to stop, since
  // none can stay connected without the device.
  system.connected_devices().erase(device);
  for (const SourceId& source : entry.sources) {
    system.connected_sources().erase(source);
    // Sources that stop() already took out are skipped here, so their tasks are not stopped twice.
    if (system.started_sources().erase(source) == 0) continue;
    if (auto removed = remove_source_tasks(system, source); !removed) {
      keep_first(first, RobotSystemError(RobotSystemError::Runtime{.error = std::move(removed.error())}));
    }
  }
}

void refresh_schedule(RobotSystem& system, Failure& first) {
  // Leaves an earlier error in place, so a schedule problem does not hide the failure that came
  // before it.
  if (auto refreshed = system.scheduler().refresh(system.started_sources()); !refreshed) {
    keep_first(first,
               RobotSystemError(RobotSystemError::RuntimeSchedule{.error = std::move(refreshed.error())}));
  }
}

}  // namespace

std::expected<void, RobotSystemError> stop(RobotSystem& system, std::span<const SourceId> requested) {
  // Stopping nothing succeeds, whereas resolve_sources() would refuse the empty list.
  if (requested.empty()) return {};
  auto resolved = resolve_sources(system, requested);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const SourceSet stopping(resolved->begin(), resolved->end());
  // From here on no failure returns early: the remaining sources and devices are still handled,
  // and the first error is returned at the end.
  Failure first;

  // Comes before the sources are touched. The result is kept because both groups of devices are
  // treated specially further down.
  const RecoveryCancel cancel = forget_recovery(system, *resolved);
  for (const std::string& device : cancel.no_longer_recovering) {
    system.device_entry(device).driver->cancel_recovery();
  }

  for (const SourceId& source : *resolved) release_sources(system, source);
  system.topic_buffer()->clear_pending_for_sources(*resolved);

  SourceSet failed;
  // All sources are cleared before the first one is stopped.
  for (const SourceId& source : *resolved) {
    const std::string& device = system.device_of(source);
    const bool recovering =
        cancel.still_recovering.contains(device) || cancel.no_longer_recovering.contains(device);
    // A source on a device that was recovering is cleared even though it is not listed as
    // connected.
    if (!system.connected_sources().contains(source) && !recovering) continue;
    if (auto cleared = system.source_entry(source).source->clear(); !cleared) {
      failed.insert(source);
      keep_first(first, device_failure(source, "clear", std::move(cleared.error())));
    }
  }

  for (const SourceId& source : *resolved) {
    if (!system.started_sources().contains(source)) continue;
    if (auto stopped = system.source_entry(source).source->stop(); !stopped) {
      failed.insert(source);
      keep_first(first, device_failure(source, "stop", std::move(stopped.error())));
    }
    // A source whose clear or stop failed keeps its place and its tasks, so
    // a later stop retries it.
    if (failed.contains(source)) continue;
    // A task that fails to stop is reported but does not hold the source back: it still leaves the
    // started set below.
    if (auto removed = remove_source_tasks(system, source); !removed) {
      keep_first(first, RobotSystemError(RobotSystemError::Runtime{.error = std::move(removed.error())}));
    }
    system.started_sources().erase(source);
  }

  // Takes the stopped sources' tasks off the schedule before the devices are disconnected.
  refresh_schedule(system, first);

  for (const std::string& device : system.physical_device_order()) {
    PhysicalDeviceEntry& entry = system.device_entry(device);
    if (sources_in(entry, stopping).empty()) continue;
    // The device is still being recovered for sources outside this request, so its connection and
    // bookkeeping are left alone.
    if (cancel.still_recovering.contains(device)) continue;
    // A source whose clear or stop failed still uses its device: a device
    // that refused to stop is left connected as it was found, so the retry
    // reaches it again instead of finding it let go of.
    const bool shared_in_use = std::ranges::any_of(entry.sources, [&](const SourceId& other) {
      if (failed.contains(other)) return true;
      // A source outside the request keeps the device in use when it is connected or has a peer
      // state.
      return !stopping.contains(other) &&
             (system.connected_sources().contains(other) || system.peer_states().contains(other));
    });
    if (shared_in_use) {
      for (const SourceId& source : entry.sources) {
        // With A stopped and B still connected on the same device, A alone leaves the connected
        // set. A requested source that failed to clear or stop stays in it.
        if (stopping.contains(source) && !failed.contains(source)) system.connected_sources().erase(source);
      }
      entry.driver->report_connection(sources_in(entry, system.connected_sources()));
      continue;
    }
    // Nothing to disconnect, unless this call ended the device's recovery: such a device is
    // disconnected even when it is not in the connected set.
    if (!system.connected_devices().contains(device) && !cancel.no_longer_recovering.contains(device))
      continue;
    auto disconnected = entry.driver->disconnect();
    if (disconnected) {
      forget_device(system, device, entry, first);
      continue;
    }
    // A failed disconnect is settled by asking the driver. On a definite no the device is
    // forgotten like a disconnected one; if a source is still connected or the answer is unknown,
    // the bookkeeping stays, so a later stop tries again.
    const auto any_connected = entry.any_source_connected();
    if (any_connected && !*any_connected) {
      forget_device(system, device, entry, first);
      entry.driver->report_connection({});
    }
    // Reported in either case. The label is the device's first source, which need not be one of
    // those requested.
    keep_first(first, device_failure(entry.sources.front(), "disconnect", std::move(disconnected.error())));
  }

  // Refreshed a second time because forget_device() may have removed further sources from the
  // started set.
  refresh_schedule(system, first);
  if (first) return std::unexpected(std::move(*first));
  return {};
}

// Stops sources much as stop() does but leaves the devices connected: no driver is asked to
// disconnect and the connected sets are not changed.
std::expected<void, RobotSystemError> shutdown(RobotSystem& system, std::span<const SourceId> requested) {
  if (requested.empty()) return {};
  auto resolved = resolve_sources(system, requested);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  Failure first;

  for (const std::string& device : collect_source_devices(system, *resolved)) {
    // A recovery that goes on for other sources is left running; the driver is told to cancel when
    // the last source waiting for it was forgotten.
    if (recovery::forget_sources(system.recovery(), device, *resolved) == recovery::ForgetOutcome::Removed) {
      system.device_entry(device).driver->cancel_recovery();
    }
  }

  for (const SourceId& source : *resolved) {
    // Done ahead of the started check, so a source that was never started is released as well.
    release_sources(system, source);
    if (!system.started_sources().contains(source)) continue;
    PhysicalSource& physical = *system.source_entry(source).source;
    bool failed = false;
    // Clear and stop are both attempted for one source before moving on to the next, unlike
    // stop(), which clears all of them first.
    if (auto cleared = physical.clear(); !cleared) {
      failed = true;
      keep_first(first, device_failure(source, "clear", std::move(cleared.error())));
    }
    if (auto stopped = physical.stop(); !stopped) {
      failed = true;
      keep_first(first, device_failure(source, "stop", std::move(stopped.error())));
    }
    // A source that failed keeps its tasks and its place in the started set, so the refresh below
    // leaves its entries on the schedule.
    if (failed) continue;
    if (auto removed = remove_source_tasks(system, source); !removed) {
      keep_first(first, RobotSystemError(RobotSystemError::Runtime{.error = std::move(removed.error())}));
    }
    system.started_sources().erase(source);
  }

  refresh_schedule(system, first);
  if (first) return std::unexpected(std::move(*first));
  return {};
}

}  // namespace movra::lifecycle
