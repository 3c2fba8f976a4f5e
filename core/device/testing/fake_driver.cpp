// The fake drivers' bodies, compiled once for every test program that links
// the testing library rather than in each test file.

#include "core/device/testing/fake_driver.hpp"

namespace movra::testing {

namespace {

// Builds the argument part of a log entry: left and right give "left right", and an empty list
// gives an empty string, which call() then logs without a trailing space.
std::string join(std::span<const SourceId> sources) {
  std::string out;
  for (const SourceId& source : sources) {
    out += out.empty() ? source.text() : " " + source.text();
  }
  return out;
}

// Takes the oldest entry off a script queue, so a test queues its answers in the order it wants
// them polled. The empty queue is caught first, since front() on an empty deque is undefined.
template <class T>
std::optional<T> pop(std::deque<T>& queue) {
  if (queue.empty()) {
    return std::nullopt;
  }
  T front = std::move(queue.front());
  queue.pop_front();
  return front;
}

// Reads the connected set afresh on each query, so a source the test inserts or erases between two
// calls changes the next answer. The other fields are fixed.
DeviceStatus status_of(const FakeDriverScript& script, const SourceId& source) {
  return DeviceStatus{.device_type = "glove",
                      .connected = script.connected.contains(source.text()),
                      .stale = false,
                      .timestamp = 0.0,
                      .last_error = std::nullopt,
                      .reconnect_count = 0,
                      .fields = {}};
}

}  // namespace

SourceId source_id(std::string text) {
  auto source = SourceId::create(std::move(text));
  if (!source) {
    throw InvariantFailure("test source identifiers are valid");
  }
  return *source;
}

// The type and connection are checked before either is dereferenced; a bad source text fails
// separately inside source_id with its own message.
DeviceSpec device_spec(std::string source, std::string kind) {
  auto type = DeviceType::create("glove");
  auto connection = ConnectionType::create(std::move(kind));
  if (!type || !connection) {
    throw InvariantFailure("test device records are valid");
  }
  return DeviceSpec{
      .type = *type,
      .name = std::nullopt,
      .side = std::nullopt,
      .source = source_id(std::move(source)),
      .connection = ConnectionSpec{.kind = *connection, .options = {}},
      .settings = {},
      .enabled = true,
  };
}

std::vector<DeviceCapabilities> outputs_for(std::initializer_list<std::string_view> sources) {
  std::vector<DeviceCapabilities> outputs;
  // Order and repeats are kept as given, which lets a test build an output list with a duplicate
  // source on purpose.
  for (std::string_view source : sources) {
    outputs.push_back(DeviceCapabilities{.record = device_spec(std::string(source))});
  }
  return outputs;
}

void FakeDriverScript::fail(std::string key, std::string message, SharedError cause) {
  // A second failure under the same key replaces the first, and an entry stays until the test
  // removes it, so repeated calls keep failing.
  failures.insert_or_assign(std::move(key), DeviceRuntimeError(std::move(message), std::move(cause)));
}

FakePhysicalDriver::FakePhysicalDriver(std::shared_ptr<FakeDriverScript> script)
    : script_(std::move(script)) {}
FakePhysicalDriver::~FakePhysicalDriver() = default;

void FakePhysicalDriver::attach_runtime(const SourceId& source, const DeviceRuntimeContext& context) {
  // Logged first: when the script makes this call throw, the context is not recorded but the
  // attempt still is.
  call("attach_runtime", source.text());
  script_->attached.insert_or_assign(source.text(), context);
}
std::expected<void, DeviceRuntimeError> FakePhysicalDriver::connect() { return fallible("connect"); }
void FakePhysicalDriver::report_connection(std::span<const SourceId> sources) {
  call("report_connection", join(sources));
}
std::expected<void, DeviceRuntimeError> FakePhysicalDriver::start(const SourceId& source) {
  return fallible("start", source.text());
}
std::expected<void, DeviceRuntimeError> FakePhysicalDriver::stop_streams(const SourceId& source) {
  return fallible("stop_streams", source.text());
}
std::expected<void, DeviceRuntimeError> FakePhysicalDriver::stop(const SourceId& source) {
  return fallible("stop", source.text());
}
std::expected<void, DeviceRuntimeError> FakePhysicalDriver::disconnect() { return fallible("disconnect"); }
DeviceStatus FakePhysicalDriver::device_status(const SourceId& source) {
  call("device_status", source.text());
  return status_of(*script_, source);
}
std::optional<DeviceRuntimeError> FakePhysicalDriver::poll_transport_failure() {
  // A poll is logged even when its queue is empty, and a scripted throw happens before the pop,
  // leaving the queue untouched.
  call("poll_transport_failure");
  return pop(script_->transport_failures);
}
std::optional<PeerHealthChange> FakePhysicalDriver::poll_peer_health() {
  call("poll_peer_health");
  return pop(script_->peer_changes);
}
std::expected<void, DeviceRuntimeError> FakePhysicalDriver::start_recovery(std::span<const SourceId> sources,
                                                                           std::span<const SourceId> resume) {
  // The log entry carries both lists, such as "start_recovery left right | left", while the key is
  // the bare operation name, so a scripted failure applies whatever sources are passed.
  return fallible("start_recovery", join(sources) + " | " + join(resume), "start_recovery");
}
std::optional<RecoveryOutcome> FakePhysicalDriver::poll_recovery() {
  call("poll_recovery");
  return pop(script_->recovery_outcomes);
}
void FakePhysicalDriver::cancel_recovery() { call("cancel_recovery"); }
void FakePhysicalDriver::release_source(const SourceId& source) { call("release_source", source.text()); }
std::expected<void, DeviceRuntimeError> FakePhysicalDriver::enable_stream(const SourceId& source,
                                                                          std::string_view topic_key) {
  // The key leaves the topic out: failing "enable_stream left" refuses each topic of left, though
  // the log shows which one was asked for.
  return fallible("enable_stream", source.text() + " " + std::string(topic_key),
                  "enable_stream " + source.text());
}
std::expected<void, DeviceRuntimeError> FakePhysicalDriver::clear(const SourceId& source) {
  return fallible("clear", source.text());
}

// The entry is appended before the throw check, so a call that throws still counts in the log.
// Without an explicit key the finished entry is itself the lookup key: start with argument left
// gives "start left", and connect without arguments gives "connect". A match on either that key or
// the bare operation name throws.
void FakePhysicalDriver::call(const std::string& operation, const std::string& arguments,
                              const std::string& key) {
  script_->calls.push_back(arguments.empty() ? operation : operation + " " + arguments);
  const std::string source_key = key.empty() ? script_->calls.back() : key;
  if (script_->throws.contains(source_key) || script_->throws.contains(operation)) {
    throw std::runtime_error("fake driver failed in " + operation);
  }
}

std::expected<void, DeviceRuntimeError> FakePhysicalDriver::fallible(const std::string& operation,
                                                                     const std::string& arguments,
                                                                     const std::string& key) {
  // Goes first because it appends the entry that calls.back() reads below. A scripted throw
  // therefore wins over a scripted error value.
  call(operation, arguments, key);
  const std::string source_key = key.empty() ? script_->calls.back() : key;
  // With entries for both "start left" and "start", left gets the first and right falls through to
  // the second. The stored error is copied out, not consumed.
  if (const auto failure = script_->failures.find(source_key); failure != script_->failures.end()) {
    return std::unexpected(failure->second);
  }
  if (const auto failure = script_->failures.find(operation); failure != script_->failures.end()) {
    return std::unexpected(failure->second);
  }
  return {};
}

RequiredOnlyDriver::RequiredOnlyDriver(std::shared_ptr<FakeDriverScript> script)
    : script_(std::move(script)) {}
RequiredOnlyDriver::~RequiredOnlyDriver() = default;

void RequiredOnlyDriver::attach_runtime(const SourceId& source, const DeviceRuntimeContext& /*context*/) {
  // This driver does not consult the script's failures or throws, and it does not store the
  // context.
  script_->calls.push_back("attach_runtime " + source.text());
}
std::expected<void, DeviceRuntimeError> RequiredOnlyDriver::connect() {
  script_->calls.push_back("connect");
  return {};
}
std::expected<void, DeviceRuntimeError> RequiredOnlyDriver::start(const SourceId& source) {
  script_->calls.push_back("start " + source.text());
  return {};
}
std::expected<void, DeviceRuntimeError> RequiredOnlyDriver::disconnect() {
  script_->calls.push_back("disconnect");
  return {};
}
DeviceStatus RequiredOnlyDriver::device_status(const SourceId& source) {
  script_->calls.push_back("device_status " + source.text());
  return status_of(*script_, source);
}

}  // namespace movra::testing
