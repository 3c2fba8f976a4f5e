// The system and shared serial factories over injected port lists.
#include "glove/serial/factory/factory.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/json/value.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

// A glove device whose connection has `kind` and the members of the object
// text `options`.
DeviceSpec serial_device(const std::string& options, const std::string& kind = "serial") {
  json::Value connection = json::Value::parse(options);
  // Set after the parse, so `kind` wins over a "kind" in the options: {"port": "COM1"} becomes a
  // serial connection on COM1.
  connection["kind"] = kind;
  json::Value device = json::Value::parse(R"({"type": "glove", "source": "glove.main.right"})");
  device["connection"] = std::move(connection);
  return DeviceSpec::from_value(device).value();
}

// `map` gives descriptions by port name, apart from the product text each record carries.
std::shared_ptr<const SerialPortLister> ports(std::vector<SerialPortRecord> list,
                                              PortDescriptionMap map = {}) {
  return std::make_shared<StaticSerialPortLister>(std::move(list), std::move(map));
}

// Without `serial` the record has no serial number, so a lookup by serial number cannot find it.
SerialPortRecord usb(std::string name, std::string product,
                     std::optional<std::string> serial = std::nullopt) {
  return SerialPortRecord{std::move(name), SerialPortTransport::Usb, std::move(serial), std::move(product)};
}

TEST(SystemSerialFactory, MakesClosedEndpointsAtTheConfiguredRate) {
  // One listed port, so the automatic choice has a single possible answer. /dev/ttyUSB9 is
  // deliberately not listed: an explicit port is taken as configured, without being looked up.
  SystemSerialFactory factory(ports({usb("/dev/ttyACM3", "OrvixGlove Lite", "SN7")}));
  // Rows one and two differ only in the rate, which falls back to 115200 when the options give
  // none. Rows three and four name no port and must both resolve to /dev/ttyACM3.
  const struct {
    const char* options;
    const char* port;
    std::uint32_t baud;
  } cases[] = {
      {R"({"port": "/dev/ttyUSB9", "baudrate": 9600})", "/dev/ttyUSB9", 9600},
      {R"({"port": "/dev/ttyUSB9"})", "/dev/ttyUSB9", 115200},
      {R"({"serial_number": "SN7"})", "/dev/ttyACM3", 115200},
      {R"({"auto_discover": true, "baudrate": 57600})", "/dev/ttyACM3", 57600},
  };
  for (const auto& c : cases) {
    auto endpoint = factory.create_endpoint(serial_device(c.options));
    ASSERT_TRUE(endpoint) << c.options << ": " << endpoint.error().message();
    // The interface pointer is cast down to read the port and rate; the assertion after it stops
    // the test before a null result is used.
    const auto* system = dynamic_cast<const SystemSerialEndpoint*>(endpoint->get());
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(system->port_name(), std::optional<std::string>(c.port));
    EXPECT_EQ(system->baud_rate(), c.baud) << c.options;
    EXPECT_FALSE(system->is_open());
  }
  // Serial numbers match by exact case: sn7 does not find the listed SN7, and the message quotes
  // the configured text.
  EXPECT_EQ(factory.create_endpoint(serial_device(R"({"serial_number": "sn7"})")).error().message(),
            "no serial port found for serial number sn7");
  // The spec itself accepts this kind; the refusal comes from the factory. The options name no
  // port either, yet the error reported is the one about the kind.
  EXPECT_EQ(factory.create_endpoint(serial_device("{}", "usb")).error().message(),
            "glove serial driver does not support connection type usb");
}

TEST(SerialFactories, IdentifyWhatSitsBehindAPort) {
  // COM3 is recognised by its product text, COM5 only through the description map, and COM4 by
  // neither.
  const auto lister = ports({usb("COM3", "OrvixGlove Lite"), usb("COM4", "Generic"), usb("COM5", "Generic")},
                            {{"COM5", "Movra Receiver"}});
  // Both factories read the same lister, so any difference in their answers comes from the shared
  // wrapper and not from the ports.
  auto lock = make_serial_factory_lock(std::make_unique<SystemSerialFactory>(lister));
  SystemSerialFactory system(lister);
  SharedSerialFactory shared(lock);

  const auto identify = [](SerialFactory& factory, const char* port) {
    const DeviceSpec device = serial_device(std::string(R"({"port": ")") + port + "\"}");
    auto plain = factory.identify_port(device).value();
    auto with = factory.identify_port_with(device).value();
    return std::pair{plain, with};
  };
  for (SerialFactory* factory :
       {static_cast<SerialFactory*>(&system), static_cast<SerialFactory*>(&shared)}) {
    // Either glove model is described as the Max.
    EXPECT_EQ(identify(*factory, "COM3").first, (IdentifiedPort{"COM3", "OrvixGlove Max"}));
    EXPECT_EQ(identify(*factory, "COM3").second, (PortIdentity{"COM3", "OrvixGlove Max"}));
    EXPECT_EQ(identify(*factory, "COM5").first, (IdentifiedPort{"COM5", "Movra Receiver"}));
    EXPECT_EQ(identify(*factory, "COM4").first, std::nullopt);
  }
  // An unsupported port: the system factory still names the port, the shared
  // one goes through identify_port and gives nothing.
  EXPECT_EQ(identify(system, "COM4").second, (PortIdentity{"COM4", std::nullopt}));
  EXPECT_EQ(identify(shared, "COM4").second, std::nullopt);
  // COM9 is not in the list at all, yet an explicit port is still named, just without a
  // description.
  EXPECT_EQ(identify(system, "COM9").second, (PortIdentity{"COM9", std::nullopt}));

  // COM4 is left out because nothing supported was recognised there; COM5 stays in on its mapped
  // description.
  EXPECT_EQ(system.list_candidates().value(), (std::vector<std::string>{"COM3", "COM5"}));
  EXPECT_EQ(shared.list_candidates().value(), (std::vector<std::string>{"COM3", "COM5"}));
}

// An inner factory that records its calls and whether the shared lock was
// held during them.
class RecordingFactory final : public SerialFactory {
 public:
  std::expected<std::unique_ptr<SerialEndpoint>, DeviceRuntimeError> create_endpoint(
      const DeviceSpec&) override {
    note("create_endpoint");
    // An error of its own, so the test can tell that the wrapper passes failures through
    // unchanged.
    return std::unexpected(DeviceRuntimeError("no port"));
  }
  std::expected<std::optional<std::vector<DiscoveredGlove>>, DeviceRuntimeError> discover(
      const DebugTraceRecorder* debug_trace) override {
    note(debug_trace != nullptr ? "discover with trace" : "discover");
    // A successful result holding an empty optional: no shared discovery is offered, which is
    // different from a failure.
    return std::optional<std::vector<DiscoveredGlove>>();
  }
  std::expected<std::optional<std::vector<std::string>>, DeviceRuntimeError> list_candidates() override {
    note("list_candidates");
    return std::optional<std::vector<std::string>>();
  }
  std::expected<std::optional<IdentifiedPort>, DeviceRuntimeError> identify_port(const DeviceSpec&) override {
    note("identify_port");
    return std::optional<IdentifiedPort>(IdentifiedPort{"COM1", "Movra Receiver"});
  }
  std::expected<std::optional<PortIdentity>, DeviceRuntimeError> identify_port_with(
      const DeviceSpec&) override {
    // Must not show up in `calls` when used through the shared factory. The empty answer also
    // differs from identify_port's COM1, so a wrongly forwarded call would show in the result too.
    note("own identify_port_with");
    return std::optional<PortIdentity>();
  }

  // Set after construction, because the lock is itself made from this factory. While it is null,
  // calls are noted as unlocked.
  std::shared_ptr<SerialFactoryLock>* lock = nullptr;
  std::vector<std::string> calls;

 private:
  void note(std::string call) {
    // A try that fails is read as the lock being held by the caller.
    const bool held = lock != nullptr && !(*lock)->try_lock();
    calls.push_back(std::move(call) + (held ? " (locked)" : " (unlocked)"));
  }
};

TEST(SharedSerialFactory, ForwardsEachCallUnderTheLock) {
  auto inner = std::make_unique<RecordingFactory>();
  // Taken before the move: ownership passes to the lock, but the object stays where it is, so the
  // reference holds as long as the lock keeps the factory.
  RecordingFactory& recording = *inner;
  auto lock = make_serial_factory_lock(std::move(inner));
  recording.lock = &lock;
  SharedSerialFactory shared(lock);
  const DeviceSpec device = serial_device(R"({"port": "COM1"})");
  const DebugTraceRecorder trace;

  EXPECT_EQ(shared.create_endpoint(device).error().message(), "no port");
  EXPECT_EQ(shared.discover(&trace).value(), std::nullopt);
  EXPECT_TRUE(shared.discover(nullptr));
  EXPECT_EQ(shared.list_candidates().value(), std::nullopt);
  // The default, through identify_port, not the inner factory's own.
  EXPECT_EQ(shared.identify_port_with(device).value(), (PortIdentity{"COM1", "Movra Receiver"}));
  // Five calls give exactly five entries in call order, so none is forwarded twice, and
  // identify_port_with appears only as identify_port.
  EXPECT_EQ(recording.calls, (std::vector<std::string>{
                                 "create_endpoint (locked)", "discover with trace (locked)",
                                 "discover (locked)", "list_candidates (locked)", "identify_port (locked)"}));
}

TEST(SharedSerialFactory, APoisonedLockStopsEveryCall) {
  auto lock = make_serial_factory_lock(std::make_unique<SystemSerialFactory>(ports({})));
  try {
    // The guard is still alive when the exception leaves the block, so it is released during
    // unwinding, and that is what poisons the lock.
    auto held = lock->lock(kSerialFactoryLockPoisoned);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  SharedSerialFactory shared(lock);
  const DeviceSpec device = serial_device(R"({"port": "COM1"})");
  // Generic because the five calls return different types. The result is dropped: an ordinary
  // return, even one carrying an error, gives "no failure", and only an InvariantFailure yields
  // its text.
  const auto text_of = [](const auto& call) {
    try {
      (void)call();
    } catch (const InvariantFailure& failure) {
      return std::string(failure.what());
    }
    return std::string("no failure");
  };
  EXPECT_EQ(text_of([&] { return shared.create_endpoint(device); }), "glove serial factory lock poisoned");
  EXPECT_EQ(text_of([&] { return shared.discover(nullptr); }), "glove serial factory lock poisoned");
  EXPECT_EQ(text_of([&] { return shared.list_candidates(); }), "glove serial factory lock poisoned");
  EXPECT_EQ(text_of([&] { return shared.identify_port(device); }), "glove serial factory lock poisoned");
  // Fails the same way although the shared factory does not override it, since the default reaches
  // the lock through identify_port.
  EXPECT_EQ(text_of([&] { return shared.identify_port_with(device); }), "glove serial factory lock poisoned");
}

TEST(SystemSerialFactory, DiscoveryRunsWhenGivenOne) {
  SystemSerialFactory without(ports({}));
  // Without a discovery run the call succeeds with an empty optional instead of returning an
  // error.
  EXPECT_EQ(without.discover(nullptr).value(), std::nullopt);

  const DebugTraceRecorder trace;
  const DebugTraceRecorder* seen = nullptr;
  SystemSerialFactory with(ports({}), [&](const DebugTraceRecorder* debug_trace) {
    seen = debug_trace;
    return std::expected<std::vector<DiscoveredGlove>, DeviceRuntimeError>(
        std::vector<DiscoveredGlove>{DiscoveredGlove{.port = "COM3"}});
  });
  auto found = with.discover(&trace);
  // Two layers to check before reading the list: the call succeeded, and a discovery was offered.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->size(), 1u);
  // Compares addresses: the run received the caller's own recorder, not a copy.
  EXPECT_EQ(seen, &trace);
}

}  // namespace
}  // namespace movra
