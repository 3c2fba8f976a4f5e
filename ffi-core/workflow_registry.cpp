// Capture and calibration session handles: issuing, lookup, retain, release.

#include "ffi-core/workflow_registry.hpp"

#include <utility>
#include <vector>

namespace movra::ffi {

// Keeps sessions alive behind issued handles, using two tables under one mutex: objects_ finds an
// entry by handle, and by_owner_ lists an owner's handles so that they can be removed together.
// Whatever adds or erases an entry must update both tables before the lock is let go. Retain is a
// lookup followed by a fresh registration. Release and owner removal move sessions out under the
// lock and let them end after it, so a session destructor that calls the registry does not
// deadlock.
std::string_view to_text(WorkflowObjectKind kind) noexcept {
  switch (kind) {
    case WorkflowObjectKind::CaptureSession:
      return "capture_session";
    case WorkflowObjectKind::CalibrationSession:
      return "calibration_session";
  }
  // Reached only by a value that is neither enumerator, such as one cast from an integer.
  return "unknown";
}

std::optional<WorkflowObjectKind> workflow_kind_from_name(std::string_view name) noexcept {
  if (name == "capture_session") {
    return WorkflowObjectKind::CaptureSession;
  }
  if (name == "calibration_session") {
    return WorkflowObjectKind::CalibrationSession;
  }
  return std::nullopt;
}

namespace {

// Retain and release call this first, so a bad name fails without taking the lock.
std::expected<WorkflowObjectKind, FfiError> kind_of(std::string_view name) {
  if (auto kind = workflow_kind_from_name(name)) {
    return *kind;
  }
  return std::unexpected(FfiError::internal("unknown workflow object kind"));
}

}  // namespace

WorkflowObjectHandle WorkflowObjectRegistry::register_workflow_object(SdkHandle owner,
                                                                      WorkflowObjectKind kind,
                                                                      Session session) {
  Session replaced;  // released after the lock is let go
  std::lock_guard lock(mutex_);
  // Drawn under the lock, so two threads cannot get the same counter value.
  const WorkflowObjectHandle handle = make_workflow_handle(next_counter_++);
  if (const auto it = objects_.find(handle); it != objects_.end()) {
    // Only after the counter wrapped: the old entry makes way.
    replaced = std::move(it->second.session);
    // The old owner may differ from the new one, so it is read from the entry, and before the
    // erase invalidates the iterator.
    forget_handle(it->second.owner, handle);
    objects_.erase(it);
  }
  objects_.emplace(handle, Entry{kind, std::move(session), owner});
  by_owner_[owner].insert(handle);
  return handle;
}

void WorkflowObjectRegistry::forget_handle(SdkHandle owner, WorkflowObjectHandle handle) {
  const auto set = by_owner_.find(owner);
  if (set == by_owner_.end()) {
    return;
  }
  set->second.erase(handle);
  // Dropping empty sets keeps by_owner_ from growing with owners that hold nothing.
  if (set->second.empty()) {
    by_owner_.erase(set);
  }
}

std::expected<WorkflowObjectRegistry::Session, FfiError> WorkflowObjectRegistry::lookup_workflow_object(
    SdkHandle owner, WorkflowObjectHandle handle, WorkflowObjectKind kind) const {
  std::lock_guard lock(mutex_);
  const auto it = objects_.find(handle);
  // An absent handle, a foreign owner and a wrong kind give the same error, so a caller cannot
  // tell them apart.
  if (it == objects_.end() || it->second.owner != owner || it->second.kind != kind) {
    return std::unexpected(FfiError::invalid_handle());
  }
  // The pointer is copied under the lock, so the session outlives a release that comes right
  // after.
  return it->second.session;
}

std::expected<WorkflowObjectHandle, FfiError> WorkflowObjectRegistry::retain_workflow_object(
    SdkHandle owner, WorkflowObjectHandle handle, std::string_view kind_name) {
  const auto kind = kind_of(kind_name);
  if (!kind) {
    return std::unexpected(kind.error());
  }
  // The lookup takes and drops the mutex, which is not recursive, before registering takes it
  // again. If the original handle is released in between, this copy keeps the session alive and
  // the new handle is still issued.
  auto session = lookup_workflow_object(owner, handle, *kind);
  if (!session) {
    return std::unexpected(std::move(session).error());
  }
  return register_workflow_object(owner, *kind, std::move(*session));
}

std::expected<void, FfiError> WorkflowObjectRegistry::release_workflow_object(SdkHandle owner,
                                                                              WorkflowObjectHandle handle,
                                                                              std::string_view kind_name) {
  const auto kind = kind_of(kind_name);
  if (!kind) {
    return std::unexpected(kind.error());
  }
  Session released;  // the session may end here; never under the lock
  {
    std::lock_guard lock(mutex_);
    const auto it = objects_.find(handle);
    if (it == objects_.end() || it->second.owner != owner || it->second.kind != *kind) {
      return std::unexpected(FfiError::invalid_handle());
    }
    released = std::move(it->second.session);
    objects_.erase(it);
    forget_handle(owner, handle);
  }
  return {};
}

void WorkflowObjectRegistry::remove_sdk_workflow_objects(SdkHandle owner) {
  std::vector<Session> released;
  {
    std::lock_guard lock(mutex_);
    const auto set = by_owner_.find(owner);
    if (set == by_owner_.end()) {
      return;
    }
    // The set must not change while it is walked, so forget_handle is not called here; the whole
    // set goes after the loop.
    for (const WorkflowObjectHandle handle : set->second) {
      const auto it = objects_.find(handle);
      if (it != objects_.end()) {
        released.push_back(std::move(it->second.session));
        objects_.erase(it);
      }
    }
    by_owner_.erase(set);
  }
}

std::size_t WorkflowObjectRegistry::size() const {
  std::lock_guard lock(mutex_);
  return objects_.size();
}

// Initialisation of a function-local static is thread-safe, so racing first callers get one
// instance.
WorkflowObjectRegistry& workflow_object_registry() {
  // Never destroyed: a session handle may be released by a thread that
  // outlives static destruction at process exit.
  static auto* registry = new WorkflowObjectRegistry();
  return *registry;
}

}  // namespace movra::ffi
