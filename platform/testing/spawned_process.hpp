#pragma once
// A test program's helper tool run as a real child process, with its standard
// input and output on pipes: the tool can be told to go on (stdin closed) and
// says where it got to (its output lines).

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace movra::platform::testing {

class SpawnedProcess {
 public:
  // Starts `argv[0]` (a path) with `argv`; throws std::runtime_error when it cannot.
  explicit SpawnedProcess(const std::vector<std::string>& argv);
  ~SpawnedProcess();
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;

  // The next line of its standard output without the line break; nullopt at
  // its end or when `timeout` passed first.
  [[nodiscard]] std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Closes its standard input.
  void close_stdin();
  // Its exit code (waits); -1 when a signal ended it.
  int wait();
  // SIGSTOP, returning once it is stopped (a debugger at a breakpoint, a
  // Ctrl-Z): it keeps its locks and does nothing until resume().
  void stop();
  // SIGCONT.
  void resume();
  // SIGKILL, then reaps it.
  void kill();

 private:
  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string buffered_;
};

}  // namespace movra::platform::testing
