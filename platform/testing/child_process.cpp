/*
 * Runs a test's body in a forked child and keeps the two in step over two pipes. A byte on the
 * ready pipe tells the parent how far the child got; end of file on the release pipe lets the
 * child go on. Each side closes the ends it does not use, since end of file comes only once no
 * write end is open.
 */
#include "platform/testing/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace movra::platform::testing {

void ChildSide::ready() const {
  const char byte = 'r';
  while (::write(ready_fd_, &byte, 1) == -1 && errno == EINTR) {
  }
}

void ChildSide::wait_released() const {
  char byte = 0;
  // Returns at end of file too: release() sends no byte, it closes the parent's write end.
  while (::read(release_fd_, &byte, 1) == -1 && errno == EINTR) {
  }
}

namespace {

// The child's pid once forked; the child itself never returns from here.
int fork_child(const std::function<int(const ChildSide&)>& body, int (&ready)[2], int (&release)[2]) {
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    int code = 99;
    try {
      code = body(ChildSide(ready[1], release[0]));
    } catch (...) {
      code = 99;
    }
    ::_exit(code);
  }
  ::close(ready[1]);
  ::close(release[0]);
  return pid;
}

}  // namespace

ChildProcess::ChildProcess(const std::function<int(const ChildSide&)>& body) {
  int ready[2];
  int release[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(release, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  adopt(fork_child(body, ready, release));
  ready_fd_ = ready[0];
  release_fd_ = release[1];
}

ChildProcess::~ChildProcess() {
  // Killed before its release pipe closes, so it never goes on past wait_released().
  kill();
  if (ready_fd_ != -1) ::close(ready_fd_);
  if (release_fd_ != -1) ::close(release_fd_);
}

bool ChildProcess::wait_ready(std::chrono::milliseconds timeout) {
  pollfd p{ready_fd_, POLLIN, 0};
  int got = 0;
  do {
    got = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (got == -1 && errno == EINTR);
  // A child that ended without ready() also makes poll return 1, through the hang-up; the read
  // below then gets 0 bytes and the answer is false.
  if (got != 1) return false;
  char byte = 0;
  return ::read(ready_fd_, &byte, 1) == 1;
}

void ChildProcess::release() {
  if (release_fd_ != -1) {
    ::close(release_fd_);
    release_fd_ = -1;
  }
}

}  // namespace movra::platform::testing
