/*
 * Drives a diagnostics hub through its public calls and checks what comes out at its ends: the
 * retained samples, the open issues, the console lines and the optional trace observers. Small
 * builders make events, and a fixture joins a hub to a fresh topic buffer and a recording console.
 * An emit has updated the retained list and the issues by the time it returns, so tests read those
 * at once. Printing happens on a worker thread, so tests wait for a write or a signal before they
 * judge the console. Tests that need a blocked console hold the worker inside a write hook and
 * must release it before they end.
 */
#include "core/observability/diagnostics/diagnostics_hub.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/ids/ids.hpp"
#include "core/observability/diagnostics/tests/test_support.hpp"
#include "core/topic/topic.hpp"
#include "platform/testing/console.hpp"
#include "platform/testing/stderr_pipe.hpp"

namespace movra {
namespace {

using platform::testing::RecordingConsole;
using test::Signal;

// Only the code, source, target and condition tell events of one level apart here, because the
// message is fixed as "m". With the defaults the event is plain: it has no condition, so it is
// retained and printed but opens no issue. The expected console lines rely on the defaults, as in
// "[movra-sdk][info][s] e1: m".
DiagnosticEvent event_of(DiagnosticLevel level, std::string code, std::optional<std::string> source = "s",
                         std::optional<std::string> target = std::nullopt,
                         std::optional<DiagnosticCondition> condition = std::nullopt) {
  DiagnosticEvent event;
  event.level = level;
  event.code = std::move(code);
  event.message = "m";
  event.source = std::move(source);
  event.target = std::move(target);
  event.condition = condition;
  return event;
}

// An active event opens the issue for its code, source and target, or replaces the one already
// open under them.
DiagnosticEvent active(DiagnosticLevel level, std::string code, std::optional<std::string> source = "s",
                       std::optional<std::string> target = std::nullopt) {
  return event_of(level, std::move(code), std::move(source), std::move(target), DiagnosticCondition::Active);
}

// The level is fixed at Info because it plays no part in matching: a resolved event closes an
// issue that was opened at Error, as long as code, source and target agree.
DiagnosticEvent resolved(std::string code, std::optional<std::string> source = "s",
                         std::optional<std::string> target = std::nullopt) {
  return event_of(DiagnosticLevel::Info, std::move(code), std::move(source), std::move(target),
                  DiagnosticCondition::Resolved);
}

// The map overrides the history capacity by topic key, and a topic not named in it keeps the
// default. Passing {"diagnostics/events", 4} therefore makes the hub retain 4 events instead of
// 128.
std::shared_ptr<TopicBuffer> make_buffer(std::map<std::string, std::uint64_t> capacities = {}) {
  return TopicBuffer::create(kDefaultTopicHistoryCapacity, std::move(capacities)).value();
}

// Member order matters. Members are initialised from top to bottom, so the buffer and the console
// must stand above the hub that is built from them. They are destroyed in reverse, so the hub copy
// held here goes first. The null argument means no trace recorder.
struct HubFixture {
  std::shared_ptr<RecordingConsole> console = std::make_shared<RecordingConsole>();
  std::shared_ptr<TopicBuffer> buffer = make_buffer();
  DiagnosticsHub hub = DiagnosticsHub::create(buffer, nullptr, console);
};

// Keeps the order of the samples, so comparing the result also checks the order of emission. Each
// sample and its value must be non-null, as both are dereferenced unchecked.
std::vector<std::string> codes_of(const std::vector<SharedTopicSample<DiagnosticEvent>>& samples) {
  std::vector<std::string> codes;
  for (const auto& sample : samples) {
    codes.push_back(sample->value->code);
  }
  return codes;
}

// --- Publication and retention -------------------------------------------------

TEST(DiagnosticsHub, EmitPublishesRetainsAndPrintsOnTheConsoleWorker) {
  HubFixture f;
  EXPECT_TRUE(f.hub.retained_events().empty());

  auto event = event_of(DiagnosticLevel::Warning, "glove_connection_failed", "left-glove", "robot");
  // Set on the event but expected on the sample as well, which shows that the hub hands the
  // event's own time to the publication.
  event.source_time = 12.5;
  event.fields = json::Object{{"attempt", 3}};
  f.hub.emit(event);

  // No wait is needed here, since the event is retained before emit returns.
  const auto retained = f.hub.retained_events();
  ASSERT_EQ(retained.size(), 1u);
  EXPECT_EQ(*retained[0]->value, event);
  EXPECT_EQ(retained[0]->source_time, 12.5);
  EXPECT_EQ(retained[0]->topic_sequence, 1u);
  EXPECT_EQ(*retained[0]->key, "diagnostics/events");
  EXPECT_EQ(retained[0], f.hub.slot()->latest()) << "the retained sample is the published one, not a copy";

  // The line is written by the worker, so reading the writes without this wait could find an empty
  // list.
  ASSERT_TRUE(f.console->wait_for_writes(1));
  EXPECT_EQ(
      f.console->writes(),
      std::vector<std::string>{"[movra-sdk][warning][left-glove] glove_connection_failed: m attempt=3\n"});
}

TEST(DiagnosticsHub, RetainsTheNewestEventsUpToTheTopicCapacityOldestFirst) {
  struct Case {
    std::map<std::string, std::uint64_t> capacities;
    std::size_t emitted;
    std::size_t expected_retained;
  };
  // The second case overflows the default capacity by two. The third sets a smaller one for this
  // topic, which shows that the limit comes from the buffer's configuration and not from a
  // constant in the hub.
  const std::vector<Case> cases = {
      {{}, 3, 3},
      {{}, 130, 128},
      {{{"diagnostics/events", 4}}, 10, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.emitted);
    auto console = std::make_shared<RecordingConsole>();
    auto hub = DiagnosticsHub::create(make_buffer(c.capacities), nullptr, console);
    for (std::size_t i = 1; i <= c.emitted; ++i) {
      hub.emit(event_of(DiagnosticLevel::Debug, "e" + std::to_string(i)));
    }
    const auto retained = hub.retained_events();
    ASSERT_EQ(retained.size(), c.expected_retained);
    for (std::size_t i = 0; i < retained.size(); ++i) {
      // Sequences start at 1 and the oldest are dropped first. With 130 emitted and 128 retained,
      // index 0 holds 130 - 128 + 1 = 3, so e1 and e2 are gone and the last entry is e130. With 10
      // emitted and 4 retained, the list runs from e7 to e10.
      const std::size_t expected_sequence = c.emitted - c.expected_retained + 1 + i;
      EXPECT_EQ(retained[i]->topic_sequence, expected_sequence);
      EXPECT_EQ(retained[i]->value->code, "e" + std::to_string(expected_sequence));
    }
    EXPECT_EQ(hub.slot()->history_size(), c.expected_retained);
  }
}

TEST(DiagnosticsHub, CopiesShareSlotHistoryAndIssues) {
  HubFixture f;
  DiagnosticsHub copy = f.hub;
  f.hub.emit(active(DiagnosticLevel::Error, "a"));
  copy.emit(active(DiagnosticLevel::Warning, "b"));
  // The third path into the same hub is its handle, seen only through the sink interface that
  // other components receive.
  std::shared_ptr<DiagnosticsSink> as_sink = f.hub.handle();
  as_sink->emit(event_of(DiagnosticLevel::Info, "c"));

  EXPECT_EQ(codes_of(f.hub.retained_events()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(codes_of(copy.retained_events()), codes_of(f.hub.retained_events()));
  EXPECT_EQ(copy.issue_summaries(), f.hub.issue_summaries());
  // Three events were emitted but only "a" and "b" carry a condition. The plain "c" is retained
  // without becoming an issue.
  EXPECT_EQ(f.hub.issue_summaries().size(), 2u);
  EXPECT_EQ(copy.slot(), f.hub.slot());
}

TEST(DiagnosticsHub, RefusesADiagnosticsTopicOfAnotherTypeOrIdentity) {
  {
    auto buffer = make_buffer();
    // Opening the slot first with another value type fixes the topic's type in this buffer, so the
    // hub's later request for diagnostic events cannot be met.
    ASSERT_TRUE(buffer->slot<std::string>(diagnostics_events_topic()).has_value());
    try {
      (void)DiagnosticsHub::create(buffer, nullptr, std::make_shared<RecordingConsole>());
      FAIL() << "expected a stop";
    } catch (const InvariantFailure& stop) {
      EXPECT_STREQ(stop.what(), "diagnostics topic type must be stable");
    }
  }
  {
    auto buffer = make_buffer();
    // The value type and the key are right this time. Only the identity differs, being bound to a
    // source, and that alone must make creation fail.
    const Topic bound_to_source = Topic::create(std::string(kDiagnosticsEventsTopicKey),
                                                TopicIdentity::source(SourceId::create("events").value()));
    ASSERT_TRUE(buffer->slot<DiagnosticEvent>(bound_to_source).has_value());
    EXPECT_THROW((void)DiagnosticsHub::create(buffer, nullptr, std::make_shared<RecordingConsole>()),
                 InvariantFailure);
  }
  {
    // A slot that is already right is reused, not refused.
    auto buffer = make_buffer();
    auto existing = buffer->slot<DiagnosticEvent>(diagnostics_events_topic()).value();
    auto hub = DiagnosticsHub::create(buffer, nullptr, std::make_shared<RecordingConsole>());
    EXPECT_EQ(hub.slot(), existing);
  }
}

// --- Issues -------------------------------------------------------------------

TEST(DiagnosticsHub, ConditionsOpenAndCloseIssues) {
  struct Case {
    const char* name;
    std::vector<DiagnosticEvent> events;
    // code, source, level of each remaining summary, in key order
    std::vector<std::tuple<std::string, std::optional<std::string>, DiagnosticLevel>> expected;
  };
  // An issue is identified by code, source and target together. In the second case neither ("x",
  // "other") nor ("x", "s", "t") matches the open ("x", "s", no target), so it stays open. In the
  // targets case "left" is opened, resolved and opened again while "right" stays open. That leaves
  // two issues whose compared parts are equal, because the expected rows carry no target.
  const std::vector<Case> cases = {
      {"active then resolved leaves nothing", {active(DiagnosticLevel::Error, "x"), resolved("x")}, {}},
      {"resolved without entry changes nothing",
       {active(DiagnosticLevel::Warning, "x"), resolved("y"), resolved("x", "other"),
        resolved("x", "s", "t")},
       {{"x", "s", DiagnosticLevel::Warning}}},
      {"second active replaces the first",
       {active(DiagnosticLevel::Warning, "x"), active(DiagnosticLevel::Error, "x")},
       {{"x", "s", DiagnosticLevel::Error}}},
      {"targets are separate issues with alike summaries",
       {active(DiagnosticLevel::Error, "x", "s", "left"), active(DiagnosticLevel::Error, "x", "s", "right"),
        resolved("x", "s", "left"), active(DiagnosticLevel::Error, "x", "s", "left")},
       {{"x", "s", DiagnosticLevel::Error}, {"x", "s", DiagnosticLevel::Error}}},
      {"plain events never touch the map",
       {event_of(DiagnosticLevel::Error, "x"), event_of(DiagnosticLevel::Warning, "y")},
       {}},
      {"key order: code, then source with absent first",
       {active(DiagnosticLevel::Info, "b"), active(DiagnosticLevel::Info, "a", "z"),
        active(DiagnosticLevel::Info, "a", std::nullopt), active(DiagnosticLevel::Info, "a", "B")},
       {{"a", std::nullopt, DiagnosticLevel::Info},
        {"a", "B", DiagnosticLevel::Info},
        {"a", "z", DiagnosticLevel::Info},
        {"b", "s", DiagnosticLevel::Info}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new hub for each case, or issues left open by one case would appear in the next.
    HubFixture f;
    for (const auto& event : c.events) {
      f.hub.emit(event);
    }
    const auto summaries = f.hub.issue_summaries();
    // Must stop the test on a mismatch, since the loop below uses the summaries' positions to
    // index the expected rows.
    ASSERT_EQ(summaries.size(), c.expected.size());
    for (std::size_t i = 0; i < summaries.size(); ++i) {
      EXPECT_EQ(summaries[i].code, std::get<0>(c.expected[i]));
      EXPECT_EQ(summaries[i].source, std::get<1>(c.expected[i]));
      EXPECT_EQ(summaries[i].level, std::get<2>(c.expected[i]));
    }
  }
}

TEST(DiagnosticsHub, IssueSequenceIsTheObservationSequenceOfTheSampleThatSetIt) {
  HubFixture f;
  // Another topic of the same buffer advances the store-wide numbering.
  auto other = f.buffer->slot<std::string>(Topic::create("test/other", TopicIdentity::system())).value();
  other->publish("unrelated");
  f.hub.emit(active(DiagnosticLevel::Warning, "x"));
  other->publish("unrelated");
  f.hub.emit(active(DiagnosticLevel::Error, "x"));

  const auto retained = f.hub.retained_events();
  ASSERT_EQ(retained.size(), 2u);
  EXPECT_EQ(retained[1]->topic_sequence, 2u);
  // The topic numbers its own samples, while the observation sequence counts across the whole
  // buffer: "unrelated" takes 1, the warning 2, the second "unrelated" 3 and the error 4. The
  // error is thus the second sample of its topic but the fourth observation.
  EXPECT_EQ(retained[1]->observation_sequence, 4u);
  const auto summaries = f.hub.issue_summaries();
  ASSERT_EQ(summaries.size(), 1u);
  // The second active event replaced the first, so the issue must carry 4 and not the 2 it was
  // opened with.
  EXPECT_EQ(summaries[0].sequence, retained[1]->observation_sequence);
}

TEST(DiagnosticsHub, ConcurrentEmitsKeepSlotAndIssueOrderInStep) {
  HubFixture f;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it. The fixture can
    // be captured by reference because the threads are joined before it goes out of scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // A source per thread gives four separate issues, each updated 25 times, while the threads
        // still compete for one slot.
        f.hub.emit(active(DiagnosticLevel::Warning, "shared", "s" + std::to_string(t)));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const auto retained = f.hub.retained_events();
  // The 4 * 25 = 100 events stay below the default capacity of 128, so nothing is evicted and each
  // issue's last event can still be found in the list.
  ASSERT_EQ(retained.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (std::size_t i = 1; i < retained.size(); ++i) {
    EXPECT_LT(retained[i - 1]->observation_sequence, retained[i]->observation_sequence);
  }
  // Each issue carries the sequence of its source's last retained event.
  for (const auto& summary : f.hub.issue_summaries()) {
    std::uint64_t last = 0;
    // The list runs from oldest to newest, so the last matching assignment is the newest event of
    // that source.
    for (const auto& sample : retained) {
      if (sample->value->source == summary.source) {
        last = sample->observation_sequence;
      }
    }
    EXPECT_EQ(summary.sequence, last) << *summary.source;
  }
}

// The counting rule the health snapshot applies to the hub's two lists: plain
// warning and error events among the retained ones, plus the warning and
// error issues; the last error is the error-level entry of either list with
// the greatest observation sequence.
struct HealthCounts {
  std::uint64_t warnings = 0;
  std::uint64_t errors = 0;
  std::optional<std::string> last_error;
};

HealthCounts count_health(const DiagnosticsHub& hub) {
  HealthCounts counts;
  std::uint64_t last_error_sequence = 0;
  // Both lists can offer an error, and their sequences come from the same buffer-wide numbering,
  // so they compare directly. The first offer is taken whatever its sequence; after that only a
  // greater one wins.
  auto offer_error = [&](const std::string& code, std::uint64_t sequence) {
    if (!counts.last_error || sequence > last_error_sequence) {
      counts.last_error = code;
      last_error_sequence = sequence;
    }
  };
  for (const auto& sample : hub.retained_events()) {
    const DiagnosticEvent& event = *sample->value;
    // Events with a condition are counted through their open issue in the second loop. Counting
    // them here too would count an open problem twice and keep a resolved one in the totals while
    // its event is retained.
    if (event.condition) {
      continue;
    }
    if (event.level == DiagnosticLevel::Warning) {
      ++counts.warnings;
    } else if (event.level == DiagnosticLevel::Error) {
      ++counts.errors;
      offer_error(event.code, sample->observation_sequence);
    }
  }
  for (const auto& issue : hub.issue_summaries()) {
    if (issue.level == DiagnosticLevel::Warning) {
      ++counts.warnings;
    } else if (issue.level == DiagnosticLevel::Error) {
      ++counts.errors;
      offer_error(issue.code, issue.sequence);
    }
  }
  return counts;
}

TEST(DiagnosticsHub, ListsSupportTheHealthCountingRule) {
  HubFixture f;
  f.hub.emit(event_of(DiagnosticLevel::Error, "plain_error"));
  f.hub.emit(active(DiagnosticLevel::Error, "open_error"));  // newest error, through its issue
  f.hub.emit(event_of(DiagnosticLevel::Warning, "plain_warning"));
  f.hub.emit(event_of(DiagnosticLevel::Info, "plain_info"));  // counts for nothing
  f.hub.emit(active(DiagnosticLevel::Info, "open_info"));     // counts for nothing
  f.hub.emit(active(DiagnosticLevel::Warning, "flapping"));
  f.hub.emit(resolved("flapping"));  // no longer counted at all
  f.hub.emit(active(DiagnosticLevel::Warning, "open_warning"));

  // The plain error has sequence 1 and the open error 2, so the last error comes from the issue
  // list although the plain error is also counted.
  HealthCounts counts = count_health(f.hub);
  EXPECT_EQ(counts.warnings, 2u);  // plain_warning, open_warning
  EXPECT_EQ(counts.errors, 2u);    // plain_error, open_error
  EXPECT_EQ(counts.last_error, "open_error");

  // Closing the issue takes the open error out of both results. Its active event is still retained
  // but is skipped for having a condition, so the last error falls back to the plain one.
  f.hub.emit(resolved("open_error"));
  counts = count_health(f.hub);
  EXPECT_EQ(counts.errors, 1u);
  EXPECT_EQ(counts.last_error, "plain_error");
}

// --- Console subscription -------------------------------------------------------

TEST(DiagnosticsHub, SlowConsoleDropsTheOldestQueuedEventsAndReportsThemFirst) {
  auto console = std::make_shared<RecordingConsole>();
  Signal first_write_entered;
  Signal console_released;
  std::atomic<bool> blocked_once{false};
  console->set_write_hook([&](std::string_view, std::string_view) {
    // The exchange yields false only for the first caller, so just the first write blocks. Later
    // writes pass straight through and the queue can drain.
    if (!blocked_once.exchange(true)) {
      first_write_entered.notify();
      (void)console_released.wait();
    }
    return true;
  });
  auto hub = DiagnosticsHub::create(make_buffer(), nullptr, console);
  hub.emit(event_of(DiagnosticLevel::Info, "e1"));
  // The worker must already be writing e1 before more events are sent. If e1 were still queued, it
  // would take up a place there and the number of dropped events would change.
  ASSERT_TRUE(first_write_entered.wait());
  // e2..e134 arrive while e1 is being written: the queue keeps 128.
  for (int i = 2; i <= 134; ++i) {
    // Each event needs a code of its own. Repeats of one code, source and level within the
    // suppression window would be counted instead of printed, and the line count would fall short.
    hub.emit(event_of(DiagnosticLevel::Info, "e" + std::to_string(i)));
  }
  console_released.notify();
  // There are 133 events from e2 to e134 for 128 places, so the five oldest, e2 to e6, are
  // dropped. The writes are e1, one loss line and e7 to e134, which makes 1 + 1 + 128 = 130.
  ASSERT_TRUE(console->wait_for_writes(130));
  const auto lines = console->writes();
  ASSERT_EQ(lines.size(), 130u);
  EXPECT_EQ(lines[0], "[movra-sdk][info][s] e1: m\n");
  EXPECT_EQ(lines[1],
            "[movra-sdk][warning][system] diagnostic_records_dropped: Diagnostic terminal records dropped "
            "dropped_record_count=5\n");
  EXPECT_EQ(lines[2], "[movra-sdk][info][s] e7: m\n");
  EXPECT_EQ(lines[129], "[movra-sdk][info][s] e134: m\n");
  // The emitting side kept everything the history can hold.
  EXPECT_EQ(hub.retained_events().size(), 128u);
}

TEST(DiagnosticsHub, ReleasingTheLastCopyEndsTheConsoleWorker) {
  // The worker's own hub copy must not keep its subscription alive: once the
  // last hub copy is gone the worker ends and drops its callbacks, the
  // console's only other holder.
  auto console = std::make_shared<RecordingConsole>();
  {
    auto hub = DiagnosticsHub::create(make_buffer(), nullptr, console);
    DiagnosticsHub copy = hub;
    hub.emit(event_of(DiagnosticLevel::Info, "e"));
    // Shows that the worker has started and used the console, so the later check observes a
    // running worker coming to its end.
    ASSERT_TRUE(console->wait_for_writes(1));
  }
  const auto deadline = std::chrono::steady_clock::now() + test::kWait;
  // Nothing here joins the worker, so its end is observed through the console's reference count.
  // The deadline turns a worker that never lets go into a failed check instead of an endless loop.
  while (console.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(console.use_count(), 1);
}

TEST(DiagnosticsHub, TakenConsoleSubscriptionStopsPrinting) {
  HubFixture f;
  f.hub.emit(event_of(DiagnosticLevel::Info, "before"));
  ASSERT_TRUE(f.console->wait_for_writes(1));

  // The close sequence: close every slot, then release the subscription.
  f.buffer->close_all();
  // Taken through a temporary copy on purpose: the original hub must then find the shared holder
  // empty.
  std::optional<SubscriptionHandle> taken = DiagnosticsHub(f.hub).take_terminal_subscription();
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(f.hub.take_terminal_subscription().has_value()) << "copies share one holder";
  ASSERT_TRUE(taken->unsubscribe().has_value());
  taken.reset();

  f.hub.emit(event_of(DiagnosticLevel::Error, "after"));
  EXPECT_EQ(f.hub.retained_events().size(), 2u) << "publication goes on";
  // An absent line gives nothing to wait for, so a short pause leaves an unwanted print time to
  // show up before the writes are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(f.console->writes().size(), 1u);
}

TEST(DiagnosticsHub, CloseTerminalReturnsWhileTheConsoleWriteBlocks) {
  // Standard error as the host left it: a pipe that nobody reads, full, so
  // the console worker's write blocks. Entering the write and leaving it (the
  // failure notice included) are signalled. The signals live as long as the
  // console, which the worker may hold past the end of the test.
  platform::testing::StderrPipe stderr_pipe;
  stderr_pipe.fill();
  struct WriteSignals {
    Signal entered;
    Signal left;
  };
  const auto signals = std::make_shared<WriteSignals>();
  auto console = std::make_shared<RecordingConsole>();
  console->set_write_hook([signals](std::string_view text, std::string_view notice) {
    signals->entered.notify();
    // Forwards to the real standard error, whose pipe is full, so the worker is held in an actual
    // blocking write and not in a simulated one.
    const bool written = platform::standard_error_console()->write(text, notice);
    signals->left.notify();
    return written;
  });
  auto buffer = make_buffer();
  DiagnosticsHub hub = DiagnosticsHub::create(buffer, nullptr, console);
  hub.emit(event_of(DiagnosticLevel::Info, "sdk_initialized"));
  // Closing before the worker is inside the write would not exercise the case under test.
  ASSERT_TRUE(signals->entered.wait());

  // The close sequence's end of the console, on a thread of its own so that
  // a close that waited for the worker shows as a failure, not a hang.
  Signal closed;
  std::thread closer([&] {
    buffer->close_all();
    hub.close_terminal();
    closed.notify();
  });
  // The result is only stored here and checked after the cleanup, so that a failure still unblocks
  // the worker and joins the closing thread.
  const bool returned = closed.wait(std::chrono::seconds(30));
  // Unblocks the worker's write (it fails without SIGPIPE), whatever happened.
  stderr_pipe.close_read_end();
  // Must follow the closing of the read end: if the close did wait for the worker, this join could
  // not finish until the write was unblocked.
  closer.join();
  EXPECT_TRUE(returned) << "close_terminal waited for a console write that never ends";
  EXPECT_FALSE(hub.take_terminal_subscription().has_value());
  // The worker outlives the close: its failed write and notice must be over
  // before standard error is given back, or they land in whatever a later
  // test of this process points it at.
  EXPECT_TRUE(signals->left.wait());
}

TEST(DiagnosticsHub, FailingCallbacksOfOtherSubscribersAreReportedThroughTheHub) {
  HubFixture f;
  auto slot = f.buffer->slot<std::string>(Topic::create("test/raw", TopicIdentity::system())).value();
  auto callbacks = SubscriberCallbacks<std::string>::create(
      [](SharedTopicSample<std::string>) { throw std::runtime_error("boom"); });
  // The hub's handle is passed as the place where this subscription reports its problems, so the
  // exception thrown by the callback comes back as an event of the hub.
  SubscriptionHandle subscription =
      slot->subscribe(f.hub.handle(), DeliveryPolicy::latest_only(), std::move(callbacks));
  subscription.activate();
  slot->publish("x");

  // The hub's own console line serves as the signal: once it has been written, the failure event
  // has been published and can be read from the retained list.
  ASSERT_TRUE(f.console->wait_for_writes(1));
  const auto retained = f.hub.retained_events();
  ASSERT_EQ(retained.size(), 1u);
  EXPECT_EQ(retained[0]->value->code, "topic_callback_error");
  EXPECT_EQ(retained[0]->value->level, DiagnosticLevel::Error);
  EXPECT_EQ(retained[0]->value->source, "system");
  ASSERT_TRUE(subscription.unsubscribe().has_value());
}

// --- Debug trace seam -------------------------------------------------------------

class RecordingObserver final : public DiagnosticEventObserver {
 public:
  // Takes the event by value, so its code can be moved out. The lock covers calls from several
  // emitting threads; the tests read the list without it, after their emits have returned.
  void observe(DiagnosticEvent event) override {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(event.code));
  }
  std::mutex mutex;
  std::vector<std::string> seen;
};

// Logs each request in one list and each observer it made in another. Positions in the two lists
// agree only as long as no request has been refused.
class FakeRecorder final : public DiagnosticsTraceRecorder {
 public:
  bool refuse = false;
  std::shared_ptr<DiagnosticEventObserver> observer(const DiagnosticObserverKey& key) override {
    // Recorded before the refusal check, so that refused requests are counted as well.
    asked.push_back(key);
    if (refuse) {
      return nullptr;
    }
    auto made = std::make_shared<RecordingObserver>();
    // The observer is shared with the hub, which lets a test read afterwards what the hub's cached
    // observer was given.
    made_for.emplace_back(key, made);
    return made;
  }
  std::vector<DiagnosticObserverKey> asked;
  std::vector<std::pair<DiagnosticObserverKey, std::shared_ptr<RecordingObserver>>> made_for;
};

TEST(DiagnosticsHubTrace, WithoutRecorderNothingIsCachedAndEverythingElseWorks) {
  HubFixture f;
  EXPECT_FALSE(f.hub.has_recorder());
  f.hub.emit(active(DiagnosticLevel::Error, "x"));
  EXPECT_EQ(f.hub.cached_observer_count(), 0u);
  EXPECT_EQ(f.hub.retained_events().size(), 1u);
  EXPECT_EQ(f.hub.issue_summaries().size(), 1u);
  EXPECT_TRUE(f.console->wait_for_writes(1));
}

TEST(DiagnosticsHubTrace, OneObserverPerSourceTargetAndAlwaysRecord) {
  auto recorder = std::make_shared<FakeRecorder>();
  auto console = std::make_shared<RecordingConsole>();
  auto hub = DiagnosticsHub::create(make_buffer(), recorder, console);
  ASSERT_TRUE(hub.has_recorder());

  hub.emit(event_of(DiagnosticLevel::Info, "i1", "s", "t"));
  hub.emit(event_of(DiagnosticLevel::Debug, "d1", "s", "t"));     // same key as i1
  hub.emit(event_of(DiagnosticLevel::Warning, "w1", "s", "t"));   // always recorded
  hub.emit(event_of(DiagnosticLevel::Error, "e1", "s", "t"));     // same key as w1
  hub.emit(event_of(DiagnosticLevel::Info, "i2", "s", "t2"));     // other target
  hub.emit(event_of(DiagnosticLevel::Info, "i3", std::nullopt));  // no source

  // Six events lead to four requests. Info and Debug share the key without always_record, Warning
  // and Error share the one with it, and another target or an absent source each makes a new key.
  const std::vector<DiagnosticObserverKey> expected_keys = {
      {.source = "s", .target = "t", .always_record = false},
      {.source = "s", .target = "t", .always_record = true},
      {.source = "s", .target = "t2", .always_record = false},
      {.source = std::nullopt, .target = std::nullopt, .always_record = false},
  };
  EXPECT_EQ(recorder->asked, expected_keys);
  EXPECT_EQ(hub.cached_observer_count(), 4u);
  ASSERT_EQ(recorder->made_for.size(), 4u);
  EXPECT_EQ(recorder->made_for[0].second->seen, (std::vector<std::string>{"i1", "d1"}));
  EXPECT_EQ(recorder->made_for[1].second->seen, (std::vector<std::string>{"w1", "e1"}));
  EXPECT_EQ(recorder->made_for[2].second->seen, (std::vector<std::string>{"i2"}));

  // The console worker's copy reports without the recorder, yet copies of
  // the hub itself share the cache.
  DiagnosticsHub copy = hub;
  copy.emit(event_of(DiagnosticLevel::Info, "i4", "s", "t"));
  // Still four: the copy found the observer cached for ("s", "t") and did not ask the recorder
  // again.
  EXPECT_EQ(recorder->asked.size(), 4u);
  EXPECT_EQ(recorder->made_for[0].second->seen.back(), "i4");
}

TEST(DiagnosticsHubTrace, RefusedObserverIsAskedAgainAndTheEventStillPublished) {
  auto recorder = std::make_shared<FakeRecorder>();
  recorder->refuse = true;
  auto hub = DiagnosticsHub::create(make_buffer(), recorder, std::make_shared<RecordingConsole>());
  hub.emit(active(DiagnosticLevel::Warning, "x"));
  hub.emit(active(DiagnosticLevel::Warning, "x"));
  // A refusal is not cached, so the second event with the same key asks again.
  EXPECT_EQ(recorder->asked.size(), 2u);
  EXPECT_EQ(hub.cached_observer_count(), 0u);
  EXPECT_EQ(hub.retained_events().size(), 2u);
  EXPECT_EQ(hub.issue_summaries().size(), 1u);

  recorder->refuse = false;
  hub.emit(active(DiagnosticLevel::Warning, "x"));
  EXPECT_EQ(hub.cached_observer_count(), 1u);
  ASSERT_EQ(recorder->made_for.size(), 1u);
  // Only the third event is seen. The two emitted during the refusal were published but are not
  // replayed to the observer made later.
  EXPECT_EQ(recorder->made_for[0].second->seen, std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace movra
