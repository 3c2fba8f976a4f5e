#pragma once
// Descriptors for tests that hand their own standard streams to the code
// under test: a pipe whose ends the test writes and closes, a disk file
// opened for reading, and the process's standard input pointed at one of
// them.

#include <filesystem>
#include <string_view>

namespace movra::platform::testing {

class TestPipe {
 public:
  // Throws std::runtime_error when no pipe can be made.
  TestPipe();
  ~TestPipe();
  TestPipe(const TestPipe&) = delete;
  TestPipe& operator=(const TestPipe&) = delete;

  [[nodiscard]] int read_end() const noexcept { return read_; }
  [[nodiscard]] int write_end() const noexcept { return write_; }
  // Writes all of `bytes` (small amounts: the pipe never fills here).
  void write(std::string_view bytes) const;
  void close_write();

 private:
  int read_ = -1;
  int write_ = -1;
};

// A file opened read-only, never as a controlling terminal; closed when the
// object goes.
class OpenFile {
 public:
  explicit OpenFile(const std::filesystem::path& path);
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  [[nodiscard]] int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
};

// Standard input (descriptor 0) is a duplicate of `fd` until destroyed, as
// when a host runs the SDK with its input redirected. Throws
// std::runtime_error when it cannot be redirected.
class StdinFrom {
 public:
  explicit StdinFrom(int fd);
  ~StdinFrom();
  StdinFrom(const StdinFrom&) = delete;
  StdinFrom& operator=(const StdinFrom&) = delete;

 private:
  int saved_stdin_ = -1;
};

}  // namespace movra::platform::testing
