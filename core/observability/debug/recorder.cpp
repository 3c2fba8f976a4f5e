// The debug trace recorder: construction, submissions, idle wait and the
// close sequence.

#include "core/observability/debug/recorder.hpp"

#include "core/data_home/data_home.hpp"
#include "core/observability/debug/session.hpp"
#include "core/observability/debug/writer.hpp"
#include "platform/invariant.hpp"

namespace movra {
namespace {

// A full channel keeps its pending signal: one is enough for close.
void signal_completion(DebugTraceQueue& queue) { (void)queue.completion.try_send(DebugCompletion{}); }

void nudge_writer(DebugTraceQueue& queue) { (void)queue.nudge.try_send(DebugNudge{}); }

void count_dropped(DebugTraceQueue& queue, QueuedDebugRecord record) {
  queue.dropped_sequences.push(record.sequence);
  queue.dropped_record_count.fetch_add(1, std::memory_order_acq_rel);
  // `record` goes out of scope here, releasing its payload and projector.
}

}  // namespace

DebugTraceRuntime::DebugTraceRuntime(std::string session_id, std::filesystem::path directory,
                                     std::optional<std::uint32_t> sample_rate,
                                     DebugTraceTerminalSink terminal_sink,
                                     std::set<std::string, std::less<>> modules, DebugDetail detail)
    : session_id(std::move(session_id)),
      directory(std::move(directory)),
      sample_rate(sample_rate),
      terminal_sink(std::move(terminal_sink)),
      modules(std::move(modules)),
      detail(detail) {}

DebugFailureReport DebugTraceRuntime::failure_report() noexcept {
  return DebugFailureReport{write_failed, last_error, terminal_sink};
}

DebugWriterContext DebugTraceRuntime::writer_context() noexcept {
  return DebugWriterContext{session_id, detail, failure_report()};
}

bool DebugTraceRuntime::records_module(std::string_view module) const {
  return manifest_written.load(std::memory_order_acquire) && !modules.empty() && modules.contains(module);
}

DebugSampleCounter DebugTraceRuntime::sample_counter(std::string_view module, std::string_view event,
                                                     const std::optional<std::string>& sample_source) {
  DebugSampleKey key{std::string(module), std::string(event), sample_source};
  auto counters = sample_counters.lock(kDebugTraceSampleLockPoisoned);
  auto [found, inserted] = counters->try_emplace(std::move(key));
  if (inserted) found->second = std::make_shared<std::atomic<std::uint64_t>>(0);
  return found->second;
}

DebugTraceSubmission& DebugTraceSubmission::operator=(DebugTraceSubmission&& other) noexcept {
  if (this != &other) {
    if (runtime_) DebugTraceRecorder::release(*runtime_);
    runtime_ = std::move(other.runtime_);
  }
  return *this;
}

DebugTraceSubmission::~DebugTraceSubmission() {
  if (runtime_) DebugTraceRecorder::release(*runtime_);
}

DebugTraceCloseGuard::~DebugTraceCloseGuard() {
  try {
    DebugTraceRecorder::close(runtime_);
  } catch (...) {
    // A poisoned lock stops the close; a destructor has nobody to tell.
  }
}

DebugTraceRecorder DebugTraceRecorder::create(const std::optional<DebugConfig>& config,
                                              const std::filesystem::path& data_root) {
  if (!config) return DebugTraceRecorder();
  return create(config, data_root, DebugTraceTerminalSink::create());
}

DebugTraceRecorder DebugTraceRecorder::create(const std::optional<DebugConfig>& config,
                                              const std::filesystem::path& data_root,
                                              DebugTraceTerminalSink terminal_sink) {
  if (!config) return DebugTraceRecorder();

  std::set<std::string, std::less<>> modules;
  for (const auto module : BUILTIN_DEBUG_MODULES) modules.emplace(module);
  for (const auto& module : config->modules) modules.insert(module);

  DebugDetail detail = DebugDetail::Summary;
  if (config->detail == "full") {
    detail = DebugDetail::Full;
  } else if (config->detail != "summary") {
    throw InvariantFailure("DebugConfig validates detail");
  }

  const std::filesystem::path logs_dir = data_root / std::string(kLogsFolderName);
  DebugSessionName name = debug_session_dir_name(logs_dir);
  auto runtime = std::make_shared<DebugTraceRuntime>(std::move(name.name), std::move(name.directory),
                                                     config->sample_rate, std::move(terminal_sink),
                                                     std::move(modules), detail);
  DebugTraceSession::start(logs_dir, *runtime);
  DebugTraceWriter::spawn(runtime);
  auto guard = std::make_shared<DebugTraceCloseGuard>(runtime);
  return DebugTraceRecorder(std::move(runtime), std::move(guard));
}

DebugTraceRecorder DebugTraceRecorder::from_config(const MovraConfig& config) {
  if (!config.data_root) throw InvariantFailure("normalized configuration has a frozen data root");
  return create(config.debug, *config.data_root);
}

std::optional<DebugTraceSubmission> DebugTraceRecorder::acquire() const {
  if (!runtime_) return std::nullopt;
  return acquire(runtime_);
}

std::optional<DebugTraceSubmission> DebugTraceRecorder::acquire(
    const std::shared_ptr<DebugTraceRuntime>& runtime) {
  if (!runtime->accepting.load(std::memory_order_acquire)) return std::nullopt;
  runtime->in_flight.fetch_add(1, std::memory_order_acq_rel);
  // Tested again after counting ourselves in: close clears `accepting`
  // before it reads `in_flight`, so it either sees us or we see it.
  if (runtime->accepting.load(std::memory_order_acquire)) return DebugTraceSubmission(runtime);
  if (runtime->in_flight.fetch_sub(1, std::memory_order_acq_rel) == 1) signal_completion(runtime->queue);
  return std::nullopt;
}

void DebugTraceRecorder::release() const {
  if (runtime_) release(*runtime_);
}

void DebugTraceRecorder::release(DebugTraceRuntime& runtime) noexcept {
  if (runtime.in_flight.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    try {
      signal_completion(runtime.queue);
    } catch (...) {
      // Only a poisoned channel lock can stop the offer; close then stops too.
    }
  }
}

std::uint64_t DebugTraceRecorder::next_sequence(DebugTraceRuntime& runtime) noexcept {
  return runtime.sequence_counter.fetch_add(1, std::memory_order_acq_rel);
}

void DebugTraceRecorder::try_submit(DebugTraceRuntime& runtime, QueuedDebugRecord record) {
  auto offered = runtime.queue.records.try_send(std::move(record));
  if (offered) {
    runtime.queue.submitted_record_count.fetch_add(1, std::memory_order_acq_rel);
  } else {
    count_dropped(runtime.queue, std::move(offered.error().value));
  }
}

void DebugTraceRecorder::submit(DebugTraceRuntime& runtime, QueuedDebugRecord record) {
  auto sent = runtime.queue.records.send(std::move(record));
  if (sent) {
    runtime.queue.submitted_record_count.fetch_add(1, std::memory_order_acq_rel);
  } else {
    count_dropped(runtime.queue, std::move(sent.error()));
  }
}

void DebugTraceRecorder::wait_idle() const {
  if (runtime_) wait_idle(*runtime_);
}

void DebugTraceRecorder::wait_idle(DebugTraceRuntime& runtime) {
  DebugTraceQueue& queue = runtime.queue;
  nudge_writer(queue);
  const std::uint64_t submitted = queue.submitted_record_count.load(std::memory_order_acquire);
  const std::uint64_t dropped = queue.dropped_record_count.load(std::memory_order_acquire);
  auto held = queue.wait_lock.lock(kDebugTraceQueueWaitLockPoisoned);
  // A writer that has ended handles nothing more: waiting for it would never end.
  while (!queue.writer_ended.load(std::memory_order_acquire) &&
         (queue.handled_records.load(std::memory_order_acquire) < submitted ||
          queue.handled_drops.load(std::memory_order_acquire) < dropped)) {
    queue.idle.wait(held);
    held.ensure_not_poisoned(kDebugTraceQueueWaitLockPoisoned);
  }
}

void DebugTraceRecorder::close() const {
  if (runtime_) close(runtime_);
}

void DebugTraceRecorder::close(const std::shared_ptr<DebugTraceRuntime>& runtime) {
  // Stop accepting before any lock, so producers back out as early as
  // possible.
  runtime->accepting.store(false, std::memory_order_release);

  // Only the first close does the work; the others wait for it.
  {
    auto lifecycle = runtime->lifecycle.lock(kDebugTraceLifecycleLockPoisoned);
    if (lifecycle->closed) return;
    if (lifecycle->closing) {
      while (!lifecycle->closed) {
        runtime->lifecycle_changed.wait(lifecycle);
        lifecycle.ensure_not_poisoned(kDebugTraceLifecycleLockPoisoned);
      }
      return;
    }
    lifecycle->closing = true;
  }

  // Start a writer if none runs: somebody has to drain the queue.
  DebugTraceWriter::spawn(runtime);

  // Submissions already under way finish; a stale signal costs one test.
  DebugTraceQueue& queue = runtime->queue;
  while (runtime->in_flight.load(std::memory_order_acquire) != 0) {
    (void)queue.completion.recv();
  }

  // Every record submitted so far handled (or the writer gone).
  wait_idle(*runtime);

  // The writer drains what is left and ends after its next empty pass.
  queue.writer_closed.store(true, std::memory_order_release);
  queue.writer_running.store(false, std::memory_order_release);
  nudge_writer(queue);

  // A writer that ended by failing is joined like any other.
  {
    auto writer = runtime->writer.lock(kDebugTraceWriterLockPoisoned);
    std::optional<platform::Thread> thread = std::exchange(*writer, std::nullopt);
    if (thread && thread->joinable()) thread->join();
  }

  // The summary, once the writer thread has ended.
  DebugTraceSession::finalize(*runtime);

  // Closed: the waiting closes return.
  {
    auto lifecycle = runtime->lifecycle.lock(kDebugTraceLifecycleLockPoisoned);
    lifecycle->closing = false;
    lifecycle->closed = true;
  }
  runtime->lifecycle_changed.notify_all();
}

}  // namespace movra
