// Fuzzes the direct link's splitter with reads of input-chosen sizes: lines
// and snapshots are whole, and the carry stays within one line.
#include <cstddef>
#include <cstdint>

#include "glove/zorp/frame.hpp"
#include "glove/zorp/stream.hpp"
#include "tools/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using movra::fuzz::check;
  // One splitter takes the whole input, so a line or snapshot may begin in one read and end in a
  // later one.
  movra::DirectStreamSplitter splitter;
  // Reads run up to 5000 bytes, past the 4096-byte limit on a line, so one read can exceed what
  // the splitter may carry.
  for (const auto& read : movra::fuzz::reads_of(data, size, 5000)) {
    for (const auto& item : splitter.push(read)) {
      if (const auto* line = item.json_line()) {
        check(!line->bytes.empty() && line->bytes.front() == '{', "a line starts with {");
        check(line->bytes.back() == '\n', "a line ends with its line feed");
        check(line->bytes.size() <= 4096, "a line is at most 4096 bytes");
      } else if (const auto* snapshot = item.snapshot()) {
        const auto frame = movra::decode_zorp_frame(snapshot->raw_frame);
        // check() aborts on failure, so the dereferences below never touch an empty result.
        check(frame.has_value(), "a snapshot frame decodes");
        check(frame->message_class == 0x03 && frame->channel == 0x10 && frame->code == 0x80,
              "a snapshot is a high-rate notification");
        check(frame->payload == snapshot->payload && snapshot->payload.size() == 80,
              "a snapshot's payload is its frame's 80 bytes");
      }
    }
    // Tested after each read, once its items are out, not just at the end of the input.
    check(splitter.carry().size() <= 4096, "the splitter carries at most 4096 bytes");
  }
  return 0;
}
