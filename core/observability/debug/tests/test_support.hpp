#pragma once
// Shared fixtures of the debug trace tests: a real temporary data home, a
// recording console, a clock tests can set, and stand-in payloads with their
// probes (the real payloads belong to later subsystems).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/json/reader.hpp"
#include "core/observability/debug/debug_trace.hpp"
#include "platform/clock.hpp"
#include "platform/testing/console.hpp"
#include "platform/testing/files.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::debug_test {

// Monotonic time set by the test; the wall clock as set too.
class ManualClock final : public platform::ClockSource {
 public:
  double monotonic_seconds() const override { return monotonic_.load(); }
  std::int64_t wall_clock_unix_ns() const override { return wall_.load(); }
  void set_monotonic(double seconds) { monotonic_.store(seconds); }
  void set_wall(std::int64_t ns) { wall_.store(ns); }

 private:
  std::atomic<double> monotonic_{1000.0};
  std::atomic<std::int64_t> wall_{1'700'000'000'000'000'000};
};

// The real monotonic clock with a wall clock fixed by the test, so session
// names can be predicted while the writer keeps real time.
class FixedWallClock final : public platform::ClockSource {
 public:
  explicit FixedWallClock(std::int64_t wall_ns) : wall_(wall_ns) {}
  double monotonic_seconds() const override { return platform::system_clock_source().monotonic_seconds(); }
  std::int64_t wall_clock_unix_ns() const override { return wall_; }

 private:
  std::int64_t wall_;
};

using movra::platform::testing::read_file;

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline json::Value parse_json(const std::string& text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : json::Value();
}

// The lines of a record file, each parsed; every line must end in "\n".
inline std::vector<json::Value> read_records(const std::filesystem::path& path) {
  const std::string text = read_file(path);
  std::vector<json::Value> records;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "unterminated line in " << path;
    if (end == std::string::npos) break;
    records.push_back(parse_json(text.substr(start, end - start)));
    start = end + 1;
  }
  return records;
}

inline std::vector<std::string> sorted_entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A fresh data home per test, removed afterwards.
class DataHomeTest : public ::testing::Test {
 protected:
  std::filesystem::path logs_dir() const { return data_root_ / "logs"; }

  // A recorder printing into `console_`.
  DebugTraceRecorder make_recorder(DebugConfig config = {}) {
    return DebugTraceRecorder::create(config, data_root_, DebugTraceTerminalSink::create(1.0, console_));
  }

  std::filesystem::path session_dir(const DebugTraceRecorder& recorder) const {
    return recorder.runtime()->directory;
  }

  json::Value summary_of(const DebugTraceRecorder& recorder) const {
    return parse_json(read_file(session_dir(recorder) / "summary.json"));
  }

  const platform::testing::TemporaryFolder home_{"movra-debug"};
  std::filesystem::path data_root_ = home_.path();
  std::shared_ptr<platform::testing::RecordingConsole> console_ =
      std::make_shared<platform::testing::RecordingConsole>();
};

// A stand-in payload of a later subsystem.
struct Reading {
  std::string label;
  double value = 0.0;
};

inline DebugProjectionResult reading_summary(const Reading& r) {
  json::Value out = json::Value::object();
  out["label"] = r.label;
  return out;
}

inline DebugProjectionResult reading_full(const Reading& r) {
  json::Value out = json::Value::object();
  out["label"] = r.label;
  out["value"] = r.value;
  return out;
}

inline std::shared_ptr<const DebugProjector> reading_projector(std::string_view module,
                                                               std::string_view event,
                                                               DebugContext context = {}) {
  return TypedDebugProjector<Reading>::from_probe(
      DebugProbe<Reading>::create(module, event, true, std::move(context), reading_full, reading_summary));
}

// A stand-in of an installed connection, with the summary's device list.
struct Connection {
  std::string kind;
  std::string source;
  std::uint64_t generation = 0;
  std::string port;
};

inline std::shared_ptr<const DebugProjector> connection_projector() {
  DebugProjection<Connection> fields = [](const Connection& c) -> DebugProjectionResult {
    json::Value out = json::Value::object();
    out["source"] = c.source;
    out["connection_generation"] = c.generation;
    return out;
  };
  auto probe =
      DebugProbe<Connection>::create("system", "device_connected", false, DebugContext{}, fields, fields);
  probe.session_projection = DebugProbe<Connection>::new_session_projection(
      "devices", "connection_count", [](const Connection& c) { return c.kind + ":" + c.source; },
      [](const Connection& c) { return c.generation; },
      [](const Connection& c) -> DebugProjectionResult {
        json::Value out = json::Value::object();
        out["source"] = c.source;
        out["port"] = c.port;
        return out;
      });
  return TypedDebugProjector<Connection>::from_probe(std::move(probe));
}

// Queues one value the way a producer does; false when nothing was queued.
template <class T>
bool record_value(const DebugTraceRecorder& recorder, const std::shared_ptr<const DebugProjector>& projector,
                  T value, bool lossy = false) {
  auto submission = recorder.acquire();
  if (!submission) return false;
  DebugTraceRuntime& runtime = submission->runtime();
  QueuedDebugRecord record{DebugPayload::make(std::move(value)), projector,
                           DebugTraceRecorder::next_sequence(runtime)};
  if (lossy) {
    DebugTraceRecorder::try_submit(runtime, std::move(record));
  } else {
    DebugTraceRecorder::submit(runtime, std::move(record));
  }
  return true;
}

// A projection that holds the writer until the test opens the gate, so the
// test can fill the record channel behind it.
struct WriterGate {
  explicit WriterGate(std::string module = "runtime") : module(std::move(module)) {}
  std::string module;
  std::promise<void> entered;
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();

  std::shared_ptr<const DebugProjector> projector() {
    auto entered_ptr = &entered;
    auto gate = opened;
    DebugProjection<int> hold = [entered_ptr, gate](const int&) -> DebugProjectionResult {
      entered_ptr->set_value();
      gate.wait();
      return json::Value::object();
    };
    return TypedDebugProjector<int>::from_probe(
        DebugProbe<int>::create(module, "gate", false, DebugContext{}, hold, hold));
  }

  // Declare a gate after the recorder it holds: a gate that is still shut
  // when it goes away opens, so the recorder's close can never hang on it.
  ~WriterGate() {
    if (!released) open.set_value();
  }
  WriterGate(const WriterGate&) = delete;
  WriterGate& operator=(const WriterGate&) = delete;

  void release() {
    released = true;
    open.set_value();
  }
  bool released = false;

  // Queues the gate record and nudges the writer into projecting it.
  void hold_writer(const DebugTraceRecorder& recorder) {
    ASSERT_TRUE(record_value(recorder, projector(), 0));
    (void)recorder.runtime()->queue.nudge.try_send(DebugNudge{});
    entered.get_future().wait();
  }
};

}  // namespace movra::debug_test
