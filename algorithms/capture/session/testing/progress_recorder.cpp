/*
 * Collects published values in one locked list that the tests read, clear or wait on. A publisher
 * appends, wakes the waiters, then runs the optional hook; a waiter scans the list by position and
 * sleeps between scans.
 */
#include "algorithms/capture/session/testing/progress_recorder.hpp"

namespace movra::algorithms::testing {

namespace {
constexpr std::string_view kRecorderLock = "progress recorder lock poisoned";
}

void ProgressRecorder::publish(CaptureProgress value) {
  values_.lock(kRecorderLock)->push_back(std::move(value));
  published_.notify_all();
  // The hook is copied so that its lock is released before the call; a running hook can therefore
  // install another one through on_publish.
  const std::function<void()> hook = *on_publish_.lock(kRecorderLock);
  if (hook) hook();
}

void ProgressRecorder::clear() { values_.lock(kRecorderLock)->clear(); }

void ProgressRecorder::on_publish(std::function<void()> hook) {
  *on_publish_.lock(kRecorderLock) = std::move(hook);
}

std::optional<CaptureProgress> ProgressRecorder::wait_for(
    const std::function<bool(const CaptureProgress&)>& matches, std::chrono::steady_clock::duration deadline,
    std::size_t from) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  auto values = values_.lock(kRecorderLock);
  std::size_t seen = from;
  for (;;) {
    for (; seen < values->size(); ++seen) {
      if (matches((*values)[seen])) {
        return (*values)[seen];
      }
    }
    // A timeout alone does not end the wait: if a value was appended as the deadline passed, seen
    // is still below the size and the loop scans once more.
    if (published_.wait_until(values, until) == std::cv_status::timeout && seen == values->size()) {
      return std::nullopt;
    }
  }
}

std::size_t ProgressRecorder::count() { return values_.lock(kRecorderLock)->size(); }

std::vector<CaptureProgress> ProgressRecorder::values() { return *values_.lock(kRecorderLock); }

std::optional<std::string> awaited_request(const CaptureProgress& value) {
  if (value.stage().state() != CaptureStageState::AwaitingConfirmation) {
    return std::nullopt;
  }
  return value.stage().request_id();
}

}  // namespace movra::algorithms::testing
