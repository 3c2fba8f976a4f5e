// Glove discovery: the worker pool, the probe of one port and the issue of
// every failure.

#include "glove/discovery/run/discover.hpp"

#include <algorithm>
#include <deque>
#include <utility>

#include "glove/serial/direct/control/glove_command.hpp"
#include "platform/invariant.hpp"
#include "platform/thread.hpp"

namespace movra {
namespace {

using Code = GloveDiscoveryIssueCode;

// The kinds are tried in turn and the first match decides. A port error of any other kind becomes
// IoError, so a SerialPortError in the chain gets a final code here and ends the search.
Code code_of_port_error(const SerialPortError& error) {
  if (error.get_if<SerialPortError::PortBusy>()) return Code::PortBusy;
  if (error.get_if<SerialPortError::PermissionDenied>()) return Code::PermissionDenied;
  if (error.get_if<SerialPortError::DeviceDisconnected>()) return Code::DeviceDisconnected;
  return Code::IoError;
}

// The code of a classified port failure; none for any other cause. The
// port library's own errors and the operating system's I/O kinds never
// travel bare: the endpoint classifies them into a SerialPortError by the
// same rules (classify_open_error, classify_io_error).
std::optional<Code> classify_cause(const ErrorBase& cause) {
  // An empty result means "ask the next cause", which is not the same as IoError, a final answer
  // that would stop the walk in issue_from_runtime_error.
  if (const auto* port = error_as<SerialPortError>(cause)) return code_of_port_error(*port);
  return std::nullopt;
}

// Hand, serial number and device info stay unset, so such an entry carries no identity and sorts
// ahead of the identified entries of the same port.
DiscoveredGlove failed_entry(const std::string& port, GloveDiscoveryIssue issue) {
  DiscoveredGlove entry;
  entry.port = port;
  entry.error = std::move(issue);
  return entry;
}

std::vector<DiscoveredGlove> probe_receiver_candidate(const SerialPortAccess& access,
                                                      const std::string& port) {
  // A probe that fails as a whole yields one entry for the port. Trouble with a single route does
  // not end up here; it travels inside a successful report.
  auto report = probe_receiver_port(access.open_endpoint(port), kDiscoveryReceiverCommandTimeout);
  if (!report) return {failed_entry(port, issue_from_runtime_error(report.error().error))};
  // Peers come first here, but the final sort puts entries without a serial number ahead: peer R1
  // and unavailable L1 leave as R1, L1 and end up as L1, R1.
  auto entries = receiver_peer_results(port, *report);
  auto unavailable = unavailable_route_results(port, *report);
  std::move(unavailable.begin(), unavailable.end(), std::back_inserter(entries));
  return entries;
}

DiscoveredGlove probe_direct_glove(const SerialPortAccess& access, const std::string& port,
                                   const DebugTraceRecorder* debug_trace) {
  // Shared ownership is needed because the endpoint moves into the broker, and a broker detached
  // at shutdown can still record a failure after this function has returned.
  auto tracker = std::make_shared<TransportFailureTracker>();
  auto endpoint = std::make_unique<TrackedSerialEndpoint>(access.open_endpoint(port), tracker);
  // Opening before the broker is spawned means that a port that cannot be opened ends the probe
  // with no broker to shut down.
  if (auto opened = endpoint->open(); !opened) {
    // The tracked endpoint has recorded the failure already.
    GloveDiscoveryIssue issue = tracker->resolve(issue_from_runtime_error(opened.error()));
    endpoint->close();
    return failed_entry(port, std::move(issue));
  }

  // The temporary broker owns the endpoint and closes it when it ends. With
  // a debug trace, what it reads (the identity frame above all) is recorded
  // under the port's name.
  std::optional<DirectTransportDebugContext> debug_context;
  if (debug_trace != nullptr) debug_context = DirectTransportDebugContext{port, *debug_trace};
  // Once the endpoint has moved, the tracker is the only way this function can learn which
  // transport failure came first.
  auto broker = DirectGloveBroker::spawn(std::move(endpoint), std::nullopt, std::move(debug_context));
  auto reply =
      broker.handle().request(GloveCommand::Id, wire_name(GloveCommand::Id), kDiscoveryIdentityTimeout);

  // The entry is provisional because a failing shutdown can still take a good identity away from
  // it.
  DiscoveredGlove provisional;
  provisional.port = port;
  if (!reply) {
    provisional.error = issue_from_control_error(reply.error(), *tracker);
  } else if (const auto* info = reply->get_if<GloveDeviceInfo>()) {
    provisional.hand = info->hand;
    provisional.sn = info->canonical_sn;
    provisional.device_info = *info;
  } else {
    // The request succeeded, but with a reply of another type, such as an acknowledgement. The
    // reply's debug text goes into the message to show what came instead.
    provisional.error =
        GloveDiscoveryIssue{Code::ProtocolError, std::string(kUnexpectedIdentityResponse) + reply->debug()};
  }
  return finish_direct_probe(std::move(provisional), broker, *tracker);
}

// What the workers share; it lives on the discovering thread's stack, which
// joins every worker before it goes.
struct DiscoveryWork {
  // Workers call this without a lock, several at a time, so an implementation must allow
  // concurrent port_kind and open_endpoint calls.
  const SerialPortAccess& access;
  const DebugTraceRecorder* debug_trace;
  // Each container has its own mutex, and the worker loop never holds two at once, so there is no
  // lock order to keep.
  platform::Mutex<std::deque<std::string>> candidates;
  platform::Mutex<std::vector<DiscoveredGlove>> results;
  platform::Mutex<std::optional<std::string>> worker_failure;
};

// Workers draw ports one by one instead of getting a fixed share, so a silent glove holds up a
// single worker while the others empty the queue. Nothing is queued after the start, so an empty
// queue is final.
void discovery_worker_loop(DiscoveryWork& work) {
  for (;;) {
    std::string port;
    {
      // The inner block releases the queue before the probe starts. Held any longer, the lock
      // would make the workers probe one after another.
      auto queue = work.candidates.lock(kDiscoveryCandidateLockPoisoned);
      if (queue->empty()) return;
      port = std::move(queue->front());
      queue->pop_front();
    }
    auto entries = probe_direct_candidate(work.access, port, work.debug_trace);
    // The lock covers the append alone, and one port's entries go in together. Their order is
    // therefore kept within a port, while the order between ports depends on timing.
    auto results = work.results.lock(kDiscoveryResultLockPoisoned);
    std::move(entries.begin(), entries.end(), std::back_inserter(*results));
  }
}

// A strict weak ordering, as the sort requires: two absent numbers compare false both ways and
// count as equal, an absent one precedes a present one, and two present ones compare as text.
bool sn_before(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a) return b.has_value();
  if (!b) return false;
  return *a < *b;
}

}  // namespace

GloveDiscoveryIssue issue_from_runtime_error(const DeviceRuntimeError& error) {
  Code code = Code::IoError;
  // The walk starts below the error itself and goes inward, so the outermost classified cause
  // wins. The message stays that of the outer error: a PortBusy cause under "failed to open serial
  // port ..." gives code PortBusy with that opening text.
  for (const ErrorBase* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
    if (auto found = classify_cause(*cause)) {
      code = *found;
      break;
    }
  }
  return GloveDiscoveryIssue{code, error.message()};
}

void TransportFailureTracker::record(const DeviceRuntimeError& error) {
  GloveDiscoveryIssue issue = issue_from_runtime_error(error);
  auto first = first_.lock(kTrackerLockPoisoned);
  if (!*first) *first = std::move(issue);
}

GloveDiscoveryIssue TransportFailureTracker::resolve(GloveDiscoveryIssue issue) const {
  auto first = first_.lock(kTrackerLockPoisoned);
  // The stored issue replaces code and message together and is returned as a copy, so a later
  // call, such as the one after shutdown, gets the same answer.
  if (*first) return **first;
  return issue;
}

GloveDiscoveryIssue issue_from_control_error(const GloveControlError& error,
                                             const TransportFailureTracker& tracker) {
  using E = GloveControlError;
  // Control errors that match none of the branches below keep this IoError and their own text.
  GloveDiscoveryIssue issue{Code::IoError, error.message()};
  if (error.get_if<E::CommandTimeout>()) {
    issue.code = Code::IdentityTimeout;
  } else if (error.get_if<E::MalformedResponse>() || error.get_if<E::UnexpectedResponse>() ||
             error.get_if<E::DeviceRejected>()) {
    // The glove did answer in these cases, so the link is not to blame and the tracker is not
    // asked. The same goes for a time-out.
    issue.code = Code::ProtocolError;
  } else if (error.get_if<E::SerialReadFailed>() || error.get_if<E::SerialWriteFailed>() ||
             error.get_if<E::SerialDisconnected>()) {
    // This code is only the fallback. With a recorded failure, resolve replaces the whole issue,
    // so a read failure recorded as IoError is reported as IoError.
    issue.code = Code::DeviceDisconnected;
    issue = tracker.resolve(std::move(issue));
  }
  return issue;
}

std::expected<void, DeviceRuntimeError> TrackedSerialEndpoint::open() {
  auto opened = inner_->open();
  // The failure is recorded before it is returned, so by the time a caller sees the error the
  // tracker already knows it. The other wrapped calls keep the same order.
  if (!opened) tracker_->record(opened.error());
  return opened;
}

std::expected<void, DeviceRuntimeError> TrackedSerialEndpoint::write(ByteView bytes) {
  auto written = inner_->write(bytes);
  if (!written) tracker_->record(written.error());
  return written;
}

std::expected<std::optional<Bytes>, DeviceRuntimeError> TrackedSerialEndpoint::read() {
  auto read = inner_->read();
  // This tests the outer expected, not the optional inside it: a read that succeeds with no bytes
  // is not a failure and leaves the tracker alone.
  if (!read) tracker_->record(read.error());
  return read;
}

std::expected<std::optional<Bytes>, DeviceRuntimeError> TrackedSerialEndpoint::read_within(
    std::chrono::milliseconds wait) {
  auto read = inner_->read_within(wait);
  if (!read) tracker_->record(read.error());
  return read;
}

DiscoveredGlove finish_direct_probe(DiscoveredGlove provisional, DirectGloveBroker& broker,
                                    const TransportFailureTracker& tracker) {
  // Discovery lets a broker that does not stop in time end on its own.
  auto stopped = broker.shutdown(/*detach_on_timeout=*/true);
  // The broker has been shut down by now whatever the probe found; the result of that matters only
  // when the identity was good.
  if (provisional.error || stopped) return provisional;
  // A fresh entry is built so that the device info is left behind with the provisional one.
  DiscoveredGlove entry;
  entry.port = std::move(provisional.port);
  // Serial number and hand go over together or not at all, so the failed entry never shows half an
  // identity.
  if (provisional.sn && provisional.hand) {
    entry.sn = std::move(provisional.sn);
    entry.hand = provisional.hand;
  }
  entry.error = tracker.resolve(issue_from_runtime_error(stopped.error()));
  return entry;
}

std::vector<DiscoveredGlove> receiver_peer_results(const std::string& port,
                                                   const ReceiverProbeReport& report) {
  std::vector<DiscoveredGlove> entries;
  entries.reserve(report.peers.size());
  for (const auto& peer : report.peers) {
    DiscoveredGlove entry;
    entry.port = port;
    entry.hand = peer.side;
    // For a glove behind a receiver the route name, such as R1, stands in the serial number field;
    // the receiver's own number goes into the receiver record.
    entry.sn = peer.route_name;
    entry.receiver = DiscoveredReceiverPeer{report.receiver_sn, peer.route_name, peer.stream_id};
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<DiscoveredGlove> unavailable_route_results(const std::string& port,
                                                       const ReceiverProbeReport& report) {
  std::vector<DiscoveredGlove> entries;
  entries.reserve(report.issues.size());
  for (const auto& issue : report.issues) {
    DiscoveredGlove entry =
        failed_entry(port, GloveDiscoveryIssue{Code::ProtocolError, "receiver route " + issue.route_name +
                                                                        " is unavailable: " + issue.message});
    // The route is also kept as data, so a caller can tell which one is missing without parsing
    // the message.
    entry.receiver_issue = DiscoveredReceiverIssue{report.receiver_sn, issue.route_name};
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<DiscoveredGlove> probe_direct_candidate(const SerialPortAccess& access,
                                                    const std::string& port_name,
                                                    const DebugTraceRecorder* debug_trace) {
  auto kind = access.port_kind(port_name);
  if (!kind) return {failed_entry(port_name, issue_from_runtime_error(kind.error()))};
  // The kind is itself optional. An empty one does not equal Receiver, so a port of unknown kind
  // is probed as a direct glove.
  if (*kind == SerialPortKind::Receiver) return probe_receiver_candidate(access, port_name);
  return {probe_direct_glove(access, port_name, debug_trace)};
}

std::expected<std::vector<DiscoveredGlove>, std::string> discover_gloves_with(
    std::shared_ptr<const SerialPortAccess> access, const DebugTraceRecorder* debug_trace) {
  auto names = access->list_candidates();
  if (!names) return std::unexpected(std::move(names.error()));
  // Sorting brings equal names together, which std::unique needs: b, a, b becomes a, b. A name
  // left in twice could have two workers opening the same port at once.
  std::sort(names->begin(), names->end());
  names->erase(std::unique(names->begin(), names->end()), names->end());
  if (names->empty()) return std::vector<DiscoveredGlove>{};

  DiscoveryWork work{*access, debug_trace, {}, {}, {}};
  // Two ports start two workers, five start four. The queue is filled before the first spawn,
  // because a worker that found it empty would leave at once.
  const std::size_t worker_count = std::min(names->size(), kMaxDiscoveryWorkers);
  *work.candidates.lock(kDiscoveryCandidateLockPoisoned) =
      std::deque<std::string>(std::make_move_iterator(names->begin()), std::make_move_iterator(names->end()));

  std::vector<platform::Thread> workers;
  // With the room reserved, push_back does not have to allocate while threads already run on
  // `work`.
  workers.reserve(worker_count);
  bool spawn_failed = false;
  for (std::size_t i = 0; i < worker_count; ++i) {
    auto worker = platform::spawn_thread(
        platform::ThreadOptions{.name = "movra-discover"}, [&work] { discovery_worker_loop(work); },
        [&work](std::string_view what) {
          // Poison is ignored so that the failure text can still be stored and read; the first
          // worker's text is kept.
          auto failure = work.worker_failure.lock_ignoring_poison();
          if (!*failure) *failure = std::string(what);
        });
    if (!worker) {
      // Throwing here would destroy `work` under the workers already started. The flag delays the
      // throw until they have drained the queue and been joined.
      spawn_failed = true;
      break;
    }
    workers.push_back(std::move(*worker));
  }
  for (auto& worker : workers) worker.join();
  if (spawn_failed) throw InvariantFailure(std::string(kDiscoverySpawnFailed));
  if (auto failure = *work.worker_failure.lock_ignoring_poison()) throw InvariantFailure(*failure);

  std::vector<DiscoveredGlove> found = std::move(*work.results.lock(kDiscoveryResultLockPoisoned));
  // Stability matters for entries equal in port and serial number: two unavailable routes of one
  // receiver keep their report order.
  std::stable_sort(found.begin(), found.end(), [](const DiscoveredGlove& a, const DiscoveredGlove& b) {
    if (a.port != b.port) return a.port < b.port;
    return sn_before(a.sn, b.sn);
  });
  return found;
}

std::expected<std::vector<DiscoveredGlove>, std::string> discover_gloves() {
  return discover_gloves_with(std::make_shared<SystemSerialPortAccess>(), nullptr);
}

GloveDiscoveryRun system_glove_discovery_run(std::shared_ptr<const SerialPortLister> lister) {
  return [lister = std::move(lister)](const DebugTraceRecorder* debug_trace)
             -> std::expected<std::vector<DiscoveredGlove>, DeviceRuntimeError> {
    // The lister is copied, not moved, so the returned function can be called again; each call
    // builds its own port access.
    auto found = discover_gloves_with(std::make_shared<SystemSerialPortAccess>(lister), debug_trace);
    if (!found) return std::unexpected(DeviceRuntimeError(std::move(found.error())));
    return std::move(*found);
  };
}

}  // namespace movra
