/*
 * Checks the telemetry envelope, which wraps a payload between a meta object and a quality object,
 * and the reading and writing of the meta part. Meta is written to exact text, read back through
 * json::read_text with a from_value callback, and fed malformed input to fix the error messages.
 * The envelope is then instantiated with two different payload types to show that the text around
 * the payload does not depend on it.
 */
#include "core/models/telemetry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/json/reader.hpp"
#include "core/models/tests/test_payloads.hpp"

namespace movra {
namespace {

using testing::FeatureLike;
using testing::ImuLike;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(TelemetryMeta, TextFormListsOnlyPresentOptionals) {
  struct Case {
    const char* label;
    TelemetryMeta meta;
    const char* text;
  };
  // Each meta lists source, timestamp, sequence and frame id. An absent optional drops its key,
  // while a non-finite timestamp keeps the key with null. A sequence of 0 counts as present and is
  // written. 18446744073709551615 is 2^64 - 1, the largest 64-bit unsigned value, and would lose
  // digits if it passed through a double.
  const Case cases[] = {
      {"neither", {"glove.l", 1.5, std::nullopt, std::nullopt}, R"({"source":"glove.l","timestamp":1.5})"},
      {"sequence", {"glove.l", 1.5, 7, std::nullopt}, R"({"source":"glove.l","timestamp":1.5,"sequence":7})"},
      {"frame id",
       {"glove.l", 1.5, std::nullopt, "f-1"},
       R"({"source":"glove.l","timestamp":1.5,"frame_id":"f-1"})"},
      {"both",
       {"glove.l", 1.5, 18446744073709551615ull, "f"},
       R"({"source":"glove.l","timestamp":1.5,"sequence":18446744073709551615,"frame_id":"f"})"},
      {"whole seconds keep a fraction",
       {"s", 3.0, 0, std::nullopt},
       R"({"source":"s","timestamp":3.0,"sequence":0})"},
      {"NaN is null", {"s", kNaN, std::nullopt, std::nullopt}, R"({"source":"s","timestamp":null})"},
      {"infinity is null", {"s", -kInf, std::nullopt, std::nullopt}, R"({"source":"s","timestamp":null})"},
      {"escaped source",
       {"a\"b\\c\n", 0.1, std::nullopt, std::nullopt},
       R"({"source":"a\"b\\c\n","timestamp":0.1})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.meta.to_json_text(), c.text) << c.label;
  }
}

TEST(TelemetryMeta, ReadsMissingAndNullOptionalsAsAbsent) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> sequence;
    std::optional<std::string> frame_id;
  };
  // A missing key and an explicit null both read as nullopt, and the unknown key `extra` is
  // ignored rather than refused.
  const Case cases[] = {
      {R"({"source":"s","timestamp":2.5})", std::nullopt, std::nullopt},
      {R"({"source":"s","timestamp":2.5,"sequence":null,"frame_id":null})", std::nullopt, std::nullopt},
      {R"({"source":"s","timestamp":2.5,"sequence":4,"frame_id":"x","extra":1})", 4, "x"},
  };
  for (const Case& c : cases) {
    auto meta = json::read_text(c.text, [](const json::Node& n) { return TelemetryMeta::from_value(n); });
    // Has to stop the test on failure, since the lines below dereference the result.
    ASSERT_TRUE(meta.has_value()) << c.text << ": " << meta.error().message();
    EXPECT_EQ(meta->source, "s");
    EXPECT_EQ(meta->timestamp, 2.5);
    EXPECT_EQ(meta->sequence, c.sequence) << c.text;
    EXPECT_EQ(meta->frame_id, c.frame_id) << c.text;
  }
}

TEST(TelemetryMeta, ReadsTheTextItWrites) {
  // 12.125 is 12 + 1/8 and so exact in binary, which lets the comparison use plain equality.
  const TelemetryMeta meta{"glove.r", 12.125, 99, "frame"};
  auto back =
      json::read_text(meta.to_json_text(), [](const json::Node& n) { return TelemetryMeta::from_value(n); });
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, meta);

  // A non-finite time comes back not finite rather than refused.
  const TelemetryMeta nan_meta{"s", kNaN, std::nullopt, std::nullopt};
  // The text carries null for the time. Infinity is written as the same null, so a reader cannot
  // tell which non-finite value was there.
  auto nan_back = json::read_text(nan_meta.to_json_text(),
                                  [](const json::Node& n) { return TelemetryMeta::from_value(n); });
  ASSERT_TRUE(nan_back.has_value());
  // NaN compares unequal even to itself, so equality with nan_meta, as used above, cannot serve
  // here.
  EXPECT_TRUE(std::isnan(nan_back->timestamp));
}

TEST(TelemetryMeta, ReadErrors) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Columns count from 1 and point at the last character of the value at fault. In the `-1` case
  // the number fills columns 42 and 43, so 43 is reported; for `"now"` it is the closing quote at
  // 31. A missing field is noticed when the object ends, so the column is that of the closing
  // brace, 17 in the first case.
  const Case cases[] = {
      {R"({"timestamp":1.0})", "missing field `source` at line 1 column 17"},
      {R"({"source":"s"})", "missing field `timestamp` at line 1 column 14"},
      {R"({"source":"s","timestamp":1.0,"sequence":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 43"},
      {R"({"source":"s","timestamp":"now"})",
       "invalid type: string \"now\", expected f64 at line 1 column 31"},
      {R"([1])", "invalid type: sequence, expected struct TelemetryMeta at line 1 column 3"},
  };
  for (const Case& c : cases) {
    auto meta = json::read_text(c.text, [](const json::Node& n) { return TelemetryMeta::from_value(n); });
    ASSERT_FALSE(meta.has_value()) << c.text;
    EXPECT_EQ(meta.error().message(), c.message) << c.text;
  }
}

TEST(Telemetry, EnvelopeWritesMetaPayloadAndQualityInKeyOrder) {
  Telemetry<FeatureLike> value{{"glove.l", 0.25, 1, std::nullopt}, {"g1", 0.25}, {}};
  // Inserted out of order: the text lists them in byte order of the keys.
  value.quality["valid"] = true;
  // The nested object is sorted as well: thumb is given first, yet index comes out first.
  value.quality["raw_valid_mask"] = json::Value{{"thumb", true}, {"index", false}};
  value.quality["quality_flags"] = json::Value::array({"held"});
  EXPECT_EQ(
      value.to_json_text(),
      R"({"meta":{"source":"glove.l","timestamp":0.25,"sequence":1},)"
      R"("payload":{"glove_id":"g1","timestamp_sec":0.25},)"
      R"("quality":{"quality_flags":["held"],"raw_valid_mask":{"index":false,"thumb":true},"valid":true}})");
}

TEST(Telemetry, EmptyQualityIsAnEmptyObject) {
  // The expected payload has `valid` before `gyroscope_raw`: a payload writes its keys in its own
  // order, unlike quality, which is sorted.
  const Telemetry<ImuLike> value{{"s", 1.0, std::nullopt, std::nullopt}, {true, 0.5}, {}};
  EXPECT_EQ(
      value.to_json_text(),
      R"({"meta":{"source":"s","timestamp":1.0},"payload":{"valid":true,"gyroscope_raw":[0.5]},"quality":{}})");
}

TEST(Telemetry, FeatureAndImuShareTheEnvelopeAndDifferOnlyInPayload) {
  const TelemetryMeta meta{"glove.left", 4.0, 3, std::nullopt};
  const json::Object quality{{"valid", true}};
  const std::string feature = Telemetry<FeatureLike>{meta, {"g", 4.0}, quality}.to_json_text();
  // The NaN reading becomes null inside the array, so this text still parses and the comparisons
  // below can run.
  const std::string imu = Telemetry<ImuLike>{meta, {false, kNaN}, quality}.to_json_text();

  auto feature_value = json::parse(feature);
  auto imu_value = json::parse(imu);
  ASSERT_TRUE(feature_value.has_value() && imu_value.has_value());
  // Comparing parsed members first tells which part differs; the text checks further down also fix
  // the order and spacing.
  EXPECT_EQ(feature_value->at("meta"), imu_value->at("meta"));
  EXPECT_EQ(feature_value->at("quality"), imu_value->at("quality"));
  EXPECT_NE(feature_value->at("payload"), imu_value->at("payload"));
  // The envelope text around the payload is the same byte for byte.
  const std::string head = R"({"meta":{"source":"glove.left","timestamp":4.0,"sequence":3},"payload":)";
  // The comma before `quality` belongs to the envelope, so a payload must end with its own closing
  // brace and write no separator.
  const std::string tail = R"(,"quality":{"valid":true}})";
  for (const std::string& text : {feature, imu}) {
    EXPECT_TRUE(text.starts_with(head)) << text;
    EXPECT_TRUE(text.ends_with(tail)) << text;
  }
  EXPECT_NE(imu.find(R"("gyroscope_raw":[null])"), std::string::npos) << imu;
}

TEST(Telemetry, PrettyLayoutComesFromTheWriter) {
  const Telemetry<ImuLike> value{{"s", 1.0, std::nullopt, std::nullopt}, {true, 2.0}, {}};
  // The layout is a property of the writer, so write_json takes no layout argument and serves both
  // forms.
  json::TextWriter out(json::TextWriter::Layout::Pretty);
  value.write_json(out);
  auto parsed = json::parse(out.text());
  ASSERT_TRUE(parsed.has_value()) << out.text();
  // Parsing removes the whitespace, so equality shows that the content is unchanged, and the
  // newline check below shows that the layout really differs from the one-line text.
  EXPECT_EQ(*parsed, *json::parse(value.to_json_text()));
  EXPECT_NE(out.text().find('\n'), std::string::npos);
}

TEST(Telemetry, TypeNameWrapsThePayloadName) {
  // The static_assert requires the name to be available at compile time. The part in angle
  // brackets comes from the payload's own type_name(), not from its C++ name: ImuLike appears as
  // GloveImuPayload.
  static_assert(Telemetry<ImuLike>::type_name() ==
                "movra_sdk_core::models::telemetry::Telemetry<movra_sdk_glove::payload::GloveImuPayload>");
  EXPECT_EQ(Telemetry<FeatureLike>::type_name(),
            "movra_sdk_core::models::telemetry::Telemetry<movra_sdk_glove::payload::GloveFeaturePayload>");
}

}  // namespace
}  // namespace movra
