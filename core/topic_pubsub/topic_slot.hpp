#pragma once
// One typed topic of the topic store: its bounded history of samples, the
// workers of its active subscribers and an optional debug tap. Publication
// appends to the history and offers the sample to every subscriber's worker;
// no subscriber code ever runs on the publishing thread, and no callback runs
// and no thread is joined while one of the slot's locks is held.
//
// Lock order inside a slot: the publication-order lock first, then either the
// history lock or the worker lock (never both), then a worker's own locks.
// A subscription handle's state lock may come before the worker lock.

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "core/topic/topic.hpp"
#include "core/topic/topic_clock.hpp"
#include "core/topic_pubsub/callback_waits.hpp"
#include "core/topic_pubsub/callback_worker.hpp"
#include "core/topic_pubsub/ring_queue.hpp"
#include "core/topic_pubsub/subscription_handle.hpp"
#include "core/topic_pubsub/topic_sample.hpp"
#include "platform/invariant.hpp"
#include "platform/mutex.hpp"
#include "platform/thread.hpp"

namespace movra {

// History bound of every slot of the SDK's system buffer.
inline constexpr std::uint64_t kDefaultTopicHistoryCapacity = 128;

inline constexpr std::string_view kTopicPublicationLockPoisoned =
    "topic publication-order lock should not be poisoned";
inline constexpr std::string_view kTopicHistoryLockPoisoned = "topic history lock should not be poisoned";
inline constexpr std::string_view kTopicWorkerLockPoisoned = "topic worker lock should not be poisoned";

// Source id texts that the close and clear operations match against the
// subscribers' source labels, byte for byte.
using SourceLabelSet = std::unordered_set<std::string>;

// The view of a slot that the store keeps beside the typed slot, so that the
// close sequence can reach every slot without knowing its value type. None of
// the operations returns a result; they stop only on a poisoned worker lock.
class TopicSlotControl {
 public:
  virtual ~TopicSlotControl() = default;
  // Takes every subscriber out and stops its worker (without joining). The
  // slot stays usable.
  virtual void close_all() = 0;
  // Takes out the subscribers whose source label is in `sources`; stops and
  // joins their workers, except the calling thread's own worker, which is
  // only stopped (it ends after the callback that called this returns).
  virtual void close_for_sources(const SourceLabelSet& sources) = 0;
  // Makes the matching subscribers' workers drop what they still hold (only
  // LatestOnly workers hold anything to drop); the subscribers stay.
  virtual void clear_pending_for_sources(const SourceLabelSet& sources) = 0;
};

// One entry of a slot's subscriber map.
struct TopicSubscriber {
  // The source id text of the slot's identity; absent for a system topic,
  // whose subscribers the source operations never reach.
  std::optional<std::string> source_label;
  std::shared_ptr<CallbackWorker> worker;
};

template <class T>
struct TopicHistory {
  RingQueue<SharedTopicSample<T>> samples;  // oldest first
  std::uint64_t publication_count = 0;
};

// The debug trace's tap on one slot. Called under the slot's
// publication-order lock for every publication, so a slow observer delays
// further publications on that slot (and on no other).
template <class T>
class SlotDebugObserver {
 public:
  virtual ~SlotDebugObserver() = default;
  virtual void observe(SharedTopicSample<T> sample) = 0;
};

// The argument of a writable topic's write handler.
template <class T>
struct TopicWriteRequest {
  struct Clear {};
  struct Write {
    T value;
    double source_time = 0.0;
  };
  std::variant<Clear, Write> request;

  [[nodiscard]] static TopicWriteRequest clear() { return {Clear{}}; }
  [[nodiscard]] static TopicWriteRequest write(T value, double source_time) {
    return {Write{std::move(value), source_time}};
  }
};

template <class T>
class TopicSlot final : public TopicSlotControl, public std::enable_shared_from_this<TopicSlot<T>> {
 public:
  // A new, empty slot. The topic store is the one caller: everybody else
  // asks the store, so that a key has one slot and one value type.
  // `capacity` is not checked here (the store refuses 0).
  [[nodiscard]] static std::shared_ptr<TopicSlot> create(Topic topic, std::uint64_t capacity,
                                                         std::shared_ptr<TopicClock> clock) {
    return std::shared_ptr<TopicSlot>(new TopicSlot(std::move(topic), capacity, std::move(clock)));
  }

  TopicSlot(const TopicSlot&) = delete;
  TopicSlot& operator=(const TopicSlot&) = delete;

  [[nodiscard]] const Topic& topic() const noexcept { return topic_; }
  [[nodiscard]] const std::string& key() const noexcept { return topic_.key(); }
  [[nodiscard]] const TopicIdentity& identity() const noexcept { return topic_.identity(); }
  [[nodiscard]] std::uint64_t capacity() const noexcept { return capacity_; }

  // Stamps the value from the store's clock, appends it to the history
  // (dropping the oldest beyond the capacity), shows it to the debug
  // observer and offers it to every current subscriber's worker; returns the
  // sample. Publications on one slot are serialised, so every worker receives
  // them in topic_sequence order. Any thread; never waits for a callback.
  SharedTopicSample<T> publish(T value, std::optional<double> source_time = std::nullopt) {
    auto order = publication_lock_.lock(kTopicPublicationLockPoisoned);
    SharedTopicSample<T> sample;
    {
      auto history = history_.lock(kTopicHistoryLockPoisoned);
      history->publication_count += 1;
      const TopicStamp stamp = clock_->next();
      auto shared_value = std::make_shared<const T>(std::move(value));
      sample = std::make_shared<const TopicSample<T>>(TopicSample<T>{
          .source_time = source_time,
          .key = shared_key_,
          .value = std::move(shared_value),
          .observed_at = stamp.timestamp,
          .observation_sequence = stamp.sequence,
          .topic_sequence = history->publication_count,
      });
      history->samples.push_back(sample);
      while (history->samples.size() > capacity_) {
        history->samples.pop_front();
      }
    }
    if (SlotDebugObserver<T>* observer = debug_observer_.load(std::memory_order_acquire)) {
      observer->observe(sample);
    }
    // The snapshot of the fan-out reuses one list, guarded by the
    // publication-order lock, so a publication allocates nothing for it
    // once the list has grown to the number of subscribers.
    std::vector<std::shared_ptr<CallbackWorker>>& workers = fanout_;
    {
      auto subscribers = subscribers_.lock(kTopicWorkerLockPoisoned);
      workers.reserve(subscribers->size());
      for (const auto& [id, subscriber] : *subscribers) {
        workers.push_back(subscriber.worker);
      }
    }
    // Cleared however this ends, so the list never keeps a worker alive.
    struct ClearOnExit {
      std::vector<std::shared_ptr<CallbackWorker>>& list;
      ~ClearOnExit() { list.clear(); }
    } clear_on_exit{workers};
    for (auto& worker : workers) {
      worker->enqueue<T>(sample);
      worker.reset();
    }
    return sample;
  }

  // The newest sample of the history (shared, not copied), or null when the
  // history is empty. The sample stays valid while the caller holds it.
  [[nodiscard]] SharedTopicSample<T> latest() const {
    auto history = history_.lock(kTopicHistoryLockPoisoned);
    if (history->samples.empty()) {
      return nullptr;
    }
    return history->samples.back();
  }

  // The samples of the history, oldest first, as shared references taken
  // under the history lock.
  [[nodiscard]] std::vector<SharedTopicSample<T>> history() const {
    auto history = history_.lock(kTopicHistoryLockPoisoned);
    std::vector<SharedTopicSample<T>> out;
    out.reserve(history->samples.size());
    for (std::size_t i = 0; i < history->samples.size(); ++i) out.push_back(history->samples[i]);
    return out;
  }

  // Empties the history. The publication count, the store's clock, the
  // subscribers and the values already queued at workers are untouched.
  void clear_history() {
    auto history = history_.lock(kTopicHistoryLockPoisoned);
    history->samples.clear();
  }

  // How many publications the slot has made (the last topic_sequence).
  [[nodiscard]] std::uint64_t publication_count() const {
    return history_.lock(kTopicHistoryLockPoisoned)->publication_count;
  }

  // How many samples the history holds now.
  [[nodiscard]] std::size_t history_size() const {
    return history_.lock(kTopicHistoryLockPoisoned)->samples.size();
  }

  // Puts a subscriber into the fan-out under `id`, replacing (not stopping)
  // an entry already there. Publications whose worker snapshot is taken
  // afterwards reach it.
  void insert_subscriber(std::uint64_t id, TopicSubscriber subscriber) {
    auto subscribers = subscribers_.lock(kTopicWorkerLockPoisoned);
    // A replaced entry is released here, under the lock; releasing a worker
    // never waits, so that is safe.
    subscribers->insert_or_assign(id, std::move(subscriber));
  }

  // Takes the entry of `id` out of the fan-out, if there is one. The worker
  // is not stopped here; the subscription stops it.
  void remove_subscriber(std::uint64_t id) {
    auto subscribers = subscribers_.lock(kTopicWorkerLockPoisoned);
    subscribers->erase(id);
  }

  [[nodiscard]] std::size_t subscriber_count() const {
    return subscribers_.lock(kTopicWorkerLockPoisoned)->size();
  }

  // The subscription ids now in the fan-out, ascending.
  [[nodiscard]] std::vector<std::uint64_t> subscriber_ids() const {
    std::vector<std::uint64_t> ids;
    {
      auto subscribers = subscribers_.lock(kTopicWorkerLockPoisoned);
      ids.reserve(subscribers->size());
      for (const auto& [id, subscriber] : *subscribers) ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  void close_all() override {
    std::unordered_map<std::uint64_t, TopicSubscriber> taken;
    {
      auto subscribers = subscribers_.lock(kTopicWorkerLockPoisoned);
      taken.swap(*subscribers);
    }
    for (auto& [id, subscriber] : taken) {
      subscriber.source_label.reset();
      subscriber.worker->stop();
      subscriber.worker.reset();
    }
  }

  void close_for_sources(const SourceLabelSet& sources) override {
    std::vector<std::shared_ptr<CallbackWorker>> removed;
    {
      auto subscribers = subscribers_.lock(kTopicWorkerLockPoisoned);
      for (auto it = subscribers->begin(); it != subscribers->end();) {
        if (matches(it->second, sources)) {
          removed.push_back(std::move(it->second.worker));
          it = subscribers->erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& worker : removed) {
      std::optional<CallbackWait> wait;
      if (!worker->is_worker_thread()) {
        const std::uint64_t thread = worker->thread_id();
        if (auto entered = begin_callback_wait(std::span<const std::uint64_t>(&thread, 1))) {
          wait.emplace(std::move(*entered));
        }
      }
      if (wait) {
        worker->stop_and_join();
      } else {
        // Called from inside this subscription's callback, or from a callback
        // that this worker's own callback is waiting for: joining would never
        // return. The worker ends once its callback returns, and the
        // subscription's unsubscribe waits for that.
        worker->stop();
      }
      worker.reset();
    }
  }

  void clear_pending_for_sources(const SourceLabelSet& sources) override {
    std::vector<std::shared_ptr<CallbackWorker>> matching;
    {
      auto subscribers = subscribers_.lock(kTopicWorkerLockPoisoned);
      for (const auto& [id, subscriber] : *subscribers) {
        if (matches(subscriber, sources)) {
          matching.push_back(subscriber.worker);
        }
      }
    }
    for (auto& worker : matching) {
      worker->discard_pending();
      worker.reset();
    }
  }

  // The write handler behind a writable topic: a clear request empties the
  // history, a value write publishes the value with its source time.
  void apply_write(TopicWriteRequest<T> request) {
    if (auto* write = std::get_if<typename TopicWriteRequest<T>::Write>(&request.request)) {
      publish(std::move(write->value), write->source_time);
    } else {
      clear_history();
    }
  }

  // Fills the set-once debug observer cell. Returns false (and keeps the
  // first observer) when the cell is already filled; the caller words the
  // refusal. Throws InvariantFailure for a null observer.
  bool set_debug_observer(std::shared_ptr<SlotDebugObserver<T>> observer) {
    if (!observer) {
      throw InvariantFailure("debug observer should be present");
    }
    std::lock_guard lock(debug_observer_set_);
    if (debug_observer_.load(std::memory_order_relaxed) != nullptr) {
      return false;
    }
    debug_observer_owner_ = std::move(observer);
    debug_observer_.store(debug_observer_owner_.get(), std::memory_order_release);
    return true;
  }

  [[nodiscard]] bool has_debug_observer() const noexcept {
    return debug_observer_.load(std::memory_order_acquire) != nullptr;
  }

  // Makes a subscription in state Pending: its worker thread runs (and its
  // id is taken, for good, from the slot's counter), but nothing reaches it
  // until the returned handle is activated, and the history is never
  // replayed to it. Takes no lock of the slot, so any number of threads may
  // subscribe at once. A failing callback is reported to `diagnostics_hub`
  // as "topic_callback_error" with the labels of the slot's identity.
  // Throws InvariantFailure("failed to spawn thread") when the worker thread
  // cannot be started.
  [[nodiscard]] SubscriptionHandle subscribe(DiagnosticsHubHandle diagnostics_hub, DeliveryPolicy policy,
                                             SubscriberCallbacks<T> callbacks);

 private:
  TopicSlot(Topic topic, std::uint64_t capacity, std::shared_ptr<TopicClock> clock)
      : topic_(std::move(topic)),
        shared_key_(std::make_shared<const std::string>(topic_.key())),
        clock_(std::move(clock)),
        capacity_(capacity) {}

  static bool matches(const TopicSubscriber& subscriber, const SourceLabelSet& sources) {
    return subscriber.source_label && sources.contains(*subscriber.source_label);
  }

  const Topic topic_;
  const std::shared_ptr<const std::string> shared_key_;
  const std::shared_ptr<TopicClock> clock_;
  const std::uint64_t capacity_;
  mutable platform::Mutex<TopicHistory<T>> history_;
  // Set once and never replaced, so publication reads it without a lock.
  std::mutex debug_observer_set_;
  std::shared_ptr<SlotDebugObserver<T>> debug_observer_owner_;
  std::atomic<SlotDebugObserver<T>*> debug_observer_{nullptr};
  mutable platform::Mutex<std::unordered_map<std::uint64_t, TopicSubscriber>> subscribers_;
  std::atomic<std::uint64_t> next_subscription_id_{0};
  platform::Mutex<void> publication_lock_;
  // The fan-out snapshot of the publication in progress; empty between
  // publications. Guarded by publication_lock_.
  std::vector<std::shared_ptr<CallbackWorker>> fanout_;
};

// The control of one subscription to a slot, owned by its handle. Keeps the
// slot alive while the subscription exists.
template <class T>
class SlotSubscription final : public SubscriptionControl {
 public:
  SlotSubscription(std::optional<std::string> source_label, std::shared_ptr<CallbackWorker> worker,
                   std::shared_ptr<TopicSlot<T>> topic_slot, std::uint64_t subscription_id)
      : source_label_(std::move(source_label)),
        worker_(std::move(worker)),
        topic_slot_(std::move(topic_slot)),
        subscription_id_(subscription_id) {}

  void activate() override {
    topic_slot_->insert_subscriber(subscription_id_, TopicSubscriber{source_label_, worker_});
  }
  void remove() override { topic_slot_->remove_subscriber(subscription_id_); }
  void stop_worker() override { worker_->stop(); }
  void join_worker() override { worker_->stop_and_join(); }
  bool is_worker_thread() const override { return worker_->is_worker_thread(); }
  std::uint64_t worker_thread_id() const override { return worker_->thread_id(); }

  [[nodiscard]] std::uint64_t subscription_id() const noexcept { return subscription_id_; }

 private:
  std::optional<std::string> source_label_;
  std::shared_ptr<CallbackWorker> worker_;
  std::shared_ptr<TopicSlot<T>> topic_slot_;
  std::uint64_t subscription_id_;
};

template <class T>
SubscriptionHandle TopicSlot<T>::subscribe(DiagnosticsHubHandle diagnostics_hub, DeliveryPolicy policy,
                                           SubscriberCallbacks<T> callbacks) {
  const TopicIdentity& identity = topic_.identity();
  const SourceId* source = identity.source_id();
  const TargetId* target = identity.target_id();
  std::optional<std::string> source_label;
  if (source != nullptr) {
    source_label = source->text();
  }
  const std::uint64_t id = next_subscription_id_.fetch_add(1, std::memory_order_relaxed) + 1;
  CallbackPanicContext context{
      .endpoint = source != nullptr ? source->text() : std::string("system"),
      .topic_key = topic_.key(),
      .route = target != nullptr ? std::optional<std::string>(target->text()) : std::nullopt,
      .diagnostic_code = kTopicCallbackErrorCode,
      .diagnostic_message = kTopicCallbackPanickedMessage,
      .diagnostics_hub = std::move(diagnostics_hub),
  };
  auto worker = CallbackWorker::spawn(std::move(callbacks), std::move(context), policy);
  auto control =
      std::make_unique<SlotSubscription<T>>(source_label, std::move(worker), this->shared_from_this(), id);
  return SubscriptionHandle(std::move(source_label), std::move(control));
}

// What subscribe_with_context needs of the system context: a copy of the
// system's diagnostics hub handle.
template <class Context>
concept DiagnosticsContext = requires(const Context& context) {
  { context.diagnostics() } -> std::convertible_to<DiagnosticsHubHandle>;
};

// The subscribe entry of the C interface's public topics: the hub comes from
// the system context and the delivery state (called with each sample)
// becomes the sample callback. There is never a loss callback, so the drop
// counts of a Bounded subscription are discarded.
template <DiagnosticsContext Context, class T, class Delivery>
  requires std::invocable<Delivery&, SharedTopicSample<T>>
[[nodiscard]] SubscriptionHandle subscribe_with_context(const Context& context,
                                                        const std::shared_ptr<TopicSlot<T>>& slot,
                                                        DeliveryPolicy policy, Delivery delivery_state) {
  DiagnosticsHubHandle hub = context.diagnostics();
  // Shared, so a delivery state that can only be moved still fits a callback.
  auto state = std::make_shared<Delivery>(std::move(delivery_state));
  auto callbacks = SubscriberCallbacks<T>::create(
      [state = std::move(state)](SharedTopicSample<T> sample) { (*state)(std::move(sample)); });
  return slot->subscribe(std::move(hub), policy, std::move(callbacks));
}

// Applies a write to the slot a writable topic is bound to; with no slot
// bound, a clear request does nothing and a written value is discarded.
template <class T>
void apply_write_to(const std::shared_ptr<TopicSlot<T>>& slot, TopicWriteRequest<T> request) {
  if (slot) {
    slot->apply_write(std::move(request));
  }
}

}  // namespace movra
