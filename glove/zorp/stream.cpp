// The two stream splitters. Each push works on a view of the carried bytes
// and moves the unconsumed rest to the front once, at the end.
#include "glove/zorp/stream.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "core/json/reader.hpp"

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
  const auto it = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), byte);
  if (it == bytes.end()) return std::nullopt;
  return static_cast<std::size_t>(it - bytes.begin());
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

// Exactly one JSON value followed by nothing but white space.
bool parses_as_one_json_value(ByteView line) {
  const std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
  return json::parse(text).has_value();
}

enum class Resync { Resume, Wait };

// The resynchronisation scan of the direct splitter: trims `cursor` to where
// the stream can resume (or to what may still become an item) and says
// whether to go on now.
Resync resynchronise(Cursor& cursor, bool& resynchronising) {
  const ByteView bytes = cursor.rest();
  std::optional<std::size_t> complete_json;
  std::optional<std::size_t> partial_frame;
  std::optional<std::size_t> partial_json;
  // The first line feed at or after the offset being looked at. Searching
  // afresh from every "{" made a carry of "{" noise cost its square on
  // every push; the search only ever moves forward, so the whole scan reads
  // each byte once for line feeds.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t next_feed = 0;
  bool next_feed_known = false;
  auto feed_from = [&](std::size_t j) -> std::optional<std::size_t> {
    if (!next_feed_known || (next_feed != kNone && next_feed < j)) {
      next_feed = find_byte(bytes, kLineFeed, j).value_or(kNone);
      next_feed_known = true;
    }
    if (next_feed == kNone) return std::nullopt;
    return next_feed - j;
  };
  for (std::size_t j = 0; j < bytes.size(); ++j) {
    const ByteView from = bytes.subspan(j);
    if (bytes[j] == kOpenBrace) {
      const auto feed = feed_from(j);
      if (feed) {
        if (*feed <= kDirectJsonLineLimit - 1 && !complete_json &&
            parses_as_one_json_value(from.first(*feed + 1))) {
          complete_json = j;
        }
      } else if (from.size() <= kDirectJsonLineLimit && !partial_json) {
        partial_json = j;
      }
    } else if (bytes[j] == kZorpPreambleFirst) {
      if (from.size() < kZorpHeaderSize) {
        if (!partial_frame) partial_frame = j;
        continue;
      }
      if (from[1] != kZorpPreambleSecond) continue;
      const std::size_t n = zorp_length_field(from);
      if (n > kDirectFrameLengthLimit) continue;
      if (from.size() < n + kZorpFrameOverhead) {
        if (!partial_frame) partial_frame = j;
        continue;
      }
      if (zorp_checksum_matches(from.first(n + kZorpFrameOverhead))) {
        cursor.drop(j);
        resynchronising = false;
        return Resync::Resume;
      }
    }
  }
  if (complete_json && (!partial_frame || *partial_frame > *complete_json)) {
    cursor.drop(*complete_json);
    resynchronising = false;
    return Resync::Resume;
  }
  if (partial_frame && (!partial_json || *partial_json > *partial_frame)) {
    cursor.drop(*partial_frame);
    return Resync::Wait;
  }
  if (partial_json) {
    cursor.drop(*partial_json);
    return Resync::Wait;
  }
  cursor.clear();
  return Resync::Wait;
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

std::vector<DirectStreamItem> DirectStreamSplitter::push(ByteView bytes) {
  carry_.insert(carry_.end(), bytes.begin(), bytes.end());
  std::vector<DirectStreamItem> items;
  Cursor cursor(carry_);
  while (!cursor.empty()) {
    if (resynchronising_ && resynchronise(cursor, resynchronising_) == Resync::Wait) break;
    if (cursor.empty()) break;
    const ByteView rest = cursor.rest();
    if (rest[0] == kOpenBrace) {
      const auto feed = find_byte(rest, kLineFeed);
      if (feed && *feed <= kDirectJsonLineLimit - 1) {
        items.push_back(
            DirectStreamItem{DirectStreamItem::JsonLine{Bytes(rest.begin(), rest.begin() + *feed + 1)}});
        cursor.drop(*feed + 1);
      } else if (feed || rest.size() > kDirectJsonLineLimit) {
        cursor.drop(next_item_start(rest));
        items.push_back(malformed());
      } else {
        break;  // a line still arriving
      }
    } else if (rest[0] == kZorpPreambleFirst) {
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
