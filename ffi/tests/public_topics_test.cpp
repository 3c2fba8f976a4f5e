// The public topic table's lookups and its once-only build, apart from the
// exports (the C topics test drives those end to end).
#include "ffi/state/public_topics.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/models/status.hpp"
#include "ffi/state/testing/public_topics_access.hpp"

namespace movra::ffi {
namespace {

// Checks how public topic names lead to handlers: lookup by name, access and target, the shared
// table's single build, and the refusal of bad registrations. Most tests work on a small local
// table whose readable entries use this handler, which turns a source into a device status reader
// or fails with a fixed text. The build test instead swaps the builder behind the shared table,
// and has to put the library's own back before it ends. The JSON writer test stands apart and uses
// no table.
PublicTopicReadHandler status_reader() {
  return [](std::string_view source,
            std::optional<std::string_view>) -> std::expected<PublicTopicReader, FfiError> {
    auto id = SourceId::create(std::string(source));
    if (!id) return std::unexpected(FfiError::invalid_argument("bad source"));
    return make_slot_topic_reader<DeviceStatus>(
        Topic::source(*id, device_status_topic_key), DeliveryPolicy::latest_only(),
        [](const DeviceStatus& s, std::string& out) -> std::expected<void, std::string> {
          out = s.to_json_text();
          return {};
        });
  };
}

// Holds one entry for each rule under test: t.read takes no target, t.routed must have one because
// of the true flag, and t.write can only be written. Insert results are dropped here; the checks
// for a size of 3 would show a lost entry. The owner "test" reappears in the duplicate message.
PublicTopicTable small_table() {
  PublicTopicTable table;
  (void)table.insert(
      {.name = "t.read", .owner = "test", .entry = PublicTopicEntry::readable(status_reader())});
  (void)table.insert(
      {.name = "t.routed", .owner = "test", .entry = PublicTopicEntry::readable(status_reader(), true)});
  (void)table.insert(
      {.name = "t.write",
       .owner = "test",
       .entry = PublicTopicEntry::writable(
           [](const std::shared_ptr<SdkRuntime>&, std::string_view, std::optional<std::string_view>,
              std::string_view) -> std::expected<void, FfiError> { return {}; })});
  return table;
}

std::string message_of(const FfiError& error) { return error.message(); }

TEST(PublicTopicTable, ResolvesNamesByAccessAndTargetRule) {
  const PublicTopicTable table = small_table();
  struct Case {
    const char* topic;
    std::optional<std::string_view> target;
    bool writable;
    const char* error;  // null: resolves
  };
  // An unknown name gives the same text for reading and writing, whereas a known name used the
  // wrong way is told which access it lacks.
  const Case cases[] = {
      {"t.read", std::nullopt, false, nullptr},
      {"t.routed", "hand.~.left", false, nullptr},
      {"t.write", std::nullopt, true, nullptr},
      {"t.none", std::nullopt, false, "unknown public topic: t.none"},
      {"t.none", std::nullopt, true, "unknown public topic: t.none"},
      {"t.write", std::nullopt, false, "public topic is not readable: t.write"},
      {"t.read", std::nullopt, true, "public topic is not writable: t.read"},
      {"t.routed", std::nullopt, false, "t.routed requires a target"},
      {"t.read", "hand.~.left", false, "t.read does not accept a target"},
      {"t.write", "hand.~.left", true, "t.write does not accept a target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    // Stays empty when the topic resolves, so one comparison after the branches covers both
    // directions.
    std::optional<std::string> error;
    if (c.writable) {
      auto found = resolve_writable_topic(table, c.topic, c.target);
      if (!found) error = message_of(found.error());
    } else {
      auto found = resolve_readable_topic(table, c.topic, "left", c.target);
      if (found) {
        // Both readable entries give this key from the source "left"; the handler ignores its
        // target, so "hand.~.left" leaves no trace in it.
        EXPECT_EQ(found->topic.key(), "device/left/status");
      } else {
        error = message_of(found.error());
      }
    }
    if (c.error == nullptr) {
      EXPECT_EQ(error, std::nullopt);
    } else {
      EXPECT_EQ(error, std::optional<std::string>(c.error));
    }
  }
  // The read handler's own errors come last.
  auto bad = resolve_readable_topic(table, "t.read", "a b", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bad source");
}

TEST(PublicTopicTable, BuildsOnceAndKeepsAFailedBuild) {
  int builds = 0;
  // The builder captures the local counter by reference, so it must not stay installed after this
  // test returns.
  PublicTopicsTestAccess::set_table_builder([&]() -> std::expected<PublicTopicTable, FfiError> {
    ++builds;
    return std::unexpected(FfiError::internal("table broke"));
  });
  for (int i = 0; i < 3; ++i) {
    auto table = public_topic_table();
    ASSERT_FALSE(table);
    EXPECT_EQ(table.error().message(), "table broke");
  }
  // Three calls but one build: the failure is stored and handed out again, not retried.
  EXPECT_EQ(builds, 1);

  // Installing a builder also drops the stored result; otherwise the next call would still report
  // "table broke".
  PublicTopicsTestAccess::set_table_builder([] { return small_table(); });
  auto first = public_topic_table();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->size(), 3u);
  // Equal addresses show that both calls share one table, where equal sizes could also come from
  // two builds.
  EXPECT_EQ(first->get(), public_topic_table()->get());

  // The library's own table: the glove topics.
  PublicTopicsTestAccess::set_table_builder(nullptr);
  ASSERT_TRUE(public_topic_table());
  // The count covers the whole built-in table, so adding or removing a topic there means changing
  // this number.
  EXPECT_EQ((*public_topic_table())->size(), 11u);
}

TEST(PublicTopicTable, RefusesIncompleteAndRepeatedRegistrations) {
  const PublicTopicEntry readable = PublicTopicEntry::readable(status_reader());
  struct Case {
    PublicTopicRegistration registration;
    const char* error;
  };
  // Each row breaks one rule. An empty name cannot be quoted, so that message has none, while the
  // others name the topic. The duplicate message lists the owner already in the table first, then
  // the newcomer: test, other.
  const Case cases[] = {
      {{.name = "", .owner = "glove", .entry = readable}, "public topic registration has an empty name"},
      {{.name = "t.x", .owner = "", .entry = readable}, "public topic registration has an empty owner: t.x"},
      {{.name = "t.x", .owner = "glove", .entry = PublicTopicEntry{}},
       "public topic registration has no capabilities: t.x"},
      {{.name = "t.read", .owner = "other", .entry = readable},
       "duplicate public topic registration: t.read (owners: test, other)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // A fresh table for each row keeps rows independent, and the size of 3 afterwards shows that a
    // refused registration was not added.
    PublicTopicTable table = small_table();
    auto inserted = insert_public_topic(table, c.registration);
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().kind(), FfiErrorKind::Internal);
    EXPECT_EQ(inserted.error().message(), c.error);
    EXPECT_EQ(table.size(), 3u);
  }
}

TEST(TopicJson, WriterFailureIsInternalWithTheWritersText) {
  // Fails whatever value it gets, so the 7 passed below does not matter; the test is about the
  // fixed prefix put before the writer's own text.
  TopicJsonWriter<int> failing = [](const int&, std::string&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no digits today"));
  };
  auto written = write_topic_json(failing, 7);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind(), FfiErrorKind::Internal);
  EXPECT_EQ(written.error().message(), "failed to serialize topic value: no digits today");
}

}  // namespace
}  // namespace movra::ffi
