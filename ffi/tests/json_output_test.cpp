// JSON outputs: caller buffers sized by status 3, library-owned blocks and
// their release; and the last-error exports that use them.

#include "ffi/boundary/json_output.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ffi-core/last_error.hpp"
#include "ffi/boundary/call_boundary.hpp"
#include "movra/movra.h"

namespace movra::ffi {
namespace {

// Drives JSON results to a C caller along both routes: into the caller's own buffer, which a
// status 3 call sizes first, or as a block that the library issues and later takes back. A record
// is opened before it is written, and a refusal at opening ends the call. The tests read each
// status together with the calling thread's last error, which an ordinary export clears on status
// 0, replaces on failure and keeps on status 3. The exports that read the last error differ in one
// point: their status 0 keeps it.
constexpr std::size_t kTopBit = kAbiLengthTopBit;

std::string last_message() { return thread_last_error().message; }

// An export of the JSON-output kind, as later families write them.
std::int32_t health_export(JsonOutputBuffer* out, const json::Value& value) {
  return ffi_call_boundary([&]() -> CallOutcome {
    auto view = open_json_output(out, "health");
    // A refused record ends the call here, so the dereference below only happens on an opened
    // view, and the opener's error becomes the status and last error.
    if (!view) return std::move(view).error();
    return write_json_output(*view, "health", value);
  });
}

class JsonOutputTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_last_error(); }
  void TearDown() override { clear_last_error(); }
  // The keys are parsed as b, a but expected as a, b, so each comparison with text also pins the
  // key order of the output.
  json::Value value = json::Value::parse(R"({"b":[1,2],"a":"x"})");
  const std::string text = R"({"a":"x","b":[1,2]})";
};

TEST_F(JsonOutputTest, SizeQueryThenExactBufferWithoutTerminator) {
  // Seeded so that the check after the status 3 call can tell an untouched error from a cleared
  // one.
  set_last_error(FfiError::invalid_state("earlier failure"));
  JsonOutputBuffer out = MOVRA_JSON_OUTPUT_BUFFER_INIT(nullptr, 0);
  EXPECT_EQ(health_export(&out, value), 3);
  EXPECT_EQ(out.length, text.size());
  EXPECT_EQ(last_message(), "earlier failure") << "status 3 leaves the last error";

  // The '#' fill shows any stray write: text is 19 bytes, so four guard bytes follow it.
  std::vector<char> buffer(text.size() + 4, '#');
  out.data = buffer.data();
  // With 18 bytes for a 19-byte text the call must report 19 again and copy nothing, because a
  // partial copy would hand the caller broken JSON.
  out.capacity = text.size() - 1;  // one byte short
  EXPECT_EQ(health_export(&out, value), 3);
  EXPECT_EQ(out.length, text.size());
  EXPECT_EQ(std::string(buffer.data(), buffer.size()), std::string(buffer.size(), '#')) << "nothing copied";

  out.capacity = text.size();
  EXPECT_EQ(health_export(&out, value), 0);
  EXPECT_EQ(out.length, text.size());
  EXPECT_EQ(std::string(buffer.data(), text.size()), text);
  EXPECT_EQ(buffer[text.size()], '#') << "no terminator, nothing after the text";
  EXPECT_EQ(last_message(), "") << "status 0 clears";
}

TEST_F(JsonOutputTest, OpenerRefusalsInOrder) {
  char byte = 0;
  struct Case {
    JsonOutputBuffer record;
    std::string message;
  };
  // Each row gives version, struct size, data and capacity. The row with null data and the top-bit
  // capacity breaks two rules and gets the capacity message, so the range check comes before the
  // null check.
  const std::vector<Case> cases = {
      {{19, 32, nullptr, 0, 0}, "unsupported ABI version"},
      {{20, 31, nullptr, 0, 0}, "struct is too small"},
      {{20, 32, &byte, kTopBit, 0}, "data length exceeds ABI maximum"},
      {{20, 32, nullptr, kTopBit, 0}, "data length exceeds ABI maximum"},
      {{20, 32, nullptr, 1, 0}, "health output data is null"},
  };
  for (const Case& c : cases) {
    JsonOutputBuffer record = c.record;
    // A marker value: an opener that reset length before finishing its checks would turn 99 into
    // 0.
    record.length = 99;
    EXPECT_EQ(health_export(&record, value), 1) << c.message;
    EXPECT_EQ(last_message(), c.message);
    EXPECT_EQ(record.length, 99u) << "a refused record is not written";
  }
  EXPECT_EQ(health_export(nullptr, value), 1);
  EXPECT_EQ(last_message(), "health output is null");

  JsonOutputBuffer larger = {20, 4096, nullptr, 0, 0};
  // Null data with capacity 0 is a plain size query, hence 3 and not 0.
  EXPECT_EQ(health_export(&larger, value), 3) << "a larger struct_size is accepted";
}

TEST_F(JsonOutputTest, SerializationFailureIsInternalAndLeavesLengthZero) {
  JsonOutputBuffer out = MOVRA_JSON_OUTPUT_BUFFER_INIT(nullptr, 0);
  // Starts nonzero so that the final 0 proves a reset. This record passed the opener, unlike the
  // refused ones above, which keep their length.
  out.length = 7;
  const std::int32_t status = ffi_call_boundary([&]() -> CallOutcome {
    auto view = open_json_output(&out, "capture session snapshot");
    if (!view) return std::move(view).error();
    // This overload takes a writer callback in place of a value; the callback's error text ends up
    // after the output's name in the message.
    return write_json_output(
        *view, "capture session snapshot",
        [](std::string&) -> std::expected<void, std::string> { return std::unexpected("invalid number"); });
  });
  EXPECT_EQ(status, 5);
  EXPECT_EQ(last_message(), "failed to serialize capture session snapshot: invalid number");
  EXPECT_EQ(out.length, 0u);
}

TEST_F(JsonOutputTest, OwnedJsonFillAndRelease) {
  OwnedJson owned = MOVRA_OWNED_JSON_INIT;
  const std::int32_t filled = ffi_call_boundary([&]() -> CallOutcome {
    auto record = open_owned_json(&owned);
    if (!record) return std::move(record).error();
    return write_owned_json(*record, "algorithm package list", value);
  });
  // The checks stop here on failure, since the next ones read through owned.data.
  ASSERT_EQ(filled, 0);
  ASSERT_NE(owned.data, nullptr);
  EXPECT_EQ(std::string(owned.data, owned.length), text);

  // Leftovers from an earlier result are refused and not touched.
  const char* block = owned.data;
  // The callback writes nothing and returns ok, so status 1 can only come from the opener. Filling
  // over the record would lose the caller's pointer to the block still to be released.
  EXPECT_EQ(ffi_call_boundary([&]() -> CallOutcome {
              auto record = open_owned_json(&owned);
              if (!record) return std::move(record).error();
              return CallOutcome::ok();
            }),
            1);
  EXPECT_EQ(last_message(), "owned JSON output must be empty");
  EXPECT_EQ(owned.data, block);

  // A record whose length was changed does not name the issued block.
  OwnedJson resized = owned;
  // The pointer is right but the length is 18 instead of 19, so release has to match both. Only
  // the copy is changed, which leaves owned able to release the block afterwards.
  resized.length -= 1;
  EXPECT_EQ(movra_sdk_owned_json_destroy(&resized), 1);
  EXPECT_EQ(last_message(), "owned JSON was not issued by the SDK or was already released");

  // Taken before the release, because a successful destroy empties the caller's record.
  const OwnedJson copy = owned;
  EXPECT_EQ(movra_sdk_owned_json_destroy(&owned), 0);
  EXPECT_EQ(owned.data, nullptr);
  EXPECT_EQ(owned.length, 0u);
  // The first release left null data and zero length, and such an empty record is accepted with
  // nothing to free.
  EXPECT_EQ(movra_sdk_owned_json_destroy(&owned), 0) << "releasing twice is harmless";

  // A copy of the record released above is refused and left as it was.
  OwnedJson stale = copy;
  EXPECT_EQ(movra_sdk_owned_json_destroy(&stale), 1);
  EXPECT_EQ(last_message(), "owned JSON was not issued by the SDK or was already released");
  // Only the pointer values are compared; the block is already released, so nothing may be read
  // through them.
  EXPECT_EQ(stale.data, copy.data);
  EXPECT_EQ(stale.length, copy.length);
}

TEST_F(JsonOutputTest, OwnedJsonRefusals) {
  char byte = 0;
  struct Case {
    OwnedJson record;
    std::string message;
  };
  // Rows give version, struct size, data and length. Data and length must be both empty or both
  // set, and a pair that passes this still has to match an issued block, as the last row shows.
  const std::vector<Case> cases = {
      {{21, 24, nullptr, 0}, "unsupported ABI version"},
      {{20, 23, nullptr, 0}, "struct is too small"},
      {{20, 24, &byte, kTopBit}, "data length exceeds ABI maximum"},
      {{20, 24, nullptr, 3}, "owned JSON has a null data pointer with nonzero length"},
      {{20, 24, &byte, 0}, "owned JSON has a non-null data pointer with zero length"},
      // A pointer the SDK never issued is not freed.
      {{20, 24, &byte, 1}, "owned JSON was not issued by the SDK or was already released"},
  };
  for (const Case& c : cases) {
    OwnedJson record = c.record;
    EXPECT_EQ(movra_sdk_owned_json_destroy(&record), 1) << c.message;
    EXPECT_EQ(last_message(), c.message);
    EXPECT_EQ(record.data, c.record.data);
    EXPECT_EQ(record.length, c.record.length);
  }
  EXPECT_EQ(movra_sdk_owned_json_destroy(nullptr), 1);
  EXPECT_EQ(last_message(), "owned JSON output is null");
  OwnedJson exact = {20, 24, nullptr, 0};
  EXPECT_TRUE(open_owned_json(&exact)) << "24 is the minimum";
}

// Inherits the clearing of the last error before each test, which the empty message and the
// missing details checked first below depend on.
class LastErrorExportsTest : public JsonOutputTest {};

TEST_F(LastErrorExportsTest, ReadingTheMessageNeverClearsIt) {
  std::size_t required = 0;
  EXPECT_EQ(movra_sdk_last_error(nullptr, 0, &required), 3);
  // Unlike the JSON outputs, this size counts the terminator, so an empty message needs 1 byte.
  EXPECT_EQ(required, 1u) << "no error yet: the empty message";

  set_last_error(FfiError::invalid_argument("sdk_version must not be empty"));
  EXPECT_EQ(movra_sdk_last_error(nullptr, 0, &required), 3);
  // 29 characters plus the terminator give 30. The buffer is sized from this number, so a wrong
  // one stops the test.
  ASSERT_EQ(required, std::strlen("sdk_version must not be empty") + 1);
  std::vector<char> buffer(required, '#');
  // The second round fails if a successful read clears the message.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(movra_sdk_last_error(buffer.data(), buffer.size(), &required), 0);
    EXPECT_STREQ(buffer.data(), "sdk_version must not be empty");
  }

  // Bad output pointers replace the stored error.
  EXPECT_EQ(movra_sdk_last_error(buffer.data(), buffer.size(), nullptr), 1);
  EXPECT_EQ(last_message(), "last_error output pointer is null");
  // A different text is stored first, so the message expected next cannot be left over from the
  // call before.
  set_last_error(FfiError::invalid_argument("x"));
  // Null with capacity 4 is an error, while null with capacity 0 above was a size query.
  EXPECT_EQ(movra_sdk_last_error(nullptr, 4, &required), 1);
  EXPECT_EQ(last_message(), "last_error output pointer is null");
}

TEST_F(LastErrorExportsTest, DetailsAreWrittenWithTheCallerBufferProtocol) {
  set_last_error(FfiError::NotFound{"glove device not found: glove.a.left", "source", {}, "glove.a.left"});
  // The two adjacent literals join into one text. The empty candidate list is still written, as
  // [].
  const std::string expected =
      R"({"message":"glove device not found: glove.a.left","selector_kind":"source",)"
      R"("selector_value":"glove.a.left","candidates":[]})";

  movra_json_output_buffer out = MOVRA_JSON_OUTPUT_BUFFER_INIT(nullptr, 0);
  EXPECT_EQ(movra_sdk_last_error_details(&out), 3);
  EXPECT_EQ(out.length, expected.size());

  std::vector<char> buffer(expected.size() + 1, '#');
  out.data = buffer.data();
  out.capacity = expected.size() - 1;
  // Status 3 has to keep the stored details, or the retry with enough room would find nothing to
  // copy.
  EXPECT_EQ(movra_sdk_last_error_details(&out), 3);
  EXPECT_EQ(buffer[0], '#');

  out.capacity = expected.size();
  EXPECT_EQ(movra_sdk_last_error_details(&out), 0);
  EXPECT_EQ(std::string(buffer.data(), out.length), expected);
  EXPECT_EQ(buffer[expected.size()], '#');
  // Status 0 of a last-error read keeps the error and its details.
  EXPECT_EQ(last_message(), "glove device not found: glove.a.left");
  EXPECT_TRUE(thread_last_error().details);
  EXPECT_EQ(movra_sdk_last_error_details(&out), 0) << "readable again";
}

TEST_F(LastErrorExportsTest, NoDetailsAndRefusedRecordsReplaceTheError) {
  movra_json_output_buffer out = MOVRA_JSON_OUTPUT_BUFFER_INIT(nullptr, 0);
  EXPECT_EQ(movra_sdk_last_error_details(&out), 1) << "after a success there are no details";
  EXPECT_EQ(last_message(), "last error has no structured details");

  // Stores an error that does carry details, so their absence after the refused call shows that
  // the refusal replaced the whole error.
  set_last_error(FfiError::GloveControl{"glove is not connected", 0, std::nullopt, std::nullopt, 6});
  EXPECT_EQ(movra_sdk_last_error_details(nullptr), 1);
  EXPECT_EQ(last_message(), "last error details output is null");
  EXPECT_FALSE(thread_last_error().details) << "the details are replaced too";

  // Stored again because the refusal above removed the details; without them the next call could
  // fail for that reason instead of the null data.
  set_last_error(FfiError::GloveControl{"glove is not connected", 0, std::nullopt, std::nullopt, 6});
  out.capacity = 8;
  EXPECT_EQ(movra_sdk_last_error_details(&out), 1);
  EXPECT_EQ(last_message(), "last error details output data is null");
}

}  // namespace
}  // namespace movra::ffi
