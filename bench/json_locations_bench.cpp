// Reading large texts: the plain reader, the reader that also keeps every
// value's position, and the strict record reader on top of it, side by side
// at 1 MB and 2 MB, so a cost that grows faster than the text shows at once.
#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/reader.hpp"
#include "core/json/record.hpp"

// Arrays of a million values grow vectors beyond glibc's largest mmap
// threshold, so every iteration pays fresh page faults for them, in every
// reader alike. To see the readers rather than the allocator, run with
// GLIBC_TUNABLES=glibc.malloc.mmap_threshold=268435456.
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// "[0,0,0,...]" of about `bytes` bytes, over many lines as a pretty writer
// would break it.
std::string zero_array(std::size_t bytes) {
  std::string s = "[";
  while (s.size() < bytes) {
    s += "0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,\n";
  }
  s += "0]";
  return s;
}

// An array of capture-action-like records of about `bytes` bytes.
std::string action_records(std::size_t bytes) {
  std::string s = "[\n";
  for (std::size_t i = 0; s.size() < bytes; ++i) {
    if (i) s += ",\n";
    s += R"(  {"action": "confirm", "request_id": "request-)" + std::to_string(i) + R"(", "stage_id": null})";
  }
  s += "\n]";
  return s;
}

struct Action {
  std::size_t action = 0;
  std::optional<std::string> request_id;
  std::optional<std::string> stage_id;
};

constexpr std::array<std::string_view, 4> kActionNames = {"confirm", "retry", "skip", "cancel"};
constexpr std::array<movra::json::FieldRule, 3> kActionFields = {{
    {"action", true},
    {"request_id", false},
    {"stage_id", false},
}};
constexpr movra::json::RecordShape kActionShape{"struct CaptureAction", kActionFields,
                                                movra::json::UnknownMembers::Refuse, true,
                                                "struct CaptureAction with 3 elements"};

movra::json::Read<Action> read_action(const movra::json::Node& node) {
  Action a;
  auto r = movra::json::read_record(node, kActionShape, [&](std::size_t field, const movra::json::Node& n) {
    switch (field) {
      case 0: {
        auto v = movra::json::read_variant(n, kActionNames, "variant identifier");
        if (!v) return movra::json::Read<void>(std::unexpected(v.error()));
        a.action = *v;
        return movra::json::Read<void>();
      }
      default: {
        auto v = movra::json::read_optional(n, movra::json::read_string);
        if (!v) return movra::json::Read<void>(std::unexpected(v.error()));
        (field == 1 ? a.request_id : a.stage_id) = std::move(*v);
        return movra::json::Read<void>();
      }
    }
  });
  if (!r) return std::unexpected(r.error());
  return a;
}

const std::string& text_of(int kind, std::size_t mib) {
  static std::array<std::array<std::string, 3>, 2> cache;
  std::string& t = cache[static_cast<std::size_t>(kind)][mib];
  if (t.empty()) t = kind == 0 ? zero_array(mib * kMiB) : action_records(mib * kMiB);
  return t;
}

void BM_Parse(benchmark::State& state) {
  const std::string& text =
      text_of(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    auto v = movra::json::parse(text);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseWithLocations(benchmark::State& state) {
  const std::string& text =
      text_of(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    auto v = movra::json::parse_with_locations(text);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The strict reader: the text parsed with locations and read as a list of
// records (capture actions) or of unsigned numbers (the zero array).
void BM_StrictRead(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const std::string& text = text_of(kind, static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    if (kind == 0) {
      auto v = movra::json::read_text(
          text, [](const movra::json::Node& n) { return movra::json::read_list(n, movra::json::read_u32); });
      if (!v) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(v);
    } else {
      auto v = movra::json::read_text(
          text, [](const movra::json::Node& n) { return movra::json::read_list(n, read_action); });
      if (!v) state.SkipWithError("read failed");
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Arguments: text kind (0 the zero array, 1 the action records) and size in MiB.
void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kind", "mib"});
  for (int kind : {0, 1}) {
    for (int mib : {1, 2}) b->Args({kind, mib});
  }
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Parse)->Apply(Sizes);
BENCHMARK(BM_ParseWithLocations)->Apply(Sizes);
BENCHMARK(BM_StrictRead)->Apply(Sizes);

}  // namespace
