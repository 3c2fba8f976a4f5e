// The diagnostics hub: publication, issue tracking, the console subscription
// and the hand-over to the debug trace.

#include "core/observability/diagnostics/diagnostics_hub.hpp"

#include <functional>
#include <utility>

#include "core/observability/diagnostics/key_hash.hpp"
#include "core/topic/topic.hpp"
#include "platform/invariant.hpp"

namespace movra {

std::size_t DiagnosticObserverKeyHash::operator()(const DiagnosticObserverKey& key) const noexcept {
  using diagnostics_hash::combine_hash;
  using diagnostics_hash::hash_optional;
  std::size_t seed = hash_optional(key.source);
  combine_hash(seed, hash_optional(key.target));
  combine_hash(seed, key.always_record ? 1u : 0u);
  return seed;
}

DiagnosticsHub DiagnosticsHub::create(std::shared_ptr<TopicBuffer> buffer,
                                      std::shared_ptr<DiagnosticsTraceRecorder> recorder,
                                      std::shared_ptr<platform::ConsoleStream> console) {
  if (!buffer) {
    throw InvariantFailure("diagnostics hub needs a topic buffer");
  }
  auto slot = buffer->slot<DiagnosticEvent>(diagnostics_events_topic());
  if (!slot) {
    throw InvariantFailure(std::string(kDiagnosticsTopicTypeUnstable));
  }

  DiagnosticsHub hub;
  hub.buffer_ = std::move(buffer);
  hub.slot_ = std::move(*slot);
  if (recorder) {
    hub.recorder_ = std::move(recorder);
    hub.observers_ = std::make_shared<platform::Mutex<DiagnosticObserverCache>>();
  }
  hub.terminal_subscription_ = std::make_shared<SubscriptionHolder>();
  hub.emit_lock_ = std::make_shared<platform::Mutex<void>>();
  hub.issues_ = std::make_shared<platform::Mutex<DiagnosticIssueMap>>();

  // Both callbacks share the sink's record map; they own no part of the hub.
  const TerminalDiagnosticSink sink =
      TerminalDiagnosticSink::create(kTerminalSuppressionWindow, std::move(console));
  auto callbacks =
      SubscriberCallbacks<DiagnosticEvent>::create([sink](SharedTopicSample<DiagnosticEvent> sample) {
        format_diagnostic_terminal_line(sink, sample);
      }).with_loss_callback([sink](std::uint64_t dropped) {
        report_dropped_terminal_diagnostics(sink, dropped);
      });

  SubscriptionHandle subscription =
      hub.slot_->subscribe(std::make_shared<DiagnosticsHub>(hub.console_worker_copy()),
                           DeliveryPolicy::bounded(kDiagnosticsConsoleQueueCapacity), std::move(callbacks));
  subscription.activate();
  {
    std::optional<SubscriptionHandle> previous;
    auto holder = hub.terminal_subscription_->lock_ignoring_poison();
    previous = std::exchange(*holder, std::move(subscription));
    holder.unlock();
    // `previous` (always empty here) is released outside the lock.
  }
  return hub;
}

DiagnosticsHub DiagnosticsHub::console_worker_copy() const {
  DiagnosticsHub copy;
  copy.buffer_ = buffer_;
  copy.slot_ = slot_;
  copy.terminal_subscription_ = std::make_shared<SubscriptionHolder>();
  copy.emit_lock_ = emit_lock_;
  copy.issues_ = issues_;
  return copy;
}

void DiagnosticsHub::emit(DiagnosticEvent event) {
  {
    // Serialises publication and issue update over every copy, so the
    // sequence numbers of the slot and of the summaries follow one order.
    auto serial = emit_lock_->lock_ignoring_poison();
    SharedTopicSample<DiagnosticEvent> sample = slot_->publish(event, event.source_time);
    if (event.condition) {
      DiagnosticIssueKey key{.code = event.code, .source = event.source, .target = event.target};
      auto issues = issues_->lock_ignoring_poison();
      switch (*event.condition) {
        case DiagnosticCondition::Resolved:
          issues->erase(key);
          break;
        case DiagnosticCondition::Active: {
          DiagnosticIssueSummary summary{
              .code = event.code,
              .source = event.source,
              .sequence = sample->observation_sequence,
              .level = event.level,
          };
          issues->insert_or_assign(std::move(key), std::move(summary));
          break;
        }
      }
    }
  }
  if (!observers_) {
    return;
  }
  record_in_debug_trace(std::move(event));
}

void DiagnosticsHub::record_in_debug_trace(DiagnosticEvent event) {
  DiagnosticObserverKey key{
      .source = event.source,
      .target = event.target,
      .always_record = event.level >= DiagnosticLevel::Warning,
  };
  std::shared_ptr<DiagnosticEventObserver> observer;
  {
    auto cache = observers_->lock_ignoring_poison();
    if (auto found = cache->find(key); found != cache->end()) {
      observer = found->second;
    } else {
      observer = recorder_->observer(key);
      if (!observer) {
        return;  // not cached: the next emit asks again
      }
      cache->emplace(std::move(key), observer);
    }
  }
  observer->observe(std::move(event));
}

std::vector<SharedTopicSample<DiagnosticEvent>> DiagnosticsHub::retained_events() const {
  return slot_->history();
}

std::vector<DiagnosticIssueSummary> DiagnosticsHub::issue_summaries() const {
  auto issues = issues_->lock_ignoring_poison();
  std::vector<DiagnosticIssueSummary> summaries;
  summaries.reserve(issues->size());
  for (const auto& [key, summary] : *issues) {
    summaries.push_back(summary);
  }
  return summaries;
}

DiagnosticsHubHandle DiagnosticsHub::handle() const { return std::make_shared<DiagnosticsHub>(*this); }

std::optional<SubscriptionHandle> DiagnosticsHub::take_terminal_subscription() {
  auto holder = terminal_subscription_->lock_ignoring_poison();
  return std::exchange(*holder, std::nullopt);
}

void DiagnosticsHub::close_terminal() {
  // Released, never joined: the console worker may be stuck in a write to a
  // standard error that nobody reads (a full pipe), and waiting for it would
  // hang the SDK's close. The released handle ends delivery and stops the
  // worker, which ends on its own once its write returns.
  std::optional<SubscriptionHandle> taken = take_terminal_subscription();
  taken.reset();
}

std::size_t DiagnosticsHub::cached_observer_count() const {
  if (!observers_) {
    return 0;
  }
  return observers_->lock_ignoring_poison()->size();
}

}  // namespace movra
