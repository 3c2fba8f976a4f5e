// The glove domain's runtime operations.
#include "ffi/state/glove_runtime.hpp"

#include <string>
#include <utility>

#include "core/system/robot_system.hpp"
#include "glove/module/glove_module.hpp"
#include "platform/invariant.hpp"

namespace movra::ffi {
namespace {

GloveApiError runtime_error(SdkRuntimeError error) { return GloveApiError::Runtime{std::move(error)}; }

// Moves a success through unchanged and wraps a failure as GloveApiError::Runtime, without looking
// for a glove control error inside it.
template <class T>
std::expected<T, GloveApiError> runtime_result(std::expected<T, SdkRuntimeError> result) {
  if (!result) return std::unexpected(runtime_error(std::move(result).error()));
  // An expected<void> holds no value to move out, so the void case needs its own branch.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// Unlike runtime_result, this first searches the failure for a GloveControlError. start, stop and
// close use it, so a control failure reaches their callers as Control.
std::expected<void, GloveApiError> controlled_result(std::expected<void, SdkRuntimeError> result) {
  if (!result) return std::unexpected(control_or_runtime_error(std::move(result).error()));
  return {};
}

bool is_glove_entry(const DeviceCatalogSource& entry) { return entry.type == glove_device_type().text(); }

}  // namespace

const DomainScopeId& glove_domain_scope() {
  // Built once, on first use, and shared by later calls. If the initializer throws, the static
  // stays unset and the next call tries again.
  static const DomainScopeId domain = [] {
    auto built = DomainScopeId::create("glove");
    if (!built) throw InvariantFailure("glove is a valid domain scope id");
    return std::move(*built);
  }();
  return domain;
}

GloveApiError control_or_runtime_error(SdkRuntimeError error) {
  // The cause is copied out because find_cause gives a pointer to const. When there is none, the
  // whole error is moved into the Runtime form instead.
  if (const auto* control = find_cause<GloveControlError>(error)) return GloveApiError::Control{*control};
  return runtime_error(std::move(error));
}

// Taking the guard by reference means the caller already holds the runtime lock. Entries are
// copied in catalog order, so the result stays usable after the lock is released.
std::vector<DeviceCatalogSource> glove_catalog_entries(RuntimeGuard& guard) {
  std::vector<DeviceCatalogSource> entries;
  for (const DeviceCatalogSource& entry : guard.core().device_catalog) {
    if (is_glove_entry(entry)) entries.push_back(entry);
  }
  return entries;
}

std::vector<SourceId> glove_source_ids(RuntimeGuard& guard) {
  std::vector<SourceId> ids;
  for (const DeviceCatalogSource& entry : guard.core().device_catalog) {
    if (!is_glove_entry(entry)) continue;
    auto id = SourceId::create(entry.source_id);
    // The catalog is built from validated sources.
    if (!id) throw InvariantFailure("device catalog source ids are valid");
    // Catalog order is kept, and a catalog without glove entries gives an empty list, not an
    // error.
    ids.push_back(std::move(*id));
  }
  return ids;
}

// The runtime must not be null, because it is dereferenced for the check before the pointer is
// moved into the new object. A closed domain yields the error and no GloveRuntime.
std::expected<GloveRuntime, GloveApiError> GloveRuntime::open(std::shared_ptr<SdkRuntime> runtime) {
  if (auto open = check_open(*runtime); !open) return std::unexpected(std::move(open).error());
  return GloveRuntime(std::move(runtime));
}

std::expected<void, GloveApiError> GloveRuntime::check_open(SdkRuntime& runtime) {
  return runtime_result(runtime.check_domain_open(glove_domain_scope()));
}

// Works on a runtime directly, without a GloveRuntime, and makes no domain check of its own.
std::expected<std::vector<DeviceCatalogSource>, GloveApiError> GloveRuntime::list_sources(
    SdkRuntime& runtime) {
  auto guard = runtime.lock();
  if (!guard) return std::unexpected(runtime_error(std::move(guard).error()));
  return glove_catalog_entries(*guard);
}

// The guard lives only for this function, so the lock is released before the caller hands the ids
// to another runtime call.
std::expected<std::vector<SourceId>, GloveApiError> GloveRuntime::sources() const {
  auto guard = runtime_->lock();
  if (!guard) return std::unexpected(runtime_error(std::move(guard).error()));
  return glove_source_ids(*guard);
}

// Checks the domain again on each call, since it may have been closed after open succeeded. A
// closed domain is reported before the catalog is read.
std::expected<std::vector<SourceId>, GloveApiError> GloveRuntime::checked_sources() const {
  if (auto open = check_open(*runtime_); !open) return std::unexpected(std::move(open).error());
  return sources();
}

std::expected<void, GloveApiError> GloveRuntime::start() const {
  // The ids are read afresh on each call rather than stored, so the operation covers the glove
  // sources in the catalog at that time.
  auto ids = checked_sources();
  if (!ids) return std::unexpected(std::move(ids).error());
  return controlled_result(runtime_->start_sources(*ids));
}

std::expected<void, GloveApiError> GloveRuntime::stop() const {
  auto ids = checked_sources();
  if (!ids) return std::unexpected(std::move(ids).error());
  return controlled_result(runtime_->stop_sources(*ids));
}

std::expected<void, GloveApiError> GloveRuntime::close() const {
  // No domain check: closing a closed domain again is a success.
  auto ids = sources();
  if (!ids) return std::unexpected(std::move(ids).error());
  // The ids come from sources, not checked_sources, whose domain check would turn a repeated close
  // into an error.
  return controlled_result(runtime_->close_domain(glove_domain_scope(), *ids));
}

std::expected<HealthSnapshot, GloveApiError> GloveRuntime::health() const {
  // The domain scope is checked under the same hold of the lock as the read.
  auto guard = runtime_->lock();
  if (!guard) return std::unexpected(runtime_error(std::move(guard).error()));
  if (auto open = runtime_->check_domain(*guard, glove_domain_scope()); !open)
    return std::unexpected(runtime_error(std::move(open).error()));
  // Reads the ids through the guard already held; calling sources() here would ask for the runtime
  // lock a second time.
  const std::vector<SourceId> ids = glove_source_ids(*guard);
  // Admission comes before the health read and under the same guard, so a refusal returns its
  // error without a snapshot being taken.
  if (auto admitted = runtime_->admit_sources(*guard, ids); !admitted)
    return std::unexpected(runtime_error(std::move(admitted).error()));
  return SystemContext(guard->system()).health(ids);
}

std::expected<UpdateOutcome, GloveApiError> GloveRuntime::update() const {
  auto ids = checked_sources();
  if (!ids) return std::unexpected(std::move(ids).error());
  // The scheduling calls from here down use runtime_result, so their failures arrive as Runtime
  // even when a glove control error is the cause.
  return runtime_result(runtime_->update_sources(*ids));
}

std::expected<WaitOutcome, GloveApiError> GloveRuntime::wait_next_update(UpdateToken token) const {
  auto ids = checked_sources();
  if (!ids) return std::unexpected(std::move(ids).error());
  return runtime_result(runtime_->wait_next_update_sources(*ids, token));
}

std::expected<void, GloveApiError> GloveRuntime::run_forever() const {
  auto ids = checked_sources();
  if (!ids) return std::unexpected(std::move(ids).error());
  // By this call the lock taken to read the ids has been released, so this function does not hold
  // it while the run lasts.
  return runtime_result(runtime_->run_forever_sources(*ids));
}

std::expected<void, GloveApiError> GloveRuntime::run_background() const {
  auto ids = checked_sources();
  if (!ids) return std::unexpected(std::move(ids).error());
  return runtime_result(runtime_->run_background_sources(*ids));
}

std::expected<void, GloveApiError> GloveRuntime::request_stop() const {
  auto ids = checked_sources();
  if (!ids) return std::unexpected(std::move(ids).error());
  return runtime_result(runtime_->request_stop_sources(*ids));
}

std::expected<void, GloveApiError> GloveRuntime::join() const {
  auto ids = checked_sources();
  if (!ids) return std::unexpected(std::move(ids).error());
  return runtime_result(runtime_->join_sources(*ids));
}

}  // namespace movra::ffi
