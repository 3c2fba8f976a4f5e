// The two kinds of ZIP source.

#include "algorithm-packages/zip/source.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace movra::packages::zip {

// Gives access at any offset to an archive held either as an open file or as a borrowed span of
// memory, with the variant deciding the branch in each method. Copies of a source share one open
// file. view hands out memory without copying and gives nullopt for a file, so its callers need
// read_at to fall back on.
std::expected<ZipSource, platform::IoError> ZipSource::open_file(const std::filesystem::path& path) {
  auto file = platform::RandomAccessFile::open(path);
  if (!file) {
    return std::unexpected(file.error());
  }
  return from_file(std::move(*file));
}

ZipSource ZipSource::from_file(platform::RandomAccessFile file) {
  return ZipSource(std::make_shared<platform::RandomAccessFile>(std::move(file)));
}

ZipSource ZipSource::from_memory(std::span<const std::uint8_t> bytes) { return ZipSource(bytes); }

std::uint64_t ZipSource::size() const noexcept {
  if (const auto* memory = std::get_if<std::span<const std::uint8_t>>(&bytes_)) {
    return memory->size();
  }
  return std::get<std::shared_ptr<platform::RandomAccessFile>>(bytes_)->size();
}

std::expected<std::size_t, IoFailure> ZipSource::read_at(std::uint64_t offset,
                                                         std::span<std::uint8_t> out) const {
  if (const auto* memory = std::get_if<std::span<const std::uint8_t>>(&bytes_)) {
    // Reading at or past the end is not an error but yields 0 bytes. The test also keeps the
    // subtraction below from wrapping.
    if (offset >= memory->size()) {
      return 0;
    }
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), memory->size() - offset));
    // An empty read (a field of length 0) may come with no buffer at all.
    if (count != 0) std::memcpy(out.data(), memory->data() + offset, count);
    return count;
  }
  auto got = std::get<std::shared_ptr<platform::RandomAccessFile>>(bytes_)->read_at(
      offset, std::as_writable_bytes(out));
  if (!got) {
    return std::unexpected(IoFailure(got.error()));
  }
  return *got;
}

std::optional<std::span<const std::uint8_t>> ZipSource::view(std::uint64_t offset,
                                                             std::uint64_t length) const noexcept {
  const auto* memory = std::get_if<std::span<const std::uint8_t>>(&bytes_);
  // The length is compared with what remains, because offset + length could wrap: 4 plus the
  // largest 64-bit value is 3. Unlike read_at, a range that runs past the end is refused whole; an
  // empty range exactly at the end is accepted.
  if (memory == nullptr || offset > memory->size() || length > memory->size() - offset) {
    return std::nullopt;
  }
  return memory->subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

}  // namespace movra::packages::zip
