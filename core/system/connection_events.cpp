// The recovery tracker's bookkeeping of attempts, back-off and epochs.
#include "core/system/connection_events.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/observability/debug/probe.hpp"
#include "core/observability/debug/samples.hpp"
#include "core/system/lifecycle.hpp"

namespace movra::recovery {

namespace {

// Highest valid index into the back-off table; retry_later clamps to it so that the step never
// runs past the end.
constexpr std::uint64_t kLastBackoffStep = std::size(kRecoveryBackoffSeconds) - 1;

void erase_all(std::vector<SourceId>& list, std::span<const SourceId> sources) {
  std::erase_if(list, [&](const SourceId& s) { return std::ranges::find(sources, s) != sources.end(); });
}

}  // namespace

// Starts a fresh recovery entry for a device. The epoch counter lives outside the entries and so
// survives their removal: the first failure gets epoch 1, and a failure after that entry was
// finished gets 2, so a caller still holding epoch 1 can't touch the new entry.
void record_failure(RecoveryTracker& tracker, const std::string& device, std::vector<SourceId> sources,
                    std::vector<SourceId> resume, double now) {
  std::uint64_t& device_epoch = tracker.epochs()[device];
  ++device_epoch;
  // An entry already present is replaced whole, which also resets its back-off, attempt count and
  // in-flight mark. Setting next_attempt to now makes the device due without any wait.
  tracker.entries().insert_or_assign(device, RecoveryEntry{
                                                 .sources = std::move(sources),
                                                 .resume = std::move(resume),
                                                 .next_attempt = now,
                                                 .epoch = device_epoch,
                                                 .backoff_step = 0,
                                                 .attempts = 0,
                                                 .in_flight = false,
                                             });
}

// Returns copies of the names, so the caller can begin attempts and change entries while walking
// the list. Devices with an attempt in flight are left out.
std::vector<std::string> due_devices(const RecoveryTracker& tracker, double now) {
  std::vector<std::string> due;
  for (const auto& [device, entry] : tracker.entries()) {
    if (!entry.in_flight && entry.next_attempt <= now) due.push_back(device);
  }
  return due;
}

// Marks the entry in flight, which keeps due_devices from offering it again until retry_later
// clears the mark. The lists are copied, not moved, because the entry needs them for further
// attempts and for finish. The first attempt is numbered 1.
std::optional<Attempt> begin_attempt(RecoveryTracker& tracker, const std::string& device) {
  const auto found = tracker.entries().find(device);
  if (found == tracker.entries().end() || found->second.in_flight) return std::nullopt;
  RecoveryEntry& entry = found->second;
  entry.in_flight = true;
  ++entry.attempts;
  return Attempt{
      .sources = entry.sources, .resume = entry.resume, .epoch = entry.epoch, .attempt = entry.attempts};
}

// Ends a failed attempt and schedules the next. A missing entry or a different epoch means that
// the attempt belongs to an earlier failure, and the call changes nothing.
void retry_later(RecoveryTracker& tracker, const std::string& device, std::uint64_t epoch, double now) {
  const auto found = tracker.entries().find(device);
  if (found == tracker.entries().end() || found->second.epoch != epoch) return;
  RecoveryEntry& entry = found->second;
  // The delay uses the step as it was before being raised: the first failed attempt waits for
  // table entry 0, the second for entry 1, and once the last entry is reached each further failure
  // repeats it.
  const std::uint64_t step = std::min(entry.backoff_step, kLastBackoffStep);
  entry.backoff_step = std::min(entry.backoff_step + 1, kLastBackoffStep);
  entry.in_flight = false;
  entry.next_attempt = now + kRecoveryBackoffSeconds[step];
}

// Closes a successful recovery: the entry is removed and its source lists go to the caller. As in
// retry_later, an epoch that no longer matches leaves the tracker unchanged and gives nullopt.
std::optional<FinishedEntry> finish(RecoveryTracker& tracker, const std::string& device,
                                    std::uint64_t epoch) {
  const auto found = tracker.entries().find(device);
  if (found == tracker.entries().end() || found->second.epoch != epoch) return std::nullopt;
  // The lists must be moved out before the erase below destroys the entry.
  FinishedEntry finished{.sources = std::move(found->second.sources),
                         .resume = std::move(found->second.resume)};
  tracker.entries().erase(found);
  return finished;
}

std::optional<std::uint64_t> epoch(const RecoveryTracker& tracker, const std::string& device) {
  const auto found = tracker.entries().find(device);
  if (found == tracker.entries().end()) return std::nullopt;
  return found->second.epoch;
}

std::optional<std::uint64_t> attempts(const RecoveryTracker& tracker, const std::string& device) {
  const auto found = tracker.entries().find(device);
  if (found == tracker.entries().end()) return std::nullopt;
  return found->second.attempts;
}

std::optional<double> earliest_due(const RecoveryTracker& tracker, double now) {
  std::optional<double> earliest;
  for (const auto& [device, entry] : tracker.entries()) {
    // An attempt in flight has no due time of its own, since its outcome has to be polled from the
    // driver, so it asks for a fixed poll interval instead.
    const double wait = entry.in_flight ? kInFlightPollSeconds : std::max(entry.next_attempt - now, 0.0);
    if (!earliest || wait < *earliest) earliest = wait;
  }
  return earliest;
}

// Takes sources out of a pending recovery. The entry stays while it has any source left, and is
// removed with the last one.
ForgetOutcome forget_sources(RecoveryTracker& tracker, const std::string& device,
                             std::span<const SourceId> sources) {
  const auto found = tracker.entries().find(device);
  if (found == tracker.entries().end()) return ForgetOutcome::NoEntry;
  erase_all(found->second.sources, sources);
  erase_all(found->second.resume, sources);
  if (!found->second.sources.empty()) return ForgetOutcome::Kept;
  tracker.entries().erase(found);
  // Raising the counter along with the removal retires the epoch that an attempt in progress may
  // still hold.
  ++tracker.epochs()[device];
  return ForgetOutcome::Removed;
}

}  // namespace movra::recovery

namespace movra::connection_events {

namespace {

using Failure = std::optional<RuntimeOperationError>;

// Remembers the first error and drops later ones, so that one source's failure doesn't stop the
// handling of the others; the callers report it at the end.
void keep_first(Failure& first, std::expected<void, RuntimeOperationError> result) {
  if (!result && !first) first = std::move(result.error());
}

DebugProjectionResult project(const ConnectionRecord& record) { return project_connection_record(record); }

void record(const RobotSystem& system, std::string_view event, ConnectionRecord payload) {
  // Returns before building any context or probe when nobody is tracing.
  if (!system.debug_trace().is_active()) return;
  DebugContext context{.sample_source = std::nullopt,
                       .source = payload.source.text(),
                       .target = std::nullopt,
                       .always_record = true};
  context = DebugProbeBase::with_source(std::move(context), payload.source.text());
  auto probe = DebugProbe<ConnectionRecord>::create("system", event, false, std::move(context),
                                                    DebugProjection<ConnectionRecord>(project),
                                                    DebugProjection<ConnectionRecord>(project));
  // The payload is moved away only here, after its source text has been copied into the context
  // above.
  emit_debug_sample(system.debug_trace(), std::move(probe), std::move(payload));
}

std::vector<SourceId> connected_of(const PhysicalDeviceEntry& entry, const SourceSet& set) {
  std::vector<SourceId> out;
  for (const SourceId& source : entry.sources) {
    if (set.contains(source)) out.push_back(source);
  }
  return out;
}

bool contains(const std::vector<SourceId>& list, const SourceId& source) {
  return std::ranges::find(list, source) != list.end();
}

std::expected<void, RobotSystemError> refresh(RobotSystem& system) {
  if (auto refreshed = system.scheduler().refresh(system.started_sources()); !refreshed) {
    return std::unexpected(
        RobotSystemError(RobotSystemError::RuntimeSchedule{.error = std::move(refreshed.error())}));
  }
  return {};
}

// Handles a peer that reports ready. Only a peer with an entry in peer_states, left there by
// peer_unavailable or by a partial recovery, is brought back. The schedule is not refreshed here;
// process_connection_events does that once, after the whole batch.
void peer_ready(RobotSystem& system, const std::string& device, const PeerHealthChange::Ready& ready,
                Failure& first) {
  PhysicalDeviceEntry& entry = system.device_entry(device);
  const SourceId& peer = ready.source;
  const auto waiting = system.peer_states().find(peer);
  // Nothing was waiting for this peer, so the driver is just told again which of its sources are
  // connected.
  if (waiting == system.peer_states().end()) {
    entry.driver->report_connection(connected_of(entry, system.connected_sources()));
    return;
  }
  // A report from a device that does not own the peer must leave its waiting
  // state alone: erasing it here would strand the glove, since no later
  // ready event from its own device would find it waiting.
  const auto owner = system.source_devices().find(peer);
  if (owner == system.source_devices().end() || owner->second != device) return;
  // Read before the erase, which invalidates the iterator.
  const bool was_receiving = waiting->second;
  system.peer_states().erase(waiting);
  // A peer that is already connected needs no report, tasks or event.
  if (!system.connected_sources().insert(peer).second) return;
  // Receiving resumes only if the peer was receiving when it was lost and the event also asks for
  // it; a peer lost while idle comes back connected but not started.
  const bool resume = was_receiving && ready.resume;
  // Has to follow the insert above, otherwise the reported list would lack the peer that just came
  // back.
  entry.driver->report_connection(connected_of(entry, system.connected_sources()));
  if (resume) {
    system.started_sources().insert(peer);
    keep_first(first, lifecycle::install_source_tasks(system, peer));
  }
  record(system, "reconnected",
         ConnectionRecord{.source = peer, .stage = "peer_ready", .resumed_receiving = resume});
}

// Handles the loss of a single peer while its device stays connected. Events from a device that
// doesn't own the peer, or about a peer not connected, are ignored, so a repeated loss can't
// overwrite the remembered receiving state with false.
void peer_unavailable(RobotSystem& system, const std::string& device,
                      const PeerHealthChange::Unavailable& lost, SourceSet& affected, Failure& first) {
  const SourceId& peer = lost.source;
  const auto owner = system.source_devices().find(peer);
  if (owner == system.source_devices().end() || owner->second != device) return;
  if (!system.connected_sources().contains(peer)) return;
  system.connected_sources().erase(peer);
  affected.insert(peer);
  system.topic_buffer()->clear_pending_for_sources(std::span<const SourceId>(&peer, 1));
  const bool was_receiving = system.started_sources().erase(peer) > 0;
  // Remembers whether the peer was receiving; peer_ready reads this flag to decide on resuming,
  // and transport_failed reads it if the whole device fails first.
  system.peer_states().insert_or_assign(peer, was_receiving);
  if (was_receiving) keep_first(first, lifecycle::remove_source_tasks(system, peer));
  (void)system.source_entry(peer).source->clear();
  record(system, "connection_lost",
         ConnectionRecord{.source = peer,
                          .stage = "peer_unavailable",
                          .resume_receiving = was_receiving,
                          .error = lost.error.message()});
}

// Handles the loss of a whole device: its connected and waiting sources leave the live sets and
// move together into one recovery entry, which process_recovery later resolves.
void transport_failed(RobotSystem& system, const std::string& device, SourceSet& affected, Failure& first) {
  PhysicalDeviceEntry& entry = system.device_entry(device);
  std::vector<SourceId> group;
  std::vector<SourceId> resume;
  for (const SourceId& source : entry.sources) {
    const auto waiting = system.peer_states().find(source);
    const bool waits = waiting != system.peer_states().end();
    // A source neither connected nor waiting was not in use and is left out of the recovery.
    if (!system.connected_sources().contains(source) && !waits) continue;
    group.push_back(source);
    // Example: A is started, B waits with true, C waits with false. All three join the group, but
    // only A and B go into resume.
    if (system.started_sources().contains(source) || (waits && waiting->second)) resume.push_back(source);
  }
  system.topic_buffer()->clear_pending_for_sources(group);
  for (const SourceId& source : group) {
    // The recovery entry now carries the source's state, so a leftover waiting entry must not
    // compete with it.
    system.peer_states().erase(source);
    affected.insert(source);
    if (system.started_sources().erase(source) > 0)
      keep_first(first, lifecycle::remove_source_tasks(system, source));
    system.connected_sources().erase(source);
    (void)system.source_entry(source).source->clear();
    record(system, "connection_lost",
           ConnectionRecord{
               .source = source, .stage = "detected", .resume_receiving = contains(resume, source)});
  }
  // Takes the device out of health and failure polling until process_recovery puts it back.
  system.connected_devices().erase(device);
  // Comes last because it moves away both lists, which the loop above still reads.
  recovery::record_failure(system.recovery(), device, std::move(group), std::move(resume),
                           RobotSystem::now());
}

// Call only when an error is held, since the optional is dereferenced unchecked.
std::expected<void, RobotSystemError> runtime_failure(Failure& first) {
  return std::unexpected(RobotSystemError(RobotSystemError::Runtime{.error = std::move(*first)}));
}

}  // namespace

// Optional fields that are not set are left out of the object rather than written as null.
json::Value project_connection_record(const ConnectionRecord& record) {
  json::Value out = json::Value::object();
  out["source"] = record.source.text();
  out["stage"] = record.stage;
  if (record.attempt) out["attempt"] = *record.attempt;
  if (record.resume_receiving) out["resume_receiving"] = *record.resume_receiving;
  if (record.resumed_receiving) out["resumed_receiving"] = *record.resumed_receiving;
  if (record.error) out["error"] = *record.error;
  if (record.error_class) out["error_class"] = *record.error_class;
  return out;
}

// Records the failure for each source of the device, including those that are not part of the
// recovery.
void report_attempt_failed(RobotSystem& system, const std::string& device, std::uint64_t attempt) {
  for (const SourceId& source : system.device_entry(device).sources) {
    record(system, "reconnect_failed",
           ConnectionRecord{
               .source = source, .stage = "connecting", .attempt = attempt, .error_class = "attempt_failed"});
  }
}

// Collects the outcomes of attempts in flight. For each device a missing outcome leaves the
// attempt running, a failed one schedules a retry, and a successful one closes the entry and
// restores the sources that came back. Task errors are held until the end, while a refresh error
// returns at once.
std::expected<void, RobotSystemError> process_recovery(RobotSystem& system) {
  Failure first;
  // The names are gathered first because the loop below erases entries, which must not happen
  // while iterating over them.
  std::vector<std::string> in_flight;
  for (const auto& [device, entry] : system.recovery().entries()) {
    if (entry.in_flight) in_flight.push_back(device);
  }
  for (const std::string& device : in_flight) {
    const std::optional<std::uint64_t> entry_epoch = recovery::epoch(system.recovery(), device);
    if (!entry_epoch) continue;
    PhysicalDeviceEntry& entry = system.device_entry(device);
    std::optional<RecoveryOutcome> outcome = entry.driver->poll_recovery();
    if (!outcome) continue;
    // Read before finish removes the entry, as the reconnected records still need the number.
    const std::uint64_t count = recovery::attempts(system.recovery(), device).value_or(0);
    if (!outcome->has_value()) {
      report_attempt_failed(system, device, count);
      recovery::retry_later(system.recovery(), device, *entry_epoch, RobotSystem::now());
      continue;
    }
    std::optional<recovery::FinishedEntry> finished =
        recovery::finish(system.recovery(), device, *entry_epoch);
    if (!finished) {
      // The entry no longer matches the epoch, so the driver's result has no owner and its
      // recovery is called off.
      entry.driver->cancel_recovery();
      continue;
    }
    const std::vector<SourceId>& back = **outcome;
    std::vector<SourceId> ready;
    // Splits the entry's sources by what the driver brought back. If A and B were lost and only A
    // returned, A is ready and B becomes a waiting peer that remembers whether to resume, so a
    // later ready event can still restore it through peer_ready.
    for (const SourceId& source : finished->sources) {
      if (contains(back, source)) {
        ready.push_back(source);
      } else {
        system.peer_states().insert_or_assign(source, contains(finished->resume, source));
      }
    }
    for (const SourceId& source : ready) {
      // A source that was not receiving before the failure must not start doing so because of the
      // recovery, so its streams are stopped before it is reported connected.
      if (!contains(finished->resume, source)) (void)system.source_entry(source).source->stop_streams();
    }
    system.connected_devices().insert(device);
    system.connected_sources().insert(ready.begin(), ready.end());
    entry.driver->report_connection(ready);
    for (const SourceId& source : ready) {
      const bool resume = contains(finished->resume, source);
      if (resume) {
        system.started_sources().insert(source);
        keep_first(first, lifecycle::install_source_tasks(system, source));
      }
      record(system, "reconnected",
             ConnectionRecord{
                 .source = source, .stage = "ready", .attempt = count, .resumed_receiving = resume});
    }
    // Done per device, so the schedule matches the started sources before the next outcome is
    // handled.
    if (auto refreshed = refresh(system); !refreshed) return refreshed;
  }
  if (first) return runtime_failure(first);
  return {};
}

// One pass over the connection state: poll the drivers, apply peer events, apply transport
// failures, refresh the schedule, collect recoveries, start due attempts and collect again. On
// success it returns the sources lost in this pass; sources that came back are not in the set.
std::expected<SourceSet, RobotSystemError> process_connection_events(RobotSystem& system) {
  SourceSet affected;
  Failure first;

  // Events are gathered from the connected devices before any is handled, because handling changes
  // the connected sets that decide what gets polled.
  std::vector<std::pair<std::string, PeerHealthChange>> peer_events;
  for (const std::string& device : system.physical_device_order()) {
    if (!system.connected_devices().contains(device)) continue;
    PhysicalDeviceEntry& entry = system.device_entry(device);
    // Drains the driver's queue, so several changes of one peer are applied in the order they were
    // polled.
    while (std::optional<PeerHealthChange> change = entry.driver->poll_peer_health()) {
      peer_events.emplace_back(device, std::move(*change));
    }
  }
  std::vector<std::string> failed_devices;
  for (const std::string& device : system.physical_device_order()) {
    if (!system.connected_devices().contains(device)) continue;
    if (system.device_entry(device).driver->poll_transport_failure()) failed_devices.push_back(device);
  }

  for (const auto& [device, change] : peer_events) {
    if (const auto* ready = change.get_if<PeerHealthChange::Ready>()) {
      peer_ready(system, device, *ready, first);
    } else if (const auto* lost = change.get_if<PeerHealthChange::Unavailable>()) {
      peer_unavailable(system, device, *lost, affected, first);
    }
  }
  // Failures come after peer events on purpose: a peer lost earlier in this pass is then found
  // waiting, and its receiving flag carries over into the recovery entry.
  for (const std::string& device : failed_devices) transport_failed(system, device, affected, first);

  // The events above changed the started sources, so the scheduler has to be brought up to date
  // before recoveries are handled.
  if (auto refreshed = refresh(system); !refreshed) return std::unexpected(std::move(refreshed.error()));
  // Attempts already running are settled before new ones start; one that failed gets its back-off
  // here and is skipped below until that has passed.
  if (auto recovered = process_recovery(system); !recovered)
    return std::unexpected(std::move(recovered.error()));

  // A device that failed above is due from the moment of its failure, so its first attempt can
  // start in this same pass.
  for (const std::string& device : recovery::due_devices(system.recovery(), RobotSystem::now())) {
    std::optional<recovery::Attempt> attempt = recovery::begin_attempt(system.recovery(), device);
    if (!attempt) continue;
    PhysicalDeviceEntry& entry = system.device_entry(device);
    for (const SourceId& source : entry.sources) {
      record(system, "reconnect_attempt",
             ConnectionRecord{.source = source,
                              .stage = "connecting",
                              .attempt = attempt->attempt,
                              .resume_receiving = contains(attempt->resume, source)});
    }
    // A driver that can't even start counts as a failed attempt: it is reported and backed off,
    // not retried at once.
    if (!entry.driver->start_recovery(attempt->sources, attempt->resume)) {
      report_attempt_failed(system, device, attempt->attempt);
      recovery::retry_later(system.recovery(), device, attempt->epoch, RobotSystem::now());
    }
  }

  // Picks up attempts whose outcome is available right after starting, without waiting for the
  // next pass.
  if (auto recovered = process_recovery(system); !recovered)
    return std::unexpected(std::move(recovered.error()));
  // A task error is reported only now, with all devices handled; the caller then gets the error in
  // place of the affected set.
  if (first) return std::unexpected(RobotSystemError(RobotSystemError::Runtime{.error = std::move(*first)}));
  return affected;
}

}  // namespace movra::connection_events
