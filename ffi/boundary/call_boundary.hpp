#pragma once
// The one procedure every export runs through. It resolves the SDK handle
// where the export takes one, admits the call on the instance, runs the
// body behind a guard that contains any exception (an InvariantFailure or
// anything else) as status 4 "internal panic", turns the outcome into the
// returned status and the thread's last error, then leaves the operation and
// lets go of the instance. No lock is held while the body runs.
//
// An export is one call:
//
//   movra_status movra_thing_do(uint64_t sdk, const thing_args* args) {
//     return ffi_call_boundary(HandleUse::Admit, sdk, [&](const auto& instance) -> CallOutcome {
//       ... check args, work on *instance ...
//     });
//   }
//
// The body returns a CallOutcome (an FfiStatus, an FfiError or
// std::unexpected of one convert to it) and may take the resolved instance.
// The boundary's own steps are not guarded: a failure there ends the process
// (the functions are noexcept) rather than unwinding into the application.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "ffi-core/handle_registry.hpp"
#include "ffi-core/last_error.hpp"
#include "ffi/state/sdk_instance.hpp"

namespace movra::ffi {

enum class HandleUse {
  // Resolve the handle and count the call on the instance (almost every
  // export with a handle).
  Admit,
  // Resolve only: the blocking run-forever calls, which a destroy must not
  // wait for.
  ResolveOnly,
};

namespace detail {

template <class Body, class... Args>
CallOutcome run_guarded(Body& body, Args&... args) noexcept {
  try {
    return CallOutcome(std::invoke(body, args...));
  } catch (...) {
    // Whatever was thrown is released here; nothing of it is reported.
    return CallOutcome::aborted();
  }
}

}  // namespace detail

// The standard boundary of an export that takes an SDK handle, on a given
// registry (the SDK's own, or a test's).
template <class Registry, class Body>
std::int32_t run_call_boundary(Registry& registry, HandleUse use, SdkHandle handle, Body&& body) noexcept {
  auto instance = registry.resolve_sdk_handle(handle);
  if (!instance) {
    return report_ffi_error(instance.error());
  }
  std::optional<CallAdmission::Ticket> ticket;
  if (use == HandleUse::Admit) {
    auto entered = (*instance)->admission().enter_operation();
    if (!entered) {
      const std::int32_t status = report_ffi_error(entered.error());
      instance->reset();
      return status;
    }
    ticket.emplace(std::move(*entered));
  }
  CallOutcome outcome = [&] {
    if constexpr (std::is_invocable_v<Body&, const typename std::remove_cvref_t<decltype(*instance)>&>) {
      return detail::run_guarded(body, *instance);
    } else {
      return detail::run_guarded(body);
    }
  }();
  // The last error is recorded before the operation leaves, so a destroy
  // that was waiting never races the error of the call it waited for.
  const std::int32_t status = finish_ffi_call(std::move(outcome));
  if (ticket) {
    ticket->leave();
  }
  instance->reset();
  return status;
}

template <class Body>
std::int32_t ffi_call_boundary(HandleUse use, SdkHandle handle, Body&& body) noexcept {
  return run_call_boundary(sdk_handle_registry(), use, handle, std::forward<Body>(body));
}

// The standard boundary of an export without an SDK handle.
template <class Body>
std::int32_t ffi_call_boundary(Body&& body) noexcept {
  return finish_ffi_call(detail::run_guarded(body));
}

// The boundary of the two last-error exports: like the standard one, except
// that a completion with any status, 0 included, leaves the stored error in
// place, so reading the last error never erases it.
template <class Body>
std::int32_t ffi_last_error_boundary(Body&& body) noexcept {
  CallOutcome outcome = detail::run_guarded(body);
  if (const auto* completed = std::get_if<CallOutcome::Completed>(&outcome.value())) {
    return completed->status;
  }
  return finish_ffi_call(std::move(outcome));
}

}  // namespace movra::ffi
