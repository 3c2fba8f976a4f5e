// Glove device and output selection: the selector records' decoding, the
// selection among an instance's gloves as the factory calibration exports
// report it (status, message, details), the output matching, and the fixed
// texts serial control puts in place of a failed authorization's details.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ffi/api/glove/selection.hpp"
#include "ffi/api/glove/serial_control.hpp"
#include "ffi/state/sdk_instance.hpp"
#include "ffi/tests/sdk_errors.hpp"
#include "movra/movra.h"

using namespace movra;
using namespace movra::ffi;

namespace {

using test_support::last_error_text;

// The length is given apart from the data, so a case can pair a pointer with length zero, or a
// null pointer with a length of three.
movra_bytes bytes(const char* data, std::size_t length) { return movra_bytes{data, length}; }
movra_bytes text(const char* value) { return bytes(value, std::strlen(value)); }

// Returns the JSON details of the last error, or an empty string when the export does not answer
// OK, for instance because the text does not fit the buffer. The reported length bounds the copy,
// so no terminator is relied on.
std::string last_details() {
  char buffer[1024];
  movra_json_output_buffer out = {MOVRA_ABI_VERSION, sizeof out, buffer, sizeof buffer, 0};
  if (movra_sdk_last_error_details(&out) != MOVRA_STATUS_OK) return {};
  return std::string(buffer, out.length);
}

// Folds both outcomes into one text, "ok" or the refusal's message, so a single table can hold
// accepted and refused selectors.
std::string decode_failure(const movra_glove_device_selector* selector) {
  auto decoded = decode_glove_device_selector(selector);
  return decoded ? std::string("ok") : decoded.error().message();
}

// Feeds the decoder selectors with one or more faults; where there are two, the expected text
// shows which check comes first.
TEST(GloveSelectorDecoding, RefusesInOrderWithTheFieldsOwnTexts) {
  // The byte 0xff occurs nowhere in valid UTF-8.
  const char kBadUtf8[] = "\xff";
  // Only one character stands behind the length of 2^63 used below, so the length has to be
  // refused before the data is read.
  const char kWithTopBit[] = "x";
  struct Case {
    const char* label;
    movra_glove_device_selector selector;
    const char* message;
  };
  const movra_glove_device_selector base = MOVRA_GLOVE_DEVICE_SELECTOR_INIT;
  // Starts from the initialised record each time, so a case differs from a valid selector only in
  // its name and side.
  auto with = [&](movra_bytes name, movra_bytes side) {
    movra_glove_device_selector selector = base;
    selector.name = name;
    selector.side = side;
    return selector;
  };
  movra_glove_device_selector old_version = base;
  old_version.abi_version = 19;
  movra_glove_device_selector short_record = base;
  short_record.struct_size = 32;
  const movra_bytes none = MOVRA_BYTES_EMPTY;
  // The rows with two faults fix the order: UTF-8 of the name, then UTF-8 of the side, then the
  // rule against giving both, and only then the side's value. So "lg" with "Left" is refused for
  // giving both, not for the capital letter. Three blanks count as empty, yet " lg" is accepted as
  // it stands.
  const Case cases[] = {
      {"old version", old_version, "unsupported ABI version"},
      {"short record", short_record, "struct is too small"},
      {"empty name with pointer", with(bytes("x", 0), none),
       "glove device name pointer must be null when omitted"},
      {"blank name", with(text("   "), none), "glove device name must not be empty"},
      {"name not UTF-8", with(bytes(kBadUtf8, 1), none), "glove device name must be UTF-8"},
      {"length with top bit", with(bytes(kWithTopBit, std::size_t{1} << 63), none),
       "data length exceeds ABI maximum"},
      {"length without data", with(bytes(nullptr, 3), none), "data is null"},
      {"side Left", with(none, text("Left")), "glove device side must be left or right"},
      {"name with side Left", with(text("lg"), text("Left")),
       "glove device selector accepts either name or side, not both"},
      {"name with a side not UTF-8", with(text("lg"), bytes(kBadUtf8, 1)), "glove device side must be UTF-8"},
      {"both not UTF-8", with(bytes(kBadUtf8, 1), bytes(kBadUtf8, 1)), "glove device name must be UTF-8"},
      {"leading blank kept", with(text(" lg"), none), "ok"},
      {"side right", with(none, text("right")), "ok"},
  };
  EXPECT_EQ(decode_failure(nullptr), "glove device selector is null");
  for (const Case& c : cases) EXPECT_EQ(decode_failure(&c.selector), c.message) << c.label;

  // One record serves all the output cases; each assignment replaces the name before the next
  // decoding.
  movra_glove_output_selector output = MOVRA_GLOVE_OUTPUT_SELECTOR_INIT;
  EXPECT_EQ(decode_glove_output_selector(nullptr).error().message(), "glove output selector is null");
  output.name = text("\t");
  EXPECT_EQ(decode_glove_output_selector(&output).error().message(), "glove output name must not be empty");
  // A pointer with length zero is not the same as an omitted name, even though both have no
  // characters.
  output.name = bytes("a", 0);
  EXPECT_EQ(decode_glove_output_selector(&output).error().message(),
            "glove output name pointer must be null when omitted");
  output.name = text(" a");
  ASSERT_TRUE(decode_glove_output_selector(&output).has_value());
  // The first dereference opens the result, the second the name inside it. The leading blank is
  // still there, since decoding does not trim.
  EXPECT_EQ(**decode_glove_output_selector(&output), " a");
}

// Builds the JSON of one host-fed glove; a null name leaves the member out altogether. Name and
// side are pasted in without escaping, so callers must pass text that needs none.
std::string external_glove(const char* name, const char* side) {
  std::string device = R"({"type":"glove",)";
  if (name != nullptr) device += R"("name":")" + std::string(name) + R"(",)";
  return device + R"("side":")" + side + R"(","connection":{"kind":"external"}})";
}

// Joins the devices with commas, none before the first. An empty list gives {"devices":[]}, which
// the case without gloves uses.
std::string config_of(const std::vector<std::string>& devices) {
  std::string config = R"({"devices":[)";
  for (std::size_t i = 0; i < devices.size(); ++i) config += (i == 0 ? "" : ",") + devices[i];
  return config + "]}";
}

// Holds one instance at a time together with the outcome of the last status call. A test picks the
// gloves through create, which SetUp does not call.
class GloveSelectionInstance : public ::testing::Test {
 protected:
  void create(const std::vector<std::string>& devices) {
    const std::string config = config_of(devices);
    const movra_create_args args = MOVRA_CREATE_ARGS_INIT(config.data(), config.size(), "1.0", 3);
    // A fatal assertion in a helper leaves only the helper; the caller goes on with a zero handle.
    ASSERT_EQ(movra_sdk_create(&args, &sdk_), MOVRA_STATUS_OK) << last_error_text();
  }
  void TearDown() override {
    // The table test calls TearDown itself after each case and the framework calls it once more at
    // the end, so a zero handle must be passed over.
    if (sdk_ != 0) {
      EXPECT_EQ(movra_sdk_destroy(&sdk_), MOVRA_STATUS_OK);
    }
  }
  // Asks for the calibration status with a stated capacity that may be smaller than the real
  // storage. The storage is always 4096 bytes, so a case can claim 4095 without a second buffer.
  movra_status status_with(const movra_glove_device_selector& selector, std::size_t capacity = 4096) {
    data_.assign(4096, '\0');
    movra_factory_calibration_result result = MOVRA_FACTORY_CALIBRATION_RESULT_INIT(data_.data(), capacity);
    const movra_status status = movra_glove_device_factory_calibration_status(sdk_, &selector, &result);
    // The length is kept whatever the status, because a refusal for lack of room reports the
    // needed size through it.
    length_ = result.length;
    return status;
  }

  movra_sdk_handle sdk_ = 0;
  std::string data_;
  std::size_t length_ = 0;
};

// Each case creates its own instance, selects a glove, and compares status, message and, where
// given, the JSON details.
TEST_F(GloveSelectionInstance, SelectionFailuresCarryTheirDetails) {
  struct Case {
    const char* label;
    std::vector<std::string> devices;
    const char* name;
    const char* side;
    movra_status status;
    std::string message;
    std::string details;
  };
  const std::vector<std::string> two = {external_glove("lg", "left"), external_glove("rg", "right")};
  // A null name and side select by "unique", which needs exactly one glove. An empty details text
  // means that the details are not compared. The message for " lg" has two blanks in a row, one
  // from the sentence and one from the name, which shows that the match does not trim. A glove
  // without a name is listed by its side, as <unnamed:right>.
  const Case cases[] = {
      {"unique among two", two, nullptr, nullptr, MOVRA_STATUS_AMBIGUOUS,
       "multiple enabled glove devices match unique None; candidates: lg, rg",
       R"({"message":"multiple enabled glove devices match unique None; candidates: lg, rg",)"
       R"("selector_kind":"unique","selector_value":null,"candidates":["lg","rg"]})"},
      {"name among two", two, "x", nullptr, MOVRA_STATUS_NOT_FOUND,
       "no enabled glove device named x; configured names: lg, rg",
       R"({"message":"no enabled glove device named x; configured names: lg, rg",)"
       R"("selector_kind":"name","selector_value":"x","candidates":["lg","rg"]})"},
      {"name with a leading blank", two, " lg", nullptr, MOVRA_STATUS_NOT_FOUND,
       "no enabled glove device named  lg; configured names: lg, rg", ""},
      {"left among one unnamed right",
       {external_glove(nullptr, "right")},
       nullptr,
       "left",
       MOVRA_STATUS_NOT_FOUND,
       R"(no enabled glove device matches side Some("left"); configured devices: <unnamed:right>)",
       R"({"message":"no enabled glove device matches side Some(\"left\"); configured devices: <unnamed:right>",)"
       R"("selector_kind":"side","selector_value":"left","candidates":["<unnamed:right>"]})"},
      {"no gloves",
       {},
       nullptr,
       nullptr,
       MOVRA_STATUS_NOT_FOUND,
       "no enabled glove device matches unique None; configured devices: ",
       ""},
      // Selected, but a host-fed glove has no serial control plane.
      {"the only glove",
       {external_glove("lg", "left")},
       nullptr,
       nullptr,
       MOVRA_STATUS_UNAVAILABLE,
       "serial control for glove.lg.left is unavailable",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    create(c.devices);
    movra_glove_device_selector selector = MOVRA_GLOVE_DEVICE_SELECTOR_INIT;
    if (c.name != nullptr) selector.name = text(c.name);
    if (c.side != nullptr) selector.side = text(c.side);
    EXPECT_EQ(status_with(selector), c.status);
    // Message and details belong to the call just made, so both are read before the second call
    // below replaces them.
    EXPECT_EQ(last_error_text(), c.message);
    if (!c.details.empty()) {
      EXPECT_EQ(last_details(), c.details);
    }
    // The capacity is checked before any glove is looked at.
    EXPECT_EQ(status_with(selector, 4095), MOVRA_STATUS_BUFFER_TOO_SMALL);
    // With a capacity of 4095 the reported length is the size needed, 4096, and not the size
    // offered.
    EXPECT_EQ(length_, 4096u);
    // Destroys this case's instance before the next create overwrites the handle.
    TearDown();
  }
}

// Builds a left robot hand output whose name goes into both the entry and its target identifier.
// The results are opened unchecked, since the type and side are fixed literals.
DeviceCatalogTarget output_named(std::optional<std::string> name) {
  auto type = TargetType::create("robot_hand");
  return DeviceCatalogTarget{.type = "robot_hand",
                             .name = name,
                             .side = std::string("left"),
                             .target_id = TargetId::from_parts(*type, name, *Side::create("left"))};
}

// Tests the matching on a hand-made catalog entry with one named and one unnamed output. The
// instance has no outputs configured; it only supplies the runtime that the handle needs.
TEST_F(GloveSelectionInstance, OutputsMatchByNameOrAlone) {
  create({external_glove("lg", "left")});
  auto instance = resolve_sdk_handle(sdk_);
  ASSERT_TRUE(instance.has_value());
  DeviceCatalogSource device{.type = "glove",
                             .name = std::string("lg"),
                             .side = std::string("left"),
                             .source_id = "glove.lg.left",
                             .targets = {output_named("a"), output_named(std::nullopt)}};
  const GloveDeviceHandle handle(device, (*instance)->body().shared_runtime());

  auto selected = handle.select_output("a");
  ASSERT_TRUE(selected.has_value());
  EXPECT_EQ(selected->name, "a");

  // An omitted name asks for the only output. It does not pick the unnamed one, so two outputs
  // make it ambiguous.
  const FfiError ambiguous = map_output_selection_error(handle.select_output(std::nullopt).error());
  EXPECT_EQ(ambiguous.status(), MOVRA_STATUS_AMBIGUOUS);
  EXPECT_EQ(ambiguous.message(), "multiple configured glove outputs match None; candidates: a, <unnamed>");
  const FfiError missing = map_output_selection_error(handle.select_output("b").error());
  EXPECT_EQ(missing.status(), MOVRA_STATUS_NOT_FOUND);
  EXPECT_EQ(missing.message(),
            R"(no configured glove output matches Some("b"); configured names: a, <unnamed>)");
  const FfiError* details = &missing;
  // Fatal, because the pointer is followed in the next two lines.
  ASSERT_NE(details->get_if<FfiError::NotFound>(), nullptr);
  EXPECT_EQ(details->get_if<FfiError::NotFound>()->selector_kind, "name");
  EXPECT_EQ(details->get_if<FfiError::NotFound>()->selector_value, "b");
  // A blank name is refused as an invalid argument before any matching, whereas the unknown "b"
  // above is merely not found.
  const FfiError blank = map_output_selection_error(handle.select_output(" ").error());
  EXPECT_EQ(blank.status(), MOVRA_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(blank.message(), "glove output name must not be empty");
}

TEST(SelectorValues, AreWrittenInTheirDebugForm) {
  EXPECT_EQ(selector_value_text(std::nullopt), "None");
  EXPECT_EQ(selector_value_text(std::string("right")), R"(Some("right"))");
  EXPECT_EQ(selector_value_text(std::string("a\"b\\c\n\x01")), R"(Some("a\"b\\c\n\u{1}"))");
}

// Puts the word SECRET into the free text of each error and checks that the replacement has the
// same alternative without that word.
TEST(AuthorizationErrors, KeepTheirVariantAndLoseTheirDetail) {
  using E = GloveControlError;
  struct Case {
    E error;
    std::string message;
  };
  // An empty message means that only the alternative and the missing word are checked. A rejection
  // keeps its command and the code E1, while its third field is dropped.
  const Case cases[] = {
      {E::MalformedResponse{"ticket=SECRET"}, ""},
      {E::UnexpectedResponse{"factory ack", "SECRET"}, ""},
      {E::DeviceRejected{GloveCommand::FactoryCommit, std::string("E1"), std::string("SECRET")},
       "device rejected factory commit: E1"},
      {E::SerialReadFailed{"SECRET"}, ""},
      {E::SerialWriteFailed{"SECRET"}, ""},
      {E::SerialDisconnected{"SECRET"}, ""},
  };
  for (const Case& c : cases) {
    const E sanitized = sanitize_authorization_error(c.error);
    // The variant's index tells which alternative is held, so this compares the kind of error
    // without its contents.
    EXPECT_EQ(sanitized.value().index(), c.error.value().index());
    EXPECT_EQ(sanitized.message().find("SECRET"), std::string::npos) << sanitized.message();
    if (!c.message.empty()) {
      EXPECT_EQ(sanitized.message(), c.message);
    }
  }
  // An error without any text has to come through as the same alternative too.
  const E busy = sanitize_authorization_error(E::DeviceBusy{});
  EXPECT_NE(busy.get_if<E::DeviceBusy>(), nullptr);

  // The flag says whether telemetry is running: false passes, true is refused with the operation's
  // own wording in the message.
  EXPECT_TRUE(require_telemetry_stopped(false, kExitFactoryCalibration).has_value());
  EXPECT_EQ(require_telemetry_stopped(true, kExitFactoryCalibration).error().message(),
            "cannot exit factory calibration: expected telemetry stopped, actual telemetry started");
}

}  // namespace
