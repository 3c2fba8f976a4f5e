// What the glove wire protocol costs per read and per frame: both splitters on
// a realistic mix and in resynchronisation, decoding a typical line and a
// snapshot, writing a payload, and publishing the pose telemetry.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench/support/allocation_counter.hpp"
#include "core/data_home/testing/temporary_home.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "core/observability/debug/recorder.hpp"
#include "core/observability/diagnostics/diagnostics_hub.hpp"
#include "core/topic/topic.hpp"
#include "glove/decoder/decoder.hpp"
#include "glove/frame_processor/frame_processor.hpp"
#include "glove/zorp/snapshot.hpp"
#include "glove/zorp/stream.hpp"
#include "glove/zorp/testing/frame_builder.hpp"

namespace {

using movra::Bytes;
using movra::ByteView;
using movra::testing::ZorpFrameBuilder;

Bytes to_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A snapshot payload with every finger valid and plausible values.
Bytes snapshot_payload(std::uint32_t sequence) {
  Bytes p(80, 0);
  p[0] = static_cast<std::uint8_t>(sequence);
  p[8] = 0x1F;
  for (std::size_t j = 0; j < 5; ++j) {
    const std::int16_t values[7] = {static_cast<std::int16_t>(100 * j), -200, 300, 30000, 1000, -2000, 3000};
    for (std::size_t k = 0; k < 7; ++k) {
      p[10 + 14 * j + 2 * k] = static_cast<std::uint8_t>(values[k] & 0xFF);
      p[11 + 14 * j + 2 * k] = static_cast<std::uint8_t>((values[k] >> 8) & 0xFF);
    }
  }
  return p;
}

// A pose line as a glove sends it, padded to `size` bytes with its line feed.
std::string pose_line(std::size_t size, int sequence) {
  std::string text = R"({"t":"p","h":"r","ts":)" + std::to_string(1000 + sequence) + R"(.125,"fsq":[)";
  for (int i = 0; i < 5; ++i) {
    text += (i == 0 ? "" : ",") + std::string("[true,") + std::to_string(12000 + 917 * i) + ",-4512," +
            std::to_string(30110 - 77 * i) + ",998765,12345,-23456,34567,0]";
  }
  text += R"(],"imu":[1,120,-340,560,-780,16384,-90])";
  if (text.size() + 2 < size) text += R"(,"pad":")" + std::string(size - text.size() - 11, 'x') + "\"";
  return text + "}\n";
}

// JSON pose lines of 500 to 800 bytes mixed with 90-byte snapshots.
Bytes realistic_direct_stream(std::size_t items) {
  std::mt19937 random(7);
  Bytes out;
  for (std::size_t i = 0; i < items; ++i) {
    const Bytes piece =
        i % 3 == 2 ? ZorpFrameBuilder::snapshot(snapshot_payload(static_cast<std::uint32_t>(i))).build()
                   : to_bytes(pose_line(500 + random() % 301, static_cast<int>(i)));
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

Bytes realistic_receiver_stream(std::size_t items) {
  Bytes out;
  for (std::size_t i = 0; i < items; ++i) {
    const Bytes frame =
        i % 8 == 7 ? ZorpFrameBuilder::reply(0x01, static_cast<std::uint8_t>(i)).payload(24, 0x11).build()
                   : ZorpFrameBuilder::snapshot(snapshot_payload(static_cast<std::uint32_t>(i)))
                         .message_class(0x03)
                         .build();
    out.insert(out.end(), frame.begin(), frame.end());
  }
  return out;
}

template <class Splitter>
std::size_t push_in_reads(Splitter& splitter, const Bytes& stream, std::size_t read) {
  std::size_t items = 0;
  for (std::size_t at = 0; at < stream.size(); at += read) {
    items += splitter.push(ByteView(stream).subspan(at, std::min(read, stream.size() - at))).size();
  }
  return items;
}

void BM_DirectSplitterRealisticMix(benchmark::State& state) {
  const Bytes stream = realistic_direct_stream(300);
  const auto read = static_cast<std::size_t>(state.range(0));
  std::size_t items = 0;
  for (auto _ : state) {
    movra::DirectStreamSplitter splitter;
    items += push_in_reads(splitter, stream, read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["items"] = benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DirectSplitterRealisticMix)->ArgName("read")->Arg(16)->Arg(256)->Arg(4096);

void BM_ZorpDeframerRealisticMix(benchmark::State& state) {
  const Bytes stream = realistic_receiver_stream(400);
  const auto read = static_cast<std::size_t>(state.range(0));
  std::size_t items = 0;
  for (auto _ : state) {
    movra::ZorpStreamDeframer deframer;
    items += push_in_reads(deframer, stream, read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["items"] = benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ZorpDeframerRealisticMix)->ArgName("read")->Arg(16)->Arg(256)->Arg(4096);

// Noise that keeps the direct splitter resynchronising with a full carry:
// "{" bytes without a line feed (0), or headers of long frames after one
// "{" so that every offset holds a frame to check (1).
Bytes resync_noise(int kind, std::size_t size) {
  Bytes noise;
  if (kind == 0) return Bytes(size, '{');
  noise.push_back('{');
  while (noise.size() < size) {
    for (std::uint8_t b : {0xA5, 0x01, 0x03, 0x10, 0x80, 0x00, 0x00, 0x02}) noise.push_back(b);
  }
  noise.resize(size);
  return noise;
}

// A splitter in resynchronisation with a carry of 4095 noise bytes.
movra::DirectStreamSplitter resynchronising_splitter(int kind) {
  movra::DirectStreamSplitter splitter;
  (void)splitter.push(ZorpFrameBuilder::snapshot(snapshot_payload(0)).broken_checksum().build());
  (void)splitter.push(resync_noise(kind, 4095));
  return splitter;
}

// The single push that costs most: one byte onto a full carry of noise.
void BM_DirectSplitterResyncWorstPush(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const Bytes one = resync_noise(kind, 4096);
  for (auto _ : state) {
    movra::DirectStreamSplitter splitter = resynchronising_splitter(kind);
    const auto start = std::chrono::steady_clock::now();
    auto items = splitter.push(ByteView(one).subspan(4095, 1));
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(items);
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
}
BENCHMARK(BM_DirectSplitterResyncWorstPush)->ArgName("frame_noise")->Arg(0)->Arg(1)->UseManualTime();

// Throughput of reads of a given size while every byte is noise.
void BM_DirectSplitterResyncThroughput(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const auto read = static_cast<std::size_t>(state.range(1));
  const Bytes noise = resync_noise(kind, 64 * 1024 + 1);
  movra::DirectStreamSplitter splitter = resynchronising_splitter(kind);
  std::size_t carried = 0;
  for (auto _ : state) {
    for (std::size_t at = 1; at + read <= noise.size(); at += read) {
      benchmark::DoNotOptimize(splitter.push(ByteView(noise).subspan(at, read)));
    }
    carried = std::max(carried, splitter.carry().size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (noise.size() - 1) / read * read));
  state.counters["carry"] = static_cast<double>(carried);
}
BENCHMARK(BM_DirectSplitterResyncThroughput)
    ->ArgNames({"frame_noise", "read"})
    ->ArgsProduct({{0, 1}, {1, 16, 512}})
    ->MinTime(0.2);

// Hostile noise against the clean stream, in small reads: nested `{"a":`
// openings before a line feed (0); a stray frame header promising 512 bytes
// followed by such openings (1); a stray header followed by flat `{x` pieces,
// each with its line feed (2); the realistic clean mix (3). The line of a
// 115200-baud link is 11.5 kB/s: every row keeps up with ten of them.
Bytes hostile_stream(int kind) {
  const Bytes header = {0xA5, 0x01, 0x03, 0x10, 0x80, 0x00, 0x00, 0x02};
  if (kind == 3) return realistic_direct_stream(300);
  Bytes unit;
  if (kind == 1 || kind == 2) unit = header;
  if (kind == 2) {
    while (unit.size() < 4000) unit.insert(unit.end(), {'{', 'x', '\n'});
  } else {
    while (unit.size() < 4000) unit.insert(unit.end(), {'{', '"', 'a', '"', ':'});
    unit.push_back('\n');
  }
  Bytes stream;
  while (stream.size() < 64 * 1024) stream.insert(stream.end(), unit.begin(), unit.end());
  return stream;
}

void BM_DirectSplitterNoise(benchmark::State& state) {
  const Bytes stream = hostile_stream(static_cast<int>(state.range(0)));
  const auto read = static_cast<std::size_t>(state.range(1));
  std::size_t items = 0;
  for (auto _ : state) {
    movra::DirectStreamSplitter splitter;
    items += push_in_reads(splitter, stream, read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["items"] = benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DirectSplitterNoise)
    ->ArgNames({"pattern", "read"})
    ->ArgsProduct({{0, 1, 2, 3}, {1, 16}})
    ->MinTime(0.2);

void report_allocations(benchmark::State& state, std::uint64_t allocations) {
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.counters["frames"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DecodeTypicalLine(benchmark::State& state) {
  const movra::GloveDecoder decoder = movra::GloveDecoder::create("glove", movra::GloveSide::Right);
  const std::string line = pose_line(0, 1);
  movra::bench::AllocationCounter counter;
  for (auto _ : state) {
    auto frame = decoder.decode_frame(line);
    if (!frame) state.SkipWithError("the line was refused");
    benchmark::DoNotOptimize(frame);
  }
  report_allocations(state, counter.stop());
  state.SetLabel(std::to_string(line.size()) + " bytes");
}
BENCHMARK(BM_DecodeTypicalLine);

// The same line read into a document by the JSON reader, nothing more: what
// the decoder is compared with.
void BM_ParseTypicalLineJson(benchmark::State& state) {
  const std::string line = pose_line(0, 1);
  movra::bench::AllocationCounter counter;
  for (auto _ : state) {
    auto document = movra::json::parse(line);
    if (!document) state.SkipWithError("the line was refused");
    benchmark::DoNotOptimize(document);
  }
  report_allocations(state, counter.stop());
  state.SetLabel(std::to_string(line.size()) + " bytes");
}
BENCHMARK(BM_ParseTypicalLineJson);

// A snapshot as the links decode it (arg 1: straight from its numbers) and
// through its JSON form (arg 0), the dearer path it is weighed against.
void BM_DecodeSnapshot(benchmark::State& state) {
  const movra::GloveDecoder decoder = movra::GloveDecoder::create("glove", movra::GloveSide::Right);
  const Bytes payload = snapshot_payload(1);
  const bool direct = state.range(0) == 1;
  movra::bench::AllocationCounter counter;
  for (auto _ : state) {
    decoder.clear_failure();
    auto decoded = direct ? decoder.decode_raw_frame(movra::read_high_rate_snapshot(payload)->frame)
                          : decoder.decode_glove_json_frame(*movra::high_rate_snapshot_to_json(payload));
    if (!decoded) state.SkipWithError("the snapshot was refused");
    benchmark::DoNotOptimize(decoded);
  }
  report_allocations(state, counter.stop());
}
BENCHMARK(BM_DecodeSnapshot)->ArgName("direct")->Arg(0)->Arg(1);

movra::GloveFeaturePayload full_payload() {
  const movra::GloveDecoder decoder = movra::GloveDecoder::create("glove", movra::GloveSide::Right);
  auto frame = decoder.decode_frame(pose_line(0, 1));
  return frame->payload;
}

// The text form (write_json) or the value form (to_json_value).
void BM_WriteFullPayload(benchmark::State& state) {
  const movra::GloveFeaturePayload payload = full_payload();
  const bool value_form = state.range(0) == 1;
  for (auto _ : state) {
    if (value_form) {
      benchmark::DoNotOptimize(payload.to_json_value());
    } else {
      movra::json::TextWriter out;
      payload.write_json(out);
      benchmark::DoNotOptimize(out);
    }
  }
}
BENCHMARK(BM_WriteFullPayload)->ArgName("value_form")->Arg(0)->Arg(1);

// Building and publishing the pose telemetry with some callback subscribers
// (latest-only, as a viewer subscribes), with the debug trace off or on.
void BM_PublishPose(benchmark::State& state) {
  const auto subscribers = static_cast<std::size_t>(state.range(0));
  const bool trace = state.range(1) == 1;
  movra::testing::TemporaryDataHome home("movra-bench-pose");
  auto buffer = movra::TopicBuffer::create(16).value();
  auto hub = std::make_shared<movra::DiagnosticsHub>(movra::DiagnosticsHub::create(buffer));
  std::shared_ptr<movra::DebugTraceRecorder> recorder;
  if (trace) {
    recorder = std::make_shared<movra::DebugTraceRecorder>(movra::DebugTraceRecorder::create(
        movra::DebugConfig{.modules = {"input"}, .detail = "full", .sample_rate = std::nullopt},
        home.path()));
  }
  const auto source = movra::SourceId::create("left").value();
  auto processor = movra::GloveFrameProcessor::create(source);
  processor.attach_runtime(
      movra::DeviceRuntimeContext{.topic_buffer = buffer, .diagnostics = hub, .debug_trace = recorder});
  auto slot = buffer
                  ->slot<movra::GloveFeatureTelemetry>(
                      movra::Topic::source(source, movra::device_telemetry_topic_key))
                  .value();
  std::vector<movra::SubscriptionHandle> handles;
  for (std::size_t i = 0; i < subscribers; ++i) {
    handles.push_back(slot->subscribe(hub, movra::DeliveryPolicy::latest_only(),
                                      movra::SubscriberCallbacks<movra::GloveFeatureTelemetry>::create(
                                          [](movra::SharedTopicSample<movra::GloveFeatureTelemetry> sample) {
                                            benchmark::DoNotOptimize(sample);
                                          })));
    handles.back().activate();
  }
  const movra::GloveFeaturePayload payload = full_payload();
  for (auto _ : state) {
    auto published = processor.publish_feature_payload(payload);
    if (!published) state.SkipWithError("publication failed");
  }
  for (auto& handle : handles) handle.unsubscribe();
  if (recorder) recorder->close();
}
BENCHMARK(BM_PublishPose)->ArgNames({"subscribers", "trace"})->ArgsProduct({{0, 1, 4}, {0, 1}});

}  // namespace
