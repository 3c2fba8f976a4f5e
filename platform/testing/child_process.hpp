#pragma once
// A forked child process for tests of what other processes see and what the
// OS releases when a process dies: file locks held by a child, a child killed
// with SIGKILL in the middle of its work.

#include <chrono>
#include <functional>

#include "platform/testing/child_handle.hpp"

namespace movra::platform::testing {

// The child's side: tell the parent it is ready, then wait for its release.
class ChildSide {
 public:
  ChildSide(int ready_fd, int release_fd) : ready_fd_(ready_fd), release_fd_(release_fd) {}
  // Tells the parent that the child got where it was going (e.g. holds its lock).
  void ready() const;
  // Waits until the parent calls release() or goes away.
  void wait_released() const;

 private:
  int ready_fd_;
  int release_fd_;
};

// Forks the test process; the child runs `body` and ends with _exit of its
// result (exit code 99 when it throws). The child must keep to simple work:
// other threads of the test process do not exist in it. Killed and reaped
// when the object goes, if still running; wait, stop, resume and kill are the
// ChildHandle's.
class ChildProcess : public ChildHandle {
 public:
  explicit ChildProcess(const std::function<int(const ChildSide&)>& body);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // True once the child called ready(); false when it ended or `timeout` passed first.
  [[nodiscard]] bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Lets the child's wait_released() return.
  void release();

 private:
  int ready_fd_ = -1;
  int release_fd_ = -1;
};

}  // namespace movra::platform::testing
