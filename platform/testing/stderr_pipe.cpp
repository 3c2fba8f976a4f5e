// Standard error redirected to a pipe, for the console tests.
#include "platform/testing/stderr_pipe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace movra::platform::testing {

StderrPipe::StderrPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  read_end_ = fds[0];
  write_end_ = fds[1];
  // Keeps the original standard error open while descriptor 2 points elsewhere, so that the
  // destructor can put it back.
  saved_stderr_ = ::dup(STDERR_FILENO);
  // The destructor does not run after a throw here, so whatever was opened is closed by hand.
  if (saved_stderr_ < 0 || ::dup2(write_end_, STDERR_FILENO) < 0) {
    ::close(read_end_);
    ::close(write_end_);
    if (saved_stderr_ >= 0) ::close(saved_stderr_);
    throw std::runtime_error("cannot redirect standard error");
  }
}

StderrPipe::~StderrPipe() {
  close_read_end();
  ::dup2(saved_stderr_, STDERR_FILENO);
  ::close(saved_stderr_);
  ::close(write_end_);
}

// Writes without blocking until the pipe refuses even one byte, then makes the write end blocking
// again, so that a later write to standard error waits instead of failing with EAGAIN.
void StderrPipe::fill() {
  const int flags = ::fcntl(write_end_, F_GETFL);
  ::fcntl(write_end_, F_SETFL, flags | O_NONBLOCK);
  // On Linux this is PIPE_BUF, so each block goes in whole or not at all.
  char block[4096] = {};
  for (;;) {
    const ssize_t n = ::write(write_end_, block, sizeof block);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;  // EAGAIN: full
  }
  // Single bytes top up what a whole block no longer fitted.
  for (;;) {
    const ssize_t n = ::write(write_end_, block, 1);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  // Descriptor 2 shares the open file description: back to blocking writes.
  ::fcntl(write_end_, F_SETFL, flags & ~O_NONBLOCK);
}

std::string StderrPipe::read_available() {
  std::string text;
  if (read_end_ < 0) return text;
  // The read end has its own open file description, so O_NONBLOCK here does not affect writers to
  // standard error.
  const int flags = ::fcntl(read_end_, F_GETFL);
  ::fcntl(read_end_, F_SETFL, flags | O_NONBLOCK);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(read_end_, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN: empty. End of file cannot come first, since this object still holds the write end
    // open.
    break;
  }
  ::fcntl(read_end_, F_SETFL, flags);
  return text;
}

void StderrPipe::close_read_end() {
  if (read_end_ >= 0) {
    ::close(read_end_);
    read_end_ = -1;
  }
}

StderrToFile::StderrToFile(const std::string& path) {
  // Without O_CREAT the file must already exist; O_NOCTTY keeps a terminal opened here from
  // becoming the process's controlling terminal.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  saved_stderr_ = ::dup(STDERR_FILENO);
  const bool redirected = saved_stderr_ >= 0 && ::dup2(fd, STDERR_FILENO) >= 0;
  ::close(fd);
  if (!redirected) {
    if (saved_stderr_ >= 0) ::close(saved_stderr_);
    throw std::runtime_error("cannot redirect standard error");
  }
}

StderrToFile::~StderrToFile() {
  ::dup2(saved_stderr_, STDERR_FILENO);
  ::close(saved_stderr_);
}

// Keeps struct sigaction out of the header, which therefore needs no <signal.h>.
struct DefaultSigpipe::State {
  struct sigaction action {};
};

DefaultSigpipe::DefaultSigpipe() : previous_(new State) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  // One call both installs the default action and saves the previous one for the destructor.
  if (::sigaction(SIGPIPE, &default_action, &previous_->action) != 0) {
    delete previous_;
    throw std::runtime_error("cannot reset the SIGPIPE action");
  }
}

DefaultSigpipe::~DefaultSigpipe() {
  ::sigaction(SIGPIPE, &previous_->action, nullptr);
  delete previous_;
}

// A SIGPIPE stays pending only while it is blocked, so true means one was raised and not yet
// delivered. A failed query counts as none.
bool DefaultSigpipe::pending() {
  sigset_t set;
  sigemptyset(&set);
  if (::sigpending(&set) != 0) return false;
  return sigismember(&set, SIGPIPE) == 1;
}

}  // namespace movra::platform::testing
