#pragma once

// Reading a file at given offsets, for archives read out of order (the end
// record first, then entries wherever the directory says). The file is opened
// without following a link in its last component and without blocking, and
// only a regular file is accepted, so a FIFO or a device in its place can
// never hang the reader.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "platform/fs.hpp"

namespace movra::platform {

// A regular file open for reading. Movable, not copyable; closed when
// destroyed. read_at keeps no position, so one file may be read from several
// threads at once.
class RandomAccessFile {
 public:
  // Opened as read_file_chunks_no_follow opens a file: a link in the last
  // component fails with ELOOP, a folder with EISDIR, anything else that is
  // not a regular file with EINVAL. Contexts "open file", "inspect file".
  [[nodiscard]] static std::expected<RandomAccessFile, IoError> open(const std::filesystem::path& path);

  // The file's length when it was opened.
  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

  // Reads up to out.size() bytes at `offset` (EINTR retried, short reads
  // continued); fewer only at the end of the file. Context "read file".
  [[nodiscard]] std::expected<std::size_t, IoError> read_at(std::uint64_t offset,
                                                            std::span<std::byte> out) const;

  RandomAccessFile(RandomAccessFile&& other) noexcept;
  RandomAccessFile& operator=(RandomAccessFile&& other) noexcept;
  RandomAccessFile(const RandomAccessFile&) = delete;
  RandomAccessFile& operator=(const RandomAccessFile&) = delete;
  ~RandomAccessFile();

 private:
  RandomAccessFile(std::intptr_t handle, std::uint64_t size) noexcept : handle_(handle), size_(size) {}
  void close() noexcept;

  std::intptr_t handle_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace movra::platform
