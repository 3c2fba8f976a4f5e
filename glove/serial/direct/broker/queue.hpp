#pragma once
// What the broker thread of a direct glove hands to the receive thread: three
// bounded one-way queues (telemetry, status values, traffic codes). The
// broker never waits on them: an item that does not fit is dropped, and a
// dropped telemetry item or status value is itself reported as a code.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "core/json/value.hpp"
#include "glove/serial/direct/broker/channel_ends.hpp"
#include "glove/zorp/stream.hpp"
#include "platform/mutex.hpp"

namespace movra {

inline constexpr std::size_t kDirectTelemetryQueueCapacity = 64;
inline constexpr std::size_t kDirectStatusQueueCapacity = 16;
inline constexpr std::size_t kDirectTrafficQueueCapacity = 32;

// One byte each; the values are fixed.
enum class DirectTrafficCode : std::uint8_t {
  UnknownMessage = 0,
  MalformedMessage = 1,
  UnexpectedControlResponse = 2,
  TelemetryQueueFull = 3,
  StatusQueueFull = 4,
  HapticsRefreshFailed = 5,
};

// The reason the receive side reports for a code ("unknown_message", ...);
// none for HapticsRefreshFailed, which ends the link instead.
[[nodiscard]] std::optional<std::string_view> reason_text(DirectTrafficCode code) noexcept;

// A JSON pose line or a snapshot frame exactly as the splitter gave it, and
// the telemetry epoch when it was routed: the receive side drops items of an
// epoch it no longer expects.
struct DirectTelemetryItem {
  DirectStreamItem item;
  std::uint64_t epoch = 0;
  bool operator==(const DirectTelemetryItem&) const = default;
};

// What the receive side does with the broker's items, run on the broker
// thread itself while installed: a glove streaming at a high rate then
// costs no thread hand-off per frame. Each call first takes what still
// sits in the queues (queued before it was installed), so the order stays.
class DirectReceiveTap {
 public:
  virtual ~DirectReceiveTap() = default;
  virtual void take_telemetry(DirectTelemetryItem item) = 0;
  virtual void take_status(json::Value status) = 0;
  virtual void take_code(DirectTrafficCode code) = 0;
  // Takes what sits in the queues.
  virtual void drain() = 0;
};

// Where the receive side installs its tap. Every call into the tap runs
// under the slot's lock, so a tap never runs on two threads at once and
// `remove` returns only once no call is in it.
class DirectReceiveTapSlot {
 public:
  void install(std::shared_ptr<DirectReceiveTap> tap);
  // Removes `tap` when it is the one installed.
  void remove(const std::shared_ptr<DirectReceiveTap>& tap);
  // Each hands its value to the installed tap, or back when there is none.
  std::optional<DirectTelemetryItem> offer_telemetry(DirectTelemetryItem item);
  std::optional<json::Value> offer_status(json::Value status);
  bool offer_code(DirectTrafficCode code);
  // The tap's drain, when one is installed.
  void drain();

 private:
  platform::Mutex<std::shared_ptr<DirectReceiveTap>> tap_;
};

// The receive side's ends. Copies share the queues; any thread may pop.
struct DirectBrokerQueueReceivers {
  ChannelReceiver<DirectTelemetryItem> telemetry;
  ChannelReceiver<json::Value> status;
  ChannelReceiver<DirectTrafficCode> traffic;
  std::shared_ptr<DirectReceiveTapSlot> tap;
};

// The broker thread's ends. Offers never wait. Letting go of them (the
// broker's loop ended) makes the receivers drain and then see closed.
class DirectBrokerQueueSenders {
 public:
  DirectBrokerQueueSenders() = default;
  DirectBrokerQueueSenders(ChannelSender<DirectTelemetryItem> telemetry, ChannelSender<json::Value> status,
                           ChannelSender<DirectTrafficCode> traffic,
                           std::shared_ptr<DirectReceiveTapSlot> tap = nullptr)
      : telemetry_(std::move(telemetry)),
        status_(std::move(status)),
        traffic_(std::move(traffic)),
        tap_(std::move(tap)) {}

  // Each goes to the receive side's tap when one is installed. Otherwise:
  // dropped and reported as TelemetryQueueFull when full or unread.
  void offer_telemetry(DirectTelemetryItem item);
  // Dropped and reported as StatusQueueFull when full or unread.
  void offer_status(json::Value status);
  // A code that does not fit is lost without another report.
  void offer_code(DirectTrafficCode code);

  void close() noexcept {
    telemetry_.reset();
    status_.reset();
    traffic_.reset();
  }

 private:
  ChannelSender<DirectTelemetryItem> telemetry_;
  ChannelSender<json::Value> status_;
  ChannelSender<DirectTrafficCode> traffic_;
  std::shared_ptr<DirectReceiveTapSlot> tap_;
};

// The three queues of one broker with their fixed capacities.
struct DirectBrokerQueues {
  DirectBrokerQueueSenders senders;
  DirectBrokerQueueReceivers receivers;
};
[[nodiscard]] DirectBrokerQueues make_direct_broker_queues();

}  // namespace movra
