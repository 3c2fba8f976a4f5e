// The scripted endpoint of the broker tests.

#include "glove/serial/direct/testing/scripted_endpoint.hpp"

namespace movra::testing {

namespace {

// Forwards the broker's calls to the shared port. Holding a shared_ptr keeps the port alive while
// the endpoint exists, and the test's own pointer keeps it afterwards.
class ScriptedEndpoint final : public SerialEndpoint {
 public:
  explicit ScriptedEndpoint(std::shared_ptr<ScriptedPort> port) : port_(std::move(port)) {}
  [[nodiscard]] std::optional<std::string> port_name() const override { return "scripted"; }
  std::expected<void, DeviceRuntimeError> open() override { return {}; }
  void close() override { port_->close(); }
  std::expected<void, DeviceRuntimeError> write(ByteView bytes) override { return port_->write(bytes); }
  std::expected<std::optional<Bytes>, DeviceRuntimeError> read() override { return port_->read(); }

 private:
  std::shared_ptr<ScriptedPort> port_;
};

}  // namespace

std::shared_ptr<ScriptedPort> ScriptedPort::make(bool gated) {
  // The constructor is private, so std::make_shared cannot reach it. Shared ownership is required
  // because endpoint() calls shared_from_this().
  return std::shared_ptr<ScriptedPort>(new ScriptedPort(gated));
}

std::unique_ptr<SerialEndpoint> ScriptedPort::endpoint() {
  return std::make_unique<ScriptedEndpoint>(shared_from_this());
}

// Records the close and does not end a read waiting at the gate; that takes release_read(),
// flood() or open_gate().
void ScriptedPort::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

std::expected<void, DeviceRuntimeError> ScriptedPort::write(ByteView bytes) {
  std::lock_guard lock(mutex_);
  // Fails before the bytes are recorded, so writes() lists successful writes only.
  if (write_failure_) return std::unexpected(DeviceRuntimeError("serial write failed: " + *write_failure_));
  writes_.emplace_back(bytes.begin(), bytes.end());
  changed_.notify_all();
  return {};
}

std::expected<std::optional<Bytes>, DeviceRuntimeError> ScriptedPort::read() {
  std::unique_lock lock(mutex_);
  // Counted before the wait, so wait_for_reads(n) can return while the nth read is still parked.
  ++reads_entered_;
  changed_.notify_all();
  if (gated_) changed_.wait(lock, [&] { return !outcomes_.empty() || !gated_; });
  // Released chunks go first; the flood fills in once the queue is empty.
  if (outcomes_.empty() && flood_) return std::optional<Bytes>(Bytes(flood_->begin(), flood_->end()));
  if (outcomes_.empty()) return std::optional<Bytes>();
  std::optional<std::string> chunk = std::move(outcomes_.front());
  outcomes_.pop_front();
  // A queued empty outcome is a read that timed out, which lets a gated read end without data.
  if (!chunk) return std::optional<Bytes>();
  return std::optional<Bytes>(Bytes(chunk->begin(), chunk->end()));
}

// Outcomes released ahead of time queue up, and each read takes one in order.
void ScriptedPort::release_read(std::optional<std::string> chunk) {
  std::lock_guard lock(mutex_);
  outcomes_.push_back(std::move(chunk));
  changed_.notify_all();
}

void ScriptedPort::flood(std::string chunk) {
  std::lock_guard lock(mutex_);
  flood_ = std::move(chunk);
  gated_ = false;
  changed_.notify_all();
}

void ScriptedPort::open_gate() {
  std::lock_guard lock(mutex_);
  gated_ = false;
  changed_.notify_all();
}

void ScriptedPort::fail_writes(std::string message) {
  std::lock_guard lock(mutex_);
  write_failure_ = std::move(message);
}

bool ScriptedPort::wait_for_reads(std::size_t count, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  // Tests for at least count, so a count already passed returns at once; false means the deadline
  // came first.
  return changed_.wait_for(lock, deadline, [&] { return reads_entered_ >= count; });
}

std::size_t ScriptedPort::reads_entered() const {
  std::lock_guard lock(mutex_);
  return reads_entered_;
}

std::vector<std::string> ScriptedPort::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

bool ScriptedPort::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace movra::testing
