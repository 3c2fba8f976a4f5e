// Positioned reads for the POSIX backend.

#include "platform/file_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/posix/syscall.hpp"

namespace movra::platform {

std::expected<RandomAccessFile, IoError> RandomAccessFile::open(const std::filesystem::path& path) {
  const auto opened = posix::retry_eintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY); });
  if (!opened.ok()) {
    return std::unexpected(IoError{opened.error, "open file"});
  }
  struct stat status {};
  if (::fstat(opened.value, &status) != 0) {
    const int error = errno;
    posix::close_fd(opened.value);
    return std::unexpected(IoError{error, "open file"});
  }
  if (!S_ISREG(status.st_mode)) {
    posix::close_fd(opened.value);
    return std::unexpected(IoError{EINVAL, "open file"});
  }
  return RandomAccessFile(opened.value, static_cast<std::uint64_t>(status.st_size));
}

std::expected<std::size_t, IoError> RandomAccessFile::read_at(std::uint64_t offset,
                                                              std::span<std::byte> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const auto got = posix::retry_eintr([&] {
      return ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    });
    if (!got.ok()) {
      return std::unexpected(IoError{got.error, "read file"});
    }
    if (got.value == 0) {
      break;
    }
    done += static_cast<std::size_t>(got.value);
  }
  return done;
}

RandomAccessFile::RandomAccessFile(RandomAccessFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

RandomAccessFile& RandomAccessFile::operator=(RandomAccessFile&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

RandomAccessFile::~RandomAccessFile() { close(); }

void RandomAccessFile::close() noexcept {
  if (fd_ >= 0) {
    posix::close_fd(fd_);
    fd_ = -1;
  }
}

}  // namespace movra::platform
