/*
 * Holds raw descriptors for the lifetime of an object: a constructor throws when its system call
 * fails, and the destructor closes or restores. Pipe and file are opened close-on-exec, so a
 * program the test executes does not inherit them.
 */
#include "platform/testing/descriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace movra::platform::testing {

TestPipe::TestPipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  read_ = ends[0];
  write_ = ends[1];
}

TestPipe::~TestPipe() {
  close_write();
  if (read_ >= 0) ::close(read_);
}

void TestPipe::write(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = ::write(write_, bytes.data(), bytes.size());
    if (n < 0) throw std::runtime_error("pipe write failed");
    // One call may take only part: if 4 of 10 bytes go, the next round writes the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TestPipe::close_write() {
  if (write_ >= 0) ::close(write_);
  // Marks the end closed, so the destructor's call cannot close a number since reused.
  write_ = -1;
}

OpenFile::OpenFile(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)) {
  if (fd_ < 0) throw std::runtime_error("open failed: " + path.string());
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

StdinFrom::StdinFrom(int fd) : saved_stdin_(::dup(STDIN_FILENO)) {
  if (saved_stdin_ < 0 || ::dup2(fd, STDIN_FILENO) < 0) {
    if (saved_stdin_ >= 0) ::close(saved_stdin_);
    throw std::runtime_error("cannot redirect standard input");
  }
}

StdinFrom::~StdinFrom() {
  ::dup2(saved_stdin_, STDIN_FILENO);
  ::close(saved_stdin_);
}

}  // namespace movra::platform::testing
