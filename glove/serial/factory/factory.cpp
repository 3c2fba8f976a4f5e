// The system and shared glove serial factories.
#include "glove/serial/factory/factory.hpp"

#include <utility>

namespace movra {
namespace {

// The port a device's serial connection means: its explicit port as given
// (not checked against the system's ports), else the port resolution's.
std::expected<std::pair<std::string, SerialConnectionOptions>, DeviceRuntimeError> resolve_port(
    const SerialPortLister& lister, const DeviceSpec& device) {
  // The options are returned beside the port because the caller still needs the baud rate from
  // them.
  auto options = parse_serial_connection_options(device.connection);
  if (!options) return std::unexpected(std::move(options.error()));
  // The port is copied, not moved, so the options handed back still name it. The lister is not
  // asked on this path, so an explicit port works even when listing fails.
  if (options->port) return std::pair{*options->port, std::move(*options)};
  auto port = resolve_glove_port(lister, *options);
  if (!port) return std::unexpected(std::move(port.error()));
  return std::pair{std::move(*port), std::move(*options)};
}

// No kind gives no description, which identify_port later reads as an unidentified port.
std::optional<std::string> description_of(std::optional<SerialPortKind> kind) {
  if (!kind) return std::nullopt;
  switch (*kind) {
    case SerialPortKind::Glove:
      return std::string(kIdentifiedGloveDescription);
    case SerialPortKind::Receiver:
      return std::string(kReceiverDescription);
  }
  return std::nullopt;
}

}  // namespace

// The default builds on identify_port, so a port without a description comes back as nothing at
// all. A factory whose identify_port calls this method must override it, as SystemSerialFactory
// does, or the two would call each other without end.
std::expected<std::optional<PortIdentity>, DeviceRuntimeError> SerialFactory::identify_port_with(
    const DeviceSpec& device) {
  auto identified = identify_port(device);
  if (!identified) return std::unexpected(std::move(identified.error()));
  if (!*identified) return std::optional<PortIdentity>();
  return std::optional<PortIdentity>(
      PortIdentity{std::move((*identified)->port), std::move((*identified)->description)});
}

// A null lister means the system's own. The discovery may be empty, which discover() handles.
SystemSerialFactory::SystemSerialFactory(std::shared_ptr<const SerialPortLister> lister,
                                         GloveDiscoveryRun discovery)
    : lister_(lister ? std::move(lister) : std::make_shared<SystemSerialPortLister>()),
      discovery_(std::move(discovery)) {}

std::expected<std::unique_ptr<SerialEndpoint>, DeviceRuntimeError> SystemSerialFactory::create_endpoint(
    const DeviceSpec& device) {
  auto resolved = resolve_port(*lister_, device);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // The connection's own rate wins; without one it is 115200. The endpoint is returned unopened,
  // so a wrong port shows up only at open().
  const std::uint32_t baud = resolved->second.baudrate.value_or(kDefaultSerialBaudRate);
  return std::make_unique<SystemSerialEndpoint>(std::move(resolved->first), baud, kSerialTimeout);
}

std::expected<std::optional<std::vector<DiscoveredGlove>>, DeviceRuntimeError> SystemSerialFactory::discover(
    const DebugTraceRecorder* debug_trace) {
  // Without a discovery run the answer is nullopt, meaning that this factory cannot discover. An
  // empty vector means it looked and found no glove.
  if (!discovery_) return std::optional<std::vector<DiscoveredGlove>>();
  auto found = discovery_(debug_trace);
  if (!found) return std::unexpected(std::move(found.error()));
  return std::optional<std::vector<DiscoveredGlove>>(std::move(*found));
}

std::expected<std::optional<std::vector<std::string>>, DeviceRuntimeError>
SystemSerialFactory::list_candidates() {
  auto names = list_glove_candidates(*lister_);
  if (!names) return std::unexpected(std::move(names.error()));
  return std::optional<std::vector<std::string>>(std::move(*names));
}

// Keeps the port even when its kind is unknown: the description is then nullopt. An explicit port
// that the system does not list ends up this way too, as port_device_kind gives no kind to
// unlisted names.
std::expected<std::optional<PortIdentity>, DeviceRuntimeError> SystemSerialFactory::identify_port_with(
    const DeviceSpec& device) {
  auto resolved = resolve_port(*lister_, device);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto kind = port_device_kind(*lister_, resolved->first);
  if (!kind) return std::unexpected(std::move(kind.error()));
  return std::optional<PortIdentity>(PortIdentity{std::move(resolved->first), description_of(*kind)});
}

std::expected<std::optional<IdentifiedPort>, DeviceRuntimeError> SystemSerialFactory::identify_port(
    const DeviceSpec& device) {
  auto identity = identify_port_with(device);
  if (!identity) return std::unexpected(std::move(identity.error()));
  // The stricter answer: a resolved port without a description counts as not identified. The check
  // also has to come before the description is dereferenced below.
  if (!*identity || !(*identity)->description) return std::optional<IdentifiedPort>();
  return std::optional<IdentifiedPort>(
      IdentifiedPort{std::move((*identity)->port), std::move(*(*identity)->description)});
}

// Takes over the factory, which from then on is reached through the lock that the shared factories
// hold together.
std::shared_ptr<SerialFactoryLock> make_serial_factory_lock(std::unique_ptr<SerialFactory> inner) {
  return std::make_shared<SerialFactoryLock>(std::move(inner));
}

std::expected<std::unique_ptr<SerialEndpoint>, DeviceRuntimeError> SharedSerialFactory::create_endpoint(
    const DeviceSpec& device) {
  // The lock is held until the endpoint has been made and released on return, so opening, reading
  // and writing happen outside it.
  auto inner = lock_->lock(kSerialFactoryLockPoisoned);
  return (*inner)->create_endpoint(device);
}

std::expected<std::optional<std::vector<DiscoveredGlove>>, DeviceRuntimeError> SharedSerialFactory::discover(
    const DebugTraceRecorder* debug_trace) {
  // Held for the whole discovery run, so any other call through the same lock waits until it ends.
  auto inner = lock_->lock(kSerialFactoryLockPoisoned);
  return (*inner)->discover(debug_trace);
}

std::expected<std::optional<std::vector<std::string>>, DeviceRuntimeError>
SharedSerialFactory::list_candidates() {
  // The names are returned by value and stay usable after the lock is released.
  auto inner = lock_->lock(kSerialFactoryLockPoisoned);
  return (*inner)->list_candidates();
}

std::expected<std::optional<IdentifiedPort>, DeviceRuntimeError> SharedSerialFactory::identify_port(
    const DeviceSpec& device) {
  // Resolving the port and looking up its kind happen under one lock, so no other call through it
  // comes between them.
  auto inner = lock_->lock(kSerialFactoryLockPoisoned);
  return (*inner)->identify_port(device);
}

}  // namespace movra
