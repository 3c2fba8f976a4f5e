// Positioned reads for the POSIX backend.

#include "platform/file_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "platform/posix/file_steps.hpp"
#include "platform/posix/io_failure.hpp"
#include "platform/posix/syscall.hpp"

namespace movra::platform {

using posix::fail;
using posix::fd_of;

// The size comes from the descriptor that was opened and is a snapshot: size_ does not follow a
// file that grows or shrinks afterwards.
std::expected<RandomAccessFile, IoError> RandomAccessFile::open(const std::filesystem::path& path) {
  auto opened = posix::open_regular_file_at(AT_FDCWD, path.c_str(), LinkRule::NoFollow);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return RandomAccessFile(opened->fd, static_cast<std::uint64_t>(opened->info.st_size));
}

// pread takes its own offset and leaves the descriptor's position alone, so reads of different
// parts do not disturb each other. A count below out.size() means the end was reached: with 10
// bytes in the file, offset 6 and room for 8, the first pread gives 4, the next gives 0, and 4 is
// returned.
std::expected<std::size_t, IoError> RandomAccessFile::read_at(std::uint64_t offset,
                                                              std::span<std::byte> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const auto got = posix::retry_eintr([&] {
      return ::pread(fd_of(handle_), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    });
    if (!got.ok()) return fail(got.error, "read file");
    if (got.value == 0) break;
    done += static_cast<std::size_t>(got.value);
  }
  return done;
}

// The source is left with -1, so its destructor does not close the descriptor that moved here.
RandomAccessFile::RandomAccessFile(RandomAccessFile&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), size_(other.size_) {}

RandomAccessFile& RandomAccessFile::operator=(RandomAccessFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    size_ = other.size_;
  }
  return *this;
}

RandomAccessFile::~RandomAccessFile() { close(); }

void RandomAccessFile::close() noexcept {
  if (handle_ != -1) {
    posix::close_fd(fd_of(handle_));
    handle_ = -1;
  }
}

}  // namespace movra::platform
