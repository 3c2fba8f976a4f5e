#pragma once

// Where a ZIP archive's bytes come from: a file read at offsets, or bytes in
// memory (the fuzzer, tests). Readers of one archive share the source, so it
// lives as long as the last of them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "algorithm-packages/errors/errors.hpp"
#include "platform/file_reader.hpp"

namespace movra::packages::zip {

class ZipSource {
 public:
  // Opens a regular file (not through a link in its last component).
  [[nodiscard]] static std::expected<ZipSource, platform::IoError> open_file(
      const std::filesystem::path& path);
  [[nodiscard]] static ZipSource from_file(platform::RandomAccessFile file);
  // The bytes are not copied: they must outlive the source and every reader
  // made from it.
  [[nodiscard]] static ZipSource from_memory(std::span<const std::uint8_t> bytes);

  [[nodiscard]] std::uint64_t size() const noexcept;

  // Reads up to out.size() bytes at `offset`; fewer only at the end.
  [[nodiscard]] std::expected<std::size_t, IoFailure> read_at(std::uint64_t offset,
                                                              std::span<std::uint8_t> out) const;

  // The bytes themselves, when the source is memory and the range lies in it.
  [[nodiscard]] std::optional<std::span<const std::uint8_t>> view(std::uint64_t offset,
                                                                  std::uint64_t length) const noexcept;

 private:
  explicit ZipSource(
      std::variant<std::shared_ptr<platform::RandomAccessFile>, std::span<const std::uint8_t>> bytes)
      : bytes_(std::move(bytes)) {}

  std::variant<std::shared_ptr<platform::RandomAccessFile>, std::span<const std::uint8_t>> bytes_;
};

}  // namespace movra::packages::zip
