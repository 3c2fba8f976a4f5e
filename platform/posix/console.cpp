// Standard error for the POSIX backend: isatty, and a write that a closed
// stream cannot turn into a SIGPIPE.

#include "platform/console.hpp"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

#include "platform/posix/syscall.hpp"

namespace movra::platform {
namespace {

// Writes all of `text` to `fd` with SIGPIPE blocked for the calling thread.
// A SIGPIPE that our own write raised is consumed before the old mask comes
// back; one that was already pending belongs to someone else and stays.
bool write_all_without_sigpipe(int fd, std::string_view text) noexcept {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);

    sigset_t pending;
    sigemptyset(&pending);
    const bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;

    sigset_t previous;
    if (pthread_sigmask(SIG_BLOCK, &pipe_only, &previous) != 0) {
        return false;  // the write could raise SIGPIPE: better lose the line
    }

    bool complete = true;
    bool raised = false;
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const auto written = posix::retry_eintr([&] { return ::write(fd, data, left); });
        if (!written.ok() || written.value == 0) {
            complete = false;
            raised = written.error == EPIPE;
            break;
        }
        data += written.value;
        left -= static_cast<std::size_t>(written.value);
    }

    if (raised && !was_pending) {
        const timespec no_wait{};
        posix::retry_eintr([&] { return ::sigtimedwait(&pipe_only, nullptr, &no_wait); });
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return complete;
}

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
        const StderrLock lock;
        const bool written = write_all_without_sigpipe(STDERR_FILENO, text);
        if (!written && !failure_notice.empty()) {
            write_all_without_sigpipe(STDERR_FILENO, failure_notice);
        }
        return written;
    }
};

}  // namespace

std::shared_ptr<ConsoleStream> standard_error_console() {
    // Never destroyed, so lines written during static destruction still work.
    static const auto* const console = new std::shared_ptr<ConsoleStream>(std::make_shared<StandardErrorConsole>());
    return *console;
}

}  // namespace movra::platform
