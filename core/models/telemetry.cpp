// Text form and reading of the telemetry meta record.
#include "core/models/telemetry.hpp"

#include "core/models/json_support.hpp"

namespace movra {

using json::FieldRule;
using json::Node;
using json::Read;
using json::RecordShape;
using json::UnknownMembers;

namespace {

// The position of an entry is the index that the switch in from_value() receives: 0 is "source", 3
// is "frame_id". Reordering this table means reordering the cases. The flag marks the members that
// must be present.
constexpr FieldRule kMetaFields[] = {
    {"source", true}, {"timestamp", true}, {"sequence", false}, {"frame_id", false}};
constexpr RecordShape kMetaShape{"struct TelemetryMeta", kMetaFields, UnknownMembers::Skip, false, ""};

}  // namespace

void TelemetryMeta::write_json(json::TextWriter& out) const {
  out.begin_object();
  out.key("source").string(source);
  out.key("timestamp").number(timestamp);
  // Tests presence, not the number: a sequence of 0 is written, an absent one is left out.
  if (sequence) out.key("sequence").number(*sequence);
  if (frame_id) out.key("frame_id").string(*frame_id);
  out.end_object();
}

std::string TelemetryMeta::to_json_text() const {
  json::TextWriter out;
  write_json(out);
  return out.take();
}

Read<TelemetryMeta> TelemetryMeta::from_value(const Node& node) {
  TelemetryMeta m;
  auto r = json::read_record(node, kMetaShape, [&](std::size_t i, const Node& v) -> Read<void> {
    switch (i) {
      case 0:
        return models_detail::assign(m.source, json::read_string(v));
      case 1:
        // The member is required, yet null passes here and becomes NaN.
        return models_detail::assign(m.timestamp, models_detail::read_time(v));
      case 2:
        return models_detail::assign(m.sequence, json::read_optional(v, json::read_u64));
      // Index 3; a further table entry without its own case would also land in frame_id.
      default:
        return models_detail::assign(m.frame_id, json::read_optional(v, json::read_string));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return m;
}

}  // namespace movra
