// The health snapshot builder and its JSON form.
#include "core/system/health.hpp"

#include <utility>

#include "core/topic/topic.hpp"
#include "core/topic_pubsub/callback_worker.hpp"

namespace movra {
namespace {

// The running choice of last_error. An error-class text (a device's own
// error, an error event or issue) always outranks the overrun alarm, so an
// overrun never hides a real error, whatever their order.
class LastErrorCandidate {
 public:
  // Error covers device errors, error events and error issues; Overrun is used for the runtime
  // overrun alarm alone.
  enum class Class : std::uint8_t { Error, Overrun };

  // A tie keeps the text offered first. The class is not checked here because collect_health
  // offers device errors before any event, so no overrun can be held yet.
  void offer_status(const std::string& text, std::uint64_t sequence) {
    if (!held_ || sequence > sequence_) take(text, sequence, Class::Error);
  }
  // A held overrun gives way whatever its sequence: an overrun at 9 is replaced by an error at 5.
  // Between two errors the higher sequence wins, and a tie keeps the one already held.
  void offer_error(const std::string& text, std::uint64_t sequence) {
    if (!held_ || class_ == Class::Overrun || sequence_ < sequence) take(text, sequence, Class::Error);
  }
  // Gets in when nothing is held or when it is newer than a held overrun. An error at 5 therefore
  // survives an overrun at 9.
  void offer_overrun(std::string_view text, std::uint64_t sequence) {
    if (!held_ || (class_ == Class::Overrun && sequence_ < sequence)) take(text, sequence, Class::Overrun);
  }

  // Moves the text out, so it is callable on an rvalue alone and the candidate is finished
  // afterwards.
  [[nodiscard]] std::optional<std::string> take_text() && {
    return held_ ? std::optional<std::string>(std::move(text_)) : std::nullopt;
  }

 private:
  void take(std::string_view text, std::uint64_t sequence, Class kind) {
    text_.assign(text);
    sequence_ = sequence;
    class_ = kind;
    held_ = true;
  }

  bool held_ = false;
  std::string text_;
  std::uint64_t sequence_ = 0;
  Class class_ = Class::Error;
};

constexpr std::string_view kRuntimeOverrunCode = "runtime_overrun";

// A diagnostic that names a source must be among the requested ones in both scopes; All
// additionally admits those that name none.
bool in_scope(const std::optional<std::string>& source, const HealthSourceSet& requested, HealthScope scope) {
  if (!source) return scope == HealthScope::All;
  return requested.contains(*source);
}

HealthSourceSet source_set(std::span<const SourceId> sources) {
  HealthSourceSet set;
  set.reserve(sources.size());
  for (const SourceId& source : sources) set.insert(source.text());
  return set;
}

}  // namespace

// Warnings alone leave the snapshot ok. The error count needs no test of its own for a snapshot
// from collect_health, since counting an error there also leaves a last_error set.
bool HealthSnapshot::is_ok() const {
  if (last_error || runtime_overrun || topic_callback_error) return false;
  for (const auto& [source, device] : devices) {
    if (!device.connected || device.stale) return false;
  }
  return true;
}

void HealthSnapshot::write_json(json::TextWriter& out) const {
  out.begin_object();
  out.key("ok").boolean(is_ok());
  out.key("warning_count").number(warning_count);
  out.key("error_count").number(error_count);
  out.key("devices").begin_object();
  for (const auto& [source, device] : devices) {
    out.key(source);
    device.write_json(out);
  }
  out.end_object();
  out.key("last_error");
  if (last_error) {
    out.string(*last_error);
  } else {
    out.null();
  }
  out.key("runtime_overrun").boolean(runtime_overrun);
  out.key("topic_callback_error").boolean(topic_callback_error);
  out.end_object();
}

std::expected<void, std::string> HealthSnapshot::serialize(std::string& out) const {
  json::TextWriter writer;
  write_json(writer);
  out += writer.text();
  return {};
}

std::string HealthSnapshot::to_json_text() const {
  json::TextWriter writer;
  write_json(writer);
  return writer.take();
}

HealthSnapshot collect_health(TopicBuffer& buffer, const DiagnosticsHub& hub,
                              std::span<const SourceId> sources, const HealthSourceSet& requested,
                              HealthScope scope) {
  HealthSnapshot snapshot;
  LastErrorCandidate candidate;

  for (const SourceId& source : sources) {
    // The starting entry is the pessimistic one: a source without a readable status stays
    // disconnected and stale, which makes is_ok() false.
    DeviceHealth entry{.connected = false, .stale = true, .last_error = std::nullopt};
    auto slot = buffer.slot<DeviceStatus>(Topic::source(source, device_status_topic_key));
    if (slot) {
      if (SharedTopicSample<DeviceStatus> sample = (*slot)->latest()) {
        entry = DeviceHealth::from_status(*sample->value);
        // The sample's sequence is what ranks this text against the events and issues offered
        // later.
        if (entry.last_error) candidate.offer_status(*entry.last_error, sample->observation_sequence);
      }
    }
    // A source listed twice in `sources` still ends as one entry, holding the later reading.
    snapshot.devices.insert_or_assign(source.text(), std::move(entry));
  }

  for (const SharedTopicSample<DiagnosticEvent>& sample : hub.retained_events()) {
    const DiagnosticEvent& event = *sample->value;
    // An event with a condition is left out entirely: it is not counted and cannot raise either
    // alarm below.
    if (event.condition || !in_scope(event.source, requested, scope)) continue;
    if (event.level == DiagnosticLevel::Warning) {
      snapshot.warning_count += 1;
    } else if (event.level == DiagnosticLevel::Error) {
      snapshot.error_count += 1;
      candidate.offer_error(event.code, sample->observation_sequence);
    }
    if (event.code == kTopicCallbackErrorCode) snapshot.topic_callback_error = true;
    // Tested apart from the level, so an overrun event published as a warning is counted above and
    // also raises the alarm. One published as an error was already offered as an error, and this
    // second offer then changes nothing.
    if (event.code == kRuntimeOverrunCode) {
      snapshot.runtime_overrun = true;
      candidate.offer_overrun(kRuntimeOverrunCode, sample->observation_sequence);
    }
  }

  // Issues add to the same two counters and compete for last_error by their own sequence, but they
  // do not touch the alarm flags.
  for (const DiagnosticIssueSummary& issue : hub.issue_summaries()) {
    if (!in_scope(issue.source, requested, scope)) continue;
    if (issue.level == DiagnosticLevel::Warning) {
      snapshot.warning_count += 1;
    } else if (issue.level == DiagnosticLevel::Error) {
      snapshot.error_count += 1;
      candidate.offer_error(issue.code, issue.sequence);
    }
  }

  snapshot.last_error = std::move(candidate).take_text();
  return snapshot;
}

HealthSnapshot collect_health_all(TopicBuffer& buffer, const DiagnosticsHub& hub,
                                  std::span<const SourceId> sources) {
  return collect_health(buffer, hub, sources, source_set(sources), HealthScope::All);
}

HealthSnapshot collect_health_scoped(TopicBuffer& buffer, const DiagnosticsHub& hub,
                                     std::span<const SourceId> sources) {
  return collect_health(buffer, hub, sources, source_set(sources), HealthScope::Sources);
}

}  // namespace movra
