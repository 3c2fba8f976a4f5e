// Fuzzes the glove decoder with the lines of one input decoded in turn on one
// decoder (so the finger history is in play): nothing throws, and every
// accepted frame carries finite positions and unit quaternions. A line the
// link routes as a pose line without parsing it must be one.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json/reader.hpp"
#include "glove/decoder/decoder.hpp"
#include "tools/fuzz/glove_payload_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const movra::GloveDecoder decoder = movra::GloveDecoder::create("fuzz", movra::GloveSide::Right);
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t feed = rest.find('\n');
    const std::string_view line = rest.substr(0, feed == std::string_view::npos ? rest.size() : feed + 1);
    rest.remove_prefix(line.size());
    if (movra::is_fixed_shape_pose_line(line)) {
      const auto parsed = movra::json::parse(line);
      movra::fuzz::check(parsed && parsed->is_object(), "a fixed-shape pose line is a JSON object");
      const auto* type = movra::json::find_member(*parsed, "t");
      movra::fuzz::check(
          type != nullptr && *type == "p" && movra::json::find_member(*parsed, "type") == nullptr,
          "a fixed-shape pose line has \"t\" \"p\" and no \"type\"");
    }
    const auto decoded = decoder.decode_frame(line);
    movra::fuzz::check(decoded.has_value() != decoder.last_failure_reason().has_value(),
                       "a failure reason exactly when refused");
    if (decoded) movra::fuzz::check_payload(decoded->payload);
  }
  return 0;
}
