#pragma once
// An SDK instance built from a configuration with the glove module over
// simulated serial ports (the real preparation and serial driver factory)
// and started; what it published is read from its topic buffer and
// diagnostics hub. Until an instance has runtime tasks (they come with the
// algorithms module) a background runner ends at once for want of work, so
// the tests drive the cycles themselves with single updates, which process
// the connection events as the runner's cycles would.

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/data_home/testing/temporary_home.hpp"
#include "core/json/reader.hpp"
#include "core/sdk/sdk_core.hpp"
#include "core/sdk_runtime/sdk_runtime.hpp"
#include "core/topic/topic.hpp"
#include "glove/discovery/run/discover.hpp"
#include "glove/frame_processor/frame_processor.hpp"
#include "glove/module/glove_module.hpp"
#include "glove/serial/preparation/prepare.hpp"
#include "glove/serial/receiver/testing/simulated_serial_factory.hpp"
#include "platform/testing/eventually.hpp"

namespace movra::testing {

inline constexpr auto kInstanceWait = std::chrono::seconds(20);

class SerialInstanceRig {
 public:
  SerialInstanceRig()
      : lister_(std::make_shared<SimulatedPortLister>()),
        module_(make_serial_factory_lock(
                    std::make_unique<SystemSerialFactory>(lister_, system_glove_discovery_run(lister_))),
                prepare_glove_devices, GloveTaskFactory::None) {}
  // The same over another lister, e.g. the system's over a sysfs tree of the test's.
  explicit SerialInstanceRig(const std::shared_ptr<const SerialPortLister>& lister)
      : lister_(std::make_shared<SimulatedPortLister>()),
        module_(make_serial_factory_lock(
                    std::make_unique<SystemSerialFactory>(lister, system_glove_discovery_run(lister))),
                prepare_glove_devices, GloveTaskFactory::None) {}
  ~SerialInstanceRig() { close(); }

  // Closes the instance (its debug trace included).
  void close() {
    if (!runtime_) return;
    (void)runtime_->close();
    runtime_.reset();
  }

  // Runs update cycles until `done` holds; false after a generous deadline.
  bool until(const std::function<bool()>& done) {
    return platform::testing::eventually(
        [&] {
          (void)runtime_->update();
          return done();
        },
        kInstanceWait);
  }

  // The "summary.json" of the instance's only debug session, once closed.
  [[nodiscard]] json::Value debug_summary() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.path())) {
      if (entry.path().filename() == "summary.json") found.push_back(entry.path());
    }
    EXPECT_EQ(found.size(), 1u);
    if (found.size() != 1) return json::Value();
    std::ifstream in(found.front(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? std::move(*parsed) : json::Value();
  }
  SerialInstanceRig(const SerialInstanceRig&) = delete;
  SerialInstanceRig& operator=(const SerialInstanceRig&) = delete;

  void add_port(const std::string& path, std::string description) {
    lister_->add(SimulatedPort{path, std::move(description), std::nullopt});
  }

  // Builds and starts the instance; the failure text otherwise.
  std::expected<void, std::string> run(const std::string& config_text) {
    auto config = json::parse(config_text);
    if (!config) return std::unexpected("configuration does not parse");
    SdkModule* modules[] = {&module_};
    auto core = SdkCore::create(std::move(*config), modules);
    if (!core) return std::unexpected(core.error().message());
    {
      const RobotSystem& system = core->system;
      buffer_ = system.topic_buffer();
      hub_.emplace(system.diagnostics());
    }
    runtime_ = SdkRuntime::create(std::move(*core));
    if (auto started = runtime_->start(); !started) return std::unexpected(started.error().message());
    return {};
  }

  // Asks the glove of `source` for its pose stream, as a subscription to its
  // poses does; the failure text otherwise.
  std::expected<void, std::string> stream_poses(const std::string& source) {
    auto guard = runtime_->lock();
    if (!guard) return std::unexpected(guard.error().message());
    const SourceId id = SourceId::create(source).value();
    auto subscribed = guard->system().subscribe_device(id, Topic::source(id, device_telemetry_topic_key));
    if (!subscribed) return std::unexpected(subscribed.error().message());
    return {};
  }

  [[nodiscard]] std::vector<DiagnosticEvent> events(std::string_view code) const {
    std::vector<DiagnosticEvent> out;
    for (const auto& sample : hub_->retained_events()) {
      if (sample->value->code == code) out.push_back(*sample->value);
    }
    return out;
  }
  // How many diagnostics with `code` carry "reason" `reason`.
  [[nodiscard]] std::size_t count(std::string_view code, std::string_view reason) const {
    std::size_t n = 0;
    for (const auto& event : events(code)) {
      const auto found = event.fields.find("reason");
      n += found != event.fields.end() && found->second == reason ? 1 : 0;
    }
    return n;
  }

  [[nodiscard]] SharedTopicSample<DeviceStatus> status(const std::string& source) const {
    return slot<DeviceStatus>(source, device_status_topic_key)->latest();
  }
  [[nodiscard]] std::uint64_t poses(const std::string& source) const {
    return slot<GloveFeatureTelemetry>(source, device_telemetry_topic_key)->publication_count();
  }

 private:
  template <class T>
  [[nodiscard]] std::shared_ptr<TopicSlot<T>> slot(const std::string& source,
                                                   std::string (*key)(const SourceId&)) const {
    return buffer_->slot<T>(Topic::source(SourceId::create(source).value(), key)).value();
  }

  TemporaryDataHome home_{"movra-serial-instance"};
  std::shared_ptr<SimulatedPortLister> lister_;
  GloveModule module_;  // glove tasks only: the rig publishes no algorithm services
  std::shared_ptr<TopicBuffer> buffer_;
  std::optional<DiagnosticsHub> hub_;
  std::shared_ptr<SdkRuntime> runtime_;
};

}  // namespace movra::testing
