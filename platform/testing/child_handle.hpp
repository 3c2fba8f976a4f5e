#pragma once
// The one handle of a test's child process, however it was started (a fork
// running a body, a spawned tool): waiting for it, freezing it as a debugger
// or Ctrl-Z would, and killing it, so that no test leaves a child behind.

namespace movra::platform::testing {

class ChildHandle {
 public:
  ChildHandle() = default;
  // Kills and reaps the child when it still runs.
  ~ChildHandle();
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;

  // The child's exit code after it ended by itself (waits for it); -1 when
  // a signal ended it or it was already reaped.
  int wait();
  // SIGSTOP, returning once it is stopped (a debugger at a breakpoint, a
  // Ctrl-Z): it keeps its locks and does nothing until resume().
  void stop();
  // SIGCONT.
  void resume();
  // SIGKILL, then reaps the child.
  void kill();

 protected:
  // The child this handle now stands for; the starter calls it once.
  void adopt(int pid) noexcept { pid_ = pid; }

 private:
  int pid_ = -1;
};

}  // namespace movra::platform::testing
