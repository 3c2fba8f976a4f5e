// The worker's policy rules, its control operations and its thread body.

#include "core/topic_pubsub/callback_worker.hpp"

#include <limits>

#include "core/json/value.hpp"

namespace movra {
namespace {

constexpr std::size_t kWorkerStackBytes = 2 * 1024 * 1024;

}  // namespace

bool WorkerState::offer(ErasedTopicSample& sample) {
  if (!running) {
    return false;
  }
  switch (policy.tag) {
    case DeliveryPolicy::Tag::LatestOnly:
      queue.clear();
      break;
    case DeliveryPolicy::Tag::Once:
      if (once_accepted) {
        return false;
      }
      once_accepted = true;
      break;
    case DeliveryPolicy::Tag::Bounded: {
      const std::uint64_t limit = policy.capacity == 0 ? 1 : policy.capacity;
      if (queue.size() >= limit) {
        queue.pop_front();
        if (dropped_count != std::numeric_limits<std::uint64_t>::max()) {
          ++dropped_count;
        }
      }
      break;
    }
  }
  queue.push_back(std::move(sample));
  return true;
}

void WorkerState::shut_down() noexcept {
  running = false;
  queue.clear();
  dropped_count = 0;
}

void WorkerState::discard_pending() noexcept {
  if (policy.tag == DeliveryPolicy::Tag::LatestOnly) {
    queue.clear();
  }
}

namespace detail {

void WorkerShared::mark_ended() noexcept {
  {
    auto flag = ended.lock_ignoring_poison();
    *flag = true;
  }
  ended_changed.notify_all();
}

void WorkerShared::wait_until_ended() {
  // Nothing that can fail is done under this lock, so its mark is moot.
  auto flag = ended.lock_ignoring_poison();
  ended_changed.wait(flag, [&] { return *flag; });
}

// Sets the ended latch when the thread body is left, however it is left.
class EndedOnExit {
 public:
  explicit EndedOnExit(std::shared_ptr<WorkerShared> shared) noexcept : shared_(std::move(shared)) {}
  EndedOnExit(const EndedOnExit&) = delete;
  EndedOnExit& operator=(const EndedOnExit&) = delete;
  ~EndedOnExit() { shared_->mark_ended(); }

 private:
  std::shared_ptr<WorkerShared> shared_;
};

}  // namespace detail

CallbackWorker::CallbackWorker(std::shared_ptr<detail::WorkerShared> shared, platform::Thread thread,
                               TopicValueTypeId value_type)
    : shared_state_(std::move(shared)),
      thread_id_(thread.thread_number()),
      thread_handle_(std::optional<platform::Thread>(std::move(thread))),
      value_type_(value_type) {}

std::shared_ptr<CallbackWorker> CallbackWorker::spawn_erased(detail::WorkerCallbacks callbacks,
                                                             CallbackPanicContext context,
                                                             DeliveryPolicy policy,
                                                             TopicValueTypeId value_type) {
  auto shared = std::make_shared<detail::WorkerShared>(policy);
  platform::ThreadOptions options;
  options.stack_size = kWorkerStackBytes;
  auto thread = platform::spawn_thread(
      std::move(options),
      [callbacks = std::move(callbacks), shared, context = std::move(context)]() mutable {
        // Declared first, so it runs last: after the callbacks, the context
        // and the state reference handed to the body have been released.
        detail::EndedOnExit ended(shared);
        callback_worker_main(std::move(callbacks), std::move(shared), std::move(context));
      },
      // A worker that ends by a failure of its own (a poisoned state lock, a
      // failing report) is not reported: whoever joins it discards how it ended.
      [](std::string_view) {});
  if (!thread) {
    throw InvariantFailure("failed to spawn thread");
  }
  return std::shared_ptr<CallbackWorker>(
      new CallbackWorker(std::move(shared), std::move(*thread), value_type));
}

CallbackWorker::~CallbackWorker() {
  // Marks are ignored: a worker must be releasable whatever happened before.
  auto state = shared_state_->state.lock_ignoring_poison();
  state->running = false;
  state->queue.clear();
  shared_state_->wake.notify_one();
  auto handle = thread_handle_.lock_ignoring_poison();
  if (handle->has_value()) {
    // Never wait here: the last reference may be released on the worker's
    // own thread, inside its callback.
    (*handle)->detach();
    handle->reset();
  }
}

void CallbackWorker::enqueue_erased(ErasedTopicSample sample) {
  // A parameter outlives the function's locals, so a refused value is
  // released after the guard has let the lock go.
  auto state = shared_state_->state.lock(kCallbackWorkerStateLockPoisoned);
  // Only a sleeping worker is woken: one that is busy or draining sees the
  // value when it next looks at the queue, under this same lock.
  const bool offered = state->offer(sample);
  const bool wake = offered && std::exchange(state->sleeping, false);
  // Wake the worker after the lock is free, so it does not run straight into
  // the publisher still holding it (that cost grows with every subscriber).
  state.unlock();
  if (wake) {
    shared_state_->wake.notify_one();
  }
}

void CallbackWorker::stop() {
  auto state = shared_state_->state.lock(kCallbackWorkerStateLockPoisoned);
  state->shut_down();
  shared_state_->wake.notify_one();
}

void CallbackWorker::discard_pending() {
  auto state = shared_state_->state.lock(kCallbackWorkerStateLockPoisoned);
  state->discard_pending();
}

void CallbackWorker::stop_and_join() {
  if (is_worker_thread()) {
    throw InvariantFailure("callback worker should not be joined from its own thread");
  }
  stop();
  std::optional<platform::Thread> taken;
  {
    auto handle = thread_handle_.lock(kCallbackWorkerThreadLockPoisoned);
    taken.swap(*handle);
  }
  if (taken && taken->joinable()) {
    // How the thread ended does not matter to the caller.
    taken->join();
  }
  // Whoever took the handle (another joiner, a source close), this caller
  // too returns only once the callback in progress has left.
  shared_state_->wait_until_ended();
}

bool CallbackWorker::has_ended() const { return *shared_state_->ended.lock_ignoring_poison(); }

bool CallbackWorker::is_worker_thread() const noexcept {
  return platform::current_thread_number() == thread_id_;
}

void report_topic_callback_failure(const CallbackPanicContext& context, std::string failure_text) {
  json::Object fields;
  fields.emplace("callback_kind", json::Value("topic"));
  fields.emplace("message", json::Value(std::move(failure_text)));
  fields.emplace("topic_key", json::Value(context.topic_key));
  DiagnosticEvent event =
      DiagnosticEvent::create(DiagnosticLevel::Error, context.diagnostic_code, context.diagnostic_message,
                              std::nullopt, std::optional<std::string>(context.endpoint), std::move(fields));
  if (context.route) {
    event.target = *context.route;
  }
  if (context.diagnostics_hub) {
    context.diagnostics_hub->emit(std::move(event));
  }
}

void callback_worker_main(detail::WorkerCallbacks callbacks, std::shared_ptr<detail::WorkerShared> shared,
                          CallbackPanicContext context) {
  for (;;) {
    ErasedTopicSample value;
    std::uint64_t dropped = 0;
    {
      auto state = shared->state.lock(kCallbackWorkerStateLockPoisoned);
      // An idle worker sleeps at once. Staying awake a moment (yielding the
      // processor in a loop) spared a publisher some wake-ups, but cost the
      // worker a system call per round on every value: at a glove's 1000
      // values a second that was a tenth of a core per subscription.
      while (state->queue.empty() && state->running) {
        state->sleeping = true;
        shared->wake.wait(state);
        state->sleeping = false;
        state.ensure_not_poisoned(kCallbackWorkerStateLockPoisoned);
      }
      if (state->queue.empty()) {
        return;
      }
      value = state->queue.take_front();
      dropped = std::exchange(state->dropped_count, 0);
    }
    if (dropped != 0 && callbacks.on_loss) {
      invoke_topic_callback(context, [&] { (*callbacks.on_loss)(dropped); });
    }
    invoke_topic_callback(context, [&] { callbacks.on_sample(std::move(value)); });
  }
}

}  // namespace movra
