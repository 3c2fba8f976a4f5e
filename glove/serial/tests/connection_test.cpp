// Serial connection options: the exactly-one rule, the strict reader in both
// forms, and the way back to a connection record.
#include "glove/serial/connection.hpp"

#include <gtest/gtest.h>

#include "core/json/reader.hpp"

namespace movra {
namespace {

// Wraps JSON option text in a spec of the given kind. Both the parse and the kind are unwrapped
// with value(), so a case has to pass well-formed JSON and a known kind.
ConnectionSpec connection(const char* kind, const char* options) {
  auto object = json::parse(options).value();
  ConnectionSpec out{ConnectionType::create(kind).value(), {}};
  // Text that parses to something other than an object leaves the options empty.
  if (object.is_object()) {
    out.options = object.get<json::Object>();
  }
  return out;
}

// Folds both outcomes into one string, so a case that expects a refusal but is accepted shows "ok"
// in the failure instead of asking a success for its error.
std::string read_error(const char* options) {
  auto read = parse_serial_connection_options(connection("serial", options));
  return read ? "ok" : read.error().message();
}

TEST(SerialConnectionOptions, ReadsEachWayOfFindingThePort) {
  auto automatic = parse_serial_connection_options(connection("serial", R"({"auto_discover":true})"));
  ASSERT_TRUE(automatic) << automatic.error().message();
  EXPECT_EQ(*automatic, (SerialConnectionOptions{true, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(parse_serial_connection_options(connection("serial", R"({"port":"COM3","baudrate":9600})")),
            (SerialConnectionOptions{false, "COM3", std::nullopt, 9600}));
  // A null port counts as absent, which leaves serial_number as the one way given.
  EXPECT_EQ(parse_serial_connection_options(connection("serial", R"({"port":null,"serial_number":"SN1"})")),
            (SerialConnectionOptions{false, std::nullopt, "SN1", std::nullopt}));
  // An empty port still counts as given, so it is kept as "" and not turned into nullopt.
  EXPECT_EQ(parse_serial_connection_options(connection("serial", R"({"port":""})")),
            (SerialConnectionOptions{false, "", std::nullopt, std::nullopt}));
}

TEST(SerialConnectionOptions, RefusesWhatIsNotExactlyOneWay) {
  const std::string exactly_one =
      "serial connection requires exactly one of auto_discover, port, or serial_number";
  // Saying false chooses no way, so this is refused just like the empty object below.
  EXPECT_EQ(read_error(R"({"auto_discover":false})"), exactly_one);
  EXPECT_EQ(read_error("{}"), exactly_one);
  EXPECT_EQ(read_error(R"({"auto_discover":true,"port":"COM3"})"), exactly_one);
  EXPECT_EQ(read_error(R"({"baudrate":-1,"port":"a"})"), "invalid value: integer `-1`, expected u32");
  // 4294967296 is 2^32, one past the largest u32. Only the first 14 characters, the length of
  // "invalid value:", are compared.
  EXPECT_EQ(read_error(R"({"baudrate":4294967296,"port":"a"})").substr(0, 14), "invalid value:");
  EXPECT_EQ(read_error(R"({"auto_discover":"yes"})"), "invalid type: string \"yes\", expected a boolean");
  EXPECT_EQ(read_error(R"({"parity":"none","port":"a"})"),
            "unknown field `parity`, expected one of `auto_discover`, `port`, `serial_number`, `baudrate`");
  // Empty options would also break the exactly-one rule, so this message shows that the connection
  // type is refused first.
  auto external = parse_serial_connection_options(connection("external", "{}"));
  EXPECT_EQ(external.error().message(), "glove serial driver does not support connection type external");
}

TEST(SerialConnectionOptions, WritesBackWhatItReads) {
  auto options = SerialConnectionOptions::create(false, std::nullopt, "SN7", std::nullopt).value();
  const ConnectionSpec written = SerialConnectionOptions(options).to_connection_spec();
  EXPECT_EQ(written.kind.text(), "serial");
  // The unset port and baudrate are left out, not written as null, while auto_discover is written
  // even when false.
  EXPECT_EQ(json::Value(written.options),
            json::parse(R"({"auto_discover":false,"serial_number":"SN7"})").value());
  EXPECT_EQ(parse_serial_connection_options(written), options);
}

}  // namespace
}  // namespace movra
