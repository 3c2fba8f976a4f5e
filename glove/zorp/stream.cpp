// The two stream splitters. Each push works on a view of the carried bytes
// and moves the unconsumed rest to the front once, at the end.
#include "glove/zorp/stream.hpp"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/json/reader.hpp"
#include "core/text/ascii_case.hpp"

namespace movra {
namespace {

constexpr std::uint8_t kOpenBrace = 0x7B;
constexpr std::uint8_t kLineFeed = 0x0A;

// The bytes of `carry` from `start` on, consumed front first.
class Cursor {
 public:
  explicit Cursor(Bytes& carry) : carry_(carry) {}
  ~Cursor() { carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(start_)); }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  [[nodiscard]] ByteView rest() const noexcept { return ByteView(carry_).subspan(start_); }
  [[nodiscard]] std::size_t size() const noexcept { return carry_.size() - start_; }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  [[nodiscard]] std::uint8_t operator[](std::size_t i) const noexcept { return carry_[start_ + i]; }
  void drop(std::size_t n) noexcept { start_ += std::min(n, size()); }
  void clear() noexcept { start_ = carry_.size(); }

 private:
  Bytes& carry_;
  std::size_t start_ = 0;
};

std::optional<std::size_t> find_byte(ByteView bytes, std::uint8_t byte, std::size_t from = 0) {
  if (from >= bytes.size()) return std::nullopt;
  const void* at = std::memchr(bytes.data() + from, byte, bytes.size() - from);
  if (at == nullptr) return std::nullopt;
  return static_cast<std::size_t>(static_cast<const std::uint8_t*>(at) - bytes.data());
}

// A whole strict frame at the front of `bytes` that decode_zorp_frame takes.
bool complete_frame_at(ByteView bytes) {
  if (bytes.size() < kZorpHeaderSize || bytes[0] != kZorpPreambleFirst || bytes[1] != kZorpPreambleSecond) {
    return false;
  }
  const std::size_t n = zorp_length_field(bytes);
  if (n > ZORP_MAX_PAYLOAD_SIZE || bytes.size() < n + kZorpFrameOverhead) return false;
  // With the preamble and the length checked, decoding can only fail on the
  // checksum; checking it alone spares the error text on every offset.
  return zorp_checksum_matches(bytes.first(n + kZorpFrameOverhead));
}

ZorpDeframedItem discarded() { return ZorpDeframedItem{ZorpDeframedItem::Discarded{}}; }
DirectStreamItem malformed() { return DirectStreamItem{DirectStreamItem::Malformed{}}; }

// Index of the next "{" or 0xA5 from index 1 on, or the whole size.
std::size_t next_item_start(ByteView bytes) {
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    if (bytes[i] == kOpenBrace || bytes[i] == kZorpPreambleFirst) return i;
  }
  return bytes.size();
}

bool is_json_space(std::uint8_t c) { return text::is_json_whitespace(static_cast<char>(c)); }

// What every text that parses as one object and white space has: brackets
// that pair up outside strings, nesting under the reader's limit, and the
// object's own closing brace followed by white space alone. One pass without
// allocation or exceptions, so noise (nearly always refused here) never
// reaches the reader, whose faults cost many times a success.
bool may_be_one_object(ByteView piece) {
  std::bitset<json::kMaxNesting> braces;  // per open level: a "{" (set) or a "["
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const std::uint8_t c = piece[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      } else if (c < 0x20) {
        return false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (depth + 1 >= json::kMaxNesting) return false;
      braces[depth++] = c == '{';
    } else if (c == '}' || c == ']') {
      if (depth == 0 || braces[depth - 1] != (c == '}')) return false;
      if (--depth == 0) {
        for (std::size_t k = i + 1; k < piece.size(); ++k) {
          if (!is_json_space(piece[k])) return false;
        }
        return true;
      }
    }
  }
  return false;
}

// Exactly one JSON value followed by nothing but white space.
bool parses_as_one_json_value(ByteView line) {
  if (!may_be_one_object(line)) return false;
  const std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
  return json::parse(text).has_value();
}

}  // namespace

std::vector<ZorpDeframedItem> ZorpStreamDeframer::push(ByteView bytes) {
  carry_.insert(carry_.end(), bytes.begin(), bytes.end());
  std::vector<ZorpDeframedItem> items;
  Cursor cursor(carry_);
  while (!cursor.empty()) {
    const auto start = find_byte(cursor.rest(), kZorpPreambleFirst);
    if (!start) {
      cursor.clear();
      items.push_back(discarded());
      break;
    }
    if (*start > 0) {
      cursor.drop(*start);
      items.push_back(discarded());
    }
    if (cursor.size() < kZorpHeaderSize) break;
    if (cursor[1] != kZorpPreambleSecond) {
      cursor.drop(1);
      items.push_back(discarded());
      continue;
    }
    const std::size_t n = zorp_length_field(cursor.rest());
    if (n > ZORP_MAX_PAYLOAD_SIZE) {
      cursor.drop(1);
      items.push_back(discarded());
      continue;
    }
    if (cursor.size() >= n + kZorpFrameOverhead) {
      auto frame = decode_zorp_frame(cursor.rest().first(n + kZorpFrameOverhead));
      if (frame) {
        cursor.drop(n + kZorpFrameOverhead);
        items.push_back(ZorpDeframedItem{std::move(*frame)});
      } else {
        cursor.drop(1);
        items.push_back(discarded());
      }
      continue;
    }
    // The frame at the front is incomplete. A whole frame lying further on
    // means its header was corrupt: resume there rather than wait for bytes
    // that belong to that later frame.
    const ByteView rest = cursor.rest();
    std::optional<std::size_t> later;
    for (std::size_t j = 1; j < rest.size(); ++j) {
      if (rest[j] == kZorpPreambleFirst && complete_frame_at(rest.subspan(j))) {
        later = j;
        break;
      }
    }
    if (!later) break;
    cursor.drop(*later);
    items.push_back(discarded());
  }
  return items;
}

void DirectStreamSplitter::ResyncScan::drop_front(std::size_t n) {
  if (n == 0) return;  // the usual wait: nothing before the candidate kept
  const auto shift = [n](std::vector<std::size_t>& offsets, std::size_t from) {
    std::size_t kept = 0;
    for (std::size_t k = from; k < offsets.size(); ++k) {
      if (offsets[k] >= n) offsets[kept++] = offsets[k] - n;
    }
    offsets.resize(kept);
  };
  scanned = scanned > n ? scanned - n : 0;
  if (complete_json) complete_json = *complete_json >= n ? std::optional(*complete_json - n) : std::nullopt;
  shift(open_braces, first_open);
  first_open = 0;
  shift(frames, 0);
}

// Each push scans only the bytes it brought: a "{" is judged once, when the
// first line feed after it arrives (or given up once 4096 bytes follow it
// without one), and a frame header once its bytes are all there.
DirectStreamSplitter::ResyncStep DirectStreamSplitter::resynchronise(ByteView bytes) {
  ResyncScan& scan = scan_;
  for (std::size_t i = scan.scanned; i < bytes.size(); ++i) {
    const std::uint8_t b = bytes[i];
    if (b == kLineFeed) {
      // Every piece ending at this line feed ends as it does: an object
      // needs its closing brace there, before white space alone.
      std::size_t last = i;
      while (last > 0 && is_json_space(bytes[last - 1])) --last;
      const bool closes = last > 0 && bytes[last - 1] == '}';
      for (std::size_t k = scan.first_open; closes && k < scan.open_braces.size() && !scan.complete_json;
           ++k) {
        const std::size_t j = scan.open_braces[k];
        if (i - j <= kDirectJsonLineLimit - 1 && parses_as_one_json_value(bytes.subspan(j, i - j + 1))) {
          scan.complete_json = j;
        }
      }
      scan.open_braces.clear();
      scan.first_open = 0;
    } else if (b == kOpenBrace) {
      scan.open_braces.push_back(i);
    } else if (b == kZorpPreambleFirst) {
      scan.frames.push_back(i);
    }
  }
  scan.scanned = bytes.size();
  while (scan.first_open < scan.open_braces.size() &&
         bytes.size() - scan.open_braces[scan.first_open] > kDirectJsonLineLimit) {
    ++scan.first_open;
  }

  std::size_t kept = 0;
  for (const std::size_t j : scan.frames) {
    const ByteView from = bytes.subspan(j);
    if (from.size() < kZorpHeaderSize) {
      scan.frames[kept++] = j;
      continue;
    }
    if (from[1] != kZorpPreambleSecond) continue;
    const std::size_t n = zorp_length_field(from);
    if (n > kDirectFrameLengthLimit) continue;
    if (from.size() < n + kZorpFrameOverhead) {
      scan.frames[kept++] = j;
      continue;
    }
    // The first valid frame wins over whatever lies before it.
    if (zorp_checksum_matches(from.first(n + kZorpFrameOverhead))) {
      scan_ = ResyncScan{};
      return {Resync::Resume, j};
    }
  }
  scan.frames.resize(kept);

  const std::optional<std::size_t> partial_frame =
      scan.frames.empty() ? std::nullopt : std::optional(scan.frames.front());
  const std::optional<std::size_t> partial_json = scan.first_open < scan.open_braces.size()
                                                      ? std::optional(scan.open_braces[scan.first_open])
                                                      : std::nullopt;
  if (scan.complete_json && (!partial_frame || *partial_frame > *scan.complete_json)) {
    const std::size_t at = *scan.complete_json;
    scan_ = ResyncScan{};
    return {Resync::Resume, at};
  }
  std::optional<std::size_t> keep_from;
  if (partial_frame && (!partial_json || *partial_json > *partial_frame)) {
    keep_from = partial_frame;
  } else if (partial_json) {
    keep_from = partial_json;
  }
  if (!keep_from) {
    scan_ = ResyncScan{};
    return {Resync::Wait, bytes.size()};
  }
  scan.drop_front(*keep_from);
  return {Resync::Wait, *keep_from};
}

std::vector<DirectStreamItem> DirectStreamSplitter::push(ByteView bytes) {
  carry_.insert(carry_.end(), bytes.begin(), bytes.end());
  std::vector<DirectStreamItem> items;
  Cursor cursor(carry_);
  while (!cursor.empty()) {
    if (resynchronising_) {
      const ResyncStep step = resynchronise(cursor.rest());
      cursor.drop(step.drop);
      if (step.next == Resync::Wait) break;
      resynchronising_ = false;
      line_searched_ = 0;
    }
    if (cursor.empty()) break;
    const ByteView rest = cursor.rest();
    if (rest[0] == kOpenBrace) {
      const auto feed = find_byte(rest, kLineFeed, line_searched_);
      if (feed && *feed <= kDirectJsonLineLimit - 1) {
        items.push_back(
            DirectStreamItem{DirectStreamItem::JsonLine{Bytes(rest.begin(), rest.begin() + *feed + 1)}});
        cursor.drop(*feed + 1);
        line_searched_ = 0;
      } else if (feed || rest.size() > kDirectJsonLineLimit) {
        cursor.drop(next_item_start(rest));
        line_searched_ = 0;
        items.push_back(malformed());
      } else {
        line_searched_ = rest.size();
        break;  // a line still arriving
      }
      continue;
    }
    line_searched_ = 0;
    if (rest[0] == kZorpPreambleFirst) {
      if (rest.size() < kZorpHeaderSize) break;
      if (rest[1] != kZorpPreambleSecond) {
        cursor.drop(1);
        items.push_back(malformed());
        continue;
      }
      const std::size_t n = zorp_length_field(rest);
      if (n > kDirectFrameLengthLimit) {
        cursor.drop(1);
        items.push_back(malformed());
        continue;
      }
      if (rest.size() < n + kZorpFrameOverhead) break;
      const ByteView frame = rest.first(n + kZorpFrameOverhead);
      if (!zorp_checksum_matches(frame)) {
        cursor.drop(1);
        resynchronising_ = true;
        scan_ = ResyncScan{};
        items.push_back(malformed());
        continue;
      }
      if (frame[2] == snapshot_message_class && frame[3] == snapshot_channel && n == kSnapshotPayloadSize &&
          frame[4] == snapshot_code) {
        items.push_back(DirectStreamItem{DirectStreamItem::Snapshot{
            Bytes(frame.begin() + kZorpHeaderSize, frame.begin() + kZorpHeaderSize + n),
            Bytes(frame.begin(), frame.end())}});
      }
      // Any other valid frame is not for this link's consumers: dropped
      // without a marker.
      cursor.drop(frame.size());
    } else {
      cursor.drop(next_item_start(rest));
      items.push_back(malformed());
    }
  }
  return items;
}

}  // namespace movra
