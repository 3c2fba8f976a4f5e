/*
 * Pins down the exact form of a trace line and of the records that report lost sequences. A line
 * can be made in two ways, by building a JSON object and printing it or by appending text
 * directly, and both must give the same bytes. The clock tests check that timestamps share one
 * origin across threads. The gap tests turn loose sequence numbers into sorted, merged ranges and
 * put those into a debug_gap record.
 */
#include "core/observability/debug/record_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/json/writer.hpp"
#include "core/observability/debug/writer.hpp"

namespace movra {
namespace {

// Collects the keys as iteration yields them, so a comparison checks their order as well as their
// presence.
std::vector<std::string> keys_in_order(const json::Value& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(BuildDebugRecord, FieldsWrapEveryNonObjectPayload) {
  struct Case {
    json::Value payload;
    const char* fields;
  };
  // The last case is already an object and is not wrapped; its keys come out sorted at both
  // levels, so "b","a" becomes "a","b" and the inner "z","y" becomes "y","z".
  const Case cases[] = {
      {json::Value(5), R"({"value":5})"},
      {json::Value(nullptr), R"({"value":null})"},
      {json::Value("text"), R"({"value":"text"})"},
      {json::Value::array({1, 2}), R"({"value":[1,2]})"},
      {json::Value::parse(R"({"b":1,"a":{"z":1,"y":2}})"), R"({"a":{"y":2,"z":1},"b":1})"},
  };
  for (const auto& c : cases) {
    const json::Value line =
        build_debug_record("s", 1, "input", "pose", std::nullopt, std::nullopt, c.payload);
    EXPECT_EQ(json::to_compact(line["fields"]), c.fields);
  }
}

TEST(BuildDebugRecord, KeysInByteOrderAndSourceAndTargetOnlyWhenGiven) {
  const json::Value both =
      build_debug_record("session-x", 42, "system", "connected", "", "hand.left", json::Value::object());
  EXPECT_EQ(keys_in_order(both),
            (std::vector<std::string>{"event", "fields", "module", "schema_version", "sequence", "session_id",
                                      "source", "target", "timestamp"}));
  EXPECT_EQ(both["source"], "");  // an empty source is still a source
  EXPECT_EQ(both["schema_version"], 1u);
  EXPECT_EQ(both["sequence"], 42u);
  // The value is a clock reading, so only its type can be checked here.
  EXPECT_TRUE(both["timestamp"].is_number_float());

  const json::Value source_only =
      build_debug_record("s", 1, "m", "e", "glove", std::nullopt, json::Value::object());
  EXPECT_TRUE(source_only.contains("source"));
  EXPECT_FALSE(source_only.contains("target"));
}

TEST(BuildDebugRecord, LineTextIsCompactWithFloatsAlwaysFractionalAndALineFeed) {
  // The number 3.0 must keep its fraction while the integer 3 stays bare. The line feed inside the
  // text must come out escaped, or one record would spread over two lines.
  json::Value payload = json::Value::object();
  payload["whole"] = 3.0;
  payload["count"] = 3;
  payload["text"] = "a\"b\n";
  json::Value line = build_debug_record("s", 7, "runtime", "overrun", std::nullopt, std::nullopt, payload);
  line["timestamp"] = 12.0;  // pin the clock reading for the comparison
  EXPECT_EQ(debug_record_text(line),
            R"({"event":"overrun","fields":{"count":3,"text":"a\"b\n","whole":3.0},"module":"runtime",)"
            R"("schema_version":1,"sequence":7,"session_id":"s","timestamp":12.0})"
            "\n");
}

// The writer formats lines as text; the bytes must be those of the object
// form, whichever members the record has and whatever its payload holds.
TEST(AppendDebugRecordText, GivesTheBytesOfTheObjectForm) {
  // Unsorted keys, a nested object, a key outside ASCII and a control character make both forms
  // agree on sorting and escaping, not just on plain text.
  json::Value nested = json::Value::parse(R"({"b":[1,-2,0.5],"a":{"z":null,"y":true},"\u00e9":"\u0001"})");
  struct Case {
    const char* name;
    std::optional<std::string_view> source;
    std::optional<std::string_view> target;
    json::Value payload;
    double timestamp;
  };
  // The cases cover each combination of source and target, wrapped and unwrapped payloads, and
  // timestamps from very small to very large, where the printing of floats could differ.
  const Case cases[] = {
      {"plain object", std::nullopt, std::nullopt, nested, 12.0},
      {"source and target", "glove.left", "hand.left", json::Value::object(), 0.25},
      {"empty source", "", std::nullopt, json::Value::object(), 1e-7},
      {"target only", std::nullopt, "t\"q", json::Value(3), 1e16},
      {"text payload", std::nullopt, std::nullopt, json::Value("a\"b\n\x7f"), 3.0},
      {"null payload", "s", "t", json::Value(nullptr), 0.0},
      {"array payload", std::nullopt, std::nullopt, json::Value::array({1.5, "x"}), 123456.789},
  };
  for (const auto& c : cases) {
    // The sequence is the greatest 64-bit unsigned value, so a path through a signed or floating
    // type would show up as different digits.
    json::Value line = build_debug_record("session-1-000000002-3", 18446744073709551615u, "runtime",
                                          "tick\tstep", c.source, c.target, c.payload);
    // Replaces the clock reading with the timestamp that the text form is given, as the two could
    // not match otherwise.
    line["timestamp"] = c.timestamp;
    // Existing text must survive, since the function appends to its buffer.
    std::string text = "kept";
    append_debug_record_text(text, "session-1-000000002-3", 18446744073709551615u, "runtime", "tick\tstep",
                             c.source, c.target, c.payload, c.timestamp);
    EXPECT_EQ(text, "kept" + debug_record_text(line)) << c.name;
  }
}

TEST(DebugClock, OneOriginForTheProcessAndTimestampsNeverGoBack) {
  const double origin = debug_clock_origin();
  const double first = debug_timestamp();
  // The pause lets the clock move on, so that the strict comparison below holds; two readings in a
  // row could be equal.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double second = debug_timestamp();
  EXPECT_GE(first, 0.0);
  EXPECT_GT(second, first);
  EXPECT_EQ(debug_clock_origin(), origin);
  // Starts below any valid timestamp, so the last check fails if the thread never stored its
  // reading.
  double from_thread = -1.0;
  std::thread([&] { from_thread = debug_timestamp(); }).join();
  EXPECT_GE(from_thread, second);
}

TEST(DebugGapRecord, ReportsTheCountAndTheRanges) {
  // The numbers come in falling order: 7 and 8 join into one range and 10 stands alone, which
  // gives two ranges for three lost records.
  const auto ranges = debug_gap_ranges_from({10, 8, 7});
  const json::Value gap = build_debug_gap_record("s", 11, 3, ranges);
  EXPECT_EQ(gap["module"], "diagnostics");
  EXPECT_EQ(gap["event"], "debug_gap");
  EXPECT_EQ(gap["sequence"], 11u);
  EXPECT_FALSE(gap.contains("source"));
  EXPECT_FALSE(gap.contains("target"));
  EXPECT_EQ(
      json::to_compact(gap["fields"]),
      R"({"dropped_count":3,"range":[{"end_sequence":8,"start_sequence":7},{"end_sequence":10,"start_sequence":10}]})");
}

TEST(DebugGapRanges, FormAndMergeRanges) {
  using R = DebugTraceGapRange;
  // Sequences at the top of the range matter because adding one to the greatest value wraps round
  // to 0.
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(debug_gap_ranges_from({}), std::vector<R>{});
  // The input is unsorted and holds 4 twice: 3, 4 and 5 become one range and the duplicate does
  // not split or widen it.
  EXPECT_EQ(debug_gap_ranges_from({5, 3, 4, 4, 9}), (std::vector<R>{{3, 5}, {9, 9}}));
  // 0 and the greatest value must stay in separate ranges, although they would look adjacent after
  // a wrap.
  EXPECT_EQ(debug_gap_ranges_from({max, max - 1, 0}), (std::vector<R>{{0, 0}, {max - 1, max}}));

  struct Case {
    std::vector<R> in;
    std::vector<R> out;
  };
  // Ranges join when they overlap or touch. 9 and 11 are bridged by 10, 25-26 disappears inside
  // 20-30, and 1-5 joins 6-8 but not 7-8, because 6 is missing there.
  const Case cases[] = {
      {{{9, 9}, {11, 11}, {10, 10}}, {{9, 11}}},
      {{{20, 30}, {1, 2}, {25, 26}}, {{1, 2}, {20, 30}}},
      {{{1, 5}, {7, 8}}, {{1, 5}, {7, 8}}},
      {{{1, 5}, {6, 8}}, {{1, 8}}},
      {{{max - 1, max}, {max, max}}, {{max - 1, max}}},
  };
  for (const auto& c : cases) EXPECT_EQ(merge_debug_gap_ranges(c.in), c.out);
}

}  // namespace
}  // namespace movra
