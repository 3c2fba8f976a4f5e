#pragma once
// What the broker thread of a direct glove hands to the receive thread: three
// bounded one-way queues (telemetry, status values, traffic codes). The
// broker never waits on them: an item that does not fit is dropped, and a
// dropped telemetry item or status value is itself reported as a code.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "core/json/value.hpp"
#include "glove/serial/direct/broker/channel_ends.hpp"
#include "glove/zorp/stream.hpp"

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

// The receive side's ends. Copies share the queues; any thread may pop.
struct DirectBrokerQueueReceivers {
  ChannelReceiver<DirectTelemetryItem> telemetry;
  ChannelReceiver<json::Value> status;
  ChannelReceiver<DirectTrafficCode> traffic;
};

// The broker thread's ends. Offers never wait. Letting go of them (the
// broker's loop ended) makes the receivers drain and then see closed.
class DirectBrokerQueueSenders {
 public:
  DirectBrokerQueueSenders() = default;
  DirectBrokerQueueSenders(ChannelSender<DirectTelemetryItem> telemetry, ChannelSender<json::Value> status,
                           ChannelSender<DirectTrafficCode> traffic)
      : telemetry_(std::move(telemetry)), status_(std::move(status)), traffic_(std::move(traffic)) {}

  // Dropped and reported as TelemetryQueueFull when full or unread.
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
};

// The three queues of one broker with their fixed capacities.
struct DirectBrokerQueues {
  DirectBrokerQueueSenders senders;
  DirectBrokerQueueReceivers receivers;
};
[[nodiscard]] DirectBrokerQueues make_direct_broker_queues();

}  // namespace movra
