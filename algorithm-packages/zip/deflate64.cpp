// Our own Deflate64 inflater (method 9): no library on the machine decodes it.
// It is Deflate with a 64 KiB window, length code 285 meaning 3 plus 16 extra
// bits, and distance codes 30 and 31 (32769 and 49153, 14 extra bits).
//
// Decoded bytes go into one buffer that keeps the last 64 KiB as history in
// front of the bytes not yet handed out; when the buffer fills, the history
// slides to its start. Every symbol is decoded whole: the only pause is
// between symbols (the caller's output is full), so there is no half-decoded
// state to resume. The input is pulled as needed; past its end the bit
// reader supplies zero bits and counts them, and a symbol that used one of
// them is truncated data.

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "algorithm-packages/zip/decoder.hpp"

namespace movra::packages::zip::detail {
namespace {

constexpr std::size_t kWindow = 65536;
constexpr std::size_t kMaxMatch = 3 + 65535;
constexpr std::size_t kBufferSize = 4 * kWindow;
// Room for a whole match past the limit, and for the 8-byte steps of a copy.
constexpr std::size_t kDecodeLimit = kBufferSize - kMaxMatch - 16;

constexpr std::array<std::uint16_t, 29> kLengthBase{3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                    15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                    67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtra{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<std::uint32_t, 32> kDistanceBase{
    1,   2,   3,   4,   5,    7,    9,    13,   17,   25,   33,   49,    65,    97,    129,   193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistanceExtra{
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder{16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                        11, 4,  12, 3, 13, 2, 14, 1, 15};

// A table entry: bits 0-7 the bits to consume (leaf) or the index bits of the
// second level (link); bits 8-15 the kind; bits 16-31 the symbol or the
// second level's start.
constexpr std::uint32_t kInvalid = 0;
constexpr std::uint32_t kLeaf = 1;
constexpr std::uint32_t kLink = 2;

constexpr std::uint32_t leaf(unsigned symbol, unsigned length) {
  return (symbol << 16) | (kLeaf << 8) | length;
}
constexpr std::uint32_t link(std::size_t start, unsigned bits) {
  return (static_cast<std::uint32_t>(start) << 16) | (kLink << 8) | bits;
}

// A canonical Huffman code as a two-level lookup table.
struct HuffmanTable {
  std::vector<std::uint32_t> entries;
  unsigned root_bits = 0;

  // False for an over-subscribed code, and for an incomplete one unless
  // `complete` is not required and it is a single code of length 1 (or no
  // code at all), as Deflate allows for its literal and distance codes.
  bool build(std::span<const std::uint8_t> lengths, unsigned root, bool complete = false) {
    root_bits = root;
    std::array<unsigned, 16> count{};
    for (const auto length : lengths) {
      ++count[length];
    }
    count[0] = 0;
    int left = 1;
    unsigned longest = 0;
    for (unsigned length = 1; length < 16; ++length) {
      left = (left << 1) - static_cast<int>(count[length]);
      if (left < 0) {
        return false;
      }
      if (count[length] != 0) {
        longest = length;
      }
    }
    if (left > 0 && (complete || longest > 1)) {
      return false;
    }
    std::array<unsigned, 16> next{};
    unsigned code = 0;
    for (unsigned length = 1; length < 16; ++length) {
      next[length] = code;
      code = (code + count[length]) << 1;
    }
    const std::size_t root_size = std::size_t{1} << root;
    entries.assign(root_size, kInvalid);
    std::array<unsigned, 288> codes{};
    std::array<std::uint8_t, 1024> second_bits{};
    for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
      const unsigned length = lengths[symbol];
      if (length == 0) {
        continue;
      }
      codes[symbol] = reverse(next[length]++, length);
      if (length > root) {
        auto& bits = second_bits[codes[symbol] & (root_size - 1)];
        bits = static_cast<std::uint8_t>(std::max<unsigned>(bits, length - root));
      }
    }
    for (std::size_t prefix = 0; prefix < root_size; ++prefix) {
      if (second_bits[prefix] != 0) {
        entries[prefix] = link(entries.size(), second_bits[prefix]);
        entries.resize(entries.size() + (std::size_t{1} << second_bits[prefix]), kInvalid);
      }
    }
    for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
      const unsigned length = lengths[symbol];
      if (length == 0) {
        continue;
      }
      const unsigned reversed = codes[symbol];
      if (length <= root) {
        for (std::size_t i = reversed; i < root_size; i += std::size_t{1} << length) {
          entries[i] = leaf(static_cast<unsigned>(symbol), length);
        }
      } else {
        const std::uint32_t head = entries[reversed & (root_size - 1)];
        const std::size_t start = head >> 16;
        const unsigned bits = head & 0xFF;
        for (std::size_t i = reversed >> root; i < (std::size_t{1} << bits);
             i += std::size_t{1} << (length - root)) {
          entries[start + i] = leaf(static_cast<unsigned>(symbol), length);
        }
      }
    }
    return true;
  }

  static unsigned reverse(unsigned code, unsigned length) {
    unsigned out = 0;
    for (unsigned i = 0; i < length; ++i) {
      out = (out << 1) | (code & 1);
      code >>= 1;
    }
    return out;
  }

  // The entry for the next bits (at least 15 of them meaningful).
  [[nodiscard]] std::uint32_t lookup(std::uint64_t bits) const noexcept {
    const std::uint32_t entry = entries[bits & ((std::uint64_t{1} << root_bits) - 1)];
    if (((entry >> 8) & 0xFF) != kLink) {
      return entry;
    }
    return entries[(entry >> 16) + ((bits >> root_bits) & ((std::uint64_t{1} << (entry & 0xFF)) - 1))];
  }
};

std::uint64_t load_le64(const std::uint8_t* at) {
  std::uint64_t value;
  std::memcpy(&value, at, sizeof value);
  if constexpr (std::endian::native == std::endian::big) {
    value = std::byteswap(value);
  }
  return value;
}

class Deflate64Decoder final : public Decoder {
 public:
  // Not zeroed: only decoded bytes are ever read back.
  Deflate64Decoder() : buffer_(new std::uint8_t[kBufferSize]) {
    std::array<std::uint8_t, 288> fixed_lengths{};
    std::fill(fixed_lengths.begin(), fixed_lengths.begin() + 144, 8);
    std::fill(fixed_lengths.begin() + 144, fixed_lengths.begin() + 256, 9);
    std::fill(fixed_lengths.begin() + 256, fixed_lengths.begin() + 280, 7);
    std::fill(fixed_lengths.begin() + 280, fixed_lengths.end(), 8);
    // 286 and 287 take part in the code but are no symbols: decoding one fails.
    fixed_literals_.build(fixed_lengths, 9);
    std::array<std::uint8_t, 32> distance_lengths{};
    distance_lengths.fill(5);
    fixed_distances_.build(distance_lengths, 5);
  }

  std::expected<DecodeStep, IoFailure> decode(InputWindow& input, std::span<std::uint8_t> out) override {
    input_ = &input;
    next_ = input.available().data();
    end_ = next_ + input.available().size();
    std::size_t produced = 0;
    for (;;) {
      const std::size_t count = std::min(pos_ - served_, out.size() - produced);
      std::memcpy(out.data() + produced, buffer_.get() + served_, count);
      served_ += count;
      produced += count;
      if (produced == out.size() || (state_ == State::Done && served_ == pos_)) {
        break;
      }
      if (pos_ > kDecodeLimit) {
        std::memmove(buffer_.get(), buffer_.get() + pos_ - kWindow, kWindow);
        pos_ = served_ = kWindow;
      }
      if (!decode_some()) {
        give_back();
        return std::unexpected(std::move(*fault_));
      }
    }
    give_back();
    return DecodeStep{produced, state_ == State::Done && served_ == pos_};
  }

 private:
  enum class State { Header, Stored, Huffman, Done };

  // Hands consumed input back to the window.
  void give_back() { input_->consume(static_cast<std::size_t>(next_ - input_->available().data())); }

  bool fail(const char* text) {
    fault_ = data_fault(text);
    return false;
  }

  // Makes at least `bits` (<= 57) bits available; past the input's end they
  // are zero bits, counted in padding_. False on a failed read.
  bool need(unsigned bits) {
    while (count_ < bits) {
      if (next_ == end_ && !refill_input()) {
        return false;
      }
      if (next_ == end_) {
        count_ += 8;
        padding_ += 8;
      } else {
        bits_ |= std::uint64_t{*next_++} << count_;
        count_ += 8;
      }
    }
    return true;
  }

  // The next chunk of input, or none at the end.
  bool refill_input() {
    give_back();
    if (!input_->exhausted()) {
      auto more = input_->fill();
      if (!more) {
        fault_ = std::move(more.error());
        return false;
      }
    }
    next_ = input_->available().data();
    end_ = next_ + input_->available().size();
    return true;
  }

  // Whether a symbol used bits from beyond the input's end.
  [[nodiscard]] bool overran() const noexcept { return padding_ > count_; }

  std::uint32_t take(unsigned bits) {
    const auto value = static_cast<std::uint32_t>(bits_ & ((std::uint64_t{1} << bits) - 1));
    bits_ >>= bits;
    count_ -= bits;
    return value;
  }

  bool decode_some() {
    while (pos_ <= kDecodeLimit) {
      switch (state_) {
        case State::Header:
          if (!read_header()) {
            return false;
          }
          break;
        case State::Stored:
          if (!copy_stored()) {
            return false;
          }
          break;
        case State::Huffman:
          if (!decode_symbols()) {
            return false;
          }
          break;
        case State::Done:
          return true;
      }
      if (served_ < pos_) {
        return true;
      }
    }
    return true;
  }

  bool read_header() {
    if (last_block_) {
      state_ = State::Done;
      return true;
    }
    if (!need(3)) {
      return false;
    }
    last_block_ = take(1) != 0;
    const unsigned type = take(2);
    if (overran()) {
      return fail("Deflate64 data is truncated");
    }
    switch (type) {
      case 0: {
        take(count_ & 7);
        if (!need(32)) {
          return false;
        }
        const std::uint32_t length = take(16);
        const std::uint32_t complement = take(16);
        if (overran()) {
          return fail("Deflate64 data is truncated");
        }
        if ((length ^ 0xFFFF) != complement) {
          return fail("corrupt Deflate64 data: stored block length does not match its complement");
        }
        stored_left_ = length;
        state_ = State::Stored;
        return true;
      }
      case 1:
        literals_ = &fixed_literals_;
        distances_ = &fixed_distances_;
        state_ = State::Huffman;
        return true;
      case 2:
        if (!read_tables()) {
          return false;
        }
        literals_ = &dynamic_literals_;
        distances_ = &dynamic_distances_;
        state_ = State::Huffman;
        return true;
      default:
        return fail("corrupt Deflate64 data: invalid block type");
    }
  }

  bool read_tables() {
    if (!need(14)) {
      return false;
    }
    const unsigned literal_count = take(5) + 257;
    const unsigned distance_count = take(5) + 1;
    const unsigned length_code_count = take(4) + 4;
    if (literal_count > 286) {
      return fail("corrupt Deflate64 data: too many length or literal symbols");
    }
    std::array<std::uint8_t, 19> code_lengths{};
    for (unsigned i = 0; i < length_code_count; ++i) {
      if (!need(3)) {
        return false;
      }
      code_lengths[kCodeLengthOrder[i]] = static_cast<std::uint8_t>(take(3));
    }
    if (overran()) {
      return fail("Deflate64 data is truncated");
    }
    HuffmanTable& code_table = code_length_table_;
    if (!code_table.build(code_lengths, 7, true)) {
      return fail("corrupt Deflate64 data: invalid code length code");
    }
    std::array<std::uint8_t, 286 + 32> lengths{};
    const unsigned total = literal_count + distance_count;
    unsigned at = 0;
    while (at < total) {
      if (!need(14)) {
        return false;
      }
      const std::uint32_t entry = code_table.lookup(bits_);
      if (((entry >> 8) & 0xFF) != kLeaf) {
        return fail("corrupt Deflate64 data: invalid code length");
      }
      take(entry & 0xFF);
      const unsigned symbol = entry >> 16;
      unsigned repeat = 1;
      std::uint8_t value = 0;
      if (symbol < 16) {
        value = static_cast<std::uint8_t>(symbol);
      } else if (symbol == 16) {
        if (at == 0) {
          return fail("corrupt Deflate64 data: repeated length with no previous length");
        }
        value = lengths[at - 1];
        repeat = 3 + take(2);
      } else if (symbol == 17) {
        repeat = 3 + take(3);
      } else {
        repeat = 11 + take(7);
      }
      if (overran()) {
        return fail("Deflate64 data is truncated");
      }
      if (repeat > total - at) {
        return fail("corrupt Deflate64 data: code lengths overrun their count");
      }
      std::fill_n(lengths.begin() + at, repeat, value);
      at += repeat;
    }
    if (lengths[256] == 0) {
      return fail("corrupt Deflate64 data: no end-of-block code");
    }
    if (!dynamic_literals_.build(std::span(lengths).first(literal_count), 10) ||
        !dynamic_distances_.build(std::span(lengths).subspan(literal_count, distance_count), 8)) {
      return fail("corrupt Deflate64 data: invalid Huffman code");
    }
    return true;
  }

  bool copy_stored() {
    // Whole bytes left in the bit buffer come first.
    while (stored_left_ > 0 && count_ >= 8 && pos_ <= kDecodeLimit) {
      buffer_[pos_++] = static_cast<std::uint8_t>(take(8));
      --stored_left_;
      if (overran()) {
        return fail("Deflate64 data is truncated");
      }
    }
    if (count_ < 8) {
      // The buffer may hold bits read ahead of next_; they are read again
      // from the input, so drop them.
      bits_ = 0;
      count_ = 0;
    }
    while (stored_left_ > 0 && pos_ <= kDecodeLimit) {
      if (next_ == end_) {
        if (!refill_input()) {
          return false;
        }
        if (next_ == end_) {
          return fail("Deflate64 data is truncated");
        }
      }
      const std::size_t count = std::min<std::size_t>(
          {static_cast<std::size_t>(end_ - next_), stored_left_, kDecodeLimit + 1 - pos_});
      std::memcpy(buffer_.get() + pos_, next_, count);
      next_ += count;
      pos_ += count;
      stored_left_ -= static_cast<std::uint32_t>(count);
    }
    if (stored_left_ == 0) {
      state_ = State::Header;
    }
    return true;
  }

  // Copies a match of `length` bytes from `distance` back.
  void copy_match(std::size_t length, std::size_t distance) {
    std::uint8_t* to = buffer_.get() + pos_;
    const std::uint8_t* from = to - distance;
    if (distance >= 8) {
      for (std::size_t i = 0; i < length; i += 8) {
        std::memcpy(to + i, from + i, 8);
      }
    } else if (distance == 1) {
      std::memset(to, *from, length);
    } else {
      for (std::size_t i = 0; i < length; ++i) {
        to[i] = from[i];
      }
    }
    pos_ += length;
  }

  bool decode_symbols() {
    const HuffmanTable& literals = *literals_;
    const HuffmanTable& distances = *distances_;
    while (pos_ <= kDecodeLimit) {
      std::uint32_t entry;
      std::uint32_t length;
      std::uint32_t distance;
      if (end_ - next_ >= 8 && padding_ == 0) {
        // Fast path: one 8-byte load gives at least 56 bits, enough for a
        // literal/length code and its extra bits; one more for the distance.
        bits_ |= load_le64(next_) << count_;
        next_ += (63 - count_) >> 3;
        count_ |= 56;
        entry = literals.lookup(bits_);
        if (((entry >> 8) & 0xFF) != kLeaf) {
          return fail("corrupt Deflate64 data: invalid literal/length code");
        }
        take(entry & 0xFF);
        const unsigned symbol = entry >> 16;
        if (symbol < 256) {
          buffer_[pos_++] = static_cast<std::uint8_t>(symbol);
          continue;
        }
        if (symbol == 256) {
          state_ = State::Header;
          return true;
        }
        const unsigned index = symbol - 257;
        if (index >= kLengthBase.size()) {
          return fail("corrupt Deflate64 data: invalid length symbol");
        }
        length = kLengthBase[index] + take(kLengthExtra[index]);
        if (end_ - next_ >= 8) {
          bits_ |= load_le64(next_) << count_;
          next_ += (63 - count_) >> 3;
          count_ |= 56;
        } else if (!need(29)) {
          return false;
        }
        entry = distances.lookup(bits_);
        if (((entry >> 8) & 0xFF) != kLeaf) {
          return fail("corrupt Deflate64 data: invalid distance code");
        }
        take(entry & 0xFF);
        const unsigned code = entry >> 16;
        distance = kDistanceBase[code] + take(kDistanceExtra[code]);
        if (overran()) {
          return fail("Deflate64 data is truncated");
        }
      } else {
        // Near the input's end: the same steps, with bits that may run out.
        if (!need(15)) {
          return false;
        }
        entry = literals.lookup(bits_);
        if (((entry >> 8) & 0xFF) != kLeaf) {
          return overran() ? fail("Deflate64 data is truncated")
                           : fail("corrupt Deflate64 data: invalid literal/length code");
        }
        take(entry & 0xFF);
        if (overran()) {
          return fail("Deflate64 data is truncated");
        }
        const unsigned symbol = entry >> 16;
        if (symbol < 256) {
          buffer_[pos_++] = static_cast<std::uint8_t>(symbol);
          continue;
        }
        if (symbol == 256) {
          state_ = State::Header;
          return true;
        }
        const unsigned index = symbol - 257;
        if (index >= kLengthBase.size()) {
          return fail("corrupt Deflate64 data: invalid length symbol");
        }
        if (!need(kLengthExtra[index] + 15u)) {
          return false;
        }
        length = kLengthBase[index] + take(kLengthExtra[index]);
        entry = distances.lookup(bits_);
        if (((entry >> 8) & 0xFF) != kLeaf) {
          return overran() ? fail("Deflate64 data is truncated")
                           : fail("corrupt Deflate64 data: invalid distance code");
        }
        take(entry & 0xFF);
        const unsigned code = entry >> 16;
        if (!need(kDistanceExtra[code])) {
          return false;
        }
        distance = kDistanceBase[code] + take(kDistanceExtra[code]);
        if (overran()) {
          return fail("Deflate64 data is truncated");
        }
      }
      if (distance > pos_) {
        return fail("corrupt Deflate64 data: distance too far back");
      }
      copy_match(length, distance);
    }
    return true;
  }

  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t pos_ = 0;     // end of the decoded bytes
  std::size_t served_ = 0;  // handed out up to here
  State state_ = State::Header;
  bool last_block_ = false;
  std::uint32_t stored_left_ = 0;

  HuffmanTable fixed_literals_;
  HuffmanTable fixed_distances_;
  HuffmanTable dynamic_literals_;
  HuffmanTable dynamic_distances_;
  HuffmanTable code_length_table_;
  const HuffmanTable* literals_ = nullptr;
  const HuffmanTable* distances_ = nullptr;

  InputWindow* input_ = nullptr;
  const std::uint8_t* next_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  std::uint64_t bits_ = 0;
  unsigned count_ = 0;
  unsigned padding_ = 0;  // zero bits supplied past the input's end
  std::optional<IoFailure> fault_;
};

}  // namespace

std::unique_ptr<Decoder> make_deflate64_decoder() { return std::make_unique<Deflate64Decoder>(); }

}  // namespace movra::packages::zip::detail
