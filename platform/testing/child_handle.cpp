// The child handle over waitpid and kill, each retried on EINTR.
#include "platform/testing/child_handle.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace movra::platform::testing {

ChildHandle::~ChildHandle() { kill(); }

int ChildHandle::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildHandle::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGSTOP);
  // Back only once it is stopped, so the test goes on against a frozen process.
  int status = 0;
  while (::waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
  }
}

void ChildHandle::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void ChildHandle::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  (void)wait();
}

}  // namespace movra::platform::testing
