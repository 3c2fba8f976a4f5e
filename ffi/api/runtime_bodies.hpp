#pragma once
// The bodies the SDK's and the gloves' update, wait and health exports
// share: the checks and filling of their result records around one runtime
// operation. Each takes the operation as a callable returning the value or
// the already mapped FfiError, so the SDK exports map runtime errors and the
// glove exports glove errors through the same record handling.

#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <utility>

#include "core/sdk_runtime/health.hpp"
#include "core/sdk_runtime/update_state.hpp"
#include "ffi-core/abi.hpp"
#include "ffi-core/ffi_error.hpp"
#include "ffi/boundary/json_output.hpp"
#include "ffi/boundary/records.hpp"

namespace movra::ffi {

inline constexpr std::string_view kZeroUpdateToken = "update token must be nonzero";

// Checks the record, zeroes bytes 8 to 39 (a failed update leaves zeros,
// whatever the caller put there), runs the update and fills the record.
template <class Update>
CallOutcome update_body(UpdateResult* result, Update&& run_update) {
  if (auto checked = check_record(result, "update result", min_size::kUpdateResult); !checked)
    return checked.error();
  std::memset(reinterpret_cast<unsigned char*>(result) + sizeof(AbiHeader), 0,
              min_size::kUpdateResult - sizeof(AbiHeader));
  std::expected<UpdateOutcome, FfiError> outcome = std::forward<Update>(run_update)();
  if (!outcome) return std::move(outcome).error();
  result->update_token = outcome->token;
  result->cycle = outcome->cycle;
  result->tasks_run = outcome->tasks_run;
  result->has_next_due = outcome->has_next_due ? 1 : 0;
  return CallOutcome::ok();
}

// Checks the record, refuses token 0, then waits with `run_wait(token)`.
template <class Wait>
CallOutcome wait_next_update_body(std::uint64_t token, WaitResult* result, Wait&& run_wait) {
  if (auto checked = check_record(result, "wait result", min_size::kWaitResult); !checked)
    return checked.error();
  if (token == 0) return FfiError::invalid_argument(std::string(kZeroUpdateToken));
  std::expected<WaitOutcome, FfiError> outcome = std::forward<Wait>(run_wait)(token);
  if (!outcome) return std::move(outcome).error();
  result->outcome = static_cast<std::uint32_t>(*outcome);
  result->reserved = 0;
  return CallOutcome::ok();
}

// Opens the output buffer, reads the snapshot and writes it as "health".
template <class Health>
CallOutcome health_body(JsonOutputBuffer* output, Health&& read_health) {
  auto view = open_json_output(output, "health");
  if (!view) return std::move(view).error();
  std::expected<HealthSnapshot, FfiError> snapshot = std::forward<Health>(read_health)();
  if (!snapshot) return std::move(snapshot).error();
  return write_json_output(*view, "health", [&](std::string& out) -> std::expected<void, std::string> {
    return snapshot->serialize(out);
  });
}

// An operation's result with its error mapped by `map`.
template <class T, class E, class Map>
std::expected<T, FfiError> mapped(std::expected<T, E> result, Map&& map) {
  if (!result) return std::unexpected(std::forward<Map>(map)(std::move(result).error()));
  return std::move(*result);
}

}  // namespace movra::ffi
