// Standard error for the POSIX backend: isatty, and a write that a closed
// stream cannot turn into a SIGPIPE.

#include "platform/console.hpp"

#include <unistd.h>

#include <cstdio>

#include "platform/fs.hpp"
#include "platform/posix/syscall.hpp"

namespace movra::platform {
namespace {

// Holds the C library's lock of stderr, the process-wide lock every stdio
// writer of that stream takes as well.
class StderrLock {
 public:
  StderrLock() noexcept { ::flockfile(stderr); }
  ~StderrLock() { ::funlockfile(stderr); }
  StderrLock(const StderrLock&) = delete;
  StderrLock& operator=(const StderrLock&) = delete;
};

class StandardErrorConsole final : public ConsoleStream {
 public:
  bool is_terminal() override { return ::isatty(STDERR_FILENO) == 1; }

  // Terminals here interpret escape sequences without being asked.
  bool enable_escape_sequences() override { return true; }

  bool write(std::string_view text, std::string_view failure_notice) override {
    return write_with_reason(text, failure_notice).has_value();
  }

  std::expected<void, std::string> write_with_reason(std::string_view text,
                                                     std::string_view failure_notice) override {
    const StderrLock lock;
    const int failure = posix::write_all_no_sigpipe(STDERR_FILENO, text);
    if (failure == 0) return {};
    if (!failure_notice.empty()) posix::write_all_no_sigpipe(STDERR_FILENO, failure_notice);
    return std::unexpected(os_error_text(failure));
  }
};

}  // namespace

std::shared_ptr<ConsoleStream> standard_error_console() {
  // Never destroyed, so lines written during static destruction still work.
  static const auto* const console =
      new std::shared_ptr<ConsoleStream>(std::make_shared<StandardErrorConsole>());
  return *console;
}

}  // namespace movra::platform
