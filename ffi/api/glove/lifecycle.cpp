// The glove lifecycle exports: the glove devices of an instance driven as
// one group (the glove domain), and its close with the release of every
// subscription on a glove source.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ffi-core/abi.hpp"
#include "ffi-core/feature_error_mapping.hpp"
#include "ffi-core/runtime_error_mapping.hpp"
#include "ffi/api/runtime_bodies.hpp"
#include "ffi/boundary/call_boundary.hpp"
#include "ffi/boundary/records.hpp"
#include "ffi/state/glove_runtime.hpp"
#include "ffi/state/subscriptions.hpp"
#include "movra/movra.h"

using namespace movra;
using namespace movra::ffi;

namespace {

using Instance = std::shared_ptr<SdkInstance>;
using CloseResult = movra_close_result;

// Pins the C layout: the two flags are single bytes at 8 and 9, and reserved follows at 10. A flag
// widened to an int would fail here instead of shifting what callers read.
static_assert(sizeof(CloseResult) == min_size::kCloseResult);
static_assert(offsetof(CloseResult, scope_closed) == 8);
static_assert(offsetof(CloseResult, subscriptions_released) == 9);
static_assert(offsetof(CloseResult, reserved) == 10);

constexpr std::string_view kCloseFromCallback = "Glove cannot be closed from its topic callback";
constexpr std::string_view kTeardownPanicked = "subscription teardown panicked";
constexpr std::string_view kCloseNotCommitted = "glove close succeeded without committing the runtime scope";

// The steps every glove feature but close shares: the handle resolved again
// for the feature, the glove domain opened, then `operation` on it.
template <class Operation>
auto with_glove_runtime(SdkHandle sdk, Operation&& operation)
    -> std::expected<typename std::invoke_result_t<Operation, const GloveRuntime&>::value_type, FfiError> {
  // The caller's handle is resolved here in addition to the boundary's own handling of it, and the
  // instance pointer keeps the runtime reachable while the operation runs.
  auto instance = resolve_sdk_handle(sdk);
  if (!instance) return std::unexpected(std::move(instance).error());
  auto gloves = GloveRuntime::open((*instance)->body().shared_runtime());
  // Opening failures and operation failures go through the same mapping, so a caller sees one set
  // of error codes for both.
  if (!gloves) return std::unexpected(map_feature_error(std::move(gloves).error()));
  auto done = std::forward<Operation>(operation)(*gloves);
  if (!done) return std::unexpected(map_feature_error(std::move(done).error()));
  // start, stop and similar operations carry no value, so there is nothing to move out; the other
  // operations, such as update and health, hand over their result.
  if constexpr (std::is_void_v<typename decltype(done)::value_type>) {
    return {};
  } else {
    return std::move(*done);
  }
}

// For the exports that only report success or an error. The use argument decides whether the
// boundary admits the call or merely resolves the handle.
template <class Operation>
movra_status plain_glove_call(HandleUse use, movra_sdk_handle sdk, Operation operation) {
  return ffi_call_boundary(use, sdk, [&]() -> CallOutcome {
    auto done = with_glove_runtime(sdk, operation);
    if (!done) return std::move(done).error();
    return CallOutcome::ok();
  });
}

// Connects nothing itself: it checks that the glove domain opens, then issues the deprecation
// notice. A failed open returns first, so no notice is given for it.
CallOutcome glove_connect(SdkHandle sdk) {
  auto opened =
      with_glove_runtime(sdk, [](const GloveRuntime&) -> std::expected<void, GloveApiError> { return {}; });
  if (!opened) return std::move(opened).error();
  // with_glove_runtime returns no instance, so the handle is resolved once more to have one to
  // notify.
  auto instance = resolve_sdk_handle(sdk);
  if (!instance) return std::move(instance).error();
  notify_connect_deprecated(**instance);
  return CallOutcome::ok();
}

// What glove_close leaves for the body to write.
struct GloveCloseOutcome {
  // False when the close was refused before anything closed: the flags are
  // then left at zero.
  bool reached_close = false;
  // True once the runtime itself reports the glove domain as closed, whatever close() returned.
  bool scope_closed = false;
  // True only when every collected subscription ended and was removed from the registry. It can be
  // true together with an error, when the close failed but the domain still closed.
  bool subscriptions_released = false;
  std::optional<FfiError> error;
};

// Keeps reached_close at false, which tells close_body that nothing was closed.
GloveCloseOutcome refused(FfiError error) {
  GloveCloseOutcome outcome;
  outcome.error = std::move(error);
  return outcome;
}

// The subscription registry is searched by source text, so the ids are turned into strings, one
// label per id in the same order.
std::vector<std::string> source_labels(const std::vector<SourceId>& ids) {
  std::vector<std::string> labels;
  labels.reserve(ids.size());
  for (const SourceId& id : ids) labels.push_back(id.text());
  return labels;
}

// Unsubscribes every subscription on the glove sources, then, only when none
// failed, removes them from the registry.
std::optional<FfiError> release_glove_subscriptions(SdkHandle sdk, const std::vector<std::string>& labels) {
  FfiSubscriptionRegistry& registry = ffi_subscription_registry();
  try {
    // Collected again after the close instead of reusing the list from glove_close, so the release
    // works on what the registry holds now.
    const auto subscriptions = registry.collect_subscriptions_for_sources(sdk, labels);
    std::optional<FfiError> failure;
    for (const auto& [handle, subscription] : subscriptions) {
      // A failure does not end the loop, and only the first message is kept. With three
      // subscriptions of which the second fails, the third is still unsubscribed and the second's
      // error is returned.
      if (auto ended = subscription->unsubscribe(); !ended && !failure) {
        failure = FfiError::invalid_state(ended.error().message());
      }
    }
    // Returning here leaves every entry registered, including those that ended, so a later close
    // can find them again.
    if (failure) return failure;
    for (const auto& [handle, subscription] : subscriptions) registry.unregister_subscription(sdk, handle);
    return std::nullopt;
  } catch (...) {
    // Exceptions are turned into a faulted error here, so glove_close can still report that the
    // scope was closed.
    return FfiError::faulted(std::string(kTeardownPanicked));
  }
}

// Works in a fixed order: collect the glove sources, refuse a call from one of their callback
// workers, close the domain, ask the runtime whether it really closed, and only then release the
// subscriptions. Refusals before the close leave the instance as it was.
GloveCloseOutcome glove_close(SdkHandle sdk) {
  auto instance = resolve_sdk_handle(sdk);
  if (!instance) return refused(std::move(instance).error());
  const std::shared_ptr<SdkRuntime>& runtime = (*instance)->body().shared_runtime();

  // The labels are taken before the domain is closed, and the inner block drops the runtime lock
  // before the callback check and the close.
  std::vector<std::string> labels;
  {
    auto guard = runtime->lock();
    if (!guard) return refused(map_runtime_error(guard.error()));
    labels = source_labels(glove_source_ids(*guard));
  }
  // The teardown joins the callback workers of these subscriptions: from one
  // of them the close could never finish.
  const auto subscriptions = ffi_subscription_registry().collect_subscriptions_for_sources(sdk, labels);
  // A single match is enough to refuse, even if the other subscriptions belong to other threads.
  if (std::ranges::any_of(subscriptions,
                          [](const auto& entry) { return entry.second->is_worker_thread(); })) {
    return refused(FfiError::invalid_state(std::string(kCloseFromCallback)));
  }

  GloveCloseOutcome outcome;
  outcome.reached_close = true;
  // A close error is held back, not returned, because the domain may have closed despite it and
  // its subscriptions would then still need releasing.
  std::optional<FfiError> close_error;
  if (auto gloves = GloveRuntime::open(runtime); !gloves) {
    close_error = map_feature_error(std::move(gloves).error());
  } else if (auto closed = gloves->close(); !closed) {
    close_error = map_feature_error(std::move(closed).error());
  }

  // The runtime's own state decides, not the result of close(). Only the DomainClosed error counts
  // as closed; a passing check or a different error does not.
  auto check = runtime->check_domain_open(glove_domain_scope());
  const bool domain_closed =
      !check && std::holds_alternative<SdkRuntimeError::DomainClosed>(check.error().value());
  if (!domain_closed) {
    // Without a closed domain the subscriptions stay untouched and both flags remain false. If
    // close() claimed success, there is no error to pass on, so an internal one is made.
    outcome.error = close_error ? std::move(close_error)
                                : std::optional(FfiError::internal(std::string(kCloseNotCommitted)));
    return outcome;
  }
  outcome.scope_closed = true;
  // A teardown error takes the place of an earlier close error, and the caller sees scope_closed
  // at 1 with subscriptions_released at 0.
  if (auto teardown = release_glove_subscriptions(sdk, labels)) {
    outcome.error = std::move(teardown);
    return outcome;
  }
  outcome.subscriptions_released = true;
  // If the close failed but the domain closed and the release worked, both flags are 1 and the
  // close error is still returned. Callers need to read the flags as well as the status.
  outcome.error = std::move(close_error);
  return outcome;
}

CallOutcome close_body(SdkHandle sdk, CloseResult* result) {
  // The record must pass before anything is written to it or closed, so a bad result pointer
  // leaves the gloves running.
  if (auto checked = check_record(result, "close result", min_size::kCloseResult); !checked)
    return checked.error();
  // Clears everything after the header, so flags and reserved bytes are zero on a refusal too. The
  // length uses the pinned minimum size, so nothing beyond it is written.
  std::memset(reinterpret_cast<unsigned char*>(result) + sizeof(AbiHeader), 0,
              min_size::kCloseResult - sizeof(AbiHeader));
  GloveCloseOutcome outcome = glove_close(sdk);
  if (outcome.reached_close) {
    result->scope_closed = outcome.scope_closed ? 1 : 0;
    result->subscriptions_released = outcome.subscriptions_released ? 1 : 0;
  }
  // The flags are already in the record at this point, so an error return still tells the caller
  // how far the close got.
  if (outcome.error) return std::move(*outcome.error);
  return CallOutcome::ok();
}

}  // namespace

extern "C" {

// Kept for callers that still connect explicitly; it starts no glove.
MOVRA_API movra_status movra_glove_connect(movra_sdk_handle sdk) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&]() { return glove_connect(sdk); });
}

MOVRA_API movra_status movra_glove_start(movra_sdk_handle sdk) {
  return plain_glove_call(HandleUse::Admit, sdk, [](const GloveRuntime& gloves) { return gloves.start(); });
}

MOVRA_API movra_status movra_glove_stop(movra_sdk_handle sdk) {
  return plain_glove_call(HandleUse::Admit, sdk, [](const GloveRuntime& gloves) { return gloves.stop(); });
}

// Does exactly what movra_glove_stop does: the domain stays open and can be started again, unlike
// after movra_glove_close.
MOVRA_API movra_status movra_glove_disconnect(movra_sdk_handle sdk) {
  return plain_glove_call(HandleUse::Admit, sdk, [](const GloveRuntime& gloves) { return gloves.stop(); });
}

// Does not use with_glove_runtime, because glove_close must look at the runtime before and after
// the domain is opened and closed.
MOVRA_API movra_status movra_glove_close(movra_sdk_handle sdk, movra_close_result* result) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&]() { return close_body(sdk, result); });
}

// update_body receives the result record and a callable, so the glove side supplies only the
// update itself; the wait and health exports are built the same way.
MOVRA_API movra_status movra_glove_update(movra_sdk_handle sdk, movra_update_result* result) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&]() {
    return update_body(result, [&] {
      return with_glove_runtime(sdk, [](const GloveRuntime& gloves) { return gloves.update(); });
    });
  });
}

// The token is handed to the callable by wait_next_update_body and copied into the inner lambda.
MOVRA_API movra_status movra_glove_wait_next_update(movra_sdk_handle sdk, uint64_t update_token,
                                                    movra_wait_result* result) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&]() {
    return wait_next_update_body(update_token, result, [&](std::uint64_t token) {
      return with_glove_runtime(
          sdk, [token](const GloveRuntime& gloves) { return gloves.wait_next_update(token); });
    });
  });
}

MOVRA_API movra_status movra_glove_run_forever(movra_sdk_handle sdk) {
  // Not admitted: a destroy must not wait for a run it is about to stop.
  return plain_glove_call(HandleUse::ResolveOnly, sdk,
                          [](const GloveRuntime& gloves) { return gloves.run_forever(); });
}

MOVRA_API movra_status movra_glove_run_background(movra_sdk_handle sdk) {
  return plain_glove_call(HandleUse::Admit, sdk,
                          [](const GloveRuntime& gloves) { return gloves.run_background(); });
}

// Goes through admission, while movra_glove_run_forever does not.
MOVRA_API movra_status movra_glove_request_stop(movra_sdk_handle sdk) {
  return plain_glove_call(HandleUse::Admit, sdk,
                          [](const GloveRuntime& gloves) { return gloves.request_stop(); });
}

MOVRA_API movra_status movra_glove_join(movra_sdk_handle sdk) {
  return plain_glove_call(HandleUse::Admit, sdk, [](const GloveRuntime& gloves) { return gloves.join(); });
}

// The health value is produced by the callable, and health_body takes the caller's JSON buffer for
// the output.
MOVRA_API movra_status movra_glove_get_health(movra_sdk_handle sdk, movra_json_output_buffer* output) {
  return ffi_call_boundary(HandleUse::Admit, sdk, [&]() {
    return health_body(output, [&] {
      return with_glove_runtime(sdk, [](const GloveRuntime& gloves) { return gloves.health(); });
    });
  });
}
}
