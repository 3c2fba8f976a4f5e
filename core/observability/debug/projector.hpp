#pragma once
// Debug payload projectors: the type-erased face through which the writer
// thread sees every queued payload. Producers never build JSON; they hand the
// recorder a shared payload with the shared projector that knows its type,
// and the writer projects it here, one record at a time, with any failure
// inside a projection contained and reported instead of ending the writer.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

#include "core/json/value.hpp"
#include "core/observability/debug/failure.hpp"
#include "core/observability/debug/payload.hpp"
#include "core/observability/debug/probe.hpp"
#include "core/observability/debug/session_items.hpp"

namespace movra {

inline constexpr std::string_view kDebugPayloadMismatch = "typed Debug payload does not match its projector";
inline constexpr std::string_view kDebugSessionPayloadMismatch =
    "typed Debug payload does not match its session projector";
inline constexpr std::string_view kDebugProjectionPanicked = "Debug projection panicked";

// Immutable once built and shared between producer threads and the writer.
class DebugProjector {
 public:
  virtual ~DebugProjector() = default;

  [[nodiscard]] virtual std::string_view module() const noexcept = 0;
  [[nodiscard]] virtual std::string_view event() const noexcept = 0;
  [[nodiscard]] virtual std::optional<std::string_view> source() const noexcept = 0;
  [[nodiscard]] virtual std::optional<std::string_view> target() const noexcept = 0;
  // The payload's JSON for `detail`, or an error text. Any JSON value; the
  // record line wraps a non-object as {"value": v}.
  [[nodiscard]] virtual DebugProjectionResult project(const DebugPayload& payload,
                                                      DebugDetail detail) const = 0;
  // The payload's session item; nothing when the projector has no session
  // projection.
  [[nodiscard]] virtual std::expected<std::optional<DebugSessionItem>, std::string> project_session(
      const DebugPayload& payload) const = 0;
};

// The projector for payloads of type P, made from a probe.
template <class P>
class TypedDebugProjector final : public DebugProjector {
 public:
  // Takes over the probe's texts, projections and session projection; the
  // context's source and target become shared texts; its sample source is
  // not part of the projector. Nothing is projected here.
  explicit TypedDebugProjector(DebugProbe<P> probe)
      : module_(std::move(probe.module)),
        event_(std::move(probe.event)),
        full_projection_(std::move(probe.full_projection)),
        summary_projection_(std::move(probe.summary_projection)),
        source_(probe.context.source ? share_debug_text(*probe.context.source) : nullptr),
        target_(probe.context.target ? share_debug_text(*probe.context.target) : nullptr),
        session_projection_(std::move(probe.session_projection)) {}

  [[nodiscard]] static std::shared_ptr<const TypedDebugProjector> from_probe(DebugProbe<P> probe) {
    return std::make_shared<const TypedDebugProjector>(std::move(probe));
  }

  std::string_view module() const noexcept override { return *module_; }
  std::string_view event() const noexcept override { return *event_; }
  std::optional<std::string_view> source() const noexcept override { return text_of(source_); }
  std::optional<std::string_view> target() const noexcept override { return text_of(target_); }

  DebugProjectionResult project(const DebugPayload& payload, DebugDetail detail) const override {
    const P* value = payload.get_if<P>();
    if (value == nullptr) return std::unexpected(std::string(kDebugPayloadMismatch));
    const auto& projection = detail == DebugDetail::Full ? full_projection_ : summary_projection_;
    return (*projection)(*value);
  }

  std::expected<std::optional<DebugSessionItem>, std::string> project_session(
      const DebugPayload& payload) const override {
    if (!session_projection_) return std::optional<DebugSessionItem>();
    const P* value = payload.get_if<P>();
    if (value == nullptr) return std::unexpected(std::string(kDebugSessionPayloadMismatch));
    DebugSessionItem item;
    item.section = *session_projection_->section;
    item.count_field = *session_projection_->count_field;
    item.key = (*session_projection_->key_function)(*value);
    item.order = (*session_projection_->order_function)(*value);
    auto projected = (*session_projection_->value_projection)(*value);
    if (!projected) return std::unexpected(std::move(projected.error()));
    item.value = std::move(*projected);
    return std::optional<DebugSessionItem>(std::move(item));
  }

 private:
  static std::optional<std::string_view> text_of(const SharedDebugText& text) noexcept {
    if (!text) return std::nullopt;
    return std::string_view(*text);
  }

  SharedDebugText module_;
  SharedDebugText event_;
  SharedDebugProjection<P> full_projection_;
  SharedDebugProjection<P> summary_projection_;
  SharedDebugText source_;  // null when absent
  SharedDebugText target_;  // null when absent
  std::optional<DebugSessionProjection<P>> session_projection_;
};

// One record on its way to the writer: no JSON, no time, just the shared
// payload, the shared projector and the record's sequence number.
struct QueuedDebugRecord {
  DebugPayload payload;
  std::shared_ptr<const DebugProjector> projector;
  std::uint64_t sequence = 0;
};

// What a projected record leaves besides its line: the session item, when
// its projector has a session projection.
struct PreparedDebugRecord {
  std::optional<DebugSessionItem> session_item;
};

// What run_debug_projection reads of the session.
struct DebugWriterContext {
  std::string_view session_id;
  DebugDetail detail;
  DebugFailureReport failures;
};

// Projects one record (the regular projection, then the session one) under
// a guard that turns an exception inside either into "Debug projection
// panicked", and appends its record line (read the clock now) to `lines`,
// the text of the projector's module file. A failure is recorded with the
// context "projection", appends nothing and yields nothing. The record's
// payload and projector references are released before returning, on every
// path.
[[nodiscard]] std::optional<PreparedDebugRecord> run_debug_projection(const DebugWriterContext& context,
                                                                      QueuedDebugRecord record,
                                                                      std::string& lines);

// The summary element of one stored entry: a copy of its value object with
// the member named by its count field set to its update count. Stops with
// "session item projection must be an object" for any other value.
[[nodiscard]] json::Value session_item_summary_element(const DebugSessionItemEntry& entry);

}  // namespace movra
