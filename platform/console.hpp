#pragma once

// Standard error as the diagnostics console writes to it. The terminal test,
// escape-sequence enabling and the write sit behind one interface so the
// console sinks above can be driven by tests without a terminal, and so a
// closed standard error can never kill the host with SIGPIPE.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace movra::platform {

// The reason of a failed write that has no error of the operating system.
inline constexpr std::string_view kConsoleWriteFailedText = "failed to write to standard error";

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

  // The same write, telling why it failed: the operating system's error
  // text where the stream has one, else kConsoleWriteFailedText.
  [[nodiscard]] virtual std::expected<void, std::string> write_with_reason(std::string_view text,
                                                                           std::string_view failure_notice) {
    if (write(text, failure_notice)) return {};
    return std::unexpected(std::string(kConsoleWriteFailedText));
  }
};

// Standard input and the terminal test of any standard stream, by descriptor,
// so tests can hand in a pipe, a pseudo-terminal or a disk file of their own.
// Nothing here ever blocks.
inline constexpr int kStandardInput = 0;
inline constexpr int kStandardError = 2;

enum class InputKind : unsigned char { Terminal, Pipe, Other };

// Terminal: the descriptor is a terminal (isatty). Pipe: a FIFO or a socket.
// Other: anything else (a disk file, a device, a closed descriptor).
[[nodiscard]] InputKind input_kind(int fd) noexcept;
[[nodiscard]] bool is_terminal(int fd) noexcept;
// A terminal whose foreground process group is this process's: only then
// may it be read, as a background job that reads its terminal is stopped.
[[nodiscard]] bool is_foreground_terminal(int fd) noexcept;

struct InputReadiness {
  std::size_t available = 0;  // bytes a read takes without waiting
  // A read returns at once: bytes are there, or the writer hung up, or a
  // terminal holds an end-of-file mark (a read then gives 0 bytes).
  bool readable = false;
};

// Polls with a zero timeout and asks how many bytes are waiting. An OS
// error is its errno value.
[[nodiscard]] std::expected<InputReadiness, int> input_readiness(int fd) noexcept;
// One read of at most buffer.size() bytes; 0 is the end of the input. Call
// only when input_readiness said readable, or it may wait.
[[nodiscard]] std::expected<std::size_t, int> read_input(int fd, std::span<char> buffer) noexcept;

// The process's standard error stream. The object lives for the whole
// process; every caller gets the same one. Writes take the C library's lock
// of stderr, so they do not interleave with stdio writes to stderr either.
std::shared_ptr<ConsoleStream> standard_error_console();

}  // namespace movra::platform
