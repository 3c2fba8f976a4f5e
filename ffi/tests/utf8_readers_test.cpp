// One UTF-8 decoder behind every reader of outside text: the same bad
// sequences (overlong forms, surrogates, cut-off sequences, 0xFF) through
// the JSON reader, the device-text check, identifiers, provider ids,
// configuration normalization and the C interface's text checks, each
// refusing (or, for the white-space rules, never mistaking them for white
// space) in its own words.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/config/records.hpp"
#include "core/data_home/testing/temporary_home.hpp"
#include "core/ids/ids.hpp"
#include "core/json/reader.hpp"
#include "core/json/utf8.hpp"
#include "core/registry/provider_id.hpp"
#include "ffi-core/last_error.hpp"
#include "ffi/api/create_checks.hpp"
#include "movra/movra.h"

namespace movra {
namespace {

struct BadSequence {
  const char* name;
  std::string bytes;
  std::string device_text_fault;  // the device-text check's description at index 1
};

const BadSequence kBad[] = {
    {"overlong space", "\xC0\xA0", "invalid utf-8 sequence of 1 bytes from index 1"},
    {"overlong space in three bytes", "\xE0\x80\xA0", "invalid utf-8 sequence of 3 bytes from index 1"},
    {"surrogate", "\xED\xA0\x80", "invalid utf-8 sequence of 3 bytes from index 1"},
    {"truncated", "\xE3\x80", "incomplete utf-8 byte sequence from index 1"},
    {"0xFF", "\xFF", "invalid utf-8 sequence of 1 bytes from index 1"},
};

movra_bytes bytes_of(const std::string& s) { return movra_bytes{s.data(), s.size()}; }

std::string whole_last_error_text() {
  std::size_t required = 0;
  std::string text(512, '\0');
  if (movra_sdk_last_error(text.data(), text.size(), &required) != MOVRA_STATUS_OK) return "<unreadable>";
  text.resize(required - 1);
  return text;
}

class Utf8Readers : public ::testing::Test {
 protected:
  testing::TemporaryDataHome home_;
};

TEST_F(Utf8Readers, EveryReaderRefusesTheSameBadSequencesInItsOwnWords) {
  movra_create_args args{};
  args.abi_version = MOVRA_ABI_VERSION;
  args.struct_size = sizeof args;
  const std::string config = R"({"devices":[],"targets":[]})";
  const std::string version = "1.0";
  args.config_json = bytes_of(config);
  args.sdk_version = bytes_of(version);
  movra_sdk_handle sdk = 0;
  ASSERT_EQ(movra_sdk_create(&args, &sdk), MOVRA_STATUS_OK) << whole_last_error_text();

  for (const BadSequence& bad : kBad) {
    SCOPED_TRACE(bad.name);
    const std::string text = "a" + bad.bytes;

    // JSON reader: inside a string, on the sequence's first byte.
    auto parsed = json::parse("\"" + text + "\"");
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message(), "invalid unicode code point at line 1 column 3");

    // Texts from devices.
    EXPECT_EQ(json::utf8_fault(text), bad.device_text_fault);

    // The white-space rules: a bad sequence is never white space, so an
    // identifier keeps it and a provider id is not trimmed into it.
    EXPECT_TRUE(SourceId::create(text + "b").has_value());
    EXPECT_TRUE(DeviceType::create(bad.bytes).has_value());
    auto provider = ProviderId::create(" " + bad.bytes + "\xE3\x80\x80");
    ASSERT_TRUE(provider.has_value());
    EXPECT_EQ(provider->text(), bad.bytes);

    // Normalization: a key of bad bytes is not blank; it is refused only
    // for its value, and shown escaped.
    json::Value compiled = json::Value::object();
    compiled["devices"] = json::Value::array();
    compiled[bad.bytes] = 1;
    auto normalized = MovraConfig::normalize(compiled, home_.path());
    ASSERT_FALSE(normalized.has_value());
    EXPECT_EQ(normalized.error(),
              "top-level configuration extension " + debug_escaped(bad.bytes) + " must be an object");
    EXPECT_EQ(normalized.error().find('\x80'), std::string::npos);

    // The C interface: the SDK version and the texts of a topic query.
    auto checked = ffi::check_sdk_version("1.0" + bad.bytes);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), "sdk_version must be valid UTF-8");

    const std::string source = "left";
    movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
    query.topic = bytes_of(text);
    query.source = bytes_of(source);
    char buffer[64];
    movra_topic_record record = MOVRA_TOPIC_RECORD_INIT(buffer, sizeof buffer);
    EXPECT_EQ(movra_sdk_topic_latest(sdk, &query, &record), MOVRA_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(whole_last_error_text(), "invalid topic: Invalid UTF-8 string at byte 1");
  }
  EXPECT_EQ(movra_sdk_destroy(&sdk), MOVRA_STATUS_OK);
}

// The same decoder accepts the shortest forms around the edges of the rules.
TEST_F(Utf8Readers, WellFormedEdgesPassEveryReader) {
  for (const std::string good : {"\xC2\x80", "\xED\x9F\xBF", "\xEE\x80\x80", "\xF4\x8F\xBF\xBF"}) {
    SCOPED_TRACE(::testing::PrintToString(good));
    EXPECT_TRUE(json::parse("\"" + good + "\"").has_value());
    EXPECT_FALSE(json::utf8_fault(good).has_value());
    EXPECT_TRUE(ffi::check_sdk_version("1.0" + good).has_value() || good == "\xC2\x80")
        << "U+0080 is a control character, refused as one";
  }
  EXPECT_EQ(ffi::check_sdk_version("1.0\xC2\x80").error().message(),
            "sdk_version must not contain whitespace or control characters");
}

}  // namespace
}  // namespace movra
