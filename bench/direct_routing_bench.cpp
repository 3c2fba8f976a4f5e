// What the direct broker spends per byte of a glove's stream: splitting and
// routing a mix of pose lines and snapshot frames, beside the bare splitter
// on the same bytes, so the routing's share shows directly.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

#include "glove/serial/direct/broker/routing.hpp"
#include "glove/serial/testing/glove_simulator.hpp"
#include "glove/zorp/frame.hpp"
#include "glove/zorp/stream.hpp"

namespace movra {
namespace {

// 100 pose lines with a snapshot frame after every fourth, cut into the
// 512-byte reads a serial port gives.
std::vector<Bytes> mixed_stream_chunks(std::size_t* items) {
  Bytes stream;
  *items = 0;
  for (int i = 0; i < 100; ++i) {
    const std::string line =
        testing::simulated_pose_line(GloveSide::Right, i * 0.01, (i % 10) / 10.0, i % 2 == 0);
    stream.insert(stream.end(), line.begin(), line.end());
    ++*items;
    if (i % 4 == 3) {
      Bytes payload(kSnapshotPayloadSize, static_cast<std::uint8_t>(i));
      payload[0] = 0;  // a valid side byte
      const Bytes frame = encode_zorp_frame(snapshot_message_class, snapshot_channel, snapshot_code,
                                            static_cast<std::uint8_t>(i), payload);
      stream.insert(stream.end(), frame.begin(), frame.end());
      ++*items;
    }
  }
  std::vector<Bytes> chunks;
  for (std::size_t at = 0; at < stream.size(); at += 512) {
    chunks.emplace_back(stream.begin() + at, stream.begin() + std::min(stream.size(), at + 512));
  }
  return chunks;
}

std::size_t total_bytes(const std::vector<Bytes>& chunks) {
  std::size_t n = 0;
  for (const Bytes& chunk : chunks) n += chunk.size();
  return n;
}

void BM_DirectSplitterAlone(benchmark::State& state) {
  std::size_t items = 0;
  const auto chunks = mixed_stream_chunks(&items);
  std::size_t seen = 0;
  for (auto _ : state) {
    DirectStreamSplitter splitter;
    for (const Bytes& chunk : chunks) {
      auto out = splitter.push(chunk);
      seen += out.size();
      benchmark::DoNotOptimize(out);
    }
  }
  if (seen != items * state.iterations()) state.SkipWithError("the splitter lost items");
  state.SetBytesProcessed(static_cast<std::int64_t>(total_bytes(chunks) * state.iterations()));
  state.SetItemsProcessed(static_cast<std::int64_t>(items * state.iterations()));
}
BENCHMARK(BM_DirectSplitterAlone);

void BM_DirectSplitAndRoute(benchmark::State& state) {
  std::size_t items = 0;
  const auto chunks = mixed_stream_chunks(&items);
  auto [queues, receivers] = make_direct_broker_queues();
  std::atomic<std::uint64_t> epoch{1};
  PendingSlot pending;
  std::size_t delivered = 0;
  for (auto _ : state) {
    DirectStreamSplitter splitter;
    for (const Bytes& chunk : chunks) {
      for (DirectStreamItem& item : splitter.push(chunk)) {
        route_stream_item(std::move(item), RoutingTarget{epoch, pending, queues}, RoutingMode::Tolerant);
      }
      // The receive thread's share: keep the queue from filling.
      while (receivers.telemetry.try_recv()) ++delivered;
    }
  }
  if (delivered != items * state.iterations()) state.SkipWithError("routing dropped items");
  state.SetBytesProcessed(static_cast<std::int64_t>(total_bytes(chunks) * state.iterations()));
  state.SetItemsProcessed(static_cast<std::int64_t>(items * state.iterations()));
}
BENCHMARK(BM_DirectSplitAndRoute);

}  // namespace
}  // namespace movra
