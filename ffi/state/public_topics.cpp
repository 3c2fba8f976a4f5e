// The public topic table's storage, its lookups and the two untyped steps
// of reading and delivering a topic value.
#include "ffi/state/public_topics.hpp"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/json/reader.hpp"
#include "core/text/debug_quote.hpp"
#include "ffi-core/runtime_error_mapping.hpp"
#include "ffi/state/public_topics_glove.hpp"
#include "ffi/state/testing/public_topics_access.hpp"

namespace movra::ffi {
namespace {

using BuiltTable = std::expected<std::shared_ptr<const PublicTopicTable>, FfiError>;

// The build runs once under the mutex; afterwards callers read the
// published result without taking it.
struct TableState {
  // Guards builder, results and the stores to published; only the first load in public_topic_table
  // goes without it.
  std::mutex mutex;
  // Empty until a test installs one; an empty builder selects the library's own table.
  PublicTopicTableBuilder builder;
  // Points at an element of results, or is null while nothing is built for the current builder. A
  // failed build is published just like a good one, so null never stands for failure.
  std::atomic<const BuiltTable*> published{nullptr};
  // Every result ever published, so one read by a late caller stays valid
  // after a test installs another builder.
  std::vector<std::unique_ptr<const BuiltTable>> results;
};

TableState& table_state() {
  static auto* state = new TableState();  // never destroyed: exports may run during exit
  return *state;
}

// The topics this library offers itself: the glove's.
std::expected<PublicTopicTable, FfiError> build_library_table() {
  return build_public_topic_table(glove_public_topic_registrations());
}

// Checks run in a fixed order: name, capability, then target rule, so a caller with several
// mistakes sees the earliest. The returned pointer refers into `table` and lasts only as long as
// that table does.
std::expected<const PublicTopicEntry*, FfiError> find_entry(const PublicTopicTable& table,
                                                            std::string_view topic,
                                                            std::optional<std::string_view> target,
                                                            bool writable) {
  const PublicTopicEntry* entry = table.find(topic);
  if (entry == nullptr) {
    // An unknown name is arbitrary caller text, hence the escaping here. The messages below use
    // the name as it is, because by then it has matched a registered key.
    return std::unexpected(FfiError::invalid_argument("unknown public topic: " + bounded_escaped(topic)));
  }
  // The flag picks which handler must be present, so a topic that can only be read fails a write
  // lookup here, and the reverse.
  if (writable ? !entry->write : !entry->read) {
    return std::unexpected(FfiError::invalid_argument(
        std::string(writable ? "public topic is not writable: " : "public topic is not readable: ") +
        std::string(topic)));
  }
  if (entry->requires_target && !target) {
    return std::unexpected(FfiError::invalid_argument(std::string(topic) + " requires a target"));
  }
  // A surplus target is refused rather than ignored. PublicTopicEntry::writable leaves
  // requires_target false, so an entry made that way refuses every target.
  if (!entry->requires_target && target) {
    return std::unexpected(FfiError::invalid_argument(std::string(topic) + " does not accept a target"));
  }
  return entry;
}

}  // namespace

// The table keeps its own copy of the name as the key, but the owner stays a view, so the owner
// text must outlive the table.
std::expected<void, FfiError> PublicTopicTable::insert(PublicTopicRegistration registration) {
  const std::string name(registration.name);
  if (name.empty()) return std::unexpected(FfiError::internal("public topic registration has an empty name"));
  if (registration.owner.empty()) {
    return std::unexpected(FfiError::internal("public topic registration has an empty owner: " + name));
  }
  if (!registration.entry.read && !registration.entry.write) {
    return std::unexpected(FfiError::internal("public topic registration has no capabilities: " + name));
  }
  // Checked before the emplace, which would otherwise keep the first entry and drop the second
  // without a word.
  if (const auto found = entries_.find(name); found != entries_.end()) {
    return std::unexpected(FfiError::internal("duplicate public topic registration: " + name +
                                              " (owners: " + std::string(found->second.owner) + ", " +
                                              std::string(registration.owner) + ")"));
  }
  entries_.emplace(name, Registered{.owner = registration.owner, .entry = std::move(registration.entry)});
  return {};
}

std::expected<PublicTopicTable, FfiError> build_public_topic_table(
    std::span<const PublicTopicRegistration> registrations) {
  PublicTopicTable table;
  for (const PublicTopicRegistration& registration : registrations) {
    // Each registration is copied out of the const span. On a refusal the partly filled table is
    // discarded, so callers get a whole table or an error.
    if (auto inserted = table.insert(registration); !inserted)
      return std::unexpected(std::move(inserted).error());
  }
  return table;
}

DebugProjectionResult project_callback_delivery(const CallbackDeliverySummary& summary,
                                                std::string_view topic, bool full) {
  json::Object fields;
  // Size of the JSON text in bytes, not characters: {"a":1} gives 7.
  fields["byte_count"] = static_cast<std::uint64_t>(summary.json.size());
  fields["callback_succeeded"] = summary.callback_succeeded;
  fields["observed_at"] = summary.observed_at;
  // A source time of 0.0 stays a number; only an absent one becomes null.
  fields["source_time"] = summary.source_time ? json::Value(*summary.source_time) : json::Value(nullptr);
  fields["topic"] = std::string(topic);
  fields["topic_sequence"] = summary.topic_sequence;
  if (full) {
    auto value = json::parse(summary.json);
    if (!value) return std::unexpected("delivered value is not JSON: " + value.error().message());
    fields["value"] = std::move(*value);
  }
  return json::Value(std::move(fields));
}

std::shared_ptr<const TopicCallbackObserver> topic_callback_observer(const DebugTraceRecorder& recorder,
                                                                     std::string_view topic,
                                                                     std::string_view source,
                                                                     std::optional<std::string_view> target) {
  // Leaves before anything is allocated, so a subscription made while the trace is off costs
  // nothing here.
  if (!recorder.is_active()) return nullptr;
  DebugContext context;
  context.sample_source = std::string(source);
  context.source = std::string(source);
  if (target) context.target = std::string(*target);
  // The projections run long after the caller's view may be gone, so both share this one owned
  // copy of the name.
  auto topic_name = std::make_shared<const std::string>(topic);
  auto probe = DebugProbe<CallbackDeliverySummary>::create(
      "delivery", "topic_callback", /*lossy=*/true, std::move(context),
      DebugProjection<CallbackDeliverySummary>([topic_name](const CallbackDeliverySummary& s) {
        return project_callback_delivery(s, *topic_name, true);
      }),
      DebugProjection<CallbackDeliverySummary>([topic_name](const CallbackDeliverySummary& s) {
        return project_callback_delivery(s, *topic_name, false);
      }));
  auto observer = recorder.observer(std::move(probe));
  if (!observer) return nullptr;
  return std::make_shared<const TopicCallbackObserver>(std::move(*observer));
}

// Since this is noexcept, an exception that escapes the callback ends the process.
void deliver_topic_record(const TopicDeliveryContext& context, TopicDelivery delivery) noexcept {
  movra_topic_record record;
  // Clears the whole record, padding included, so a field not set below reaches the callback as
  // zero.
  std::memset(&record, 0, sizeof record);
  record.abi_version = MOVRA_ABI_VERSION;
  record.struct_size = sizeof record;
  record.topic_sequence = delivery.topic_sequence;
  // An absent time and a real 0.0 look the same here; has_source_time tells them apart.
  record.source_time = delivery.source_time.value_or(0.0);
  record.observed_at = delivery.observed_at;
  record.has_source_time = delivery.source_time ? 1 : 0;
  // The callback sees a const record: the text is never written through.
  record.data = const_cast<char*>(delivery.json.data());
  record.capacity = delivery.json.size();
  record.length = delivery.json.size();
  // Must come before the observer step, which moves the text out and would leave the record's data
  // pointer stale.
  context.callback(&record, context.user_data);
  if (!context.observer) return;
  // The allocation below can throw, and letting that out of a noexcept function would terminate.
  try {
    context.observer->observe(std::make_shared<const CallbackDeliverySummary>(
        CallbackDeliverySummary{.source_time = delivery.source_time,
                                .json = std::move(delivery.json),
                                .observed_at = delivery.observed_at,
                                .topic_sequence = delivery.topic_sequence,
                                .callback_succeeded = true}));
  } catch (...) {
    // Out of memory for the summary: the trace loses this record only.
  }
}

std::expected<std::shared_ptr<const PublicTopicTable>, FfiError> public_topic_table() {
  TableState& state = table_state();
  // The acquire pairs with the release store below, so a thread that sees the pointer also sees
  // the finished result behind it.
  if (const BuiltTable* built = state.published.load(std::memory_order_acquire)) return *built;
  std::lock_guard lock(state.mutex);
  // Looks again under the lock: another thread may have published while this one waited, and
  // building twice would hand out two different tables.
  if (const BuiltTable* built = state.published.load(std::memory_order_acquire)) return *built;
  // Runs with the mutex held, so a builder must not call public_topic_table itself. If it throws,
  // nothing is published and the next call tries again.
  auto table = state.builder ? state.builder() : build_library_table();
  BuiltTable result = table ? BuiltTable(std::make_shared<const PublicTopicTable>(std::move(*table)))
                            : BuiltTable(std::unexpected(std::move(table).error()));
  // Stored before it is published, so the pointer has an owner from the start. When the vector
  // grows it moves the unique_ptrs, not the results, and published pointers stay valid.
  state.results.push_back(std::make_unique<const BuiltTable>(std::move(result)));
  state.published.store(state.results.back().get(), std::memory_order_release);
  return *state.results.back();
}

// Defined here, beside the table's state, which no other file sees.
void PublicTopicsTestAccess::set_table_builder(PublicTopicTableBuilder builder) {
  TableState& state = table_state();
  std::lock_guard lock(state.mutex);
  state.builder = std::move(builder);
  // Makes the next public_topic_table call build again with the new builder. Tables already handed
  // out are unaffected, as their holders share ownership.
  state.published.store(nullptr, std::memory_order_release);
}

std::expected<PublicTopicReader, FfiError> resolve_readable_topic(const PublicTopicTable& table,
                                                                  std::string_view topic,
                                                                  std::string_view source,
                                                                  std::optional<std::string_view> target) {
  auto entry = find_entry(table, topic, target, false);
  if (!entry) return std::unexpected(std::move(entry).error());
  // The source has not been looked at so far; judging it is left to the handler.
  return (*entry)->read(source, target);
}

std::expected<WritableTopic, FfiError> resolve_writable_topic(const PublicTopicTable& table,
                                                              std::string_view topic,
                                                              std::optional<std::string_view> target) {
  auto entry = find_entry(table, topic, target, true);
  if (!entry) return std::unexpected(std::move(entry).error());
  // Hands back copies of the handlers, so the caller need not keep the table. The clear handler
  // may be empty, since only write was checked.
  return WritableTopic{.write = (*entry)->write, .clear = (*entry)->clear};
}

std::expected<SubscriptionHandle, FfiError> invoke_topic_subscriber(PublicTopicReader reader,
                                                                    const SystemContext& system,
                                                                    DeliveryPolicy policy,
                                                                    TopicDeliveryContext context) {
  TopicSubscribeFunction subscribe = std::move(reader.subscribe);
  // Drops the read function and what it captured before subscribing. The policy used below is the
  // argument, not the reader's own.
  reader.latest = nullptr;
  return subscribe(system, policy, context);
}

std::expected<std::int32_t, FfiError> read_latest_topic_value(SourceScope scope,
                                                              const PublicTopicReader& reader,
                                                              movra_topic_record& record) {
  // Taken before the scope is moved away on the next line. Declared first, it is also destroyed
  // last, so the runtime outlives the entered scope.
  const std::shared_ptr<SdkRuntime> runtime = scope.runtime();
  auto entered = runtime->enter_source_scope(std::move(scope));
  if (!entered) return std::unexpected(map_runtime_error(entered.error()));
  const SystemContext system(entered->guard().system());
  auto latest = reader.latest(system);
  if (!latest) return std::unexpected(std::move(latest).error());
  // The outer layer is failure, the inner one absence: no sample yet is a status, not an error.
  if (!*latest) return to_c(FfiStatus::NoValue);
  const TopicDelivery& value = **latest;
  record.topic_sequence = value.topic_sequence;
  record.source_time = value.source_time.value_or(0.0);
  record.observed_at = value.observed_at;
  record.has_source_time = value.source_time ? 1 : 0;
  // Set before the size check so the caller learns the room needed. With 20 bytes of text and a
  // capacity of 16, length becomes 20, no text is copied and BufferTooSmall is returned; a retry
  // may meet a newer, longer sample.
  record.length = value.json.size();
  if (record.capacity < value.json.size()) return to_c(FfiStatus::BufferTooSmall);
  // Empty text skips the copy, because memcpy must not be given a null pointer even for zero
  // bytes. No terminator is written, so a capacity equal to the length is enough.
  if (!value.json.empty()) std::memcpy(record.data, value.json.data(), value.json.size());
  return to_c(FfiStatus::Ok);
}

}  // namespace movra::ffi
