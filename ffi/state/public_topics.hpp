#pragma once
// The public topic table: which named topics an application may read,
// subscribe to, write or clear through the C interface, and for each the
// typed slot behind it. The exports look a name up here and never know a
// value type; everything typed (the slot, the JSON writer, the delivery to
// the C callback) is built by the topic's handlers from the helpers below.
//
// The table is process-wide and built once, on first use, from the glove's
// registrations (tests may install a builder of their own:
// PublicTopicsTestAccess); a failed build is remembered and returned on
// every later use.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/models/diagnostics.hpp"
#include "core/observability/debug/observer.hpp"
#include "core/sdk_runtime/sdk_runtime.hpp"
#include "core/system/robot_system.hpp"
#include "core/topic/topic.hpp"
#include "core/topic_pubsub/delivery_policy.hpp"
#include "core/topic_pubsub/diagnostics_sink.hpp"
#include "core/topic_pubsub/subscription_handle.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"
#include "ffi-core/ffi_error.hpp"
#include "movra/movra.h"

namespace movra::ffi {

inline constexpr std::string_view kTopicSerializationErrorCode = "ffi_topic_serialization_error";
inline constexpr std::string_view kTopicSerializationErrorMessage =
    "failed to serialize a public topic callback value";

// Writes one value of a topic's type as JSON text into `out` (empty on
// entry); an error is the writer's own description.
template <class T>
using TopicJsonWriter = std::function<std::expected<void, std::string>(const T&, std::string& out)>;

// A value's JSON text or Internal "failed to serialize topic value: {error}".
template <class T>
std::expected<std::string, FfiError> write_topic_json(const TopicJsonWriter<T>& writer, const T& value) {
  std::string text;
  text.reserve(128);
  if (auto written = writer(value, text); !written) {
    return std::unexpected(FfiError::internal("failed to serialize topic value: " + written.error()));
  }
  return text;
}

// One serialized sample.
struct TopicDelivery {
  std::optional<double> source_time;
  std::string json;
  double observed_at = 0.0;
  std::uint64_t topic_sequence = 0;
};

// The debug record of one delivery to a C callback ("delivery" /
// "topic_callback"); it owns the delivered JSON text.
struct CallbackDeliverySummary {
  std::optional<double> source_time;
  std::string json;
  double observed_at = 0.0;
  std::uint64_t topic_sequence = 0;
  bool callback_succeeded = true;
};

using TopicCallbackObserver = DebugObserver<CallbackDeliverySummary>;

// The summary's members in byte order: "byte_count", "callback_succeeded",
// "observed_at", "source_time" (null when absent), "topic" (the public
// name), "topic_sequence"; with `full` also "value", the text parsed back
// (an error when it is not JSON).
[[nodiscard]] DebugProjectionResult project_callback_delivery(const CallbackDeliverySummary& summary,
                                                              std::string_view topic, bool full);

// The observer of one subscription's deliveries: lossy, sampled like any
// other record of its source, with the subscription's source and target as
// context. Null when the trace is off or leaves the "delivery" module out.
[[nodiscard]] std::shared_ptr<const TopicCallbackObserver> topic_callback_observer(
    const DebugTraceRecorder& recorder, std::string_view topic, std::string_view source,
    std::optional<std::string_view> target);

// What one subscription hands to its callback; owned by its worker.
struct TopicDeliveryContext {
  void* user_data = nullptr;
  movra_topic_callback callback = nullptr;
  std::shared_ptr<const TopicCallbackObserver> observer;  // may be null
};

// Fills a callback record on the stack and calls the callback once. The
// record and the text are valid for that call only; nothing is read back.
// The text then goes to the context's observer, when there is one.
void deliver_topic_record(const TopicDeliveryContext& context, TopicDelivery delivery) noexcept;

// The sample callback of one subscription: serializes each value the policy
// hands over, on the worker thread, and delivers it; a value that cannot be
// written is reported as one diagnostic and skipped.
template <class T>
class TopicValueDelivery {
 public:
  TopicValueDelivery(std::string topic_key, std::string source_label, std::optional<std::string> target_label,
                     TopicJsonWriter<T> writer, TopicDeliveryContext context,
                     DiagnosticsHubHandle diagnostics)
      : topic_key_(std::move(topic_key)),
        source_label_(std::move(source_label)),
        target_label_(std::move(target_label)),
        writer_(std::move(writer)),
        context_(std::move(context)),
        diagnostics_(std::move(diagnostics)) {}

  void operator()(const SharedTopicSample<T>& sample) const {
    auto json = write_topic_json(writer_, *sample->value);
    if (!json) {
      report_serialization_error(json.error().message());
      return;
    }
    deliver_topic_record(context_, TopicDelivery{.source_time = sample->source_time,
                                                 .json = std::move(*json),
                                                 .observed_at = sample->observed_at,
                                                 .topic_sequence = sample->topic_sequence});
  }

 private:
  void report_serialization_error(std::string error) const {
    if (!diagnostics_) return;
    json::Object fields;
    fields["error"] = std::move(error);
    fields["topic_key"] = topic_key_;
    DiagnosticEvent event = DiagnosticEvent::create(
        DiagnosticLevel::Error, kTopicSerializationErrorCode, kTopicSerializationErrorMessage, std::nullopt,
        std::optional<std::string>(source_label_), std::move(fields));
    event.target = target_label_;
    diagnostics_->emit(std::move(event));
  }

  std::string topic_key_;
  std::string source_label_;
  std::optional<std::string> target_label_;
  TopicJsonWriter<T> writer_;
  TopicDeliveryContext context_;
  DiagnosticsHubHandle diagnostics_;
};

using TopicLatestFunction =
    std::function<std::expected<std::optional<TopicDelivery>, FfiError>(const SystemContext& system)>;
using TopicSubscribeFunction = std::function<std::expected<SubscriptionHandle, FfiError>(
    const SystemContext& system, DeliveryPolicy policy, TopicDeliveryContext context)>;

// What a readable topic's read handler yields for one source (and target).
struct PublicTopicReader {
  DeliveryPolicy policy;
  Topic topic;  // the internal topic behind the public name
  TopicLatestFunction latest;
  TopicSubscribeFunction subscribe;
  // The topic's target is one of its source's outputs, which are published
  // only for the targets the configuration gives the source (and for the
  // built-in skeleton): a subscription to any other is refused.
  bool configured_target = false;
};

// Source, then the target when one was given (already checked against the
// topic's target rule).
using PublicTopicReadHandler = std::function<std::expected<PublicTopicReader, FfiError>(
    std::string_view source, std::optional<std::string_view> target)>;
// Called without any lock of the SDK held; takes what it needs itself.
using PublicTopicWriteHandler = std::function<std::expected<void, FfiError>(
    const std::shared_ptr<SdkRuntime>& runtime, std::string_view source,
    std::optional<std::string_view> target, std::string_view value)>;
using PublicTopicClearHandler = std::function<std::expected<void, FfiError>(
    const std::shared_ptr<SdkRuntime>& runtime, std::string_view source,
    std::optional<std::string_view> target)>;

struct PublicTopicEntry {
  bool requires_target = false;
  PublicTopicReadHandler read;    // empty: not readable
  PublicTopicWriteHandler write;  // empty (with clear): not writable
  PublicTopicClearHandler clear;

  [[nodiscard]] static PublicTopicEntry readable(PublicTopicReadHandler read, bool requires_target = false) {
    PublicTopicEntry entry;
    entry.requires_target = requires_target;
    entry.read = std::move(read);
    return entry;
  }
  [[nodiscard]] static PublicTopicEntry writable(PublicTopicWriteHandler write,
                                                 PublicTopicClearHandler clear = {}) {
    PublicTopicEntry entry;
    entry.write = std::move(write);
    entry.clear = std::move(clear);
    return entry;
  }
};

// One topic as a feature registers it; the texts are static.
struct PublicTopicRegistration {
  std::string_view name;
  std::string_view owner;  // the registering feature, e.g. "glove"
  PublicTopicEntry entry;
};

class PublicTopicTable {
 public:
  // Internal (status 5), in this order: "public topic registration has an
  // empty name", "... has an empty owner: {name}", "... has no
  // capabilities: {name}" (neither readable nor writable), "duplicate
  // public topic registration: {name} (owners: {first}, {second})".
  [[nodiscard]] std::expected<void, FfiError> insert(PublicTopicRegistration registration);
  // An exact byte match of the name; allocates nothing.
  [[nodiscard]] const PublicTopicEntry* find(std::string_view name) const {
    const auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second.entry;
  }
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }

 private:
  struct Registered {
    std::string_view owner;
    PublicTopicEntry entry;
  };
  std::map<std::string, Registered, std::less<>> entries_;
};

// PublicTopicTable::insert.
[[nodiscard]] inline std::expected<void, FfiError> insert_public_topic(PublicTopicTable& table,
                                                                       PublicTopicRegistration registration) {
  return table.insert(std::move(registration));
}

// A table of `registrations` in their order; the first refused one fails it.
[[nodiscard]] std::expected<PublicTopicTable, FfiError> build_public_topic_table(
    std::span<const PublicTopicRegistration> registrations);

// The table, built on first use (the same result ever after).
[[nodiscard]] std::expected<std::shared_ptr<const PublicTopicTable>, FfiError> public_topic_table();

struct WritableTopic {
  PublicTopicWriteHandler write;
  PublicTopicClearHandler clear;
};

// The reader of `topic` for `source` and `target`, checking in order: the
// name is in the table, it is readable, the target rule; then the read
// handler's own errors. All InvalidArgument.
[[nodiscard]] std::expected<PublicTopicReader, FfiError> resolve_readable_topic(
    const PublicTopicTable& table, std::string_view topic, std::string_view source,
    std::optional<std::string_view> target);

// The handlers of a writable `topic`, with the same checks and
// "public topic is not writable: {topic}".
[[nodiscard]] std::expected<WritableTopic, FfiError> resolve_writable_topic(
    const PublicTopicTable& table, std::string_view topic, std::optional<std::string_view> target);

// Calls the reader's subscribe function once and lets go of the rest of it.
[[nodiscard]] std::expected<SubscriptionHandle, FfiError> invoke_topic_subscriber(
    PublicTopicReader reader, const SystemContext& system, DeliveryPolicy policy,
    TopicDeliveryContext context);

// Enters the scope (holding the runtime lock to the end), reads the newest
// sample and fills `record`, which open_topic_record has checked and zeroed:
// 9 without a sample (record untouched), 3 when the text does not fit
// (length set), else 0 with the text copied.
[[nodiscard]] std::expected<std::int32_t, FfiError> read_latest_topic_value(SourceScope scope,
                                                                            const PublicTopicReader& reader,
                                                                            movra_topic_record& record);

// The reader of a typed slot: `topic` in the system topic buffer, with value
// type T and its JSON writer. A slot already bound to another type is
// Internal "failed to store runtime operation: {topic error}".
template <NamedTopicValue T>
PublicTopicReader make_slot_topic_reader(Topic topic, DeliveryPolicy policy, TopicJsonWriter<T> writer) {
  auto slot_of =
      [topic](const SystemContext& system) -> std::expected<std::shared_ptr<TopicSlot<T>>, FfiError> {
    auto slot = system.topic_buffer()->template slot<T>(topic);
    if (!slot) {
      return std::unexpected(
          FfiError::internal("failed to store runtime operation: " + slot.error().message()));
    }
    return std::move(*slot);
  };
  // A read finds the slot and never makes one: a slot nobody published to
  // holds no sample, and any source or target text a caller names would
  // otherwise keep a slot for the instance's life.
  TopicLatestFunction latest =
      [topic, writer](const SystemContext& system) -> std::expected<std::optional<TopicDelivery>, FfiError> {
    auto slot = system.topic_buffer()->template existing_slot<T>(topic);
    if (!slot) {
      return std::unexpected(
          FfiError::internal("failed to store runtime operation: " + slot.error().message()));
    }
    if (!*slot) return std::optional<TopicDelivery>();
    const SharedTopicSample<T> sample = (*slot)->latest();
    if (!sample) return std::optional<TopicDelivery>();
    auto json = write_topic_json(writer, *sample->value);
    if (!json) return std::unexpected(std::move(json).error());
    return TopicDelivery{.source_time = sample->source_time,
                         .json = std::move(*json),
                         .observed_at = sample->observed_at,
                         .topic_sequence = sample->topic_sequence};
  };
  TopicSubscribeFunction subscribe =
      [slot_of, writer, topic](const SystemContext& system, DeliveryPolicy policy,
                               TopicDeliveryContext context) -> std::expected<SubscriptionHandle, FfiError> {
    auto slot = slot_of(system);
    if (!slot) return std::unexpected(std::move(slot).error());
    const TopicIdentity& identity = topic.identity();
    std::string source_label = identity.source_id() != nullptr ? identity.source_id()->text() : "system";
    std::optional<std::string> target_label;
    if (identity.target_id() != nullptr) target_label = identity.target_id()->text();
    DiagnosticsHubHandle hub = system.diagnostics().handle();
    auto delivery = std::make_shared<const TopicValueDelivery<T>>(
        topic.key(), std::move(source_label), std::move(target_label), writer, std::move(context), hub);
    return (*slot)->subscribe(
        std::move(hub), policy,
        SubscriberCallbacks<T>::create([delivery](SharedTopicSample<T> sample) { (*delivery)(sample); }));
  };
  return PublicTopicReader{.policy = policy,
                           .topic = std::move(topic),
                           .latest = std::move(latest),
                           .subscribe = std::move(subscribe)};
}

}  // namespace movra::ffi
