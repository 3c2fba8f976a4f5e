#pragma once
// What the receiver broker hands to the rest of the receiver link without
// ever waiting for it: snapshots, traffic codes and peer-health reports, each
// in a bounded queue that drops (and says so) rather than blocks. Also the
// stream epochs that tell a current snapshot from one of a stopped stream,
// and the route-monitor generations that let a newer monitoring request
// supersede an older one.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel/channel.hpp"
#include "glove/common/bytes.hpp"
#include "glove/payload/payload.hpp"
#include "platform/mutex.hpp"

namespace movra {

inline constexpr std::size_t kReceiverSnapshotCapacity = 64;
inline constexpr std::size_t kReceiverTrafficCapacity = 32;
// Routes the peer-health queue holds at once.
inline constexpr std::size_t kPeerHealthRouteLimit = 16;

inline constexpr std::string_view kPeerHealthQueueLockPoisoned = "receiver peer-health queue lock poisoned";
inline constexpr std::string_view kMonitorGenerationLockPoisoned =
    "receiver monitor-generation lock poisoned";

// A shared counter numbering the streams of one glove source. Copies share
// the counter; reads and advances are atomic.
class StreamEpoch {
 public:
  StreamEpoch() : value_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}
  [[nodiscard]] std::uint64_t value() const noexcept { return value_->load(std::memory_order_acquire); }
  // The new value.
  std::uint64_t advance() noexcept { return value_->fetch_add(1, std::memory_order_acq_rel) + 1; }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> value_;
};

// The epochs the broker stamps on the snapshots of each side.
struct ReceiverBrokerShared {
  StreamEpoch left;
  StreamEpoch right;
};

// Traffic the broker discarded, for the receive side to report.
enum class ReceiverTrafficCode : std::uint8_t {
  MalformedFrame = 0,
  InvalidNotify = 1,
  InvalidSnapshotSide = 2,
  NotifyQueueFull = 3,
  PeerHealthQueueFull = 4,
};

// One HighRateSnapshot as the broker queued it: not decoded, stamped with its
// side's epoch at the time.
struct ReceiverSnapshot {
  Bytes payload;  // 80 bytes
  std::uint64_t epoch = 0;
  GloveSide side = GloveSide::Right;
  bool operator==(const ReceiverSnapshot&) const = default;
};

// A change of a monitored peer's health.
struct PeerHealthReport {
  std::string route_name;
  std::uint64_t generation = 0;
  bool online = false;
  bool stream_wanted = false;
  bool operator==(const PeerHealthReport&) const = default;
};

// The two channels from the broker thread to the receive side. Shared by
// both; either side closes them when it goes.
struct ReceiverEventChannels {
  ChannelGroup group;
  BoundedChannel<ReceiverSnapshot> snapshots{group, kReceiverSnapshotCapacity};
  BoundedChannel<ReceiverTrafficCode> traffic{group, kReceiverTrafficCapacity};

  // Never waits: a code that finds the channel full or closed is dropped.
  void offer_traffic(ReceiverTrafficCode code) { (void)traffic.try_send(code); }
  void close() {
    snapshots.close();
    traffic.close();
  }
};

// The newest health report per route, at most 16 routes, smallest route
// name first. Thread-safe.
class PeerHealthQueue {
 public:
  explicit PeerHealthQueue(std::shared_ptr<ReceiverEventChannels> channels)
      : channels_(std::move(channels)) {}

  // Replaces the route's report, or adds it while fewer than 16 routes are
  // held; a 17th route is refused (false) and PeerHealthQueueFull offered.
  bool push(PeerHealthReport report);
  std::optional<PeerHealthReport> pop();
  [[nodiscard]] std::size_t size();

 private:
  std::shared_ptr<ReceiverEventChannels> channels_;
  platform::Mutex<std::map<std::string, PeerHealthReport>> reports_;
};

// Route name to the generation of its newest monitoring request (0 for a
// route never asked about). Shared by every handle copy and the broker
// thread; entries are never removed. Thread-safe.
class RouteMonitorGenerations {
 public:
  // The route's next generation (a new route gets 1).
  std::uint64_t advance(std::string_view route);
  [[nodiscard]] bool is_current(std::string_view route, std::uint64_t generation);
  // Queues the report while the generation is current, holding this lock
  // across the push so that no newer request can slip in between; whether
  // it was queued.
  bool report_health(PeerHealthQueue& queue, std::string_view route, std::uint64_t generation, bool online,
                     bool stream_wanted);

 private:
  platform::Mutex<std::map<std::string, std::uint64_t, std::less<>>> generations_;
};

// The receive side of a broker's events. Dropping it closes the channels, so
// the broker stops queueing for nobody.
class ReceiverEventQueue {
 public:
  ReceiverEventQueue(std::shared_ptr<ReceiverEventChannels> channels,
                     std::shared_ptr<PeerHealthQueue> peer_health)
      : channels_(std::move(channels)), peer_health_(std::move(peer_health)) {}
  ReceiverEventQueue(ReceiverEventQueue&&) noexcept = default;
  ReceiverEventQueue& operator=(ReceiverEventQueue&&) noexcept = default;
  ReceiverEventQueue(const ReceiverEventQueue&) = delete;
  ReceiverEventQueue& operator=(const ReceiverEventQueue&) = delete;
  ~ReceiverEventQueue() {
    if (channels_) channels_->close();
  }

  BoundedChannel<ReceiverSnapshot>& snapshots() { return channels_->snapshots; }
  BoundedChannel<ReceiverTrafficCode>& traffic() { return channels_->traffic; }
  PeerHealthQueue& peer_health() { return *peer_health_; }

 private:
  std::shared_ptr<ReceiverEventChannels> channels_;
  std::shared_ptr<PeerHealthQueue> peer_health_;
};

}  // namespace movra
