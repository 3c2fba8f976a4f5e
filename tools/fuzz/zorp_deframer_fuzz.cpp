// Fuzzes the receiver link's deframer with reads of input-chosen sizes: every
// frame it yields decodes, and it never carries more than one frame's worth.
#include <cstddef>
#include <cstdint>

#include "glove/zorp/frame.hpp"
#include "glove/zorp/stream.hpp"
#include "tools/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using movra::fuzz::check;
  movra::ZorpStreamDeframer deframer;
  for (const auto& read : movra::fuzz::reads_of(data, size, 600)) {
    for (const auto& item : deframer.push(read)) {
      if (const auto* frame = item.frame()) {
        const auto again = movra::decode_zorp_frame(frame->raw_frame);
        check(again.has_value(), "a deframed frame decodes");
        check(*again == *frame, "a deframed frame is what its bytes say");
      }
    }
    check(deframer.carry().size() <= 265, "the deframer carries at most 265 bytes");
  }
  return 0;
}
