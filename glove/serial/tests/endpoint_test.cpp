// The serial endpoint against a pseudo-terminal, and the classification of
// port failures.
#include "glove/serial/endpoint.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <string>

#include "glove/serial/testing/glove_simulator.hpp"
#include "glove/serial/tests/port_error_class.hpp"
#include "platform/testing/pseudo_terminal.hpp"
#include "platform/tests/temp_dir.hpp"

namespace movra {
namespace {

// The class of the SerialPortError a device error carries, or "none".
using serial_test::class_of;

// GoogleTest builds a new fixture for each test, so every test here gets its own pseudo-terminal.
class EndpointTest : public ::testing::Test {
 protected:
  platform::testing::PseudoTerminal pty_;
  // Initialised from pty_, so it has to stay declared after it: members are initialised in
  // declaration order.
  const std::string& name_ = pty_.port_name();
};

// Takes one endpoint through closed, open, idle, write, read, closed and open again.
TEST_F(EndpointTest, OpensOnceReadsWritesAndTimesOutQuietly) {
  // The short time-out keeps the idle read below from slowing the test.
  SystemSerialEndpoint endpoint(name_, kDefaultSerialBaudRate, std::chrono::milliseconds(30));
  EXPECT_EQ(endpoint.port_name(), std::optional<std::string>(name_));
  EXPECT_EQ(endpoint.read().error().message(), "serial endpoint is not open");
  EXPECT_EQ(endpoint.write(Bytes{1}).error().message(), "serial endpoint is not open");
  // Not being open is a state of the endpoint and not a port failure, so the error carries no
  // SerialPortError and class_of finds no cause to name.
  EXPECT_EQ(class_of(endpoint.write(Bytes{1}).error()), "none");

  ASSERT_TRUE(endpoint.open());
  ASSERT_TRUE(endpoint.open());  // already open: nothing happens
  // A time-out is a successful read holding an empty optional, so the outer result and the inner
  // optional are checked separately.
  auto idle = endpoint.read();
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->has_value());

  const Bytes frame{0xA5, 0x01, 0x85, 0x01, 0x00, 0x00, 0x7E};
  ASSERT_TRUE(endpoint.write(frame));
  std::array<std::uint8_t, 16> received{};
  // The frame has 7 bytes and the buffer room for 16, so bytes added on the way could show up as a
  // larger count.
  ASSERT_EQ(pty_.read_device(received, std::chrono::seconds(10)), frame.size());
  const Bytes ok{'o', 'k', '\n'};
  ASSERT_EQ(pty_.write_device(ok, std::chrono::seconds(10)), ok.size());
  auto line = endpoint.read();
  ASSERT_TRUE(line && line->has_value());
  // The newline is still there: the endpoint hands over raw bytes and leaves splitting into lines
  // to its caller.
  EXPECT_EQ(**line, (Bytes{'o', 'k', '\n'}));

  // Closing twice has to be harmless, and the endpoint must still be able to open afterwards.
  endpoint.close();
  endpoint.close();
  EXPECT_FALSE(endpoint.is_open());
  ASSERT_TRUE(endpoint.open());  // and again
}

TEST_F(EndpointTest, PortFailuresCarryTheirClass) {
  SystemSerialEndpoint first(name_);
  // This endpoint stays open while the second one tries, which is what makes the port busy.
  ASSERT_TRUE(first.open());
  SystemSerialEndpoint second(name_);
  auto busy = second.open();
  ASSERT_FALSE(busy);
  EXPECT_EQ(class_of(busy.error()), "PortBusy");
  // Our lock turns root away, the terminal's exclusive mode anyone else.
  const std::string message = busy.error().message();
  // Either mechanism may refuse first and each has its own wording, so both messages are accepted
  // while the class above must be the same.
  EXPECT_TRUE(message == "failed to open serial port " + name_ + ": serial port is busy" ||
              message == "failed to open serial port " + name_ + ": Device or resource busy (os error 16)")
      << message;
  EXPECT_FALSE(second.is_open());

  pty_.unplug();  // the device goes away
  auto gone = first.read();
  ASSERT_FALSE(gone);
  EXPECT_EQ(class_of(gone.error()), "DeviceDisconnected");
  EXPECT_TRUE(gone.error().message().starts_with("serial read failed: ")) << gone.error().message();

  // A path that never existed gets the same class as a device that went away, though it fails in
  // open() and not in read().
  SystemSerialEndpoint missing("/dev/movra-no-such-port");
  auto absent = missing.open();
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(),
            "failed to open serial port /dev/movra-no-such-port: No such file or directory (os error 2)");
  EXPECT_EQ(class_of(absent.error()), "DeviceDisconnected");
}

// Runs errno values through serial_open_error_of and then classify_open_error, so no port is
// needed to cover each code.
TEST(SerialPortErrors, OpenFailuresAreClassedByErrno) {
  const struct {
    int code;
    const char* expected;
  } cases[] = {
      {ENOENT, "DeviceDisconnected"},
      {ENODEV, "DeviceDisconnected"},
      {ENXIO, "DeviceDisconnected"},
      {EIO, "DeviceDisconnected"},
      {EACCES, "PermissionDenied"},
      {EPERM, "PermissionDenied"},
      {EBUSY, "PortBusy"},
      {EINVAL, "Io"},
  };
  for (const auto& c : cases) {
    // The description is the system's text with the code at its end, and the classed message puts
    // the context and ": " before it. ENOENT, which is 2, gives "...: No such file or directory
    // (os error 2)".
    const platform::SerialOpenError error = platform::serial_open_error_of(c.code);
    const SerialPortError classed = classify_open_error(error, "failed to open serial port /dev/ttyACM0");
    // class_of searches the causes of a device error, so the port error has to be wrapped in one
    // first.
    EXPECT_EQ(class_of(serial_device_error(classed)), c.expected) << c.code;
    EXPECT_EQ(classed.message(), "failed to open serial port /dev/ttyACM0: " + error.description);
    EXPECT_TRUE(error.description.ends_with(" (os error " + std::to_string(c.code) + ")"))
        << error.description;
  }
}

// Builds the errors by hand, which covers combinations of category, kind and text that the errno
// table cannot reach.
TEST(SerialPortErrors, AreClassedByCategoryKindAndText) {
  using Category = platform::SerialOpenError::Category;
  using Kind = platform::SerialIoKind;
  // For NoDevice the text decides, and the upper-case DISCONNECTED shows that letter case is
  // ignored. For InvalidInput it does not: "not found" stays Io. For the Io category the kind
  // decides, so a denied permission is PermissionDenied there, while "Access is denied." under
  // NoDevice means PortBusy.
  const struct {
    Category category;
    Kind kind;
    const char* text;
    const char* expected;
  } opens[] = {
      {Category::NoDevice, Kind::Other, "Access is denied.", "PortBusy"},
      {Category::NoDevice, Kind::Other, "The USB Device DISCONNECTED", "DeviceDisconnected"},
      {Category::NoDevice, Kind::Other, "Device not configured", "DeviceDisconnected"},
      {Category::InvalidInput, Kind::Other, "not found", "Io"},
      {Category::Unknown, Kind::Other, "?", "Io"},
      {Category::Io, Kind::PermissionDenied, "denied", "PermissionDenied"},
      {Category::Io, Kind::BrokenPipe, "pipe", "DeviceDisconnected"},
      {Category::Io, Kind::TimedOut, "late", "Io"},
  };
  for (const auto& c : opens) {
    // Whatever the class, the message keeps the original text unchanged after the context.
    const SerialPortError error =
        classify_open_error({c.category, c.kind, c.text}, "failed to open serial port COM5");
    EXPECT_EQ(class_of(serial_device_error(error)), c.expected) << c.text;
    EXPECT_EQ(error.message(), std::string("failed to open serial port COM5: ") + c.text);
  }
  // An end of stream has no errno, so the code is 0 and the message ends without an "os error"
  // part.
  const SerialPortError end =
      classify_io_error({Kind::UnexpectedEof, 0, "serial port reached end of stream"}, "serial read failed");
  EXPECT_EQ(end.message(), "serial read failed: serial port reached end of stream");
  EXPECT_EQ(class_of(serial_device_error(end)), "DeviceDisconnected");
  // The text "x" says nothing and the code is 0, so the kind alone must lead to the disconnect.
  for (Kind kind : {Kind::NotFound, Kind::ConnectionReset, Kind::ConnectionAborted}) {
    EXPECT_EQ(class_of(serial_device_error(classify_io_error({kind, 0, "x"}, "serial write failed"))),
              "DeviceDisconnected");
  }
}

// The endpoint against the simulated glove, as a glove link meets it. These
// run unprivileged too, where only the terminal's exclusive mode (not our
// lock) turns a second opener away.
class EndpointOnGloveTest : public ::testing::Test {
 protected:
  testing::GloveSimulator glove_;
  // A copy of the path, taken once the simulator above exists, so it stays the same through unplug
  // and replug.
  const std::string port_ = glove_.port_path();
};

TEST_F(EndpointOnGloveTest, ReadsWhatTheGloveSendsAndNothingWhenIdle) {
  SystemSerialEndpoint endpoint(port_);
  ASSERT_TRUE(endpoint.open());
  // Nothing within the 500 ms time-out: no data, not an error.
  auto idle = endpoint.read();
  ASSERT_TRUE(idle) << idle.error().message();
  EXPECT_FALSE(idle->has_value());

  ASSERT_TRUE(endpoint.write(Bytes{'i', 'd', '\n'}));
  std::string received;
  // The answer may arrive in several pieces, so they are joined until the newline. A time-out
  // fails the test instead of looping on.
  while (received.find('\n') == std::string::npos) {
    auto got = endpoint.read();
    ASSERT_TRUE(got && got->has_value()) << (got ? "time-out" : got.error().message());
    EXPECT_LE((*got)->size(), kSerialReadSize);
    received.append((*got)->begin(), (*got)->end());
  }
  // Compares the whole text, so any bytes after the first line would fail here as well.
  EXPECT_EQ(received, testing::simulated_id_line(testing::SimulatedGloveIdentity{}));
}

TEST_F(EndpointOnGloveTest, ASecondOpenIsBusyAndCloseThenReopenWorks) {
  // The second round opens the port again after both endpoints were closed, which shows that no
  // lock or exclusive mode is left over from the first.
  for (int round = 0; round < 2; ++round) {
    SystemSerialEndpoint first(port_);
    ASSERT_TRUE(first.open()) << "round " << round;
    SystemSerialEndpoint second(port_);
    auto busy = second.open();
    ASSERT_FALSE(busy);
    // Our lock as root, the terminal's exclusive mode otherwise.
    EXPECT_EQ(class_of(busy.error()), "PortBusy") << busy.error().message();
    EXPECT_TRUE(busy.error().message().starts_with("failed to open serial port " + port_ + ": "));
    first.close();
    // This is the same object that was refused above, so a failed open must leave it able to try
    // again.
    auto reopened = second.open();
    ASSERT_TRUE(reopened) << reopened.error().message();
    second.close();
  }
}

TEST_F(EndpointOnGloveTest, AnUnplugIsADisconnect) {
  SystemSerialEndpoint endpoint(port_);
  ASSERT_TRUE(endpoint.open());
  glove_.unplug();
  // The endpoint was open when the glove went away, so the loss first shows in this read.
  auto gone = endpoint.read();
  ASSERT_FALSE(gone);
  EXPECT_EQ(class_of(gone.error()), "DeviceDisconnected");
  const std::string message = gone.error().message();
  // The loss can surface as an end of stream or as error 5 (EIO). Both wordings are accepted, and
  // both must have the disconnect class.
  EXPECT_TRUE(message == "serial read failed: serial port reached end of stream" ||
              message == "serial read failed: Input/output error (os error 5)")
      << message;
  // open() does nothing on an endpoint that is already open, so it is closed first to make the
  // next open really look for the missing port.
  endpoint.close();
  auto missing = endpoint.open();
  ASSERT_FALSE(missing);
  EXPECT_EQ(class_of(missing.error()), "DeviceDisconnected") << missing.error().message();
  glove_.replug();
  // The endpoint still holds its first path, so the glove has to come back under the same name.
  EXPECT_TRUE(endpoint.open());
}

// Adds nothing to the temporary directory fixture except a suite name of its own.
class EndpointFileTest : public platform::testing::TempDirTest {};

TEST_F(EndpointFileTest, ARegularFileIsNoPortAndStaysUntouched) {
  const auto file = dir_ / "not-a-port";
  // The known content lets the last check notice a truncation or a stray write.
  write_file(file, "keep me");
  SystemSerialEndpoint endpoint(file.string());
  EXPECT_EQ(endpoint.write(Bytes{'x'}).error().message(), "serial endpoint is not open");
  auto refused = endpoint.open();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed to open serial port " + file.string() + ": not a serial port");
  // The file exists and nobody else holds it, so the refusal is neither a disconnect nor a busy
  // port and falls to Io.
  EXPECT_EQ(class_of(refused.error()), "Io");
  // A refused open must leave the endpoint closed, so the read below gives the same error as one
  // that was never opened.
  EXPECT_FALSE(endpoint.is_open());
  EXPECT_EQ(endpoint.read().error().message(), "serial endpoint is not open");
  EXPECT_EQ(read_file(file), "keep me");
}

}  // namespace
}  // namespace movra
