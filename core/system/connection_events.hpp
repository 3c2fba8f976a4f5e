#pragma once
// The operations on the robot system's recovery tracker: recording a
// device's transport failure, finding the devices whose next attempt is due,
// beginning, retrying and finishing attempts, and forgetting sources that
// were stopped. The epoch of an entry makes the late answer of an abandoned
// attempt harmless: retry_later and finish act only on the entry they began.
//
// Threads: part of the robot system; used under the SDK runtime's lock.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/errors/robot_system_error.hpp"
#include "core/ids/ids.hpp"
#include "core/json/value.hpp"
#include "core/system/recovery_tracker.hpp"
#include "core/system/robot_system.hpp"

namespace movra::recovery {

// A running attempt is looked at again after at most this long.
inline constexpr double kInFlightPollSeconds = 0.01;

// What forget_sources did to the device's entry.
enum class ForgetOutcome { NoEntry, Kept, Removed };

// What begin_attempt hands to the driver.
struct Attempt {
  std::vector<SourceId> sources;
  std::vector<SourceId> resume;
  std::uint64_t epoch = 0;
  std::uint64_t attempt = 0;
};

// What finish returns of the removed entry.
struct FinishedEntry {
  std::vector<SourceId> sources;
  std::vector<SourceId> resume;
};

// Grows the device's epoch by one and replaces any entry by a new one due at
// `now`, at back-off step 0, no attempt begun.
void record_failure(RecoveryTracker& tracker, const std::string& device, std::vector<SourceId> sources,
                    std::vector<SourceId> resume, double now);

// The devices whose entry is not in flight and is due at `now` (map order).
[[nodiscard]] std::vector<std::string> due_devices(const RecoveryTracker& tracker, double now);

// Marks the entry in flight and counts the attempt; none when the device has
// no entry or its attempt is already in flight.
[[nodiscard]] std::optional<Attempt> begin_attempt(RecoveryTracker& tracker, const std::string& device);

// For the entry of that epoch only: due again after the step's back-off, the
// next step one further (the last delay repeats), not in flight.
void retry_later(RecoveryTracker& tracker, const std::string& device, std::uint64_t epoch, double now);

// For the entry of that epoch only: removes it and returns its lists.
[[nodiscard]] std::optional<FinishedEntry> finish(RecoveryTracker& tracker, const std::string& device,
                                                  std::uint64_t epoch);

[[nodiscard]] std::optional<std::uint64_t> epoch(const RecoveryTracker& tracker, const std::string& device);
[[nodiscard]] std::optional<std::uint64_t> attempts(const RecoveryTracker& tracker,
                                                    const std::string& device);

// Seconds from `now` until the next recovery action: the poll interval for
// an attempt in flight, else the time to the entry's next attempt (zero when
// past); none without entries.
[[nodiscard]] std::optional<double> earliest_due(const RecoveryTracker& tracker, double now);

// Removes `sources` from the device's entry; an entry left without sources
// is removed and the device's epoch grows by one.
ForgetOutcome forget_sources(RecoveryTracker& tracker, const std::string& device,
                             std::span<const SourceId> sources);

}  // namespace movra::recovery

namespace movra::connection_events {

// The payload of the "system" debug records of connection loss and recovery.
struct ConnectionRecord {
  SourceId source;
  std::string stage;
  std::optional<std::uint64_t> attempt = std::nullopt;
  std::optional<bool> resume_receiving = std::nullopt;
  std::optional<bool> resumed_receiving = std::nullopt;
  std::optional<std::string> error = std::nullopt;
  std::optional<std::string> error_class = std::nullopt;
};

// One object: "source" and "stage" always, the other members when present.
[[nodiscard]] json::Value project_connection_record(const ConnectionRecord& record);

// Applies what the connected devices' drivers report (peer health changes,
// then transport failures), refreshes the schedule, and drives the devices'
// recovery attempts. Returns the sources that lost their connection in this
// call. A failed task start or stop does not stop the processing; the first
// one is returned at the end as Runtime. A failed refresh is RuntimeSchedule
// at once.
std::expected<SourceSet, RobotSystemError> process_connection_events(RobotSystem& system);

// Takes up the outcome of each device's attempt in flight: a failure is
// retried after the back-off; a recovery brings the sources that came back
// into the connection sets, resuming those that were receiving.
std::expected<void, RobotSystemError> process_recovery(RobotSystem& system);

// "reconnect_failed" for each source of the device.
void report_attempt_failed(RobotSystem& system, const std::string& device, std::uint64_t attempt);

}  // namespace movra::connection_events
