#pragma once
// Incremental splitters of a glove link's byte stream. A serial read yields
// any slice of the stream; each push appends it to the carried rest and
// returns the items it completes, in stream order. Neither splitter fails:
// bytes that cannot be used are skipped and show as one marker per skip.
//
//  - ZorpStreamDeframer: the receiver link, nothing but Zorp frames.
//  - DirectStreamSplitter: the direct glove link, newline-terminated JSON
//    lines mixed with Zorp high-rate snapshot frames.
//
// Each splitter belongs to one broker thread; no locking.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "glove/zorp/frame.hpp"

namespace movra {

struct ZorpDeframedItem {
  // One resynchronisation step dropped bytes.
  struct Discarded {
    bool operator==(const Discarded&) const = default;
  };
  std::variant<ZorpFrame, Discarded> value;

  [[nodiscard]] const ZorpFrame* frame() const noexcept { return std::get_if<ZorpFrame>(&value); }
  [[nodiscard]] bool discarded() const noexcept { return std::holds_alternative<Discarded>(value); }
  bool operator==(const ZorpDeframedItem&) const = default;
};

class ZorpStreamDeframer {
 public:
  std::vector<ZorpDeframedItem> push(ByteView bytes);

  // Received and not yet consumed: at most 265 bytes between pushes.
  [[nodiscard]] const Bytes& carry() const noexcept { return carry_; }

 private:
  Bytes carry_;
};

// The direct link's limits: a JSON line with its line feed, and the largest
// length field of a frame (a snapshot's is 80).
inline constexpr std::size_t kDirectJsonLineLimit = 4096;
inline constexpr std::size_t kDirectFrameLengthLimit = 512;
// What makes a frame a HighRateSnapshot notification.
inline constexpr std::uint8_t snapshot_message_class = 0x03;
inline constexpr std::uint8_t snapshot_channel = 0x10;
inline constexpr std::uint8_t snapshot_code = 0x80;
inline constexpr std::size_t kSnapshotPayloadSize = 80;

struct DirectStreamItem {
  // From its opening "{" through its line feed; not parsed here.
  struct JsonLine {
    Bytes bytes;
    bool operator==(const JsonLine&) const = default;
  };
  // A checksum-valid snapshot frame: its 80 payload bytes and all 90.
  struct Snapshot {
    Bytes payload;
    Bytes raw_frame;
    bool operator==(const Snapshot&) const = default;
  };
  // Bytes were dropped because they could not start or complete an item.
  struct Malformed {
    bool operator==(const Malformed&) const = default;
  };
  std::variant<JsonLine, Snapshot, Malformed> value;

  [[nodiscard]] const JsonLine* json_line() const noexcept { return std::get_if<JsonLine>(&value); }
  [[nodiscard]] const Snapshot* snapshot() const noexcept { return std::get_if<Snapshot>(&value); }
  [[nodiscard]] bool malformed() const noexcept { return std::holds_alternative<Malformed>(value); }
  bool operator==(const DirectStreamItem&) const = default;
};

class DirectStreamSplitter {
 public:
  std::vector<DirectStreamItem> push(ByteView bytes);

  [[nodiscard]] const Bytes& carry() const noexcept { return carry_; }
  // Set by a frame with a bad checksum; cleared where a valid frame or a
  // complete, parsable JSON line lets the stream resume.
  [[nodiscard]] bool resynchronising() const noexcept { return resynchronising_; }

 private:
  // What the resynchronisation scan learnt of the carry so far, so that each
  // push looks only at its new bytes and no piece between a "{" and its line
  // feed is ever parsed twice. Offsets count from the front of the carry.
  struct ResyncScan {
    std::size_t scanned = 0;
    std::optional<std::size_t> complete_json;  // the first parsable line
    std::vector<std::size_t> open_braces;      // "{" after the last line feed
    std::size_t first_open = 0;                // those before it are too far from any
    std::vector<std::size_t> frames;           // 0xA5 still short of bytes
    void drop_front(std::size_t n);
  };
  enum class Resync : std::uint8_t { Resume, Wait };
  // Given the carried bytes: where to resume, or how many front bytes to
  // drop before waiting for more (all of them when nothing may become an item).
  struct ResyncStep {
    Resync next;
    std::size_t drop;
  };
  ResyncStep resynchronise(ByteView bytes);

  Bytes carry_;
  bool resynchronising_ = false;
  ResyncScan scan_;
  // Outside resynchronisation, with a "{" at the front still waiting for its
  // line feed: the bytes from the front already known to hold none.
  std::size_t line_searched_ = 0;
};

}  // namespace movra
