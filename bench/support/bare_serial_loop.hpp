#pragma once
// The floor the serial benchmarks set the SDK beside: one thread that reads a
// glove's port, splits the stream and hands each JSON line to the caller,
// with no broker, routing or topic in between.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "glove/serial/endpoint.hpp"
#include "glove/zorp/stream.hpp"

namespace movra::bench {

class BareSerialLoop {
 public:
  // Called on the loop's thread with each line and the time its read returned.
  using LineHandler =
      std::function<void(std::string_view line, std::chrono::steady_clock::time_point read_at)>;

  // Opens `port`, asks the glove to stream ("telemetry on") and starts the
  // loop. Keep it the last member of its owner: the thread runs `on_line`
  // until the loop goes, before whatever the handler uses.
  BareSerialLoop(std::string port, LineHandler on_line)
      : endpoint_(std::move(port)), on_line_(std::move(on_line)) {
    const std::string on = "telemetry on\n";
    ok_ = endpoint_.open() &&
          endpoint_.write(ByteView(reinterpret_cast<const std::uint8_t*>(on.data()), on.size()));
    if (ok_) reader_ = std::thread([this] { run(); });
  }
  ~BareSerialLoop() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  BareSerialLoop(const BareSerialLoop&) = delete;
  BareSerialLoop& operator=(const BareSerialLoop&) = delete;

  // Whether the port opened and the loop runs.
  [[nodiscard]] bool ok() const noexcept { return ok_; }

 private:
  void run() {
    DirectStreamSplitter splitter;
    while (!stop_) {
      auto read = endpoint_.read();
      if (!read || !*read) continue;
      const auto now = std::chrono::steady_clock::now();
      for (const auto& item : splitter.push(**read)) {
        const auto* line = item.json_line();
        if (line == nullptr) continue;
        on_line_(std::string_view(reinterpret_cast<const char*>(line->bytes.data()), line->bytes.size()),
                 now);
      }
    }
  }

  SystemSerialEndpoint endpoint_;
  LineHandler on_line_;
  std::atomic<bool> stop_{false};
  bool ok_ = false;
  std::thread reader_;
};

}  // namespace movra::bench
