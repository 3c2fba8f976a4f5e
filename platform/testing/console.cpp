/*
 * Plays a console from a script and records what reaches it. A write passes the hook, then the
 * scripted throws, then the scripted failures, and the text or its failure notice is added to both
 * the list and the running string. One mutex guards script and record; a write that does not throw
 * wakes the waiters, which check the record again under that mutex.
 */
#include "platform/testing/console.hpp"

#include <stdexcept>
#include <utility>

namespace movra::platform::testing {
namespace {

// Takes one of a scripted count; kEveryWrite never runs out.
bool take_scripted_write(std::size_t& count) {
  if (count == 0) return false;
  // After fail_writes(2) the count goes 2, 1, 0: two writes fail and the third passes.
  if (count != RecordingConsole::kEveryWrite) --count;
  return true;
}

}  // namespace

RecordingConsole::RecordingConsole(Options options) : options_(options) {}

bool RecordingConsole::is_terminal() {
  std::lock_guard lock(mutex_);
  return options_.terminal;
}

bool RecordingConsole::enable_escape_sequences() {
  std::lock_guard lock(mutex_);
  ++enable_calls_;
  return options_.escape_sequences;
}

bool RecordingConsole::write(std::string_view text, std::string_view failure_notice) {
  WriteHook hook;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock, so set_write_hook can replace the hook while this call still runs the
    // old one.
    hook = hook_;
  }
  // The hook may block for as long as the test wants: the lock is not held,
  // so the test can still read and script the console meanwhile.
  const bool hook_passed = !hook || hook(text, failure_notice);
  std::lock_guard lock(mutex_);
  ++write_calls_;
  // Thrown after the call is counted but before failing_ is touched, so a scripted throw uses up
  // no scripted failure.
  if (take_scripted_write(throwing_)) throw std::runtime_error("console exploded");
  // A write the hook refused does not reach the second test, so the count from fail_writes stays
  // for a later write.
  const bool failed = !hook_passed || take_scripted_write(failing_);
  const std::string_view kept = failed ? failure_notice : text;
  if (!failed || !kept.empty()) {
    writes_.emplace_back(kept);
    bytes_.append(kept);
  }
  changed_.notify_all();
  return !failed;
}

void RecordingConsole::set_terminal(bool terminal) {
  std::lock_guard lock(mutex_);
  options_.terminal = terminal;
}

void RecordingConsole::set_escape_sequences(bool enabled) {
  std::lock_guard lock(mutex_);
  options_.escape_sequences = enabled;
}

void RecordingConsole::fail_writes(std::size_t count) {
  std::lock_guard lock(mutex_);
  failing_ = count;
}

void RecordingConsole::throw_from_writes(std::size_t count) {
  std::lock_guard lock(mutex_);
  throwing_ = count;
}

void RecordingConsole::set_write_hook(WriteHook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::vector<std::string> RecordingConsole::writes() {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::string RecordingConsole::bytes() {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t RecordingConsole::write_calls() {
  std::lock_guard lock(mutex_);
  return write_calls_;
}

std::size_t RecordingConsole::enable_calls() {
  std::lock_guard lock(mutex_);
  return enable_calls_;
}

void RecordingConsole::clear() {
  std::lock_guard lock(mutex_);
  writes_.clear();
  bytes_.clear();
  write_calls_ = 0;
  enable_calls_ = 0;
}

bool RecordingConsole::wait_for(std::string_view text, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  // Searches everything kept since the last clear(), so a text split over two writes is found, and
  // one already there returns at once.
  return changed_.wait_for(lock, deadline, [&] { return bytes_.find(text) != std::string::npos; });
}

bool RecordingConsole::wait_for_writes(std::size_t count, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return writes_.size() >= count; });
}

}  // namespace movra::platform::testing
