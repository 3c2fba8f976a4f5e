#pragma once
// The process's standard error pointed at a pipe for a test, as when a host
// runs the SDK with its stderr piped: the test reads what was written, or
// leaves the pipe full so that every further write blocks, as it does when
// nobody reads the other end.

#include <string>

namespace movra::platform::testing {

class StderrPipe {
 public:
  // Redirects standard error (descriptor 2) to a new pipe until destroyed.
  // Throws std::runtime_error when no pipe can be made.
  StderrPipe();
  // Restores standard error, after closing the read end, so a writer still
  // blocked on the full pipe fails (without SIGPIPE) and returns.
  ~StderrPipe();
  StderrPipe(const StderrPipe&) = delete;
  StderrPipe& operator=(const StderrPipe&) = delete;

  // Writes into the pipe until it holds no more: from then on a write to
  // standard error blocks until the pipe is read or its read end closed.
  void fill();
  // Everything written so far and still in the pipe, without waiting.
  [[nodiscard]] std::string read_available();
  // Closes the read end: blocked and later writes fail at once.
  void close_read_end();

 private:
  int read_end_ = -1;
  int write_end_ = -1;
  int saved_stderr_ = -1;
};

// Standard error pointed at an existing file (a pseudo-terminal's port, say)
// until destroyed. Throws std::runtime_error when it cannot be opened.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path);
  ~StderrToFile();
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

 private:
  int saved_stderr_ = -1;
};

// SIGPIPE with its default action (terminate the process) until destroyed,
// for tests whose passing is surviving a write to a closed pipe.
class DefaultSigpipe {
 public:
  DefaultSigpipe();
  ~DefaultSigpipe();
  DefaultSigpipe(const DefaultSigpipe&) = delete;
  DefaultSigpipe& operator=(const DefaultSigpipe&) = delete;

  // Whether a SIGPIPE is pending for the calling thread or the process.
  [[nodiscard]] static bool pending();

 private:
  struct State;
  State* previous_;
};

}  // namespace movra::platform::testing
