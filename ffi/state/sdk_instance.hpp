#pragma once
// What an SdkHandle names: the instance's body (its runtime), the gate that
// counts the operations running on it, and the once-only flag of the connect
// deprecation notice; and the process-wide registry that issues the handles.
//
// The instance is shared: the registry holds one reference and every call
// that resolved the handle holds another, so a running call keeps the
// instance alive even after a destroy removed its handle. When the last
// reference goes, the body is closed quietly (errors dropped), so an
// instance never leaks a running runtime, even when no destroy succeeded.
// A destroy waits for the other references to go and releases the body
// itself (release_on_this_thread), so what the release joins is joined
// before the destroy returns.
//
// The machinery is generic over the body, so the frame can be tested with
// stand-ins; the SDK's own instances hold the runtime (RuntimeBody).

#include <atomic>
#include <concepts>
#include <expected>
#include <functional>
#include <latch>
#include <memory>
#include <utility>

#include "core/sdk_runtime/sdk_runtime.hpp"
#include "ffi-core/ffi_error.hpp"
#include "ffi-core/handle_registry.hpp"
#include "ffi/state/call_admission.hpp"

namespace movra::ffi {

template <class Body>
concept InstanceBodyType = requires(Body& body) {
  { body.close_quietly() } noexcept;
};

// The body of the SDK's instances: the shared runtime built from the core.
class RuntimeBody {
 public:
  explicit RuntimeBody(std::shared_ptr<SdkRuntime> runtime) : runtime_(std::move(runtime)) {}

  // Closes the runtime and drops any error of the close; a runtime already
  // closed stays closed. Called once the instance's last reference goes.
  void close_quietly() noexcept;

  [[nodiscard]] SdkRuntime& runtime() const noexcept { return *runtime_; }
  [[nodiscard]] const std::shared_ptr<SdkRuntime>& shared_runtime() const noexcept { return runtime_; }

 private:
  std::shared_ptr<SdkRuntime> runtime_;
};

template <InstanceBodyType Body>
class BasicSdkInstance {
 public:
  explicit BasicSdkInstance(std::shared_ptr<Body> body) : body_(std::move(body)) {}
  BasicSdkInstance(const BasicSdkInstance&) = delete;
  BasicSdkInstance& operator=(const BasicSdkInstance&) = delete;

  ~BasicSdkInstance() {
    if (body_) {
      body_->close_quietly();
    }
    // The body is let go before the notice, so a destroy waiting for the
    // notice holds the body's last reference once it is given.
    body_.reset();
    gone_->count_down();
  }

  [[nodiscard]] Body& body() const noexcept { return *body_; }
  [[nodiscard]] const std::shared_ptr<Body>& shared_body() const noexcept { return body_; }
  [[nodiscard]] CallAdmission& admission() noexcept { return admission_; }

  // True for the first caller only (one atomic exchange), so two concurrent
  // first connects publish one deprecation notice per instance.
  [[nodiscard]] bool claim_connect_notice() noexcept { return !connect_notice_sent_.exchange(true); }

  // Counted down once this instance is destroyed and has let go of its body.
  [[nodiscard]] const std::shared_ptr<std::latch>& gone() const noexcept { return gone_; }

 private:
  std::shared_ptr<Body> body_;
  std::shared_ptr<std::latch> gone_ = std::make_shared<std::latch>(1);
  CallAdmission admission_;
  std::atomic<bool> connect_notice_sent_{false};
};

template <InstanceBodyType Body>
class BasicSdkRegistry {
 public:
  using Instance = BasicSdkInstance<Body>;

  // Builds the body with `build_body()` (returning a shared_ptr<Body>) and the
  // instance around it, both under the registry lock, and inserts it. A
  // failure propagates and registers nothing; whatever was built is closed
  // when it is released.
  template <class Build>
  SdkHandle register_sdk_instance(Build&& build_body) {
    return table_.insert_built(
        [&] { return std::make_shared<Instance>(std::invoke(std::forward<Build>(build_body))); });
  }

  // A new reference to the instance, or InvalidHandle (0 is refused before
  // the registry is touched).
  [[nodiscard]] std::expected<std::shared_ptr<Instance>, FfiError> resolve_sdk_handle(
      SdkHandle handle) const {
    return table_.lookup(handle);
  }

  // Removes the handle (its slot's generation advances) and hands the
  // registry's reference to the caller, who lets go of it outside the lock.
  std::expected<std::shared_ptr<Instance>, FfiError> remove(SdkHandle handle) {
    return table_.remove(handle);
  }

  [[nodiscard]] std::size_t size() const { return table_.size(); }

 private:
  SharedHandleRegistry<Instance> table_;
};

// Lets go of the caller's reference to `instance`, waits until every other
// holder has let go too, then releases the body on the calling thread: the
// threads the body's release joins (route workers in a native step) and the
// libraries it unloads end before this returns, whichever thread held the
// instance last. Only for an instance whose handle is removed and whose
// admission is closed for good: the other holders are then calls that were
// refused or are returning, and none of them waits for the caller.
template <InstanceBodyType Body>
void release_on_this_thread(std::shared_ptr<BasicSdkInstance<Body>> instance) {
  if (!instance) return;
  std::shared_ptr<Body> body = instance->shared_body();
  const std::shared_ptr<std::latch> gone = instance->gone();
  instance.reset();
  gone->wait();
  body.reset();
}

using SdkInstance = BasicSdkInstance<RuntimeBody>;
using SdkRegistry = BasicSdkRegistry<RuntimeBody>;

// The process-wide registry of SDK instances, created on first use.
[[nodiscard]] SdkRegistry& sdk_handle_registry();

[[nodiscard]] std::expected<std::shared_ptr<SdkInstance>, FfiError> resolve_sdk_handle(SdkHandle handle);

// The one-time notice that connect is deprecated: a warning diagnostic
// "sdk_connect_deprecated", at most once per instance (shared by every
// connect export). Dropped silently when the runtime refuses (closing or
// closed); the chance is used up either way. Throws nothing.
void notify_connect_deprecated(SdkInstance& instance) noexcept;

}  // namespace movra::ffi
