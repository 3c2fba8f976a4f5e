// The decoders of the accepted methods that come from libraries: zlib's raw
// inflate (8), libbz2 (12), liblzma's raw LZMA1 (14) and XZ (95), and libzstd
// over any number of frames (93). Deflate64 (9) is our own (deflate64.cpp).

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "algorithm-packages/zip/archive.hpp"
#include "algorithm-packages/zip/decoder.hpp"

namespace movra::packages::zip::detail {

IoFailure data_fault(std::string text) { return IoFailure::without_code(std::move(text)); }

std::expected<bool, IoFailure> InputWindow::fill() {
  if (left_ == 0) {
    available_ = {};
    return false;
  }
  if (auto direct = source_->view(next_offset_, left_)) {
    available_ = *direct;
    next_offset_ += left_;
    left_ = 0;
    return true;
  }
  constexpr std::size_t kChunk = 64 * 1024;
  buffer_.resize(kChunk);
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, left_));
  auto got = source_->read_at(next_offset_, std::span(buffer_).first(want));
  if (!got) {
    return std::unexpected(std::move(got.error()));
  }
  if (*got == 0) {
    // The file shrank under us: whatever decodes this sees the data end.
    left_ = 0;
    available_ = {};
    return false;
  }
  next_offset_ += *got;
  left_ -= *got;
  available_ = std::span<const std::uint8_t>(buffer_).first(*got);
  return true;
}

namespace {

// One call of a library's stream function.
struct LibraryStep {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  bool ended = false;
  bool failed = false;
  std::string fault;  // when failed
};

// The loop every library decoder shares: feed input as it is consumed,
// stop when the output is full or the stream ended, and tell truncated
// data (the input ran out before the stream's end) from corrupt data.
class LibraryDecoder : public Decoder {
 public:
  std::expected<DecodeStep, IoFailure> decode(InputWindow& input, std::span<std::uint8_t> out) final {
    std::size_t produced = 0;
    while (produced < out.size()) {
      if (input.available().empty() && !input.exhausted()) {
        auto more = input.fill();
        if (!more) {
          return std::unexpected(std::move(more.error()));
        }
      }
      const auto in = input.available();
      const bool input_end = in.empty() && input.exhausted();
      auto step = call(in, input_end, out.subspan(produced));
      if (step.failed) {
        return std::unexpected(data_fault(std::move(step.fault)));
      }
      input.consume(step.consumed);
      produced += step.produced;
      if (step.ended) {
        return DecodeStep{produced, true};
      }
      if (step.consumed == 0 && step.produced == 0) {
        if (input_end) {
          if (produced > 0) {
            break;  // hand these out; the next call reports the truncation
          }
          return std::unexpected(data_fault(std::string(name()) + " data is truncated"));
        }
        if (!in.empty()) {
          return std::unexpected(data_fault(std::string(name()) + " decoder made no progress"));
        }
      }
    }
    return DecodeStep{produced, false};
  }

 protected:
  virtual LibraryStep call(std::span<const std::uint8_t> in, bool input_end, std::span<std::uint8_t> out) = 0;
  virtual const char* name() const noexcept = 0;
};

LibraryStep failed(std::string text) {
  LibraryStep step;
  step.failed = true;
  step.fault = std::move(text);
  return step;
}

class InflateDecoder final : public LibraryDecoder {
 public:
  InflateDecoder() {
    // -15: a raw stream with a 32 KiB window, as ZIP stores it.
    ready_ = inflateInit2(&stream_, -15) == Z_OK;
  }
  ~InflateDecoder() override {
    if (ready_) {
      inflateEnd(&stream_);
    }
  }
  InflateDecoder(const InflateDecoder&) = delete;
  InflateDecoder& operator=(const InflateDecoder&) = delete;

 protected:
  LibraryStep call(std::span<const std::uint8_t> in, bool, std::span<std::uint8_t> out) override {
    if (!ready_) {
      return failed("deflate decoder could not start");
    }
    stream_.next_in = const_cast<Bytef*>(in.data());
    stream_.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT32_MAX));
    stream_.next_out = out.data();
    stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT32_MAX));
    const uInt in_before = stream_.avail_in;
    const uInt out_before = stream_.avail_out;
    const int result = inflate(&stream_, Z_NO_FLUSH);
    LibraryStep step;
    step.consumed = in_before - stream_.avail_in;
    step.produced = out_before - stream_.avail_out;
    if (result == Z_STREAM_END) {
      step.ended = true;
    } else if (result == Z_DATA_ERROR || result == Z_NEED_DICT) {
      return failed(std::string("corrupt deflate data: ") +
                    (stream_.msg != nullptr ? stream_.msg : "invalid stream"));
    } else if (result == Z_MEM_ERROR) {
      return failed("deflate decoder is out of memory");
    }
    return step;
  }
  const char* name() const noexcept override { return "deflate"; }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

class Bzip2Decoder final : public LibraryDecoder {
 public:
  Bzip2Decoder() { ready_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK; }
  ~Bzip2Decoder() override {
    if (ready_) {
      BZ2_bzDecompressEnd(&stream_);
    }
  }
  Bzip2Decoder(const Bzip2Decoder&) = delete;
  Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

 protected:
  LibraryStep call(std::span<const std::uint8_t> in, bool, std::span<std::uint8_t> out) override {
    if (!ready_) {
      return failed("bzip2 decoder could not start");
    }
    stream_.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(in.data()));
    stream_.avail_in = static_cast<unsigned>(std::min<std::size_t>(in.size(), UINT32_MAX));
    stream_.next_out = reinterpret_cast<char*>(out.data());
    stream_.avail_out = static_cast<unsigned>(std::min<std::size_t>(out.size(), UINT32_MAX));
    const unsigned in_before = stream_.avail_in;
    const unsigned out_before = stream_.avail_out;
    const int result = BZ2_bzDecompress(&stream_);
    LibraryStep step;
    step.consumed = in_before - stream_.avail_in;
    step.produced = out_before - stream_.avail_out;
    if (result == BZ_STREAM_END) {
      step.ended = true;
    } else if (result == BZ_MEM_ERROR) {
      return failed("bzip2 decoder is out of memory");
    } else if (result != BZ_OK) {
      return failed("corrupt bzip2 data (error " + std::to_string(result) + ")");
    }
    return step;
  }
  const char* name() const noexcept override { return "bzip2"; }

 private:
  bz_stream stream_{};
  bool ready_ = false;
};

std::string lzma_fault(const char* method, lzma_ret result) {
  switch (result) {
    case LZMA_MEM_ERROR:
      return std::string(method) + " decoder is out of memory";
    case LZMA_MEMLIMIT_ERROR:
      return std::string(method) + " data needs more than the 256 MiB memory limit";
    case LZMA_FORMAT_ERROR:
      return std::string(method) + " data has an unknown format";
    case LZMA_OPTIONS_ERROR:
      return std::string(method) + " data has unsupported options";
    case LZMA_BUF_ERROR:
      return std::string(method) + " data is truncated";
    default:
      return "corrupt " + std::string(method) + " data (error " + std::to_string(static_cast<int>(result)) +
             ")";
  }
}

// liblzma's stream function, shared by LZMA and XZ.
LibraryStep run_lzma(lzma_stream& stream, std::span<const std::uint8_t> in, bool input_end,
                     std::span<std::uint8_t> out, const char* method) {
  stream.next_in = in.data();
  stream.avail_in = in.size();
  stream.next_out = out.data();
  stream.avail_out = out.size();
  const lzma_ret result = lzma_code(&stream, input_end ? LZMA_FINISH : LZMA_RUN);
  LibraryStep step;
  step.consumed = in.size() - stream.avail_in;
  step.produced = out.size() - stream.avail_out;
  if (result == LZMA_STREAM_END) {
    step.ended = true;
  } else if (result == LZMA_BUF_ERROR && !input_end) {
    // no progress this time; the shared loop feeds more input
  } else if (result != LZMA_OK) {
    return failed(lzma_fault(method, result));
  }
  return step;
}

// Method 14: a 4-byte prefix (the encoder's version, the size of the
// properties, 5), the 5 property bytes of raw LZMA1, then the stream. The
// decoder starts only when the first read has the header: a header that asks
// for too large a dictionary fails there, before anything is allocated.
class LzmaDecoder final : public LibraryDecoder {
 public:
  explicit LzmaDecoder(const EntryFacts& entry)
      : end_marker_((entry.flags & 0x0002) != 0), uncompressed_size_(entry.uncompressed_size) {}
  ~LzmaDecoder() override { lzma_end(&stream_); }
  LzmaDecoder(const LzmaDecoder&) = delete;
  LzmaDecoder& operator=(const LzmaDecoder&) = delete;

 protected:
  LibraryStep call(std::span<const std::uint8_t> in, bool input_end, std::span<std::uint8_t> out) override {
    LibraryStep step;
    if (!started_) {
      const std::size_t take = std::min(in.size(), header_.size() - header_used_);
      if (take > 0) {  // an empty input may have no bytes at all behind it
        std::memcpy(header_.data() + header_used_, in.data(), take);
      }
      header_used_ += take;
      step.consumed = take;
      if (header_used_ < header_.size()) {
        return step;  // input_end here is truncation, which the shared loop reports
      }
      if (auto started = start(); !started.empty()) {
        return failed(std::move(started));
      }
      in = in.subspan(take);
    }
    auto rest = run_lzma(stream_, in, input_end, out, "LZMA");
    rest.consumed += step.consumed;
    return rest;
  }
  const char* name() const noexcept override { return "LZMA"; }

 private:
  // "" when started, else the fault.
  std::string start() {
    started_ = true;
    const unsigned properties_size = header_[2] | (header_[3] << 8);
    if (properties_size != 5) {
      return "LZMA header has " + std::to_string(properties_size) + " property bytes, not 5";
    }
    lzma_filter filters[2]{};
    filters[0].id = LZMA_FILTER_LZMA1;
    filters[1].id = LZMA_VLI_UNKNOWN;
    if (lzma_properties_decode(&filters[0], nullptr, header_.data() + 4, 5) != LZMA_OK) {
      return "LZMA header has invalid properties";
    }
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    if (!end_marker_) {
      // Without flag bit 1 the stream has no end marker and ends at the
      // declared size; one found right there is accepted all the same.
      filters[0].id = LZMA_FILTER_LZMA1EXT;
      options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
      options->ext_size_low = static_cast<std::uint32_t>(uncompressed_size_);
      options->ext_size_high = static_cast<std::uint32_t>(uncompressed_size_ >> 32);
    }
    std::string fault;
    const std::uint64_t need = lzma_raw_decoder_memusage(filters);
    if (need == UINT64_MAX) {
      fault = "LZMA header has invalid properties";
    } else if (need > kLzmaMemoryLimit) {
      fault = "LZMA dictionary needs more than the 256 MiB memory limit";
    } else if (const lzma_ret result = lzma_raw_decoder(&stream_, filters); result != LZMA_OK) {
      fault = lzma_fault("LZMA", result);
    }
    std::free(options);  // NOLINT(cppcoreguidelines-no-malloc): liblzma allocated it with malloc
    return fault;
  }

  bool end_marker_;
  std::uint64_t uncompressed_size_;
  std::array<std::uint8_t, 9> header_{};
  std::size_t header_used_ = 0;
  bool started_ = false;
  lzma_stream stream_ = LZMA_STREAM_INIT;
};

class XzDecoder final : public LibraryDecoder {
 public:
  XzDecoder() { ready_ = lzma_stream_decoder(&stream_, kLzmaMemoryLimit, LZMA_CONCATENATED) == LZMA_OK; }
  ~XzDecoder() override { lzma_end(&stream_); }
  XzDecoder(const XzDecoder&) = delete;
  XzDecoder& operator=(const XzDecoder&) = delete;

 protected:
  LibraryStep call(std::span<const std::uint8_t> in, bool input_end, std::span<std::uint8_t> out) override {
    if (!ready_) {
      return failed("XZ decoder could not start");
    }
    return run_lzma(stream_, in, input_end, out, "XZ");
  }
  const char* name() const noexcept override { return "XZ"; }

 private:
  lzma_stream stream_ = LZMA_STREAM_INIT;
  bool ready_ = false;
};

// Any number of frames one after another; the data ends well only at the
// end of a frame. The window limit stays the library's default (128 MiB).
class ZstdDecoder final : public LibraryDecoder {
 public:
  ZstdDecoder() : stream_(ZSTD_createDStream()) {}
  ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

 protected:
  LibraryStep call(std::span<const std::uint8_t> in, bool input_end, std::span<std::uint8_t> out) override {
    if (stream_ == nullptr) {
      return failed("Zstandard decoder could not start");
    }
    LibraryStep step;
    if (input_end && frame_done_) {
      step.ended = true;
      return step;
    }
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    const std::size_t result = ZSTD_decompressStream(stream_, &output, &input);
    if (ZSTD_isError(result) != 0) {
      return failed(std::string("corrupt Zstandard data: ") + ZSTD_getErrorName(result));
    }
    step.consumed = input.pos;
    step.produced = output.pos;
    if (result == 0) {
      frame_done_ = true;
    } else if (input.pos > 0 || output.pos > 0) {
      frame_done_ = false;
    }
    if (frame_done_ && input_end) {
      step.ended = true;
    }
    return step;
  }
  const char* name() const noexcept override { return "Zstandard"; }

 private:
  ZSTD_DStream* stream_;
  bool frame_done_ = false;  // at a frame boundary, all of it flushed
};

}  // namespace

std::unique_ptr<Decoder> make_decoder(const EntryFacts& entry) {
  switch (static_cast<ZipMethod>(entry.method)) {
    case ZipMethod::Deflate:
      return std::make_unique<InflateDecoder>();
    case ZipMethod::Deflate64:
      return make_deflate64_decoder();
    case ZipMethod::Bzip2:
      return std::make_unique<Bzip2Decoder>();
    case ZipMethod::Lzma:
      return std::make_unique<LzmaDecoder>(entry);
    case ZipMethod::Zstd:
      return std::make_unique<ZstdDecoder>();
    case ZipMethod::Xz:
      return std::make_unique<XzDecoder>();
    case ZipMethod::Stored:
      break;
  }
  return nullptr;
}

}  // namespace movra::packages::zip::detail
