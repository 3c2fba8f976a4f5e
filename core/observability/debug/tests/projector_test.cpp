/*
 * Checks how a typed payload becomes trace output, calling each stage directly instead of going
 * through a recorder and its writer thread. A projector made from a probe turns the payload into
 * JSON for the chosen detail, and run_debug_projection appends the finished line to a text buffer
 * and hands back a session item if the probe yields one. Such items are merged by section and key,
 * and each merged entry later becomes one element of the session summary. When a projection fails,
 * the text must stay untouched while a flag, a last error and one console line record the failure.
 */
#include "core/observability/debug/projector.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"
#include "core/observability/debug/tests/test_support.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

using debug_test::Connection;
using debug_test::Reading;
using platform::testing::RecordingConsole;

// The session fields a projection failure lands in, without a recorder.
struct FailureFields {
  // These members must outlive the contexts made from them: an atomic cannot be copied, so a
  // report can only refer to it.
  std::atomic<bool> write_failed{false};
  platform::Mutex<std::optional<std::string>> last_error;
  std::shared_ptr<RecordingConsole> console = std::make_shared<RecordingConsole>();
  // Declared after console because its initializer uses it, and members are initialized in the
  // order of their declaration.
  DebugTraceTerminalSink sink = DebugTraceTerminalSink::create(1.0, console);

  // Builds a context whose failure report points into this object, so a test can read the outcome
  // here after the projection returns. The session id is fixed so that the line test can compare
  // it.
  DebugWriterContext context(DebugDetail detail) {
    return DebugWriterContext{"session-1-000000002-3", detail,
                              DebugFailureReport{write_failed, last_error, sink}};
  }
  // Copies the value while the lock is held and releases the lock at the end of the statement, so
  // callers compare without holding it.
  std::optional<std::string> last() { return *last_error.lock("test"); }
};

TEST(TypedDebugProjector, NamesComeFromTheProbeAndDetailPicksTheProjection) {
  const auto projector = debug_test::reading_projector(
      "input", "pose", DebugContext{"sample", "glove.left", std::nullopt, false});
  EXPECT_EQ(projector->module(), "input");
  EXPECT_EQ(projector->event(), "pose");
  EXPECT_EQ(projector->source(), "glove.left");  // the sample source is not part of it
  EXPECT_EQ(projector->target(), std::nullopt);

  // One payload serves both details: summary keeps only the label, full adds the value.
  const auto payload = DebugPayload::make(Reading{"a", 2.0});
  EXPECT_EQ(json::to_compact(*projector->project(payload, DebugDetail::Summary)), R"({"label":"a"})");
  EXPECT_EQ(json::to_compact(*projector->project(payload, DebugDetail::Full)),
            R"({"label":"a","value":2.0})");
  // The result has two layers. The outer one says the call did not fail; the empty inner one says
  // that this probe has no session projection, which is not an error.
  const auto no_session = projector->project_session(payload);
  ASSERT_TRUE(no_session.has_value());
  EXPECT_FALSE(no_session->has_value());
}

TEST(TypedDebugProjector, RefusesAPayloadOfAnotherTypeBeforeAnyProjectionRuns) {
  // The same counting projection serves as summary and full below, so a count of zero proves that
  // neither was entered.
  int calls = 0;
  DebugProjection<Reading> counting = [&calls](const Reading&) -> DebugProjectionResult {
    ++calls;
    return json::Value::object();
  };
  const auto plain = TypedDebugProjector<Reading>::from_probe(
      DebugProbe<Reading>::create("input", "pose", true, {}, counting, counting));
  const auto wrong = DebugPayload::make(std::string("not a reading"));
  EXPECT_EQ(plain->project(wrong, DebugDetail::Full).error(),
            "typed Debug payload does not match its projector");
  // Without a session projection the type is not even looked at.
  EXPECT_TRUE(plain->project_session(wrong).has_value());

  // This probe does have a session projection, so here the type is checked, and the message
  // differs from the one for an ordinary projection.
  const auto sessions = debug_test::connection_projector();
  EXPECT_EQ(sessions->project_session(wrong).error(),
            "typed Debug payload does not match its session projector");
  EXPECT_EQ(calls, 0);
}

TEST(TypedDebugProjector, SessionItemCarriesSectionKeyOrderAndValue) {
  const auto projector = debug_test::connection_projector();
  // The event and the source are joined with a colon into the key "device_connected:glove.left",
  // the 4 becomes the item's order, and the rest of the value comes from the session projection.
  const auto item =
      projector->project_session(DebugPayload::make(Connection{"device_connected", "glove.left", 4, "p"}));
  ASSERT_TRUE(item.has_value() && item->has_value());
  EXPECT_EQ(**item, (DebugSessionItem{"devices", "connection_count", "device_connected:glove.left",
                                      json::Value::parse(R"({"port":"p","source":"glove.left"})"), 4}));
}

TEST(RunDebugProjection, BuildsTheLineAndReleasesThePayload) {
  FailureFields fields;
  // The test keeps its own reference, so the use count can show whether the record's reference has
  // been given up.
  auto shared = std::make_shared<const Reading>(Reading{"a", 1.0});
  QueuedDebugRecord record{
      DebugPayload::share<Reading>(shared),
      debug_test::reading_projector("input", "pose", {std::nullopt, "src", "tgt", false}), 9};
  // Text that is already there shows that the function appends and does not start the buffer
  // afresh.
  std::string lines = "earlier\n";
  const auto prepared = run_debug_projection(fields.context(DebugDetail::Summary), std::move(record), lines);
  // Only the test's own reference is left: the payload was released by the time the call returned,
  // even though the moved-from record is still in scope.
  EXPECT_EQ(shared.use_count(), 1);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_FALSE(prepared->session_item.has_value());
  // One more line after what the text held, ending in a line feed.
  ASSERT_TRUE(lines.starts_with("earlier\n") && lines.ends_with("}\n")) << lines;
  // "earlier\n" is 8 characters long, so this view starts at the new line.
  const std::string_view added = std::string_view(lines).substr(8);
  // The first line feed is also the last character, so exactly one line was added.
  EXPECT_EQ(added.find('\n'), added.size() - 1);
  const json::Value line = json::Value::parse(added);
  EXPECT_EQ(line["module"], "input");
  EXPECT_EQ(line["session_id"], "session-1-000000002-3");
  EXPECT_EQ(line["sequence"], 9u);
  EXPECT_EQ(line["event"], "pose");
  EXPECT_EQ(line["source"], "src");
  EXPECT_EQ(line["target"], "tgt");
  EXPECT_EQ(json::to_compact(line["fields"]), R"({"label":"a"})");
  EXPECT_FALSE(fields.write_failed.load());
}

TEST(RunDebugProjection, FailuresDropTheRecordAndAreReportedAsProjection) {
  // Three behaviours to combine below: one succeeds, one returns an error, and one throws as a
  // broken invariant does.
  DebugProjection<Reading> ok = debug_test::reading_full;
  DebugProjection<Reading> fails = [](const Reading&) -> DebugProjectionResult {
    return std::unexpected(std::string("cannot serialize"));
  };
  // The thrown text does not reach the report; the expected message for this case is the general
  // "Debug projection panicked".
  DebugProjection<Reading> stops = [](const Reading&) -> DebugProjectionResult {
    throw InvariantFailure("glove pose summary is an object");
  };
  // The ordinary projections of this probe succeed, so a failure can come only from the session
  // value. The record must still be dropped as a whole, without leaving its line behind.
  auto with_session = [](DebugProjection<Reading> value) {
    auto probe = DebugProbe<Reading>::create("system", "device_connected", false, {},
                                             debug_test::reading_full, debug_test::reading_full);
    probe.session_projection = DebugProbe<Reading>::new_session_projection(
        "devices", "connection_count", [](const Reading& r) { return r.label; },
        [](const Reading&) { return std::uint64_t{1}; }, std::move(value));
    return std::static_pointer_cast<const DebugProjector>(
        TypedDebugProjector<Reading>::from_probe(std::move(probe)));
  };
  // Uses one projection for both details, so the outcome does not depend on which one the context
  // asks for.
  auto plain = [](DebugProjection<Reading> projection) {
    return std::static_pointer_cast<const DebugProjector>(TypedDebugProjector<Reading>::from_probe(
        DebugProbe<Reading>::create("input", "pose", true, {}, projection, projection)));
  };
  struct Case {
    const char* name;
    std::shared_ptr<const DebugProjector> projector;
    DebugPayload payload;
    // The stored form, which puts the context "projection: " before the message.
    const char* last_error;
  };
  const Case cases[] = {
      {"wrong type", plain(ok), DebugPayload::make(5),
       "projection: typed Debug payload does not match its projector"},
      {"projection error", plain(fails), DebugPayload::make(Reading{}), "projection: cannot serialize"},
      {"projection stops", plain(stops), DebugPayload::make(Reading{}),
       "projection: Debug projection panicked"},
      {"session value error", with_session(fails), DebugPayload::make(Reading{}),
       "projection: cannot serialize"},
      {"session value stops", with_session(stops), DebugPayload::make(Reading{}),
       "projection: Debug projection panicked"},
  };
  for (const auto& c : cases) {
    // Fresh fields for each case, so the flag and the single console line belong to this failure
    // alone.
    FailureFields fields;
    std::string lines;
    EXPECT_FALSE(run_debug_projection(fields.context(DebugDetail::Full), {c.payload, c.projector, 1}, lines)
                     .has_value())
        << c.name;
    // Nothing half written may remain, as the buffer can hold the lines of other records.
    EXPECT_EQ(lines, "") << c.name;
    EXPECT_TRUE(fields.write_failed.load()) << c.name;
    EXPECT_EQ(fields.last(), c.last_error) << c.name;
    ASSERT_EQ(fields.console->writes().size(), 1u) << c.name;
    // The console line names the context separately, so substr(12) strips the 12 characters of
    // "projection: " from the stored error.
    EXPECT_EQ(fields.console->writes()[0],
              "[movra-sdk][error][system] debug_trace_write_failed: Debug trace write failed "
              "context=projection error=" +
                  std::string(c.last_error).substr(12) + "\n")
        << c.name;
  }
}

TEST(RunDebugProjection, ANonObjectProjectionIsCarriedAsValue) {
  FailureFields fields;
  // Projects the number 5 to the string "5". A line's fields must be an object, so the string is
  // wrapped under "value" and keeps its quotes.
  DebugProjection<int> text = [](const int& n) -> DebugProjectionResult {
    return json::Value(std::to_string(n));
  };
  const auto projector = TypedDebugProjector<int>::from_probe(
      DebugProbe<int>::create("input", "decoded_frame", true, {}, text, text));
  std::string lines;
  const auto prepared = run_debug_projection(fields.context(DebugDetail::Summary),
                                             {DebugPayload::make(5), projector, 2}, lines);
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(json::to_compact(json::Value::parse(lines)["fields"]), R"({"value":"5"})");
}

TEST(SessionItemSummaryElement, SetsTheCountFieldOverAnyProjectedMember) {
  // The projected member "x" has the same name as the count field and must give way to the count,
  // 2. The 3 does not appear in the element.
  const DebugSessionItemEntry entry{"connection_count",
                                    json::Value::parse(R"({"connection_count":"x","source":"s"})"), 3, 2};
  EXPECT_EQ(json::to_compact(session_item_summary_element(entry)), R"({"connection_count":2,"source":"s"})");
  const DebugSessionItemEntry not_object{"n", json::Value(5), 1, 1};
  // The inner catch checks the message and throws again, because EXPECT_THROW must still see the
  // exception to check its type.
  EXPECT_THROW(
      {
        try {
          (void)session_item_summary_element(not_object);
        } catch (const InvariantFailure& failure) {
          EXPECT_STREQ(failure.what(), "session item projection must be an object");
          throw;
        }
      },
      InvariantFailure);
}

TEST(MergeDebugSessionItem, KeepsTheGreatestOrderAndCountsAcceptedUpdates) {
  DebugSessionItemStore store;
  auto item = [](std::string key, std::uint64_t order, json::Value value) {
    return DebugSessionItem{"devices", "connection_count", std::move(key), std::move(value), order};
  };
  // Orders 1, 2 and 3 each exceed the one before, so all three are accepted and the count reaches
  // 3. The two ignored updates further down change neither the value nor the count.
  merge_debug_session_item(store, item("a", 1, json::Value::parse(R"({"gen":1})")));
  merge_debug_session_item(store, item("a", 2, json::Value::parse(R"({"gen":2})")));
  merge_debug_session_item(store, item("a", 3, json::Value::parse(R"({"gen":3})")));
  merge_debug_session_item(store, item("a", 2, json::Value::parse(R"({"gen":"late"})")));  // older: ignored
  merge_debug_session_item(store, item("a", 3, json::Value::parse(R"({"gen":"same"})")));  // equal: ignored
  merge_debug_session_item(store, item("b", 7, json::Value("plain")));
  const auto& devices = store.at("devices");
  EXPECT_EQ(devices.at("a"),
            (DebugSessionItemEntry{"connection_count", json::Value::parse(R"({"gen":3})"), 3, 3}));
  // A value that is not an object is wrapped when it is merged, which keeps stored entries fit for
  // session_item_summary_element, as that stops on anything else.
  EXPECT_EQ(devices.at("b").value, json::Value::parse(R"({"value":"plain"})"));
  EXPECT_EQ(devices.at("b").update_count, 1u);
}

}  // namespace
}  // namespace movra
