// The peer-health queue and the route-monitor generations.
#include "glove/serial/receiver/broker/events.hpp"

#include <utility>

namespace movra {

// Keeps one pending health report per route and numbers each route's monitoring requests, so that
// a report made under a superseded request is not queued. report_health takes the generation lock
// and then, through push, the queue's lock; code needing both must keep that order or risk a
// deadlock. Reports leave in route-name order, not in order of arrival.
bool PeerHealthQueue::push(PeerHealthReport report) {
  auto reports = reports_.lock(kPeerHealthQueueLockPoisoned);
  if (auto found = reports->find(report.route_name); found != reports->end()) {
    found->second = std::move(report);
    return true;
  }
  if (reports->size() >= kPeerHealthRouteLimit) {
    channels_->offer_traffic(ReceiverTrafficCode::PeerHealthQueueFull);
    return false;
  }
  // The key needs its own copy, since the whole report, route_name included, is moved into the
  // value.
  std::string route = report.route_name;
  reports->emplace(std::move(route), std::move(report));
  return true;
}

std::optional<PeerHealthReport> PeerHealthQueue::pop() {
  auto reports = reports_.lock(kPeerHealthQueueLockPoisoned);
  if (reports->empty()) return std::nullopt;
  auto first = reports->begin();
  PeerHealthReport report = std::move(first->second);
  reports->erase(first);
  return report;
}

std::size_t PeerHealthQueue::size() { return reports_.lock(kPeerHealthQueueLockPoisoned)->size(); }

std::uint64_t RouteMonitorGenerations::advance(std::string_view route) {
  auto generations = generations_.lock(kMonitorGenerationLockPoisoned);
  auto found = generations->find(route);
  // Inserted at 0, so the increment below hands out 1 first and generation 0 is not current for an
  // unknown route either.
  if (found == generations->end()) found = generations->emplace(std::string(route), 0).first;
  return ++found->second;
}

bool RouteMonitorGenerations::is_current(std::string_view route, std::uint64_t generation) {
  auto generations = generations_.lock(kMonitorGenerationLockPoisoned);
  const auto found = generations->find(route);
  return found != generations->end() && found->second == generation;
}

bool RouteMonitorGenerations::report_health(PeerHealthQueue& queue, std::string_view route,
                                            std::uint64_t generation, bool online, bool stream_wanted) {
  auto generations = generations_.lock(kMonitorGenerationLockPoisoned);
  const auto found = generations->find(route);
  if (found == generations->end() || found->second != generation) return false;
  // A false from here means a full queue, which the caller cannot tell from a superseded
  // generation.
  return queue.push(PeerHealthReport{std::string(route), generation, online, stream_wanted});
}

}  // namespace movra
