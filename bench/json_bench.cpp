// Parse and write of a typical glove pose line: the project's JSON reader and
// writer against nlohmann-json's own on the same text, and the reader on the
// line cut short.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"

namespace {

const std::string& pose_line() {
  static const std::string line = [] {
    std::string s =
        R"({"glove_id":"GL-0001","hand":"left","timestamp":12345.678901,"seq":48213,)"
        R"("root":{"position":[0.012345,-0.234567,1.045678],"quaternion_xyzw":[0.0012,-0.7071,0.0034,0.7071]},)"
        R"("fingers":[)";
    const char* names[] = {"thumb", "index", "middle", "ring", "pinky"};
    for (int i = 0; i < 5; ++i) {
      if (i) s += ",";
      s += R"({"name":")";
      s += names[i];
      s +=
          R"(","position":[0.031415,-0.027182,0.016180],"quaternion_xyzw":[0.1234,-0.5678,0.2345,0.7654],"valid":true})";
    }
    s += R"(],"hold_mask":0,"quality_mask":31})";
    return s;
  }();
  return line;
}

void BM_ParseMovra(benchmark::State& state) {
  const std::string& text = pose_line();
  for (auto _ : state) {
    auto v = movra::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseMovra);

// The same line cut short, as noise on a link produces it: a refused text
// should cost no more than an accepted one, in sanitizer builds too.
void BM_ParseMovraRefused(benchmark::State& state) {
  const std::string text = pose_line().substr(0, pose_line().size() - 8);
  for (auto _ : state) {
    auto v = movra::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseMovraRefused);

void BM_ParseNlohmann(benchmark::State& state) {
  const std::string& text = pose_line();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseNlohmann);

void BM_WriteMovra(benchmark::State& state) {
  const auto value = *movra::json::parse(pose_line());
  for (auto _ : state) {
    auto s = movra::json::to_compact(value);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_WriteMovra);

void BM_WriteNlohmann(benchmark::State& state) {
  const auto value = *movra::json::parse(pose_line());
  for (auto _ : state) {
    auto s = value.dump();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_WriteNlohmann);

}  // namespace
