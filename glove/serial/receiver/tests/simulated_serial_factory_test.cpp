// The serial factory over simulator ports: what it lists, how it identifies
// each port, and ports that come and go.
#include "glove/serial/receiver/testing/simulated_serial_factory.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "glove/serial/receiver/protocol.hpp"
#include "glove/serial/receiver/testing/receiver_simulator.hpp"
#include "glove/serial/testing/glove_simulator.hpp"
#include "glove/zorp/stream.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra {
namespace {

using namespace std::chrono_literals;
using testing::SimulatedPort;

// The argument is spliced as raw JSON member text behind "kind", so it must be one or more
// complete members without outer braces. Passing "port": "/x" yields {"kind": "serial", "port":
// "/x"}.
DeviceSpec serial_device(const std::string& connection_options) {
  return DeviceSpec::from_value(json::Value::parse(R"({"type": "glove", "source": "glove.main.right",
      "connection": {"kind": "serial", )" + connection_options +
                                                   "}}"))
      .value();
}

// GetVersion over a fresh endpoint: the serial number the receiver reports.
std::string receiver_serial_number(SerialEndpoint& endpoint) {
  // Each failing step comes back as text in place of the serial number, so the caller's EXPECT_EQ
  // prints which step went wrong.
  if (!endpoint.open()) return "not opened";
  const auto version = static_cast<std::uint8_t>(ReceiverCommand::GetVersion);
  if (!endpoint.write(encode_zorp_frame(kReceiverRequestClass, kReceiverCommandChannel, version, 0, {}))) {
    return "not written";
  }
  ZorpStreamDeframer deframer;
  // The deadline is looked at between reads only, so the loop counts on read() coming back when no
  // bytes arrive.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    auto read = endpoint.read();
    if (!read) return read.error().message();
    if (!*read) continue;
    // One read may complete several frames or none. Frames with another code are passed over, so
    // unrelated traffic does not end the wait.
    for (const auto& item : deframer.push(**read)) {
      if (const auto* frame = item.frame(); frame != nullptr && frame->code == version) {
        return parse_get_version_reply(frame->payload).value_or("bad reply");
      }
    }
  }
  return "no reply";
}

class SimulatedSerialFactoryTest : public ::testing::Test {
 protected:
  SimulatedSerialFactoryTest()
      : receiver_([this] {
          testing::ReceiverSimulatorOptions options;
          options.serial_number = "RX00000000000001";
          options.link_path = folder_.path() / "receiver";
          return options;
        }()),
        glove_(testing::GloveSimulatorOptions{.link_path = folder_.path() / "glove"}) {
    // The third string is the USB serial number that selects a port. It differs on purpose from
    // the RX00000000000001 the receiver itself reports, so the two cannot be confused in a check.
    factory_.add_port({receiver_.port_path(), "Movra Receiver", "RXUSB1"});
    factory_.add_port({glove_.port_path(), "OrvixGlove Lite", "GLUSB1"});
    factory_.add_port({(folder_.path() / "modem").string(), "USB Serial", "MODEM1"});
  }

  // Declared first because both simulators build their link paths from it. Destruction runs in
  // reverse, so the simulators are gone before the folder is.
  platform::testing::TemporaryFolder folder_{"movra-sim-factory"};
  testing::ReceiverSimulator receiver_;
  testing::GloveSimulator glove_;
  testing::SimulatedSerialFactory factory_;
};

TEST_F(SimulatedSerialFactoryTest, ListsTheSupportedSimulatorsAndIdentifiesEachByItsDescription) {
  // The glove is expected first although the receiver was added first, and the modem is left out.
  EXPECT_EQ(factory_.list_candidates().value(),
            (std::optional<std::vector<std::string>>{{glove_.port_path(), receiver_.port_path()}}));

  const struct {
    std::string options;
    std::optional<IdentifiedPort> identified;
  } rows[] = {
      {R"("port": ")" + receiver_.port_path() + R"(")",
       IdentifiedPort{receiver_.port_path(), std::string(kReceiverDescription)}},
      {R"("port": ")" + glove_.port_path() + R"(")",
       IdentifiedPort{glove_.port_path(), std::string(kIdentifiedGloveDescription)}},
      {R"("serial_number": "RXUSB1")",
       IdentifiedPort{receiver_.port_path(), std::string(kReceiverDescription)}},
      {R"("port": ")" + (folder_.path() / "modem").string() + R"(")", std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(factory_.identify_port(serial_device(row.options)).value(), row.identified) << row.options;
  }
  // An unknown serial number is an error, while the modem's path above succeeds with an empty
  // result.
  EXPECT_FALSE(factory_.identify_port(serial_device(R"("serial_number": "NOSUCH")")));
}

TEST_F(SimulatedSerialFactoryTest, EndpointsReachTheSimulatorAcrossAnUnplugAndReplug) {
  const DeviceSpec by_serial = serial_device(R"("serial_number": "RXUSB1")");
  auto endpoint = factory_.create_endpoint(by_serial);
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  EXPECT_EQ(receiver_serial_number(**endpoint), "RX00000000000001");
  (*endpoint)->close();

  // Two separate steps: the simulator drops its terminal and link, then the factory drops its
  // entry for the port.
  receiver_.unplug();
  factory_.remove_port(receiver_.port_path());
  EXPECT_EQ(factory_.list_candidates().value(),
            (std::optional<std::vector<std::string>>{{glove_.port_path()}}));
  EXPECT_FALSE(factory_.create_endpoint(by_serial));

  // The new reported number proves that the second endpoint reaches the new terminal, while the
  // unchanged RXUSB1 lets the same spec find it.
  receiver_.replug("RX00000000000002");
  factory_.add_port({receiver_.port_path(), "Movra Receiver", "RXUSB1"});
  endpoint = factory_.create_endpoint(by_serial);
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  EXPECT_EQ(receiver_serial_number(**endpoint), "RX00000000000002");
}

}  // namespace
}  // namespace movra
