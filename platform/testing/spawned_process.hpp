#pragma once
// A test program's helper tool run as a real child process, with its standard
// input and output on pipes: the tool can be told to go on (stdin closed) and
// says where it got to (its output lines).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/testing/child_handle.hpp"

namespace movra::platform::testing {

// Killed and reaped when the object goes, if still running; wait, stop,
// resume and kill are the ChildHandle's.
class SpawnedProcess : public ChildHandle {
 public:
  // Starts `argv[0]` (a path) with `argv`; throws std::runtime_error when it
  // cannot. `with_standard_error`: its standard error goes to the same pipe
  // as its output, so read_line sees what it reports there too.
  explicit SpawnedProcess(const std::vector<std::string>& argv, bool with_standard_error = false);
  ~SpawnedProcess();
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;

  // The next line of its standard output without the line break; nullopt at
  // its end or when `timeout` passed first.
  [[nodiscard]] std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Writes `text` and a line break to its standard input (a tool paused at
  // one of several steps goes on to the next); nothing once it is closed.
  void write_line(std::string_view text);
  // Closes its standard input.
  void close_stdin();

 private:
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string buffered_;
};

}  // namespace movra::platform::testing
