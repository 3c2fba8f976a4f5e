// The test seam of the C topics test: stand-in gloves, a small public topic
// table over the gloves' status topics, and ways for the C program to
// publish, count diagnostics and check JSON without reaching into C++.
//
// Table: "test.status" (readable, "device/{source}/status"; a status whose
// device_type is "unserializable" cannot be written as JSON), "test.route"
// (readable, requires a target), "test.action" (writable: a capture action,
// read strictly; clear counts).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/json/reader.hpp"
#include "core/models/status.hpp"
#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "core/registry/testing/test_modules.hpp"
#include "core/system/testing/fake_glove_rig.hpp"
#include "ffi/api/topic_write_values.hpp"
#include "ffi/state/public_topics.hpp"
#include "ffi/state/sdk_instance.hpp"
#include "ffi/state/testing/public_topics_access.hpp"
#include "ffi/state/testing/sdk_modules_access.hpp"

using namespace movra;
using namespace movra::ffi;

namespace {

// Guards last_action_argument, which the set handler writes and test_last_action reads, possibly
// on different threads. The clear counter is atomic and needs no lock.
std::mutex action_mutex;
std::string last_action_argument;
std::atomic<int> clear_count{0};

// Serializer of both readable topics. The one refused device_type lets a test cause a failed
// serialization at will by publishing an ordinary status; out is left untouched in that case.
std::expected<void, std::string> write_status(const DeviceStatus& status, std::string& out) {
  if (status.device_type == "unserializable") return std::unexpected(std::string("status cannot be written"));
  out = status.to_json_text();
  return {};
}

// Makes only invalid-argument errors, so "a/b" ends as "invalid source: a/b". A well-formed source
// that no device has is not detected here.
std::expected<SourceId, FfiError> parse_source(std::string_view source) {
  auto id = SourceId::create(std::string(source));
  if (!id) return std::unexpected(FfiError::invalid_argument("invalid source: " + std::string(source)));
  return std::move(*id);
}

// Shared by the "test.status" reader and test_publish_status. Both must name the same topic, or a
// published status would land in a slot that no subscription reads.
Topic status_topic(const SourceId& source) { return Topic::source(source, device_status_topic_key); }

PublicTopicTable test_table() {
  PublicTopicTable table;
  (void)table.insert({.name = "test.status",
                      .owner = "test",
                      .entry = PublicTopicEntry::readable(
                          [](std::string_view source,
                             std::optional<std::string_view>) -> std::expected<PublicTopicReader, FfiError> {
                            // The source arrives as text on each subscribe or read, so the id is
                            // parsed first and a bad one is returned as the reader's error before
                            // any topic is formed.
                            auto id = parse_source(source);
                            if (!id) return std::unexpected(std::move(id).error());
                            return make_slot_topic_reader<DeviceStatus>(
                                status_topic(*id), DeliveryPolicy::latest_only(), write_status);
                          })});
  (void)table.insert(
      {.name = "test.route",
       .owner = "test",
       .entry = PublicTopicEntry::readable(
           [](std::string_view source,
              std::optional<std::string_view> target) -> std::expected<PublicTopicReader, FfiError> {
             auto id = parse_source(source);
             if (!id) return std::unexpected(std::move(id).error());
             // Dereferenced without a check: the trailing true of this entry makes a target
             // required, so a request without one has to be refused before this function runs.
             auto to = TargetId::parse(*target);
             if (!to) {
               return std::unexpected(FfiError::invalid_argument("invalid target: " + std::string(*target)));
             }
             // The path joins both ids: source text "left" and target text "hand.~.left" give
             // "test/left/to/hand.~.left/status".
             auto topic = Topic::route(*id, *to, [](const SourceId& s, const TargetId& t) {
               return "test/" + s.text() + "/to/" + t.text() + "/status";
             });
             // Uses a bounded policy of 64 where "test.status" keeps the latest only.
             // test_publish_status never writes to this topic, so a subscription to it sees no
             // calls.
             return make_slot_topic_reader<DeviceStatus>(std::move(topic), DeliveryPolicy::bounded(64),
                                                         write_status);
           },
           true)});
  (void)table.insert(
      {.name = "test.action",
       .owner = "test",
       .entry = PublicTopicEntry::writable(
           [](const std::shared_ptr<SdkRuntime>&, std::string_view, std::optional<std::string_view>,
              std::string_view value) -> std::expected<void, FfiError> {
             // Parsing the value and taking its argument can each refuse it with an error of their
             // own. Nothing is stored until both succeed, so a refused set leaves the last
             // accepted argument in place.
             auto action = parse_capture_action_value(value);
             if (!action) return std::unexpected(std::move(action).error());
             auto argument = capture_action_argument(*action);
             if (!argument) return std::unexpected(std::move(argument).error());
             std::lock_guard lock(action_mutex);
             last_action_argument = *argument;
             return {};
           },
           [](const std::shared_ptr<SdkRuntime>&, std::string_view,
              std::optional<std::string_view>) -> std::expected<void, FfiError> {
             // Clearing only counts; it does not reset last_action_argument.
             clear_count.fetch_add(1);
             return {};
           })});
  return table;
}

}  // namespace

extern "C" void test_install_topics(void) {
  // Allocated once and never deleted, because the module factory below reaches into it whenever an
  // instance is created, up to the end of the process.
  static auto* rig = new movra::testing::FakeGloveRig();
  SdkModulesTestAccess::set_module_factory([] {
    SdkModuleSet modules;
    modules.push_back(std::make_unique<movra::testing::GloveLikeModule>(rig->factories()));
    modules.push_back(
        std::make_unique<movra::testing::AlgorithmsLikeModule>(std::vector<std::string>{"hand"}));
    return modules;
  });
  // The builder makes a new table on each call, while the action argument and the clear count live
  // outside it and are shared by all instances.
  PublicTopicsTestAccess::set_table_builder([] { return test_table(); });
}

// Publishes a glove status on "device/{source}/status" (with a source time
// when has_source_time); 1 on success.
extern "C" int test_publish_status(std::uint64_t sdk, const char* source, const char* device_type,
                                   int has_source_time, double source_time) {
  auto instance = resolve_sdk_handle(sdk);
  if (!instance) return 0;
  auto id = SourceId::create(source);
  if (!id) return 0;
  std::shared_ptr<TopicBuffer> buffer;
  {
    // The lock covers only fetching the buffer. The shared pointer keeps the buffer alive after
    // the guard is gone, so the publishing below runs without holding the runtime.
    auto guard = (*instance)->body().runtime().lock();
    if (!guard) return 0;
    buffer = guard->system().topic_buffer();
  }
  auto slot = buffer->slot<DeviceStatus>(status_topic(*id));
  if (!slot) return 0;
  DeviceStatus status;
  status.device_type = device_type;
  status.connected = true;
  // This timestamp is part of the status value. The source time of a topic record comes from the
  // separate argument of publish, so the two can differ, as 1.5 and 42.5 do in the test.
  status.timestamp = 1.5;
  (*slot)->publish(std::move(status), has_source_time ? std::optional<double>(source_time) : std::nullopt);
  return 1;
}

// Counts the retained diagnostics with this code. An instance that cannot be reached also gives 0,
// and earlier events stay in the count, so callers compare a count from before with one from
// after.
extern "C" std::size_t test_topic_diagnostics(std::uint64_t sdk, const char* code) {
  auto instance = resolve_sdk_handle(sdk);
  if (!instance) return 0;
  auto guard = (*instance)->body().runtime().lock();
  if (!guard) return 0;
  std::size_t count = 0;
  for (const auto& sample : guard->system().diagnostics().retained_events()) {
    if (sample->value->code == code) ++count;
  }
  return count;
}

extern "C" int test_is_json(const char* data, std::size_t length) {
  return json::parse(std::string_view(data, length)).has_value() ? 1 : 0;
}

extern "C" std::size_t test_last_action(char* out, std::size_t capacity) {
  std::lock_guard lock(action_mutex);
  // One byte is kept for the terminator, so capacity must be at least 1. "r-7" with capacity 64
  // copies 3 characters; with capacity 3 it is cut to "r-".
  const std::size_t n = last_action_argument.size() < capacity ? last_action_argument.size() : capacity - 1;
  last_action_argument.copy(out, n);
  out[n] = '\0';
  return n;
}

extern "C" int test_clear_count(void) { return clear_count.load(); }
