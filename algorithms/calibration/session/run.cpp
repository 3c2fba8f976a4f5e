/*
 * Starts a calibration session and runs its jobs on a detached thread. The start checks stored
 * records first, then creates the session, attaches it, registers it with the tracker and hands
 * the body to a thread. The thread moves each job through its phases by commit_phase, whose false
 * result means the session was cancelled or went stale and the work must stop. Saving runs under
 * the persistence lock and the callback under the activation lock, the two locks a cancel waits
 * on. Whatever happens in the jobs, the thread ends with finish() and then leaves the tracker.
 */
#include "algorithms/calibration/session/run.hpp"

#include <exception>
#include <set>
#include <utility>

#include "algorithms/native_package/paths/package_path.hpp"
#include "core/ids/uuid.hpp"
#include "core/text/debug_quote.hpp"
#include "platform/clock.hpp"
#include "platform/thread.hpp"

namespace movra::algorithms {
namespace {

using Code = CalibrationJobFailureCode;
using Phase = CalibrationJobPhase;
using Kind = CalibrationStartError::Kind;

constexpr std::string_view kStoreLock = "calibration store lock poisoned";

// Goes through make(), so a blank message from a callback or calibrator becomes "calibration job
// failed" instead of an empty text.
CalibrationJobFailure failure(Code code, std::string message) {
  return CalibrationJobFailure::make(code, std::move(message));
}

std::unexpected<CalibrationStartError> invalid_record(std::string text) {
  return std::unexpected(CalibrationStartError{std::move(text), {}, Kind::InvalidCalibrationRecord});
}

// Serves both session ids and record ids. A throw while a record is built is caught by
// run_calibration_session; a throw during the start reaches the caller.
std::string fresh_id() {
  auto id = ids::random_uuid_hex();
  if (!id) throw InvariantFailure("calibration ids need the system random source");
  return std::move(*id);
}

// A clock before the Unix epoch gives 0. Whole seconds and the remainder are converted apart,
// because a present-day nanosecond count is too large for a double to hold exactly: 1'500'000'000
// ns becomes 1 + 0.5 = 1.5.
double wall_clock_seconds() {
  const std::int64_t ns = platform::wall_clock_unix_ns();
  if (ns < 0) return 0;
  return double(ns / 1'000'000'000) + double(ns % 1'000'000'000) / 1e9;
}

// The activation of a job's record: the callback under the activation lock.
std::optional<CalibrationJobFailure> activate(CalibrationSession& session, const CalibrationJob& job,
                                              const CalibrationActivationCallback& callback,
                                              const CalibrationRecord& record) {
  // Held for the whole callback. CalibrationSession::cancel() takes the same lock first, so it
  // cannot return in the middle of an activation.
  auto held = session.activation_lock().lock(kCalibrationActivationLockPoisoned);
  auto activated = callback(job, record);
  if (!activated) return failure(Code::Activation, std::move(activated.error()));
  return std::nullopt;
}

// The work of a new-records job: the persisted record, or its failure.
// Carries L5 (docs/stores.md).
std::expected<CalibrationRecord, CalibrationJobFailure> calibrate_job(
    CalibrationSession& session, std::size_t i, const SharedCalibrationStore& store,
    const CalibrationActivationCallback& callback, const NativeCallLookup& native_calls) {
  const CalibrationJob& job = session.plan()->jobs[i];
  if (!session.commit_phase(i, Phase::Calibrating, std::nullopt)) {
    return std::unexpected(failure(Code::Calibration, "calibration source generation became stale"));
  }
  if (!job.capture) {
    return std::unexpected(
        failure(Code::Calibration, "calibration computation requires a completed CaptureSet"));
  }
  const CaptureSet& capture = *job.capture;
  auto source = SourceId::create(capture.source_id);
  if (!source) return std::unexpected(failure(Code::CalibratorCreation, source.error().message()));
  // Points into the plan's own job, which lives as long as the session holds the plan; null means
  // the job has no bone configuration.
  const BoneConfiguration* bones =
      job.capabilities.bone_configuration ? &*job.capabilities.bone_configuration : nullptr;
  auto calibrator = job.capabilities.package->create_calibrator(
      *source, job.target,
      AlgorithmSelection{job.capabilities.calibration.id, job.capabilities.calibration.version}, bones);
  if (!calibrator)
    return std::unexpected(failure(Code::CalibratorCreation, std::move(calibrator.error().message)));

  CalibratorOutput output;
  {
    const auto samples = job.selected_samples(capture);
    // Timed on the job's route, so a fit that never returns is seen.
    const std::shared_ptr<NativeCallWatch> watch = native_calls ? native_calls(job.target) : nullptr;
    // Optional, so the fit also runs when there is no lookup or the lookup finds no watch for this
    // target.
    std::optional<NativeCallWatch::Scope> fit;
    if (watch) fit.emplace(*watch, kNativeFitCall);
    auto calibrated = (*calibrator)->calibrate(samples, *source, job.target);
    // Ends the timing before the calibrator is released, so the watch covers the calibrate call
    // alone. If calibrate throws, unwinding ends the scope instead.
    fit.reset();
    calibrator->reset();  // released when the job's computation ends
    if (!calibrated) return std::unexpected(failure(Code::Calibration, calibrated.error().text()));
    output.artifact = std::move(calibrated->artifact);
    output.data = std::move(calibrated->data);
  }
  // The fit runs without any session lock, so a cancel or a newer source generation may have
  // arrived meanwhile. Checked before the artifact, so that a stopped session is not reported as a
  // bad artifact.
  if (session.is_cancelled() || session.is_stale()) {
    return std::unexpected(failure(Code::Calibration, "calibration session was cancelled"));
  }
  // A required artifact fails the job both when it is absent and when its path differs. Without a
  // requirement, any artifact or none is accepted.
  if (job.required_artifact &&
      (!output.artifact || !same_package_path(output.artifact->path(), *job.required_artifact))) {
    return std::unexpected(failure(Code::Calibration, "calibration artifact for package " +
                                                          bounded_escaped(job.package_id) + " must be " +
                                                          bounded_escaped(*job.required_artifact)));
  }
  if (!session.commit_phase(i, Phase::Persisting, std::nullopt)) {
    return std::unexpected(
        failure(Code::Calibration, "calibration source generation became stale before saving"));
  }
  // Taken out before output is moved into the record builder, which does not use the artifact; the
  // store receives it separately.
  std::optional<CalibrationArtifact> artifact = std::move(output.artifact);
  CalibrationRecord record = build_calibration_record(job, capture, std::move(output), wall_clock_seconds());
  // Only a starting value, since the result is assigned inside the lock scope below and read after
  // it.
  std::expected<CalibrationRecord, CalibrationStoreError> persisted =
      std::unexpected(CalibrationStoreError::path_not_configured());
  {
    // The persistence lock comes before the store lock, and persist_record gets the session while
    // both are held. The scope ends before activation, so the callback never runs with the store
    // locked by this thread.
    auto persistence = session.persistence_lock().lock(kCalibrationPersistenceLockPoisoned);
    auto held = store->lock(kStoreLock);
    persisted = held->persist_record(std::move(record), std::move(artifact), session);
  }
  if (!persisted) return std::unexpected(failure(Code::Persistence, persisted.error().message()));
  // The record is already saved here. A cancel at this point skips the activation but does not
  // take the record back.
  if (!session.commit_phase(i, Phase::Activating, std::nullopt)) {
    return std::unexpected(failure(Code::Calibration, "calibration session was cancelled before activation"));
  }
  if (auto failed = activate(session, job, callback, *persisted)) return std::unexpected(std::move(*failed));
  return std::move(*persisted);
}

// Every job in plan order, each pending, then activated from its stored
// record or calibrated, persisted and activated, then completed or failed;
// returns at the stop or after the last job.
void run_jobs(CalibrationSession& session, const SharedCalibrationStore& store,
              std::optional<ActivationRecords>& records, const CalibrationActivationCallback& callback,
              const NativeCallLookup& native_calls, std::size_t& current) {
  const auto& jobs = session.plan()->jobs;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    // Set before anything in this round can throw, so the handler in run_calibration_session marks
    // the right job Failed.
    current = i;
    if (session.is_cancelled() || session.is_stale()) break;
    // Pending is published even though the job already is Pending, so listeners hear of each job
    // as its turn comes.
    if (!session.commit_phase(i, Phase::Pending, std::nullopt)) break;
    std::expected<CalibrationRecord, CalibrationJobFailure> outcome =
        std::unexpected(CalibrationJobFailure{});
    if (records) {
      // Relies on validate_activation_records having found a record for every job target, and on
      // targets being unique: the node is used without an empty check.
      auto node = records->extract(jobs[i].target);
      CalibrationRecord record = std::move(node.mapped());
      if (!session.commit_phase(i, Phase::Activating, std::nullopt)) {
        outcome = std::unexpected(
            failure(Code::Activation, "calibration session was cancelled before activation from records"));
      } else if (auto failed = activate(session, jobs[i], callback, record)) {
        outcome = std::unexpected(std::move(*failed));
      } else {
        outcome = std::move(record);
      }
    } else {
      outcome = calibrate_job(session, i, store, callback, native_calls);
    }
    if (outcome) {
      // The record goes to the session only with the Completed phase. A refusal means the session
      // was cancelled or went stale after activation, and the loop stops.
      if (!session.complete_job(i, std::move(*outcome))) break;
      continue;
    }
    // An error caused by a cancel or a stale source must not be shown as a job failure, so the
    // loop stops before the Failed commit. A true failure is committed and the next job still
    // runs.
    if (session.is_cancelled() || session.is_stale()) break;
    if (!session.commit_phase(i, Phase::Failed, std::move(outcome.error()))) break;
  }
  // Turns staleness into a cancelled session too, so finish() ends it as Cancelled.
  if (session.is_cancelled() || session.is_stale()) session.set_cancelled();
}

}  // namespace

CalibrationRecord build_calibration_record(const CalibrationJob& job, const CaptureSet& capture,
                                           CalibratorOutput output, double created_at) {
  // The source id is dereferenced unchecked: the caller must pass a capture whose source_id is
  // valid, as calibrate_job has established by then.
  CalibrationRecord record{
      .record_id = fresh_id(), .source = *SourceId::create(capture.source_id), .target = job.target};
  record.retargeting_algorithm_id = job.capabilities.retargeting.id;
  record.retargeting_algorithm_version = job.capabilities.retargeting.version;
  record.calibration_algorithm_id = job.capabilities.calibration.id;
  record.calibration_algorithm_version = job.capabilities.calibration.version;
  record.package_id = job.package_id;
  record.package_version = job.package_version;
  record.capture_payload_sha256 = capture.payload_sha256;
  record.operator_id = capture.operator_id;
  // Without bones both fields stay unset, which is what validate_activation_records later expects
  // of such a job.
  if (const auto& bones = job.capabilities.bone_configuration) {
    record.bone_config_source = bones->source;
    record.bone_config_fingerprint = bones->fingerprint;
  }
  record.created_at = created_at;
  record.metadata = std::move(output.metadata);
  record.data = std::move(output.data);
  return record;
}

// The closed check and the count change share one lock, so no thread can slip in once close() has
// begun to wait. A null session is counted but is not cancelled by close().
bool CalibrationSessionTracker::enter(const std::shared_ptr<CalibrationSession>& host_session) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  ++count_;
  if (host_session) host_sessions_.push_back(host_session);
  return true;
}

void CalibrationSessionTracker::leave() noexcept {
  // Notifies with the mutex held, so close() cannot see the count at 0 and let the tracker be
  // destroyed before the notify is done.
  std::lock_guard lock(mutex_);
  --count_;
  idle_.notify_all();
}

void CalibrationSessionTracker::close() {
  // Strong references are collected under the mutex but cancelled outside it. cancel() can block
  // on a running activation, and other threads must still be able to leave() meanwhile.
  std::vector<std::shared_ptr<CalibrationSession>> live;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (auto& weak : host_sessions_) {
      if (auto session = weak.lock()) live.push_back(std::move(session));
    }
    host_sessions_.clear();
  }
  for (const auto& session : live) session->cancel();
  live.clear();
  std::unique_lock lock(mutex_);
  // Waits for all counted threads, including those of guarded sessions, which were not cancelled
  // above.
  idle_.wait(lock, [&] { return count_ == 0; });
}

std::size_t CalibrationSessionTracker::live() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void run_calibration_session(std::shared_ptr<CalibrationSession> session, SharedCalibrationStore store,
                             std::optional<ActivationRecords> records, CalibrationActivationCallback callback,
                             NativeCallLookup native_calls) {
  // Lives outside the try so the handlers can still read which job was running. With an empty plan
  // it stays 0, and the size check there keeps it from being used as an index.
  std::size_t current = 0;
  try {
    run_jobs(*session, store, records, callback, native_calls, current);
  } catch (const std::exception& error) {
    try {
      if (!session->is_cancelled() && !session->is_stale() && current < session->plan()->jobs.size()) {
        session->commit_phase(
            current, Phase::Failed,
            failure(Code::Calibration, std::string("calibration session internal failure: ") + error.what()));
      }
    } catch (...) {
      // The failure cannot be recorded (a poisoned lock); the finish below
      // still ends the session.
    }
  } catch (...) {
    try {
      if (!session->is_cancelled() && !session->is_stale() && current < session->plan()->jobs.size()) {
        session->commit_phase(
            current, Phase::Failed,
            failure(Code::Calibration, "calibration session internal failure: unknown exception"));
      }
    } catch (...) {
    }
  }
  session->finish();
}

std::expected<ActivationRecords, CalibrationStartError> validate_activation_records(
    const SharedCalibrationStore& store, const CalibrationPlan& plan,
    std::vector<CalibrationRecord> records) {
  // Equal counts, unique targets and a record found for each job together make the match one to
  // one. For jobs A and B, records A and A fail as a duplicate, and records A and C fail as
  // missing B.
  if (records.size() != plan.jobs.size()) {
    return invalid_record("activation from records requires exactly one record per calibration job");
  }
  ActivationRecords map;
  for (CalibrationRecord& record : records) {
    // Copied first, because the same emplace call moves the record it comes from.
    TargetId target = record.target;
    if (!map.emplace(std::move(target), std::move(record)).second) {
      return invalid_record("activation records contain a duplicate target");
    }
  }
  for (const CalibrationJob& job : plan.jobs) {
    const auto found = map.find(job.target);
    if (found == map.end())
      return invalid_record("activation records are missing target " + bounded_escaped(job.target.text()));
    const CalibrationRecord& r = found->second;
    const auto& caps = job.capabilities;
    bool matches = r.source.text() == plan.source && r.target == job.target &&
                   r.retargeting_algorithm_id == caps.retargeting.id &&
                   r.retargeting_algorithm_version == caps.retargeting.version &&
                   r.calibration_algorithm_id == caps.calibration.id &&
                   r.calibration_algorithm_version == caps.calibration.version &&
                   r.package_id == job.package_id && r.package_version == job.package_version &&
                   r.operator_id == plan.operator_id;
    // The payload digest can be compared only when the job carries a capture.
    if (job.capture) matches = matches && r.capture_payload_sha256 == job.capture->payload_sha256;
    if (!caps.bone_configuration) {
      matches = matches && !r.bone_config_source && !r.bone_config_fingerprint;
    } else {
      matches = matches && r.bone_config_source == caps.bone_configuration->source &&
                r.bone_config_fingerprint == caps.bone_configuration->fingerprint;
    }
    if (!matches) return invalid_record("activation record does not match its retained calibration job plan");
  }
  // Held to the end of the function, so the records loaded here are the ones all jobs are compared
  // with.
  auto held = store->lock(kStoreLock);
  if (auto loaded = held->load_records(); !loaded) return invalid_record(loaded.error().message());
  for (const CalibrationJob& job : plan.jobs) {
    const CalibrationRecord& record = map.at(job.target);
    bool retained = false;
    // The whole record must equal a stored one; a matching record id alone is not enough.
    for (const CalibrationRecord& stored : held->records()) retained = retained || stored == record;
    if (!retained) return invalid_record("activation record is not retained by the calibration store");
    if (job.required_artifact) {
      auto artifact = held->artifact_path(record, *job.required_artifact);
      // Two separate outcomes: the lookup itself failed, or it worked and found no artifact.
      if (!artifact) return invalid_record(artifact.error().message());
      if (!*artifact) return invalid_record("activation record is missing its required artifact");
    }
  }
  return map;
}

std::expected<std::shared_ptr<CalibrationSession>, CalibrationStartError> start_calibration_session(
    CalibrationSessionStart start) {
  // Runs before the session exists, so a rejected record returns with nothing to finish or detach.
  std::optional<ActivationRecords> records;
  if (start.activation_records) {
    auto validated =
        validate_activation_records(start.store, *start.plan, std::move(*start.activation_records));
    if (!validated) return std::unexpected(std::move(validated.error()));
    records = std::move(*validated);
  }
  auto session = CalibrationSession::create(fresh_id(), std::move(start.plan), std::move(start.topics),
                                            std::move(start.guard));
  // Called before the thread starts, so the session is already attached when its first job runs.
  if (start.attach) start.attach(session);

  // A session without a generation guard is a host session; only those are handed to the tracker
  // for cancelling at close.
  const bool host = !session->generation_guard().has_value();
  CalibrationSessionTracker* tracker = start.tracker;
  auto fail_start = [&](std::string why) -> std::unexpected<CalibrationStartError> {
    // Nobody will run this session: end it so that no waiter waits forever.
    session->set_cancelled();
    session->finish();
    if (start.detach) start.detach();
    return std::unexpected(CalibrationStartError{
        "failed to start calibration session: " + std::move(why), {}, Kind::OrchestrationConflict});
  };
  if (tracker != nullptr && !tracker->enter(host ? session : nullptr)) {
    return fail_start("the SDK instance is closing");
  }
  // The body shares the session with the caller. Its session and store are moved into the call, so
  // these references are gone before leave() lets close() return.
  std::function<void()> body = [session, store = start.store, records = std::move(records),
                                callback = std::move(start.callback), tracker,
                                native_calls = std::move(start.native_calls)]() mutable {
    // Nothing escapes: run_calibration_session catches what its steps throw.
    run_calibration_session(std::move(session), std::move(store), std::move(records), std::move(callback),
                            std::move(native_calls));
    if (tracker != nullptr) tracker->leave();
  };
  std::expected<void, std::string> spawned;
  if (start.spawn_) {
    spawned = start.spawn_(std::move(body));
  } else {
    auto thread =
        platform::spawn_thread(platform::ThreadOptions{"movra-calibration-session", 0}, std::move(body));
    if (thread) {
      // Nothing joins this thread; the tracker's count is what a teardown waits on.
      thread->detach();
    } else {
      spawned = std::unexpected(std::move(thread.error()));
    }
  }
  if (!spawned) {
    // The body never ran, so the count taken by enter() is given back here; otherwise close()
    // would wait forever.
    if (tracker != nullptr) tracker->leave();
    return fail_start(std::move(spawned.error()));
  }
  return session;
}

}  // namespace movra::algorithms
