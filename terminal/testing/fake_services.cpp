#include "terminal/testing/fake_services.hpp"

namespace movra::terminal::testing {

bool RecordingConsole::write(std::string_view text, std::string_view) {
  std::lock_guard lock(mutex_);
  bytes_.append(text);
  changed_.notify_all();
  return true;
}

std::string RecordingConsole::bytes() {
  std::lock_guard lock(mutex_);
  return bytes_;
}

bool RecordingConsole::wait_for(std::string_view text, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return bytes_.find(text) != std::string::npos; });
}

}  // namespace movra::terminal::testing
