#pragma once
// The registry of capture and calibration session handles. These handles
// are tagged serial numbers, not slot handles: the top byte is 0xC1 and the
// low 56 bits come from a counter that only grows, so a released session
// handle is never issued again (until 2^56 handles have been drawn). Every
// retain issues one more handle for the same session; each handle is
// released once, and the session lives while any handle or holder refers
// to it.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "ffi-core/ffi_error.hpp"
#include "ffi-core/handle_registry.hpp"

namespace movra::ffi {

enum class WorkflowObjectKind : std::uint8_t {
  CaptureSession = 0,
  CalibrationSession = 1,
};

// "capture_session" or "calibration_session".
[[nodiscard]] std::string_view to_text(WorkflowObjectKind kind) noexcept;
// The kind of exactly one of those names.
[[nodiscard]] std::optional<WorkflowObjectKind> workflow_kind_from_name(std::string_view name) noexcept;

inline constexpr std::uint64_t kWorkflowHandleTag = 0xC1;
inline constexpr std::uint64_t kWorkflowSerialMask = (std::uint64_t{1} << 56) - 1;

// The handle for a counter value: its low 56 bits (1 when those are all 0)
// under the tag byte.
[[nodiscard]] constexpr WorkflowObjectHandle make_workflow_handle(std::uint64_t counter) noexcept {
  std::uint64_t serial = counter & kWorkflowSerialMask;
  if (serial == 0) {
    serial = 1;
  }
  return serial | (kWorkflowHandleTag << 56);
}

[[nodiscard]] constexpr bool has_workflow_tag(std::uint64_t handle) noexcept {
  return (handle >> 56) == kWorkflowHandleTag;
}

// Sessions are held type-erased; each kind has one session type, so the
// kind test of a lookup is what makes lookup_as<T> sound.
class WorkflowObjectRegistry {
 public:
  using Session = std::shared_ptr<void>;

  // `first_counter` is the counter value of the first handle.
  explicit WorkflowObjectRegistry(std::uint64_t first_counter = 1) : next_counter_(first_counter) {}

  // Issues a new handle for the session, owned by `owner`.
  WorkflowObjectHandle register_workflow_object(SdkHandle owner, WorkflowObjectKind kind, Session session);

  // The session when the handle is present with that owner and kind; else
  // InvalidHandle.
  [[nodiscard]] std::expected<Session, FfiError> lookup_workflow_object(SdkHandle owner,
                                                                        WorkflowObjectHandle handle,
                                                                        WorkflowObjectKind kind) const;

  template <class T>
  [[nodiscard]] std::expected<std::shared_ptr<T>, FfiError> lookup_as(SdkHandle owner,
                                                                      WorkflowObjectHandle handle,
                                                                      WorkflowObjectKind kind) const {
    auto session = lookup_workflow_object(owner, handle, kind);
    if (!session) {
      return std::unexpected(std::move(session).error());
    }
    return std::static_pointer_cast<T>(std::move(*session));
  }

  // A further handle for the same session. An unknown kind name is
  // Internal "unknown workflow object kind".
  std::expected<WorkflowObjectHandle, FfiError> retain_workflow_object(SdkHandle owner,
                                                                       WorkflowObjectHandle handle,
                                                                       std::string_view kind_name);

  // Removes one handle; the other handles of the session stay valid.
  std::expected<void, FfiError> release_workflow_object(SdkHandle owner, WorkflowObjectHandle handle,
                                                        std::string_view kind_name);

  // Removes every handle owned by `owner`.
  void remove_sdk_workflow_objects(SdkHandle owner);

  [[nodiscard]] std::size_t size() const;

 private:
  struct Entry {
    WorkflowObjectKind kind;
    Session session;
    SdkHandle owner;
  };

  // Under the lock: drops `handle` from the owner's set, and the set when empty.
  void forget_handle(SdkHandle owner, WorkflowObjectHandle handle);

  mutable std::mutex mutex_;
  std::uint64_t next_counter_;
  std::unordered_map<WorkflowObjectHandle, Entry> objects_;
  std::unordered_map<SdkHandle, std::unordered_set<WorkflowObjectHandle>> by_owner_;
};

// The process-wide registry, created on first use.
[[nodiscard]] WorkflowObjectRegistry& workflow_object_registry();

}  // namespace movra::ffi
