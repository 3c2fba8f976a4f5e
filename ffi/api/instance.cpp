// Exports of the instance family: create and destroy, the version constants
// and the calling thread's last error.
#include <optional>
#include <utility>

#include "core/sdk/sdk_core.hpp"
#include "core/sdk_runtime/sdk_runtime.hpp"
#include "ffi-core/abi.hpp"
#include "ffi-core/last_error.hpp"
#include "ffi-core/runtime_error_mapping.hpp"
#include "ffi-core/workflow_registry.hpp"
#include "ffi/api/create_checks.hpp"
#include "ffi/api/sdk_config.hpp"
#include "ffi/boundary/call_boundary.hpp"
#include "ffi/boundary/json_output.hpp"
#include "ffi/boundary/records.hpp"
#include "ffi/state/sdk_modules.hpp"
#include "ffi/state/subscriptions.hpp"
#include "movra/movra.h"

using namespace movra;
using namespace movra::ffi;

namespace {

CallOutcome create_instance(const CreateArgs* args, movra_sdk_handle* out_handle) {
  if (out_handle == nullptr) return FfiError::invalid_argument("out_handle is null");
  *out_handle = 0;
  if (auto checked = check_record(args, "create args", min_size::kCreateArgs); !checked)
    return checked.error();
  const CreateArgs record = load_record(*args);
  auto config_text = abi_bytes(record.config_json.data, record.config_json.length);
  if (!config_text) return config_text.error();
  auto version = abi_bytes(record.sdk_version.data, record.sdk_version.length);
  if (!version) return version.error();
  if (auto checked = check_sdk_version(*version); !checked) return checked.error();
  auto config = parse_config_json(*config_text);
  if (!config) return config.error();

  auto core = compile_sdk_config(std::move(*config));
  if (!core) return core.error();
  core->announce_initialized(*version, kAbiVersion);

  *out_handle = sdk_handle_registry().register_sdk_instance(
      [&] { return std::make_shared<RuntimeBody>(SdkRuntime::create(std::move(*core))); });
  return CallOutcome::ok();
}

constexpr std::string_view kDestroyFromCallback = "SDK cannot be destroyed from its topic callback";
constexpr std::string_view kDestroyFromAwaitedCallback =
    "SDK cannot be destroyed from a callback that one of its topic callbacks is waiting for";

CallOutcome destroy_instance(movra_sdk_handle* in_out_handle) {
  if (in_out_handle == nullptr) return FfiError::invalid_argument("in_out_handle is null");
  const SdkHandle handle = *in_out_handle;
  auto instance = sdk_handle_registry().resolve_sdk_handle(handle);
  if (!instance) return instance.error();

  FfiSubscriptionRegistry& subscriptions = ffi_subscription_registry();
  if (subscriptions.is_topic_callback_thread(handle)) {
    return FfiError::invalid_state(std::string(kDestroyFromCallback));
  }
  // Destroy waits for the instance's callbacks; from a callback that one of
  // them is itself waiting for, that wait could never end. Checked before
  // anything is closed, so a refused destroy leaves the instance untouched.
  auto awaiting = wait_for_sdk_callbacks(handle);
  if (!awaiting) return FfiError::invalid_state(std::string(kDestroyFromAwaitedCallback));
  SdkRuntime& runtime = (*instance)->body().runtime();
  // The destroy's own stop request, held until the close has run: an
  // application thread waiting for the next update leaves now instead of at
  // its due time, and the runner stops, so a thread joining it leaves with
  // its outcome instead of never; they must, since closing waits for the
  // calls in progress and refuses the stop requests that would end them. A
  // destroy refused from here on has ended those waits and the runner too
  // (their callers may wait or run again). Let go of before the instance is,
  // which may free the runtime.
  std::optional<SdkRuntime::WaitsEnded> waits_ended(runtime.end_waits());
  auto closing = (*instance)->admission().begin_close();
  if (!closing) return closing.error();
  // A subscription may have been made from this thread's callback while the
  // admitted calls drained.
  if (subscriptions.is_topic_callback_thread(handle)) {
    return FfiError::invalid_state(std::string(kDestroyFromCallback));
  }
  auto awaiting_late = wait_for_sdk_callbacks(handle);
  if (!awaiting_late) return FfiError::invalid_state(std::string(kDestroyFromAwaitedCallback));

  std::optional<FfiError> close_error;
  if (auto closed = runtime.close(); !closed) close_error = map_runtime_error(closed.error());
  waits_ended.reset();
  if (!runtime.is_closed()) {
    if (close_error) return std::move(*close_error);
    return FfiError::internal("runtime close did not reach a terminal state");
  }

  std::optional<FfiError> unsubscribe_error;
  for (const auto& subscription : subscriptions.collect_sdk_subscriptions(handle)) {
    if (auto ended = subscription->unsubscribe(); !ended && !unsubscribe_error) {
      unsubscribe_error = FfiError::invalid_state(ended.error().message());
    }
  }
  if (unsubscribe_error) {
    if (close_error) return std::move(*close_error);
    return std::move(*unsubscribe_error);
  }

  subscriptions.remove_sdk_subscriptions(handle);
  workflow_object_registry().remove_sdk_workflow_objects(handle);
  auto removed = sdk_handle_registry().remove(handle);
  if (!removed) return removed.error();

  closing->commit();
  *in_out_handle = 0;
  removed->reset();
  // A call that resolved the handle before its removal may still hold the
  // instance; the runtime's core (the route workers, a native step still
  // running, the hand libraries) is released on this thread all the same,
  // so the destroy returns after it.
  release_on_this_thread(std::move(*instance));
  if (close_error) return std::move(*close_error);
  return CallOutcome::ok();
}

}  // namespace

extern "C" {

MOVRA_API uint32_t movra_sdk_abi_version(void) { return MOVRA_ABI_VERSION; }

// MOVRA_SDK_VERSION is the project's version, given by the build.
MOVRA_API const char* movra_sdk_version(void) { return MOVRA_SDK_VERSION; }

MOVRA_API movra_status movra_sdk_create(const movra_create_args* args, movra_sdk_handle* out_handle) {
  return ffi_call_boundary([&] { return create_instance(args, out_handle); });
}

MOVRA_API movra_status movra_sdk_destroy(movra_sdk_handle* in_out_handle) {
  return ffi_call_boundary([&] { return destroy_instance(in_out_handle); });
}

MOVRA_API movra_status movra_sdk_last_error(char* buffer, size_t capacity, size_t* required_length) {
  return ffi_last_error_boundary([&]() -> CallOutcome {
    if (required_length == nullptr || (buffer == nullptr && capacity > 0)) {
      return FfiError::invalid_argument("last_error output pointer is null");
    }
    return copy_last_error_message(buffer, capacity, *required_length);
  });
}

MOVRA_API movra_status movra_sdk_last_error_details(movra_json_output_buffer* output) {
  return ffi_last_error_boundary([&]() -> CallOutcome {
    auto view = open_json_output(output, "last error details");
    if (!view) {
      return std::move(view).error();
    }
    // A copy: the stored error stays as it is whatever the write does.
    const auto details = clone_last_error_details();
    if (!details) {
      return FfiError::invalid_argument("last error has no structured details");
    }
    return write_json_output(*view, details->label(),
                             [&](std::string& out) -> std::expected<void, std::string> {
                               details->append_json(out);
                               return {};
                             });
  });
}
}
