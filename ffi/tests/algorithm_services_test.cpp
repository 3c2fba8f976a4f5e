// An instance made the ordinary way (the real algorithms and glove modules)
// on a temporary data home: an external glove and a pass-through "hand"
// target. The algorithms module publishes its seven services, and a frame
// written to "glove.input" travels through the real retargeting runtime and
// comes back on "glove.output". Then a target naming only the stand-in hand
// package in the store: its automatic calibration, answered through the
// capture control service, is activated, and the glove's frames come back
// as joint commands.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "algorithm-adapter-hand/testing/stub_package.hpp"
#include "algorithm-packages/manager/install.hpp"
#include "algorithms/module/package_resolution/testing/fake_store.hpp"
#include "algorithms/services/services.hpp"
#include "core/data_home/testing/temporary_home.hpp"
#include "core/json/reader.hpp"
#include "core/registry/kinds.hpp"
#include "core/registry/service_descriptor.hpp"
#include "ffi/state/sdk_instance.hpp"
#include "ffi/tests/sdk_errors.hpp"
#include "movra/movra.h"
#include "platform/clock.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::ffi {
namespace {

using test_support::bytes;
using test_support::last_error_text;

// The target spells out its type, name, side and source, so nothing is left to inference. The
// selectors used in the test follow from these members: type, name and side joined by dots give
// "glove.main.right" for the device and "hand.robot.right" for the target.
constexpr std::string_view kPassThroughConfig =
    R"({"devices":[{"type":"glove","name":"main","side":"right","connection":{"kind":"external"}}],)"
    R"("targets":[{"type":"hand","name":"robot","side":"right","source":{"type":"glove","name":"main"}}]})";

// Shared between the test thread and the thread that delivers records; the mutex guards the
// vector. The subscription holds a raw pointer to it as user data, so it has to stay alive until
// the subscription is gone.
struct Received {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> records;
};

void on_received(const movra_topic_record* record, void* user_data) {
  auto* received = static_cast<Received*>(user_data);
  std::lock_guard lock(received->mutex);
  // Copies the record by its stated length, so the test can read the text after the callback has
  // returned and does not rely on a terminating zero.
  received->records.emplace_back(record->data, record->length);
  received->arrived.notify_all();
}

// Gives each test its own data home and an instance created on it. TearDown destroys the instance
// before the members are destructed, so the home's folder outlives the instance that uses it.
class AlgorithmServicesInstance : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(home_.path().empty());
    const movra_create_args args =
        MOVRA_CREATE_ARGS_INIT(kPassThroughConfig.data(), kPassThroughConfig.size(), "1.0", 3);
    ASSERT_EQ(movra_sdk_create(&args, &sdk_), MOVRA_STATUS_OK) << last_error_text();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp or in the test body. The handle
    // is still 0 when creation failed, and then there is nothing to destroy.
    if (sdk_ != 0) {
      EXPECT_EQ(movra_sdk_destroy(&sdk_), MOVRA_STATUS_OK) << last_error_text();
    }
  }

  movra::testing::TemporaryDataHome home_{"movra-algorithm-services"};
  movra_sdk_handle sdk_ = 0;
};

// A frame of the external glove's five fingertips, as "glove.input" takes it.
std::string external_frame(double timestamp, double x) {
  // std::to_string writes six decimals, so an x of 0.03 becomes "0.030000" and a timestamp is
  // rounded to the nearest microsecond. The five fingers share the same values; only x and the
  // timestamp differ between frames.
  std::string frame = "{\"timestamp_sec\":" + std::to_string(timestamp);
  for (const char* finger : {"thumb", "index", "middle", "ring", "pinky"}) {
    frame += ",\"" + std::string(finger) + "\":[[" + std::to_string(x) + ",0,0],[0,0,0,1]]";
  }
  return frame + "}";
}

TEST_F(AlgorithmServicesInstance, PublishesTheSevenServicesAndRetargetsAnExternalGlove) {
  {
    // The block ends the runtime guard and the instance reference before the C calls below work on
    // the same runtime.
    auto instance = resolve_sdk_handle(sdk_);
    ASSERT_TRUE(instance.has_value());
    auto guard = (*instance)->body().runtime().lock();
    ASSERT_TRUE(guard.has_value());
    const TypedRegistry& services = guard->system().service_registry();
    const std::vector<ServiceDescriptor> seven = {
        ServiceDescriptor::of<RetargetingServiceKind>("default"),
        ServiceDescriptor::of<CaptureInteractionServiceKind>("default"),
        ServiceDescriptor::of<CaptureControlServiceKind>("default"),
        ServiceDescriptor::of<CaptureReadinessServiceKind>("default"),
        ServiceDescriptor::of<CaptureSessionServiceKind>("default"),
        ServiceDescriptor::of<CalibrationReadinessServiceKind>("default"),
        ServiceDescriptor::of<CalibrationSessionServiceKind>("default"),
    };
    for (const ServiceDescriptor& descriptor : seven) {
      const std::vector<ProviderId> providers = descriptor.providers(services);
      // Exactly one provider is required, so a second module publishing the same kind under
      // "default" would fail here too. Being fatal, the check also keeps front() from running on
      // an empty vector.
      ASSERT_EQ(providers.size(), 1U) << descriptor.kind_name();
      EXPECT_EQ(providers.front().text(), "algorithms") << descriptor.kind_name();
    }
  }

  Received received;
  const std::string output = "glove.output";
  const std::string source = "glove.main.right";
  const std::string target = "hand.robot.right";
  movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
  query.topic = bytes(output);
  query.source = bytes(source);
  query.target = bytes(target);
  movra_subscription_handle subscription = 0;
  // Subscribing comes before the start and before the write. Only one frame is sent, so an output
  // published ahead of the subscription could be missed with no second one to follow.
  ASSERT_EQ(movra_sdk_topic_subscribe(sdk_, &query, on_received, &received, &subscription), MOVRA_STATUS_OK)
      << last_error_text();
  ASSERT_EQ(movra_sdk_start(sdk_), MOVRA_STATUS_OK) << last_error_text();
  ASSERT_EQ(movra_sdk_run_background(sdk_), MOVRA_STATUS_OK) << last_error_text();

  // Kept in a variable because the output record is matched against this same value at the end.
  const double timestamp = platform::monotonic_seconds() - 1.0;
  std::string frame = "{\"timestamp_sec\":" + std::to_string(timestamp);
  for (const char* finger : {"thumb", "index", "middle", "ring", "pinky"}) {
    frame += ",\"" + std::string(finger) + "\":[[0.25,0,0],[0,0,0,1]]";
  }
  frame += "}";
  const std::string input = "glove.input";
  movra_topic_write write = MOVRA_TOPIC_WRITE_INIT;
  write.topic = bytes(input);
  write.source = bytes(source);
  write.value = bytes(frame);
  ASSERT_EQ(movra_sdk_topic_set(sdk_, &write), MOVRA_STATUS_OK) << last_error_text();
  {
    std::unique_lock lock(received.mutex);
    // The predicate covers a record that arrived before the wait began, as well as spurious
    // wakeups. The check is non-fatal, so a timeout still goes on to stop, join and unsubscribe
    // before the test fails on the empty list.
    EXPECT_TRUE(
        received.arrived.wait_for(lock, std::chrono::seconds(20), [&] { return !received.records.empty(); }));
  }
  ASSERT_EQ(movra_sdk_request_stop(sdk_), MOVRA_STATUS_OK) << last_error_text();
  ASSERT_EQ(movra_sdk_join(sdk_), MOVRA_STATUS_OK) << last_error_text();
  ASSERT_EQ(movra_sdk_topic_unsubscribe(sdk_, &subscription), MOVRA_STATUS_OK);

  std::lock_guard lock(received.mutex);
  ASSERT_FALSE(received.records.empty());
  const json::Value value = json::parse(received.records.front()).value();
  EXPECT_EQ(value["target"], "hand.robot.right") << received.records.front();
  // The frame's text carries the timestamp to six decimals, which moves it by at most about
  // 0.0000005; the tolerance of 0.00001 leaves room for that.
  EXPECT_NEAR(value["timestamp"].get<double>(), timestamp, 1e-5) << received.records.front();
}

// The stand-in's loads and unloads, in order, from its trace.
std::vector<std::string> stub_library_events(const std::filesystem::path& trace) {
  // Reads one event per line: three whitespace-separated fields are skipped and the rest of the
  // line is matched by its beginning. A line such as "1 2 3 unload x" gives "unload" only, since
  // that text does not begin with "load". Shorter lines and other events are passed over, and a
  // trace that cannot be opened gives an empty list.
  std::ifstream in(trace);
  std::vector<std::string> events;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string a, b, c, rest;
    fields >> a >> b >> c;
    std::getline(fields >> std::ws, rest);
    if (rest.starts_with("load")) events.emplace_back("load");
    if (rest.starts_with("unload")) events.emplace_back("unload");
  }
  return events;
}

TEST(AlgorithmPackageInstance, AStubPackageTargetIsCalibratedAutomaticallyAndRetargets) {
  movra::testing::TemporaryDataHome home("movra-package-target");
  ASSERT_FALSE(home.path().empty());
  platform::testing::TemporaryFolder scratch("movra-package-target-input");
  const std::filesystem::path trace = scratch.path() / "trace.log";
  ::setenv("MH_STUB_TRACE", trace.c_str(), 1);
  {
    // The package has to be in the store before the instance is created, because the configuration
    // names it by id alone. The block also lets the package manager go before that creation.
    const auto root =
        hand::testing::make_stub_package(scratch.path() / "made", hand::testing::stub_hand_spec()).root;
    const auto zip = scratch.path() / "stub.zip";
    // The stream is a temporary, destroyed at the end of this statement, so the archive is flushed
    // and closed before the install reads it.
    std::ofstream(zip, std::ios::binary) << algorithms::testing::zip_package(root);
    auto manager = packages::AlgorithmPackageManager::open_in(home.path(), "glove");
    ASSERT_TRUE(manager.has_value()) << manager.error().message();
    auto report = manager->install_from_archive(zip);
    ASSERT_TRUE(report.has_value()) << report.error().message();
  }
  constexpr std::string_view kConfig =
      R"({"devices":[{"type":"glove","name":"ext","side":"left","connection":{"kind":"external"}}],)"
      R"("targets":[{"algorithms":[{"id":"stub.hand"}]}]})";
  const movra_create_args args = MOVRA_CREATE_ARGS_INIT(kConfig.data(), kConfig.size(), "1.0", 3);
  movra_sdk_handle sdk = 0;
  ASSERT_EQ(movra_sdk_create(&args, &sdk), MOVRA_STATUS_OK) << last_error_text();
  // Validation loads the package and lets it go; the build loads it again.
  EXPECT_EQ(stub_library_events(trace), (std::vector<std::string>{"load", "unload", "load"}));

  std::shared_ptr<RetargetingService> retargeting;
  std::shared_ptr<CaptureSessionService> capture;
  std::shared_ptr<CaptureControlService> control;
  {
    // The services are copied out as shared pointers so the loop can use them without the runtime
    // guard. The instance reference must end with this block: a destroy waits for other holders,
    // and one held by this same thread would never go.
    auto instance = resolve_sdk_handle(sdk);
    ASSERT_TRUE(instance.has_value());
    auto guard = (*instance)->body().runtime().lock();
    ASSERT_TRUE(guard.has_value());
    const TypedRegistry& services = guard->system().service_registry();
    retargeting = services.registrations<RetargetingServiceKind>("default").front().value;
    capture = services.registrations<CaptureSessionServiceKind>("default").front().value;
    control = services.registrations<CaptureControlServiceKind>("default").front().value;
  }

  // Target inference gave the target type "hand", the glove's side and source.
  Received received;
  const std::string output = "glove.output";
  const std::string source_text = "glove.ext.left";
  // The target has no name in the configuration, and "~" stands in that position; "left" is the
  // side of the glove.
  const std::string target = "hand.~.left";
  movra_topic_query query = MOVRA_TOPIC_QUERY_INIT;
  query.topic = bytes(output);
  query.source = bytes(source_text);
  query.target = bytes(target);
  movra_subscription_handle subscription = 0;
  ASSERT_EQ(movra_sdk_topic_subscribe(sdk, &query, on_received, &received, &subscription), MOVRA_STATUS_OK)
      << last_error_text();
  ASSERT_EQ(movra_sdk_start(sdk), MOVRA_STATUS_OK) << last_error_text();
  ASSERT_EQ(movra_sdk_run_background(sdk), MOVRA_STATUS_OK) << last_error_text();

  // Frames keep coming while the automatic capture asks for each stage and
  // the host confirms it, until the activated route answers with joints.
  const SourceId source = SourceId::create(source_text).value();
  const std::string input = "glove.input";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::optional<json::Value> joints;
  for (int n = 0; !joints && std::chrono::steady_clock::now() < deadline; ++n) {
    // Progress is polled on each pass, and a confirmation is sent only while the stage carries a
    // request id. The loop does not remember which requests it answered, so the same one may be
    // confirmed again before the stage moves on; the result is dropped.
    if (auto progress = capture->automatic_capture_progress(source);
        progress && progress->stage().request_id()) {
      (void)control->confirm(source, *progress->stage().request_id());
    }
    // x steps from 0.00 to 0.09 and starts over, so pass 13 sends 0.03. The timestamp is taken
    // anew for each frame.
    const std::string frame = external_frame(platform::monotonic_seconds() - 0.5, 0.01 * (n % 10));
    movra_topic_write write = MOVRA_TOPIC_WRITE_INIT;
    write.topic = bytes(input);
    write.source = bytes(source_text);
    write.value = bytes(frame);
    ASSERT_EQ(movra_sdk_topic_set(sdk, &write), MOVRA_STATUS_OK) << last_error_text();
    std::unique_lock lock(received.mutex);
    // A short wait without a predicate, which also paces the frames. A notification missed here
    // does no harm, because the records are scanned on each pass whether or not the wait was
    // woken.
    received.arrived.wait_for(lock, std::chrono::milliseconds(20));
    for (const std::string& record : received.records) {
      const json::Value value = json::parse(record).value();
      // Records without joints are passed over. The value is copied out, so it stays usable after
      // the lock and the parsed record are gone.
      if (value.contains("joints")) joints = value["joints"];
    }
  }
  ASSERT_EQ(movra_sdk_request_stop(sdk), MOVRA_STATUS_OK) << last_error_text();
  ASSERT_EQ(movra_sdk_join(sdk), MOVRA_STATUS_OK) << last_error_text();
  ASSERT_EQ(movra_sdk_topic_unsubscribe(sdk, &subscription), MOVRA_STATUS_OK);
  // These references are dropped before the destroy, so that the test itself holds no service of
  // the instance when the unload is checked.
  retargeting.reset();
  capture.reset();
  control.reset();
  // Destroyed inside the test rather than in a fixture, because the last check reads the trace for
  // the unload that this causes.
  ASSERT_EQ(movra_sdk_destroy(&sdk), MOVRA_STATUS_OK) << last_error_text();
  ::unsetenv("MH_STUB_TRACE");
  {
    std::lock_guard lock(received.mutex);
    // Checked only now, so that running out of time in the loop still stops and destroys the
    // instance first. The failure text shows the last record received, or "nothing" if none came.
    ASSERT_TRUE(joints.has_value()) << (received.records.empty() ? "nothing" : received.records.back());
  }
  ASSERT_TRUE(joints->is_object());
  EXPECT_TRUE(joints->contains("l_thumb_flex")) << joints->dump();
  // The instance let its copy go too.
  EXPECT_EQ(stub_library_events(trace), (std::vector<std::string>{"load", "unload", "load", "unload"}));
}

}  // namespace
}  // namespace movra::ffi
