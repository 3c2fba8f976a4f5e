// The stand-in capture services.
#include "algorithms/services/testing/fake_capture_services.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "algorithm-packages/manager/manager.hpp"
#include "algorithm-packages/manager/runtime.hpp"

namespace movra::testing {
namespace {

using algorithms::CapturePlanError;

// Runs in the constructor's initializer list, where a failure cannot be returned as a value, so it
// becomes an exception and no half-made service exists.
algorithms::CaptureStore open_fake_store(const std::filesystem::path& root) {
  auto store = algorithms::CaptureStore::open(root);
  if (!store) throw std::runtime_error("fake capture store: " + store.error().message());
  return std::move(*store);
}

// The ids the "glove" domain's package store lists, or the refusal.
std::expected<void, CapturePlanError> check_installed(const std::vector<std::string>& ids) {
  // The package store is opened and listed on each call, so a package installed after this service
  // was built is still found by the next plan.
  auto manager = packages::AlgorithmPackageManager::open("glove");
  if (!manager)
    return std::unexpected(
        CapturePlanError{manager.error().message(), CapturePlanError::Kind::PackageResolution});
  auto listed = manager->list();
  if (!listed)
    return std::unexpected(
        CapturePlanError{listed.error().message(), CapturePlanError::Kind::PackageResolution});
  // The first id that is not listed ends the check and is the one named in the refusal. An empty
  // list passes this loop.
  for (const std::string& id : ids) {
    const bool found =
        std::ranges::any_of(*listed, [&](const auto& entry) { return entry.package_id == id; });
    if (!found) {
      return std::unexpected(CapturePlanError{"package " + id + " is not configured for this source",
                                              CapturePlanError::Kind::PackageNotConfigured});
    }
  }
  return {};
}

}  // namespace

// Members are initialized in the order the class declares them, not the order written here. The
// coordinator is built from store_, so store_ must stay declared ahead of it.
FakeCaptureServices::FakeCaptureServices(std::vector<algorithms::CaptureStagePlan> stages,
                                         std::filesystem::path store_root)
    : stages_(std::move(stages)), store_(open_fake_store(store_root)), coordinator_(store_, nullptr) {}

// Ids are normalized first, then looked up in the package store, and only then is a run built, so
// a refused request leaves nothing behind. It takes mutex_ itself for the targets, so callers must
// not hold that lock.
std::expected<std::shared_ptr<const algorithms::PreparedCaptureRun>, CapturePlanError>
FakeCaptureServices::plan(const std::vector<std::string>& package_ids, std::string_view operator_id,
                          const SourceId& source, std::string_view side) {
  auto ids = algorithms::normalize_candidate_package_ids(package_ids);
  if (!ids) return std::unexpected(std::move(ids).error());
  if (auto installed = check_installed(*ids); !installed)
    return std::unexpected(std::move(installed).error());
  auto run = std::make_shared<algorithms::PreparedCaptureRun>();
  run->source = source.text();
  run->side = std::string(side);
  run->operator_id = std::string(operator_id);
  // The normalized ids, not the ones passed in, feed the package list, the identity and the
  // resolved packages, so the three agree with each other.
  run->plan.package_ids = *ids;
  run->plan.identity = algorithms::capture_plan_identity(*ids);
  for (const std::string& id : *ids) run->plan.resolved_packages.push_back({id, "1.0.0"});
  // Read without the lock because the stages are set in the constructor and not changed
  // afterwards.
  run->plan.stages = stages_;
  {
    std::lock_guard lock(mutex_);
    // The run gets its own copy of the targets, so a later set_targets does not alter a run
    // already planned.
    run->targets = targets_;
  }
  return run;
}

std::expected<std::shared_ptr<algorithms::CaptureSession>, CaptureWorkflowError>
FakeCaptureServices::start_capture(const std::vector<std::string>& package_ids, std::string_view operator_id,
                                   const SourceId& source, std::string_view side, bool force) {
  {
    // The request is noted before planning, so last_request shows it even when the plan or the
    // start is refused. The block ends before plan is called because plan locks the same
    // non-recursive mutex.
    std::lock_guard lock(mutex_);
    last_ = Request{package_ids, std::string(operator_id), source.text(), std::string(side), force};
  }
  auto run = plan(package_ids, operator_id, source, side);
  if (!run) return std::unexpected(CaptureWorkflowError(std::move(run).error()));
  auto session = coordinator_.start(std::move(*run), force, std::nullopt, true);
  if (!session) return std::unexpected(CaptureWorkflowError(std::move(session).error()));
  return std::move(*session);
}

// Plans the run just as start_capture does, but then looks it up in the store instead of handing
// it to the coordinator, so asking for the status starts no session.
std::expected<CaptureReadinessReport, CaptureWorkflowError> FakeCaptureServices::capture_status(
    const std::vector<std::string>& package_ids, std::string_view operator_id, const SourceId& source,
    std::string_view side) {
  {
    std::lock_guard lock(mutex_);
    // A status request has no force argument, so it is recorded as false. It replaces the record
    // of an earlier start, as both share one slot.
    last_ = Request{package_ids, std::string(operator_id), source.text(), std::string(side), false};
  }
  auto run = plan(package_ids, operator_id, source, side);
  if (!run) return std::unexpected(CaptureWorkflowError(std::move(run).error()));
  // The lookup uses the operator, source, side and plan of the prepared run, so it goes by the
  // normalized package ids rather than the caller's list.
  auto stored = store_.find((*run)->operator_id, (*run)->source, (*run)->side, (*run)->plan);
  // A failed lookup is reported as a Persistence error of the session, which keeps it apart from
  // the planning refusals above.
  if (!stored) {
    return std::unexpected(CaptureWorkflowError(algorithms::CaptureSessionError{
        stored.error().message(), algorithms::CaptureSessionError::Kind::Persistence}));
  }
  return algorithms::CapturePlan::public_view(std::move(*run), *stored);
}

// Replaces the whole list rather than adding to it. Until the first call, runs are prepared with
// no targets.
void FakeCaptureServices::set_targets(std::vector<TargetId> targets) {
  std::lock_guard lock(mutex_);
  targets_ = std::move(targets);
}

void FakeCaptureServices::feed(const std::string& source, double timestamp) {
  // The payload holds nothing but the timestamp, and the same value is passed beside it, so the
  // two cannot disagree.
  json::Value payload = json::Value::object();
  payload["timestamp"] = timestamp;
  coordinator_.submit_frame(source, payload, timestamp);
}

// Returns a copy, empty until the first start or status request.
std::optional<FakeCaptureServices::Request> FakeCaptureServices::last_request() const {
  std::lock_guard lock(mutex_);
  return last_;
}

}  // namespace movra::testing
