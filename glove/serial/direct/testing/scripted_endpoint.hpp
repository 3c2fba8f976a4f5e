#pragma once
// A serial endpoint whose reads the test hands out one at a time, for the
// broker tests that must see the broker between two reads (how many requests
// one pass takes, a write that fails). Everything a glove would do on a real
// port is tested against the glove simulator instead.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "glove/serial/endpoint.hpp"

namespace movra::testing {

// The port's state, shared by the test and the endpoint, so the test can
// still look at it after the broker has released the endpoint.
class ScriptedPort : public std::enable_shared_from_this<ScriptedPort> {
 public:
  // Gated: each read waits until release_read() hands it its outcome.
  // Ungated: reads return a released chunk at once, else nothing.
  [[nodiscard]] static std::shared_ptr<ScriptedPort> make(bool gated = true);
  // An endpoint on this port (the broker takes it).
  [[nodiscard]] std::unique_ptr<SerialEndpoint> endpoint();

  void close();
  std::expected<void, DeviceRuntimeError> write(ByteView bytes);
  std::expected<std::optional<Bytes>, DeviceRuntimeError> read();

  // The outcome of the next read (none: the read time-out passed).
  void release_read(std::optional<std::string> chunk = std::nullopt);
  // Every later read returns at once.
  void open_gate();
  // Every later read with nothing released returns `chunk` at once: a
  // device that floods faster than any reader.
  void flood(std::string chunk);
  // Every later write fails with `message`.
  void fail_writes(std::string message);

  // Waits (generous deadline) until the broker has entered its `count`th read.
  bool wait_for_reads(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Reads the broker has entered so far. Each pass of a broker that read
  // nothing sleeps at least 1 ms, so n more reads outlast n ms.
  [[nodiscard]] std::size_t reads_entered() const;
  [[nodiscard]] std::vector<std::string> writes() const;
  [[nodiscard]] bool closed() const;

 private:
  explicit ScriptedPort(bool gated) : gated_(gated) {}

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool gated_;
  bool closed_ = false;
  std::size_t reads_entered_ = 0;
  std::deque<std::optional<std::string>> outcomes_;
  std::optional<std::string> write_failure_;
  std::optional<std::string> flood_;
  std::vector<std::string> writes_;
};

}  // namespace movra::testing
