#pragma once
// The delivery thread of one subscription. A publication never runs
// subscriber code: it offers the new sample to each subscriber's worker, which
// queues it under the subscription's delivery policy, and the worker's own
// thread calls the callbacks, one value at a time, with no lock of the topic
// bus held. A slow subscriber therefore delays neither the publisher nor the
// other subscribers, and a failing callback is reported instead of ending the
// thread.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/topic_pubsub/delivery_policy.hpp"
#include "core/topic_pubsub/diagnostics_sink.hpp"
#include "core/topic_pubsub/ring_queue.hpp"
#include "core/topic_pubsub/topic_sample.hpp"
#include "core/topic_pubsub/topic_value_name.hpp"
#include "platform/invariant.hpp"
#include "platform/mutex.hpp"
#include "platform/thread.hpp"

namespace movra {

namespace detail {

// std::function needs a copyable target; a callable that can only be moved
// (one owning a handle, say) is kept behind a shared pointer instead.
template <class F>
auto copyable_callable(F&& callable) {
  using Callable = std::decay_t<F>;
  if constexpr (std::copy_constructible<Callable>) {
    return Callable(std::forward<F>(callable));
  } else {
    return [held = std::make_shared<Callable>(std::forward<F>(callable))](auto&&... args) {
      return (*held)(std::forward<decltype(args)>(args)...);
    };
  }
}

}  // namespace detail

// The subscriber's delivery callback. Takes one reference to the sample and
// releases it when done. Shared so that callers can build it once.
template <class T>
using SampleCallback = std::shared_ptr<const std::function<void(SharedTopicSample<T>)>>;

// The subscriber's optional loss callback: how many values the Bounded policy
// evicted since the worker last took a value, reported just before the value
// about to be delivered.
using LossCallback = std::shared_ptr<const std::function<void(std::uint64_t)>>;

// What a subscriber hands to its worker. The worker thread becomes the only
// holder, so the callable objects are destroyed on that thread when it ends.
template <class T>
struct SubscriberCallbacks {
  SampleCallback<T> on_sample;
  LossCallback on_loss;  // null: none

  template <class F>
    requires std::invocable<std::decay_t<F>&, SharedTopicSample<T>>
  [[nodiscard]] static SubscriberCallbacks create(F&& on_sample) {
    SubscriberCallbacks callbacks;
    callbacks.on_sample = std::make_shared<const std::function<void(SharedTopicSample<T>)>>(
        detail::copyable_callable(std::forward<F>(on_sample)));
    return callbacks;
  }

  // Replaces any earlier loss callback with `on_loss` and returns the record.
  template <class F>
    requires std::invocable<std::decay_t<F>&, std::uint64_t>
  [[nodiscard]] SubscriberCallbacks with_loss_callback(F&& on_loss) && {
    this->on_loss = std::make_shared<const std::function<void(std::uint64_t)>>(
        detail::copyable_callable(std::forward<F>(on_loss)));
    return std::move(*this);
  }
};

// The code and message of every failing-callback report in the system.
inline constexpr std::string_view kTopicCallbackErrorCode = "topic_callback_error";
inline constexpr std::string_view kTopicCallbackPanickedMessage = "topic callback panicked";

// What a worker needs to report a failing callback; filled by the subscribe
// operation from the slot's identity and owned by the worker thread.
struct CallbackPanicContext {
  // "system" for a system topic, else the source id's text; the report's source.
  std::string endpoint;
  // The slot's key text.
  std::string topic_key;
  // The target id's text of a route topic; the report's target.
  std::optional<std::string> route;
  std::string_view diagnostic_code = kTopicCallbackErrorCode;
  std::string_view diagnostic_message = kTopicCallbackPanickedMessage;
  // Where the report goes.
  DiagnosticsHubHandle diagnostics_hub;
};

// A queued sample with its value type erased: the worker only holds, queues,
// passes and releases samples and reads none of their members, so one
// implementation serves every value type.
using ErasedTopicSample = std::shared_ptr<const void>;

// The queue and flags of one worker, guarded by its state lock.
struct WorkerState {
  WorkerState() = default;
  explicit WorkerState(DeliveryPolicy policy) : policy(policy) {}

  DeliveryPolicy policy;
  RingQueue<ErasedTopicSample> queue;
  // Values the Bounded policy evicted since the worker last took a value;
  // saturates instead of wrapping.
  std::uint64_t dropped_count = 0;
  // True from spawn until the first stop; never true again.
  bool running = true;
  // Set when the Once policy accepts its single value; never cleared.
  bool once_accepted = false;
  // True while the worker thread waits for a value: only then does an
  // enqueue need to wake it, so a publication to a worker that is still busy
  // (or draining) costs no notification.
  bool sleeping = false;

  // Applies the policy's rule to an offered value. Returns true when the
  // value was appended (it is moved out of `sample`); on refusal `sample` is
  // left with the caller, who releases it once the lock is let go. Values
  // replaced or evicted here are released at once.
  bool offer(ErasedTopicSample& sample);
  // Stop: not running, queue emptied, drop count reset.
  void shut_down() noexcept;
  // Drops the pending value of a LatestOnly worker; other policies keep
  // their queues.
  void discard_pending() noexcept;
};

namespace detail {

// The state lock, the state and the worker's wake-up signal, shared by the
// control side and the worker thread, and the latch that tells every joiner
// when the thread has ended.
struct WorkerShared {
  explicit WorkerShared(DeliveryPolicy policy) : state(WorkerState(policy)) {}
  platform::Mutex<WorkerState> state;
  platform::CondVar wake;
  // Set once by the worker thread as it ends, after it has let go of the
  // callbacks; never cleared.
  platform::Mutex<bool> ended{false};
  platform::CondVar ended_changed;

  void mark_ended() noexcept;
  void wait_until_ended();
};

// The callbacks as the worker thread owns them, with the sample type erased.
struct WorkerCallbacks {
  std::function<void(ErasedTopicSample)> on_sample;
  LossCallback on_loss;
};

}  // namespace detail

inline constexpr std::string_view kCallbackWorkerStateLockPoisoned =
    "callback worker state lock should not be poisoned";
inline constexpr std::string_view kCallbackWorkerThreadLockPoisoned =
    "callback worker thread lock should not be poisoned";

// The control side of one worker, shared by the subscription and, while it
// is active, by the slot's subscriber entry. All operations are thread-safe.
// Destroying the last reference stops the worker and lets its thread go
// without waiting, so that may happen anywhere, also inside one of the
// worker's own callbacks.
class CallbackWorker {
 public:
  // Starts the worker thread (unnamed, 2 MiB stack); it waits for values at
  // once. Throws InvariantFailure("failed to spawn thread") when the thread
  // cannot be started, and InvariantFailure when `callbacks` has no sample
  // callback. The worker is non-movable (its locks are referenced by its
  // thread), so it is handed out already shared.
  template <class T>
  [[nodiscard]] static std::shared_ptr<CallbackWorker> spawn(SubscriberCallbacks<T> callbacks,
                                                             CallbackPanicContext context,
                                                             DeliveryPolicy policy) {
    if (!callbacks.on_sample) {
      throw InvariantFailure("subscriber callbacks should have a sample callback");
    }
    detail::WorkerCallbacks erased{
        .on_sample =
            [on_sample = std::move(callbacks.on_sample)](ErasedTopicSample sample) {
              (*on_sample)(std::static_pointer_cast<const TopicSample<T>>(std::move(sample)));
            },
        .on_loss = std::move(callbacks.on_loss),
    };
    return spawn_erased(std::move(erased), std::move(context), policy, topic_value_type_id<T>());
  }

  CallbackWorker(const CallbackWorker&) = delete;
  CallbackWorker& operator=(const CallbackWorker&) = delete;
  ~CallbackWorker();

  // Queues one sample under the policy and wakes the thread; a stopped
  // worker releases it. Never waits for a callback. The sample must be of the
  // value type the worker was spawned for (InvariantFailure otherwise).
  template <class T>
  void enqueue(SharedTopicSample<T> sample) {
    if (value_type_ != topic_value_type_id<T>()) {
      throw InvariantFailure("callback worker should only receive samples of its value type");
    }
    enqueue_erased(std::move(sample));
  }

  // Ends delivery and returns at once: the queue is emptied and later values
  // are refused; a callback in progress finishes, then the thread ends.
  void stop();

  // Drops the value a LatestOnly worker still holds; Once and Bounded
  // workers keep their queues. The worker keeps running.
  void discard_pending();

  // Stops, then waits until the worker thread has ended, that is until the
  // callback in progress has returned and the callbacks are released. Every
  // caller waits, also one that finds the thread handle already taken by
  // another joiner, so no caller returns while a callback still runs. Must
  // not run on the worker's own thread (it would wait for itself; throws
  // InvariantFailure): callers check is_worker_thread() first.
  void stop_and_join();

  // True once the worker thread has ended.
  [[nodiscard]] bool has_ended() const;

  // The worker thread's number (platform::current_thread_number on it),
  // never given to any other thread of the process.
  [[nodiscard]] std::uint64_t thread_id() const noexcept { return thread_id_; }
  // True on this worker's own thread, that is inside its callbacks.
  [[nodiscard]] bool is_worker_thread() const noexcept;

 private:
  CallbackWorker(std::shared_ptr<detail::WorkerShared> shared, platform::Thread thread,
                 TopicValueTypeId value_type);

  static std::shared_ptr<CallbackWorker> spawn_erased(detail::WorkerCallbacks callbacks,
                                                      CallbackPanicContext context, DeliveryPolicy policy,
                                                      TopicValueTypeId value_type);
  void enqueue_erased(ErasedTopicSample sample);

  std::shared_ptr<detail::WorkerShared> shared_state_;
  std::uint64_t thread_id_;
  platform::Mutex<std::optional<platform::Thread>> thread_handle_;
  TopicValueTypeId value_type_;
};

// Builds the "topic_callback_error" report of a failure whose text is
// `failure_text` and hands it to the context's hub. Whatever this throws is
// not contained: it ends the calling worker thread.
void report_topic_callback_failure(const CallbackPanicContext& context, std::string failure_text);

// Runs one callback invocation and contains whatever it throws: a failure
// becomes a report through the context's hub, and the caller goes on. The
// failure's text is what it carries (an exception's what(), a thrown string
// or string literal), else "non-string panic payload". The report is built
// after the handler has ended, so a failure of the report itself escapes.
template <class F>
  requires std::invocable<F&>
void invoke_topic_callback(const CallbackPanicContext& context, F&& invocation) {
  std::string failure_text;
  try {
    invocation();
    return;
  } catch (const std::exception& failure) {
    failure_text = failure.what();
  } catch (const std::string& failure) {
    failure_text = failure;
  } catch (std::string_view failure) {
    failure_text = failure;
  } catch (const char* failure) {
    failure_text = failure != nullptr ? failure : "non-string panic payload";
  } catch (...) {
    failure_text = "non-string panic payload";
  }
  report_topic_callback_failure(context, std::move(failure_text));
}

// The body of a worker thread: takes values one at a time, oldest first,
// and delivers each (after its loss notice, if any) until the worker is
// stopped and its queue is empty. Owns and, on ending, releases the
// callbacks, the context and its reference to the shared state.
void callback_worker_main(detail::WorkerCallbacks callbacks, std::shared_ptr<detail::WorkerShared> shared,
                          CallbackPanicContext context);

}  // namespace movra
