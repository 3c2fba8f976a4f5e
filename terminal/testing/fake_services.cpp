/*
 * Turns each action into one text line, such as "retry glove.a.left open", and hands it to
 * record(), which stores it and picks the outcome: success, refusal or exception. One mutex guards
 * the lines, the refusal count and the throw switch.
 */
#include "terminal/testing/fake_services.hpp"

#include <stdexcept>

namespace movra::terminal::testing {

std::expected<void, std::string> RecordingCaptureControl::confirm(const SourceId& source,
                                                                  std::string_view request_id) {
  return record("confirm " + source.text() + " " + std::string(request_id));
}

std::expected<void, std::string> RecordingCaptureControl::skip(const SourceId& source,
                                                               std::string_view request_id) {
  return record("skip " + source.text() + " " + std::string(request_id));
}

std::expected<void, std::string> RecordingCaptureControl::cancel(const SourceId& source,
                                                                 std::string_view request_id) {
  return record("cancel " + source.text() + " " + std::string(request_id));
}

std::expected<void, std::string> RecordingCaptureControl::retry(const SourceId& source,
                                                                std::string_view stage_id) {
  return record("retry " + source.text() + " " + std::string(stage_id));
}

// Sets the count rather than adding to it: a second call replaces what is left, and 0 ends the
// refusals.
void RecordingCaptureControl::refuse_next(std::size_t count) {
  std::lock_guard lock(mutex_);
  refusals_ = count;
}

void RecordingCaptureControl::throw_from_now_on() {
  std::lock_guard lock(mutex_);
  throwing_ = true;
}

std::vector<std::string> RecordingCaptureControl::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Counts all lines since construction, so a count already reached returns at once. The wait
// releases the mutex, which lets record() add lines meanwhile.
bool RecordingCaptureControl::wait_for_calls(std::size_t count, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return calls_.size() >= count; });
}

std::expected<void, std::string> RecordingCaptureControl::record(std::string line) {
  std::lock_guard lock(mutex_);
  // Stored before the outcome is chosen, so refused and throwing actions count too.
  calls_.push_back(std::move(line));
  changed_.notify_all();
  // Throwing comes before refusing and uses up no refusal.
  if (throwing_) throw std::runtime_error("capture control failed");
  if (refusals_ > 0) {
    --refusals_;
    return std::unexpected(std::string("refused"));
  }
  return {};
}

}  // namespace movra::terminal::testing
