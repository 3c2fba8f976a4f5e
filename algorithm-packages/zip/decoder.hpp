#pragma once

// Inside the ZIP reader: the compressed bytes of one entry as a window the
// decoders pull from, and the decoders of the accepted methods behind one
// interface.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "algorithm-packages/errors/errors.hpp"
#include "algorithm-packages/zip/source.hpp"

namespace movra::packages::zip::detail {

// The compressed data of one entry: at most `length` bytes from `offset`,
// never more, read in chunks (or seen in place for a memory source).
class InputWindow {
 public:
  InputWindow(std::shared_ptr<const ZipSource> source, std::uint64_t offset, std::uint64_t length)
      : source_(std::move(source)), next_offset_(offset), left_(length) {}

  [[nodiscard]] std::span<const std::uint8_t> available() const noexcept { return available_; }
  void consume(std::size_t count) noexcept { available_ = available_.subspan(count); }
  // No byte left beyond available().
  [[nodiscard]] bool exhausted() const noexcept { return left_ == 0; }

  // Replaces the (consumed) available bytes by the next chunk. False when
  // nothing is left; a source that ends early is truncated data.
  [[nodiscard]] std::expected<bool, IoFailure> fill();

 private:
  std::shared_ptr<const ZipSource> source_;
  std::uint64_t next_offset_;
  std::uint64_t left_;
  std::vector<std::uint8_t> buffer_;
  std::span<const std::uint8_t> available_;
};

struct DecodeStep {
  std::size_t produced = 0;
  bool finished = false;  // the stream ended; nothing more will come
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Writes up to out.size() bytes. Makes progress on every call: bytes, the
  // end of the stream, or an error (truncated or corrupt data, a failed read).
  [[nodiscard]] virtual std::expected<DecodeStep, IoFailure> decode(InputWindow& input,
                                                                    std::span<std::uint8_t> out) = 0;
};

struct EntryFacts {
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint64_t uncompressed_size = 0;
};

// A decoder of a compressed method (not stored).
[[nodiscard]] std::unique_ptr<Decoder> make_decoder(const EntryFacts& entry);
[[nodiscard]] std::unique_ptr<Decoder> make_deflate64_decoder();

// Corrupt or truncated data, as the reader reports it.
[[nodiscard]] IoFailure data_fault(std::string text);

}  // namespace movra::packages::zip::detail
