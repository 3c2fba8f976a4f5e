#pragma once
// A receiver driver over a simulated receiver on a pseudo-terminal, found
// through the simulated serial factory, with a real topic buffer and
// diagnostics hub attached to both gloves.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "core/topic/topic.hpp"
#include "core/topic_pubsub/topic_buffer.hpp"
#include "glove/serial/receiver/driver/driver.hpp"
#include "glove/serial/receiver/testing/receiver_simulator.hpp"
#include "glove/serial/receiver/testing/simulated_serial_factory.hpp"
#include "platform/testing/eventually.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::receiver_driver_test {

using namespace std::chrono_literals;

inline constexpr const char* kSerial = "0123456789ABCDEF";

inline bool eventually(const std::function<bool()>& done) { return platform::testing::eventually(done, 20s); }

inline SourceId source(const char* text) { return SourceId::create(text).value(); }

inline DeviceSpec receiver_device(const std::string& connection) {
  return DeviceSpec::from_value(json::parse(R"({"type": "glove", "source": "glove.a.right", "settings": {},
      "connection": {"kind": "serial", )" + connection +
                                            "}}")
                                    .value())
      .value();
}

inline testing::ReceiverSimulatorOptions two_gloves() {
  testing::ReceiverSimulatorOptions options;
  options.serial_number = kSerial;
  options.routes = {testing::SimulatedRoute{.name = "R1", .side = GloveSide::Right, .stream_id = 1},
                    testing::SimulatedRoute{.name = "L1", .side = GloveSide::Left, .stream_id = 2}};
  return options;
}

inline std::vector<ReceiverGloveRoute> both_routes() {
  return {ReceiverGloveRoute{"glove.a.right", kSerial, "R1", GloveSide::Right, 1},
          ReceiverGloveRoute{"glove.a.left", kSerial, "L1", GloveSide::Left, 2}};
}

class ReceiverDriverFixture : public ::testing::Test {
 protected:
  // The driver for the simulator's port, configured by port unless
  // `connection` says otherwise.
  std::unique_ptr<ReceiverPhysicalDriver> make_driver(
      std::optional<std::string> connection = std::nullopt,
      std::vector<ReceiverGloveRoute> routes = both_routes()) {
    factory_->add_port({sim_->port_path(), "Movra Receiver", std::nullopt});
    const auto device = receiver_device(connection.value_or(R"("port": ")" + sim_->port_path() + "\""));
    auto driver =
        ReceiverPhysicalDriver::create("rx1", kSerial, device, device, std::move(routes), factory_lock_);
    EXPECT_TRUE(driver) << driver.error().message();
    for (const char* id : {"glove.a.right", "glove.a.left"}) {
      (*driver)->attach_runtime(
          source(id),
          DeviceRuntimeContext{.topic_buffer = buffer_, .diagnostics = hub_, .debug_trace = nullptr});
    }
    return std::move(*driver);
  }

  // A connected driver with both gloves reported and started.
  std::unique_ptr<ReceiverPhysicalDriver> driver_with_both_started(const SourceId (&sources)[2]) {
    auto driver = make_driver();
    EXPECT_TRUE(driver->connect());
    driver->report_connection(sources);
    EXPECT_TRUE(driver->start(sources[0]));
    EXPECT_TRUE(driver->start(sources[1]));
    return driver;
  }

  SharedTopicSample<GloveFeatureTelemetry> pose(const char* id) {
    return buffer_->slot<GloveFeatureTelemetry>(Topic::source(source(id), device_telemetry_topic_key))
        .value()
        ->latest();
  }

  SharedTopicSample<DeviceStatus> status(const char* id) {
    return buffer_->slot<DeviceStatus>(Topic::source(source(id), device_status_topic_key)).value()->latest();
  }

  // The retained diagnostics with this code.
  std::vector<DiagnosticEvent> diagnostics(const std::string& code) {
    std::vector<DiagnosticEvent> found;
    for (const auto& event : hub_->retained_events()) {
      if (event->value->code == code) found.push_back(*event->value);
    }
    return found;
  }

  std::unique_ptr<testing::ReceiverSimulator> sim_ =
      std::make_unique<testing::ReceiverSimulator>(two_gloves());
  testing::SimulatedSerialFactory* factory_ = new testing::SimulatedSerialFactory();
  std::shared_ptr<SerialFactoryLock> factory_lock_ =
      make_serial_factory_lock(std::unique_ptr<SerialFactory>(factory_));
  // The tests count diagnostics in the retained history, and a busy machine
  // can add many warnings (a full notification queue, say) between two
  // counts: the history keeps far more than a test ever emits.
  std::shared_ptr<TopicBuffer> buffer_ =
      TopicBuffer::create(64, {{"diagnostics/events", std::uint64_t{1} << 16}}).value();
  std::shared_ptr<DiagnosticsHub> hub_ = std::make_shared<DiagnosticsHub>(DiagnosticsHub::create(buffer_));
};

}  // namespace movra::receiver_driver_test
