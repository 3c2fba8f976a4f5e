/*
 * Turns a list of glove device specs into physical devices. A spec without a "receiver" member
 * becomes a device at once; one with it is checked and kept in a map under its physical_id. After
 * the last spec has been read, each group in the map becomes one device with one output per glove,
 * since its driver takes the routes of all its gloves together. Both kinds of driver work over the
 * same shared lock. The first error on either path ends the build and is returned in place of the
 * list.
 */
#include "glove/module/serial_driver_factory.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/registry/kinds.hpp"
#include "core/registry/provider_id.hpp"
#include "glove/module/capabilities.hpp"
#include "glove/module/entry_device.hpp"
#include "glove/serial/direct/driver/driver.hpp"
#include "glove/serial/direct/driver/settings.hpp"
#include "glove/serial/receiver/driver/driver.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

using Built = std::vector<std::shared_ptr<PhysicalDevice>>;

// Wraps a message without naming a device, since a fault of the group belongs to no single glove.
// Faults of one glove go through entry_failure with its spec.
std::unexpected<DriverFactoryError> group_failure(std::string message) {
  return std::unexpected(DriverFactoryError(DeviceRuntimeError(std::move(message))));
}

ProviderId serial_provider() {
  // The id is a fixed literal, so a refusal is a programming error and is thrown, while bad
  // configuration is returned.
  auto provider = ProviderId::create("glove.serial");
  if (!provider) throw InvariantFailure("provider is valid");
  return std::move(*provider);
}

// One glove of a group. build_receiver hands the route to the driver and makes an output from the
// device.
struct ReceiverPeer {
  DeviceSpec device;
  ReceiverGloveRoute route;
};

// A JSON integer from 0 to 255 written without fraction or exponent. The
// reader keeps "3.0" and "1e2" as floating-point numbers, so only the
// integer kinds pass.
std::optional<std::uint8_t> unsigned_byte(const json::Value* value) {
  // A missing member arrives as null and is answered like a wrong type, so the caller has one
  // message for both.
  if (value == nullptr) return std::nullopt;
  // Tested first because is_number_integer is true for unsigned values too. The range check comes
  // before the cast: 256 would otherwise narrow to 0.
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n <= 255) return static_cast<std::uint8_t>(n);
    return std::nullopt;
  }
  if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    if (n >= 0 && n <= 255) return static_cast<std::uint8_t>(n);
  }
  return std::nullopt;
}

std::expected<std::shared_ptr<PhysicalDevice>, DriverFactoryError> build_direct(
    const DeviceSpec& device, const std::shared_ptr<SerialFactoryLock>& serial_factory) {
  // The driver's own lock, then the module's: every port call of the driver
  // is serialized with those of every other glove of the instance.
  auto forwarding = make_serial_factory_lock(std::make_unique<SharedSerialFactory>(serial_factory));
  auto driver = SerialGloveDriver::create(device, std::move(forwarding));
  if (!driver) return entry_failure(device, std::move(driver.error()));

  // Both capabilities are registered before the return statement moves the driver away, because
  // the handle is obtained through it.
  DeviceCapabilities output = DeviceCapabilities::create(device);
  const GloveConnectionHandle& handle = (*driver)->serial_control();
  if (auto done = output.capabilities.register_<SerialControlCapabilityKind>(
          serial_provider(), "default", std::make_shared<SerialControlCapability>(handle));
      !done) {
    return entry_failure(device, std::move(done.error()));
  }
  if (auto done = output.capabilities.register_<HapticsControlCapabilityKind>(
          serial_provider(), "default",
          std::make_shared<HapticsControlCapability>(device.source.text(),
                                                     std::make_shared<DirectHapticsLinkSource>(handle)));
      !done) {
    return entry_failure(device, std::move(done.error()));
  }
  return entry_device(device, std::move(*driver), std::move(output));
}

// The first failing check decides the message: the receiver object, its three strings, stream_id,
// then the glove's own settings. physical_id is written only after every check has passed.
std::expected<ReceiverPeer, DriverFactoryError> read_receiver_peer(const DeviceSpec& device,
                                                                   const json::Value& receiver,
                                                                   std::string& physical_id) {
  if (!receiver.is_object()) return entry_failure(device, "receiver settings must be an object");
  std::string texts[3];
  const char* keys[3] = {"physical_id", "receiver_sn", "route_name"};
  // The order of keys fixes the indices used below: texts[0] is physical_id, texts[1] receiver_sn
  // and texts[2] route_name.
  for (int i = 0; i < 3; ++i) {
    const json::Value* value = json::find_member(receiver, keys[i]);
    if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty())
      return entry_failure(device,
                           std::string("receiver settings ") + keys[i] + " must be a non-empty string");
    texts[i] = value->get<std::string>();
  }
  const std::optional<std::uint8_t> stream_id = unsigned_byte(json::find_member(receiver, "stream_id"));
  if (!stream_id) return entry_failure(device, "receiver settings stream_id must be an unsigned byte");
  auto settings = GloveSettings::parse(device.settings);
  if (!settings) return entry_failure(device, std::move(settings.error()));
  // Parsing leaves side and canonical_sn optional; a receiver glove needs both, because they go
  // into or are compared with its route.
  if (!settings->side) return entry_failure(device, "receiver glove settings require side");
  if (!settings->canonical_sn) return entry_failure(device, "receiver glove settings require canonical_sn");
  if (texts[2] != *settings->canonical_sn)
    return entry_failure(device, "receiver route_name must match the glove canonical_sn");
  physical_id = std::move(texts[0]);
  return ReceiverPeer{
      .device = device,
      .route = ReceiverGloveRoute{.source = device.source.text(),
                                  .receiver_sn = std::move(texts[1]),
                                  .route_name = std::move(texts[2]),
                                  .side = *settings->side,
                                  .stream_id = *stream_id},
  };
}

std::expected<std::shared_ptr<PhysicalDevice>, DriverFactoryError> build_receiver(
    const std::string& physical_id, std::vector<ReceiverPeer>& peers,
    const std::shared_ptr<SerialFactoryLock>& serial_factory) {
  // A group comes into being by adding a peer to it, so it holds at least one; the front() calls
  // below rely on that.
  if (peers.empty()) throw InvariantFailure("receiver group cannot be empty");
  std::vector<ReceiverGloveRoute> routes;
  std::vector<DeviceCapabilities> outputs;
  // One pass fills both lists, so the same index means the same glove in routes and outputs.
  for (const ReceiverPeer& peer : peers) {
    routes.push_back(peer.route);
    outputs.push_back(DeviceCapabilities::create(peer.device));
  }
  // Until here physical_id is only known to be non-empty; this applies the identifier rules.
  auto id = SourceId::create(physical_id);
  if (!id) return group_failure(id.error().message());
  // The first glove's receiver serial number and record stand for the group.
  auto driver =
      ReceiverPhysicalDriver::create(id->text(), peers.front().route.receiver_sn, peers.front().device,
                                     peers.front().device, std::move(routes), serial_factory);
  if (!driver) return std::unexpected(DriverFactoryError(std::move(driver.error())));
  auto built = PhysicalDevice::create(id->text(), std::move(*driver), std::move(outputs));
  if (!built) return group_failure(std::move(built.error()));
  return std::make_shared<PhysicalDevice>(std::move(*built));
}

}  // namespace

std::expected<std::vector<std::shared_ptr<PhysicalDevice>>, DriverFactoryError> serial_driver_factory(
    std::span<const DeviceSpec> devices, const std::shared_ptr<SerialFactoryLock>& serial_factory) {
  Built built;
  // Ordered by the byte order of physical_id; peers in configuration order.
  std::map<std::string, std::vector<ReceiverPeer>> groups;
  for (const DeviceSpec& device : devices) {
    const json::Value* receiver = json::find_member(device.settings, "receiver");
    if (receiver == nullptr) {
      auto direct = build_direct(device, serial_factory);
      if (!direct) return std::unexpected(std::move(direct.error()));
      built.push_back(std::move(*direct));
      continue;
    }
    std::string physical_id;
    auto peer = read_receiver_peer(device, *receiver, physical_id);
    if (!peer) return std::unexpected(std::move(peer.error()));
    // The first glove of a receiver creates its group. Two gloves with the same physical_id give
    // one device with two outputs.
    groups[physical_id].push_back(std::move(*peer));
  }
  // Runs after the loop above, so a direct glove precedes a receiver even when the configuration
  // lists the receiver's gloves first.
  for (auto& [physical_id, peers] : groups) {
    auto receiver = build_receiver(physical_id, peers, serial_factory);
    if (!receiver) return std::unexpected(std::move(receiver.error()));
    built.push_back(std::move(*receiver));
  }
  return built;
}

}  // namespace movra
