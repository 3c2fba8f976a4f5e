// Exports of the topic family: subscriptions with C callbacks, the latest
// value into a caller's buffer, and writes and clears of writable topics.
// Which topics exist and what they carry is the public topic table's; these
// exports own the records, the order of the checks and the statuses.
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors/refusal.hpp"
#include "core/sdk_runtime/sdk_runtime.hpp"
#include "core/text/debug_quote.hpp"
#include "core/text/utf8.hpp"
#include "ffi-core/abi.hpp"
#include "ffi-core/feature_error_mapping.hpp"
#include "ffi-core/runtime_error_mapping.hpp"
#include "ffi/boundary/call_boundary.hpp"
#include "ffi/boundary/records.hpp"
#include "ffi/state/public_topics.hpp"
#include "ffi/state/public_topics_glove.hpp"
#include "ffi/state/subscriptions.hpp"
#include "movra/movra.h"

using namespace movra;
using namespace movra::ffi;

namespace {

using Instance = std::shared_ptr<SdkInstance>;

// Owns copies of the query's text, so it does not depend on the caller's record after decoding.
struct QueryFields {
  std::string topic;
  std::string source;
  std::optional<std::string> target;

  // The view borrows from this object and must not be kept across a move or destruction of it. An
  // absent target gives nullopt, not an empty view.
  [[nodiscard]] std::optional<std::string_view> target_view() const {
    if (!target) return std::nullopt;
    return std::string_view(*target);
  }
};

// The first fault of `bytes` as UTF-8: what is wrong and at which byte.
std::expected<void, std::string> check_utf8(std::string_view bytes) {
  // first_utf8_fault returns the length when it finds no fault. For 5 bytes with the fault at
  // offset 2, `at` is 2 and the message says byte 2, counted from zero.
  const std::size_t at = text::first_utf8_fault(bytes);
  if (at != bytes.size()) return std::unexpected("Invalid UTF-8 string at byte " + std::to_string(at));
  return {};
}

// One text field of a query or write record.
std::expected<std::string, FfiError> decode_query_field(const FfiBytes& field, std::string_view label) {
  // The order decides which fault is reported: pointer and length first, then UTF-8, then
  // emptiness. `label` names the field in the last two messages.
  auto bytes = abi_bytes(field.data, field.length);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (auto valid = check_utf8(*bytes); !valid) {
    return std::unexpected(
        FfiError::invalid_argument("invalid " + std::string(label) + ": " + valid.error()));
  }
  if (bytes->empty())
    return std::unexpected(FfiError::invalid_argument(std::string(label) + " must not be empty"));
  return std::string(*bytes);
}

// A template because TopicQuery and TopicWrite are different records with the same three text
// fields. Topic is decoded before source and source before target, so the first bad one in that
// order is reported.
template <class Record>
std::expected<QueryFields, FfiError> decode_fields(const Record& record) {
  QueryFields fields;
  auto topic = decode_query_field(record.topic, "topic");
  if (!topic) return std::unexpected(std::move(topic).error());
  fields.topic = std::move(*topic);
  auto source = decode_query_field(record.source, "source");
  if (!source) return std::unexpected(std::move(source).error());
  fields.source = std::move(*source);
  // Length 0 means no target was given, so it skips the "must not be empty" refusal that topic and
  // source get. The target's data pointer is not looked at in that case.
  if (record.target.length != 0) {
    auto target = decode_query_field(record.target, "target");
    if (!target) return std::unexpected(std::move(target).error());
    fields.target = std::move(*target);
  }
  return fields;
}

// The record check must come first, since load_record reads through the caller's pointer.
std::expected<QueryFields, FfiError> parse_topic_query(const TopicQuery* query) {
  if (auto checked = check_record(query, "topic query", min_size::kTopicQuery); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  return decode_fields(load_record(*query));
}

// The query text is copied but `value` is just a view of the caller's bytes, so it has to be used
// up before the exported call returns.
struct WriteFields {
  QueryFields query;
  std::string_view value;
};

std::expected<WriteFields, FfiError> parse_topic_write(const TopicWrite* write) {
  if (auto checked = check_record(write, "topic write", min_size::kTopicWrite); !checked) {
    return std::unexpected(std::move(checked).error());
  }
  const TopicWrite record = load_record(*write);
  auto fields = decode_fields(record);
  if (!fields) return std::unexpected(std::move(fields).error());
  // The value gets no UTF-8 or emptiness check here, unlike the text fields; judging its content
  // is left to the topic's write handler.
  auto value = abi_bytes(record.value.data, record.value.length);
  if (!value) return std::unexpected(std::move(value).error());
  return WriteFields{std::move(*fields), *value};
}

// decode_query_field has ruled out empty and malformed text; this adds the rules of SourceId and
// reports a breach as InvalidArgument with its message.
std::expected<SourceId, FfiError> source_segment(const std::string& source) {
  auto id = SourceId::create(source);
  if (!id) return std::unexpected(FfiError::invalid_argument(id.error().message()));
  return std::move(*id);
}

// A subscription to an output the source does not have would wait for
// ever: refused like an unknown source, with the source's configured
// targets as the candidates. The built-in skeleton is every sided glove's,
// on its own side only; a source the catalog does not list is left to the
// steps that follow.
std::optional<FfiError> unknown_target(const RuntimeGuard& guard, const SourceId& source,
                                       const TargetId& target) {
  // Checked before the catalog because the skeleton target need not be among a source's configured
  // targets. The comparison is with the target resolved for this very source, so another side's
  // skeleton is not let through here.
  if (auto skeleton = resolve_skeleton_target(source.text(), "skeleton"); skeleton && *skeleton == target)
    return std::nullopt;
  for (const DeviceCatalogSource& entry : guard.core().device_catalog) {
    // The first entry with this source id decides, since the code below returns either way.
    if (entry.source_id != source.text()) continue;
    std::vector<std::string> candidates;
    for (const DeviceCatalogTarget& configured : entry.targets) {
      // Candidates are gathered while searching and dropped on a match. With targets a and b,
      // asking for b returns nullopt, while asking for c gives NotFound listing a and b.
      if (configured.target_id == target) return std::nullopt;
      candidates.push_back(bounded_escaped(configured.target_id.text()));
    }
    return FfiError::NotFound{.message = "target not found: " + bounded_escaped(target.text()),
                              .selector_kind = "target",
                              .candidates = listed_candidates(std::move(candidates)),
                              .selector_value = bounded_escaped(target.text())};
  }
  return std::nullopt;
}

// Steps that run under the source scope; `out_subscription` is written
// before activation so the first callback can already rely on it.
// A failed device subscription: the glove's own control error when one
// stands among the causes, else a lifecycle error of the runtime.
FfiError device_subscription_error(RobotSystemError error) {
  // The search has to come before the error is moved on the next line, because `control` points
  // into it.
  if (const auto* control = find_cause<GloveControlError>(error)) return glove_control_error(*control);
  return map_runtime_error(SdkRuntimeError(SdkRuntimeError::Lifecycle{std::move(error)}));
}

// Takes the source scope by value and holds it as `entered` to the end, so the checks, the
// subscribing and the epoch update happen under one scope. Refusals before the lambda change
// nothing; from the lambda on, device state may have changed, so its outcome is kept until the
// epoch has been dealt with.
CallOutcome create_topic_subscription(SourceScope scope, const QueryFields& query, PublicTopicReader reader,
                                      DeliveryPolicy policy, movra_topic_callback callback, void* user_data,
                                      SdkHandle sdk, movra_subscription_handle* out_subscription) {
  // The scope is moved away on the next line, yet the runtime is needed again at the end, so a
  // shared pointer is taken first.
  const std::shared_ptr<SdkRuntime> runtime = scope.runtime();
  auto entered = runtime->enter_source_scope(std::move(scope));
  if (!entered) return map_runtime_error(entered.error());
  const SourceId& source = entered->source();
  RobotSystem& system = entered->guard().system();
  // The scope lets a source without a scope entry pass, and the system's
  // device subscription treats an unknown source as a broken invariant:
  // refuse plain bad input here, before anything is made.
  if (system.physical_source(source) == nullptr)
    return source_not_found("source not found: " + bounded_escaped(source.text()), source,
                            system.device_order());
  // Applies when the reader asks for a configured target and the topic carries one. For a topic
  // without a target target_id() is null, and the check is skipped.
  if (const TargetId* target = reader.topic.identity().target_id();
      reader.configured_target && target != nullptr) {
    if (auto refused = unknown_target(entered->guard(), source, *target)) return std::move(*refused);
  }

  // Called on the spot, so that its early returns leave the lambda and not the function: a failure
  // part-way still reaches the epoch update below.
  auto subscribed = [&]() -> CallOutcome {
    auto observer =
        topic_callback_observer(system.debug_trace(), query.topic, query.source, query.target_view());
    const SystemContext context(system);
    // The device is subscribed before the topic, and both need `reader`: its topic is read here
    // and the whole reader is moved into the call below. Swapping the two would read a moved-from
    // object.
    if (auto device = context.subscribe_device(source, reader.topic); !device) {
      return device_subscription_error(std::move(device).error());
    }
    auto handle = invoke_topic_subscriber(
        std::move(reader), context, policy,
        TopicDeliveryContext{.user_data = user_data, .callback = callback, .observer = std::move(observer)});
    if (!handle) return std::move(handle).error();
    // Registering under `sdk` is what lets unsubscribe find the entry later, as its lookup takes
    // the same pair of instance handle and subscription handle.
    auto registered = ffi_subscription_registry().register_subscription(
        sdk, std::make_shared<SubscriptionHandle>(std::move(*handle)));
    *out_subscription = registered.handle;
    // Activation goes through the registry's shared subscription, since the local handle has been
    // moved from.
    registered.subscription->activate();
    return CallOutcome::ok();
  }();
  // Subscribing may have enabled a stream that a runtime task of the source
  // waits for; a wait for the next update must see that at once.
  (void)runtime->advance_epoch_if_tasks_changed(entered->guard(), source);
  return subscribed;
}

// The readable topic a query names, and its source as an identifier: the
// steps subscribe and latest share, with their first refusal.
struct ReadableQuery {
  // The source is held twice: as text in `fields`, which the delivery observer uses, and as the
  // checked identifier in `source`, which the source scope needs.
  QueryFields fields;
  PublicTopicReader reader;
  SourceId source;
};

// The first refusal wins, in this order: record and text fields, topic table, topic with its
// source and target, source identifier. A query with an unknown topic and a malformed source id
// therefore reports whatever resolve_readable_topic says. Nothing of the instance is touched, so a
// failure leaves no trace.
std::expected<ReadableQuery, FfiError> resolve_readable_query(const TopicQuery* query) {
  auto fields = parse_topic_query(query);
  if (!fields) return std::unexpected(std::move(fields).error());
  auto table = public_topic_table();
  if (!table) return std::unexpected(std::move(table).error());
  auto reader = resolve_readable_topic(**table, fields->topic, fields->source, fields->target_view());
  if (!reader) return std::unexpected(std::move(reader).error());
  auto source = source_segment(fields->source);
  if (!source) return std::unexpected(std::move(source).error());
  return ReadableQuery{std::move(*fields), std::move(*reader), std::move(*source)};
}

CallOutcome subscribe(const Instance& instance, SdkHandle sdk, const TopicQuery* query,
                      movra_topic_callback callback, void* user_data,
                      movra_subscription_handle* out_subscription, bool once) {
  // Checked before all else because the next line writes through it. From then on the refusals
  // below leave the caller with handle 0 and not an old value.
  if (out_subscription == nullptr) return FfiError::invalid_argument("out_subscription is null");
  *out_subscription = 0;
  if (callback == nullptr) return FfiError::invalid_argument("topic callback is null");
  auto resolved = resolve_readable_query(query);
  if (!resolved) return std::move(resolved).error();
  // Copied out before the call below, which moves the reader: argument evaluation order is
  // unspecified, so reading reader.policy there could see a moved-from object. `once` replaces the
  // topic's own policy altogether.
  const DeliveryPolicy policy = once ? DeliveryPolicy::once() : resolved->reader.policy;
  return create_topic_subscription(SourceScope::create(instance->body().shared_runtime(), resolved->source),
                                   resolved->fields, std::move(resolved->reader), policy, callback, user_data,
                                   sdk, out_subscription);
}

// Ends the subscription first, then drops it from the registry, then zeroes the caller's handle.
// The lookup takes `sdk` too, so the handle is looked up for this instance.
CallOutcome unsubscribe(SdkHandle sdk, movra_subscription_handle* in_out_subscription) {
  if (in_out_subscription == nullptr) return FfiError::invalid_argument("in_out_subscription is null");
  FfiSubscriptionRegistry& registry = ffi_subscription_registry();
  auto subscription = registry.lookup_subscription(sdk, *in_out_subscription);
  if (!subscription) return std::move(subscription).error();
  // On failure the function returns with the registry entry and the caller's handle both intact,
  // so the handle still names the subscription.
  if (auto ended = (*subscription)->unsubscribe(); !ended)
    return FfiError::invalid_state(ended.error().message());
  // Must precede the zeroing, which would otherwise pass handle 0 to the registry.
  registry.unregister_subscription(sdk, *in_out_subscription);
  *in_out_subscription = 0;
  return CallOutcome::ok();
}

// Checks the caller's record and empties its output fields, so that it reads
// as empty after any later failure.
std::expected<void, FfiError> open_topic_record(movra_topic_record* record) {
  // Tests run before the first write, so a refused record is left as the caller made it.
  if (auto checked = check_record(record, "topic record", min_size::kTopicRecord); !checked) return checked;
  if (auto length = check_abi_length(record->capacity); !length) return length;
  // A null buffer is allowed with capacity 0; null with a capacity of 16, say, is refused.
  if (record->data == nullptr && record->capacity > 0) {
    return std::unexpected(FfiError::invalid_argument("topic record data is null"));
  }
  // Clears from topic_sequence up to, but not including, data, so the caller's buffer pointer
  // survives. The range follows the field order of TopicRecord: a field placed between the two is
  // cleared as well. The bytes in the buffer are not cleared; length 0 marks them as no value.
  std::memset(reinterpret_cast<unsigned char*>(record) + offsetof(TopicRecord, topic_sequence), 0,
              offsetof(TopicRecord, data) - offsetof(TopicRecord, topic_sequence));
  record->length = 0;
  return {};
}

CallOutcome latest(const Instance& instance, const TopicQuery* query, movra_topic_record* record) {
  // The record is opened before the query is parsed, so that even a malformed query leaves an
  // empty record and not the previous value.
  if (auto opened = open_topic_record(record); !opened) return std::move(opened).error();
  auto resolved = resolve_readable_query(query);
  if (!resolved) return std::move(resolved).error();
  auto status = read_latest_topic_value(
      SourceScope::create(instance->body().shared_runtime(), resolved->source), resolved->reader, *record);
  if (!status) return std::move(status).error();
  // The reader's own status is passed on, not a fixed ok, so a read can complete with a status the
  // caller has to look at.
  return CallOutcome::completed(*status);
}

CallOutcome set(const Instance& instance, const TopicWrite* write) {
  auto fields = parse_topic_write(write);
  if (!fields) return std::move(fields).error();
  auto table = public_topic_table();
  if (!table) return std::move(table).error();
  const QueryFields& query = fields->query;
  // Resolved by topic and target alone; unlike the readable path, no SourceId is made here and the
  // handler receives the source as text.
  auto handlers = resolve_writable_topic(**table, query.topic, query.target_view());
  if (!handlers) return std::move(handlers).error();
  // The handler gets views into `fields` and into the caller's bytes, together with a shared
  // pointer to the runtime. The views end with this call, so a handler that keeps the value must
  // copy it.
  auto written =
      handlers->write(instance->body().shared_runtime(), query.source, query.target_view(), fields->value);
  if (!written) return std::move(written).error();
  return CallOutcome::ok();
}

// Takes a plain query, as there is no value to pass. The steps match `set` up to the handlers, so
// the same unknown topic or target is refused in the same way.
CallOutcome clear(const Instance& instance, const TopicQuery* query) {
  auto fields = parse_topic_query(query);
  if (!fields) return std::move(fields).error();
  auto table = public_topic_table();
  if (!table) return std::move(table).error();
  auto handlers = resolve_writable_topic(**table, fields->topic, fields->target_view());
  if (!handlers) return std::move(handlers).error();
  // Clear is optional for a writable topic. An empty handler is refused by name here, since the
  // call below needs one.
  if (!handlers->clear) {
    return FfiError::invalid_argument(fields->topic + " does not support clear");
  }
  auto cleared = handlers->clear(instance->body().shared_runtime(), fields->source, fields->target_view());
  if (!cleared) return std::move(cleared).error();
  return CallOutcome::ok();
}

}  // namespace

extern "C" {

MOVRA_API movra_status movra_sdk_topic_subscribe(movra_sdk_handle sdk, const movra_topic_query* query,
                                                 movra_topic_callback callback, void* user_data,
                                                 movra_subscription_handle* out_subscription) {
  // `sdk` is passed along with the instance because the registry files the subscription under the
  // handle, not under the object.
  return ffi_call_boundary(HandleUse::Admit, sdk, [&](const Instance& instance) {
    return subscribe(instance, sdk, query, callback, user_data, out_subscription, false);
  });
}

MOVRA_API movra_status movra_sdk_topic_subscribe_once(movra_sdk_handle sdk, const movra_topic_query* query,
                                                      movra_topic_callback callback, void* user_data,
                                                      movra_subscription_handle* out_subscription) {
  // Differs from the plain subscribe in the last argument alone, which swaps the topic's policy
  // for DeliveryPolicy::once().
  return ffi_call_boundary(HandleUse::Admit, sdk, [&](const Instance& instance) {
    return subscribe(instance, sdk, query, callback, user_data, out_subscription, true);
  });
}

MOVRA_API movra_status movra_sdk_topic_unsubscribe(movra_sdk_handle sdk,
                                                   movra_subscription_handle* in_out_subscription) {
  // The lambda takes no instance: unsubscribing works through the registry and the handles, yet
  // the call is admitted like the others.
  return ffi_call_boundary(HandleUse::Admit, sdk, [&] { return unsubscribe(sdk, in_out_subscription); });
}

MOVRA_API movra_status movra_sdk_topic_latest(movra_sdk_handle sdk, const movra_topic_query* query,
                                              movra_topic_record* record) {
  return ffi_call_boundary(HandleUse::Admit, sdk,
                           [&](const Instance& instance) { return latest(instance, query, record); });
}

MOVRA_API movra_status movra_sdk_topic_set(movra_sdk_handle sdk, const movra_topic_write* write) {
  // The value's bytes belong to the caller and have to stay unchanged until this returns, as they
  // are read through a view.
  return ffi_call_boundary(HandleUse::Admit, sdk,
                           [&](const Instance& instance) { return set(instance, write); });
}

MOVRA_API movra_status movra_sdk_topic_clear(movra_sdk_handle sdk, const movra_topic_query* query) {
  return ffi_call_boundary(HandleUse::Admit, sdk,
                           [&](const Instance& instance) { return clear(instance, query); });
}
}
