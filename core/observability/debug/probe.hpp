#pragma once
// Debug probes: how a component describes one kind of debug record (its
// module and event, whether it may be dropped under load, its context, and
// the functions that turn a payload into the record's JSON for each level of
// detail). A probe is a plain value; the recorder side turns it into a
// shared, immutable projector that travels with every queued record to the
// writer thread, where the projections run.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/value.hpp"

namespace movra {

// Which projection of a probe the writer applies; written into the manifest.
enum class DebugDetail : std::uint8_t { Summary = 0, Full = 1 };

// "summary" or "full".
[[nodiscard]] std::string_view to_text(DebugDetail detail) noexcept;

// A projection returns the record's JSON or a failure text.
using DebugProjectionResult = std::expected<json::Value, std::string>;

// Projection functions are called on the writer thread while producers may
// still hold the payload: they must be callable from any thread and keep no
// mutable state.
template <class T>
using DebugProjection = std::function<DebugProjectionResult(const T&)>;

// Shared, so every projector made from a probe uses the same function object
// (and whatever it captured).
template <class T>
using SharedDebugProjection = std::shared_ptr<const DebugProjection<T>>;

template <class T, class F>
[[nodiscard]] SharedDebugProjection<T> share_debug_projection(F&& function) {
  return std::make_shared<const DebugProjection<T>>(std::forward<F>(function));
}

// Texts shared between a probe, its projector and every queued record.
using SharedDebugText = std::shared_ptr<const std::string>;

[[nodiscard]] inline SharedDebugText share_debug_text(std::string_view text) {
  return std::make_shared<const std::string>(text);
}

struct DebugContext {
  // With module and event, keys the sample counter; never written into a record.
  std::optional<std::string> sample_source;
  std::optional<std::string> source;  // the record's "source" member
  std::optional<std::string> target;  // the record's "target" member
  bool always_record = false;         // exempts every value from the sample rule

  bool operator==(const DebugContext&) const = default;
};

// How a record's payload becomes an item of the session summary.
template <class T>
struct DebugSessionProjection {
  SharedDebugText section;      // summary key of the item's array
  SharedDebugText count_field;  // member that carries the item's update count
  std::shared_ptr<const std::function<std::string(const T&)>> key_function;
  // A stored item is replaced only by one with a greater order.
  std::shared_ptr<const std::function<std::uint64_t(const T&)>> order_function;
  SharedDebugProjection<T> value_projection;
};

// What does not depend on the payload type.
struct DebugProbeBase {
  // `context` with `sample_source` replaced by a copy of `sample_source`;
  // `source` and `target` are left as they are.
  [[nodiscard]] static DebugContext with_source(DebugContext context, std::string_view sample_source) {
    context.sample_source = std::string(sample_source);
    return context;
  }
};

template <class T>
struct DebugProbe : DebugProbeBase {
  DebugContext context;
  SharedDebugText module;  // selects "{module}.jsonl"; tested against the enabled modules
  SharedDebugText event;
  SharedDebugProjection<T> full_projection;     // used with DebugDetail::Full
  SharedDebugProjection<T> summary_projection;  // used with DebugDetail::Summary
  std::optional<DebugSessionProjection<T>> session_projection;
  // true: offered without waiting and dropped when the queue is full;
  // false: sent, waiting for room.
  bool lossy = false;

  // The texts are copied; no session projection. Cannot fail.
  [[nodiscard]] static DebugProbe create(std::string_view module, std::string_view event, bool lossy,
                                         DebugContext context, SharedDebugProjection<T> full_projection,
                                         SharedDebugProjection<T> summary_projection) {
    DebugProbe probe;
    probe.context = std::move(context);
    probe.module = share_debug_text(module);
    probe.event = share_debug_text(event);
    probe.full_projection = std::move(full_projection);
    probe.summary_projection = std::move(summary_projection);
    probe.lossy = lossy;
    return probe;
  }

  // The same with plain functions, each wrapped into a shared one.
  [[nodiscard]] static DebugProbe create(std::string_view module, std::string_view event, bool lossy,
                                         DebugContext context, DebugProjection<T> full_projection,
                                         DebugProjection<T> summary_projection) {
    return create(module, event, lossy, std::move(context),
                  std::make_shared<const DebugProjection<T>>(std::move(full_projection)),
                  std::make_shared<const DebugProjection<T>>(std::move(summary_projection)));
  }

  // The texts are copied; the caller stores the result into a probe's
  // `session_projection`.
  [[nodiscard]] static DebugSessionProjection<T> new_session_projection(
      std::string_view section, std::string_view count_field,
      std::function<std::string(const T&)> key_function,
      std::function<std::uint64_t(const T&)> order_function, DebugProjection<T> value_projection) {
    DebugSessionProjection<T> projection;
    projection.section = share_debug_text(section);
    projection.count_field = share_debug_text(count_field);
    projection.key_function =
        std::make_shared<const std::function<std::string(const T&)>>(std::move(key_function));
    projection.order_function =
        std::make_shared<const std::function<std::uint64_t(const T&)>>(std::move(order_function));
    projection.value_projection = std::make_shared<const DebugProjection<T>>(std::move(value_projection));
    return projection;
  }
};

}  // namespace movra
