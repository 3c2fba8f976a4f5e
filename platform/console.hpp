#pragma once

// Standard error as the diagnostics console writes to it. The terminal test,
// escape-sequence enabling and the write sit behind one interface so the
// console sinks above can be driven by tests without a terminal, and so a
// closed standard error can never kill the host with SIGPIPE.

#include <memory>
#include <string_view>

namespace movra::platform {

// One console stream. Implementations are thread-safe.
class ConsoleStream {
 public:
  virtual ~ConsoleStream() = default;

  // Whether the stream is a terminal: a console, or the pseudo-terminal of
  // a terminal emulator. A file or a pipe is not.
  virtual bool is_terminal() = 0;

  // Asks the terminal to interpret escape sequences (colours). Returns
  // whether it will; false leaves the caller's lines uncoloured. Only
  // meaningful on a terminal; on this backend a no-op that succeeds.
  virtual bool enable_escape_sequences() = 0;

  // Writes `text` as it is (no line feed added) under the stream's
  // process-wide lock, so writers holding the same lock never interleave
  // with it. When `text` cannot be written in full and `failure_notice` is
  // not empty, `failure_notice` is written under the same lock, its own
  // outcome ignored. Returns whether `text` was written in full. Nothing is
  // buffered and nothing else is flushed.
  virtual bool write(std::string_view text, std::string_view failure_notice) = 0;
};

// The process's standard error stream. The object lives for the whole
// process; every caller gets the same one. Writes take the C library's lock
// of stderr, so they do not interleave with stdio writes to stderr either.
std::shared_ptr<ConsoleStream> standard_error_console();

}  // namespace movra::platform
