// Fuzzes the snapshot path: each 80 bytes of the input converted to a glove
// frame and decoded on one decoder per hand, as the links do.
#include <cstddef>
#include <cstdint>

#include "glove/decoder/decoder.hpp"
#include "glove/zorp/snapshot.hpp"
#include "tools/fuzz/glove_payload_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const movra::GloveDecoder right = movra::GloveDecoder::create("fuzz", movra::GloveSide::Right);
  const movra::GloveDecoder left = movra::GloveDecoder::create("fuzz", movra::GloveSide::Left);
  for (std::size_t at = 0; at < size; at += movra::high_rate_snapshot_size) {
    const std::size_t n =
        size - at < movra::high_rate_snapshot_size ? size - at : movra::high_rate_snapshot_size;
    const auto frame = movra::high_rate_snapshot_to_json(movra::ByteView(data + at, n));
    movra::fuzz::check(frame.has_value() == (n == movra::high_rate_snapshot_size && data[at + 9] <= 1),
                       "a snapshot converts exactly when it has 80 bytes and a known side");
    if (!frame) continue;
    const movra::GloveDecoder& decoder = data[at + 9] == 1 ? left : right;
    decoder.clear_failure();
    const auto payload = decoder.decode_glove_json_frame(*frame);
    if (payload) movra::fuzz::check_payload(*payload);
  }
  return 0;
}
