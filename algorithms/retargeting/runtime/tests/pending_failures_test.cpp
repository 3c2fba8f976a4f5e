// The queue of refused skeleton activations: one failure per route, the
// newest, taken out per source in queue order.

#include "algorithms/retargeting/runtime/pending_failures.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <variant>
#include <vector>

namespace movra::algorithms {
namespace {

// value() throws on text that does not parse, so a mistyped target fails the test at once.
TargetId route_target(std::string_view text) { return TargetId::parse(std::string(text)).value(); }

// Built without a timestamp, since a refused activation belongs to no frame.
RouteOutputFailed failure(std::string source, std::string_view target, std::string message) {
  return RouteOutputFailed{std::nullopt, std::move(source), route_target(target), std::move(message)};
}

// "source>target:message" of each taken failure, in order.
std::vector<std::string> taken(std::deque<RouteOutput>& queue, std::string_view source) {
  std::vector<RouteOutput> out;
  take_route_failures(queue, source, out);
  std::vector<std::string> texts;
  for (const RouteOutput& output : out) {
    // std::get throws if the entry is not a failure, so a completed output in the queue would fail
    // the test too.
    const auto& failed = std::get<RouteOutputFailed>(output);
    texts.push_back(failed.source + ">" + failed.target.text() + ":" + failed.message);
  }
  return texts;
}

// Each case fills a fresh queue in the order of its puts, takes the failures of glove.a.left and
// counts what stays behind for other sources.
TEST(PendingRouteFailures, KeepsTheNewestFailureOfEachRoute) {
  struct Put {
    const char* source;
    const char* target;
    const char* message;
  };
  struct Case {
    const char* name;
    std::vector<Put> puts;
    std::vector<std::string> taken_a;  // take_into("glove.a.left")
    std::size_t left;                  // failures of other sources still queued
  };
  // In the second case the queue goes from old, to old and other, to other and new: the repeated
  // report drops the earlier entry and joins at the end. Overwriting it in place would give new
  // before other and fail the comparison. In the third case a2 replaces a1 while the entry of
  // glove.b.right stays, so one is left.
  const Case cases[] = {
      {"one route again and again",
       {{"glove.a.left", "hand.skeleton.left", "first"},
        {"glove.a.left", "hand.skeleton.left", "second"},
        {"glove.a.left", "hand.skeleton.left", "third"}},
       {"glove.a.left>hand.skeleton.left:third"},
       0},
      {"two routes of one source keep one each, newest report last",
       {{"glove.a.left", "hand.skeleton.left", "old"},
        {"glove.a.left", "hand.other.left", "other"},
        {"glove.a.left", "hand.skeleton.left", "new"}},
       {"glove.a.left>hand.other.left:other", "glove.a.left>hand.skeleton.left:new"},
       0},
      {"another source's failure stays",
       {{"glove.b.right", "hand.skeleton.right", "b"},
        {"glove.a.left", "hand.skeleton.left", "a1"},
        {"glove.a.left", "hand.skeleton.left", "a2"}},
       {"glove.a.left>hand.skeleton.left:a2"},
       1},
      {"nothing for the source", {{"glove.b.right", "hand.skeleton.right", "b"}}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<RouteOutput> queue;
    for (const Put& put : c.puts) put_route_failure(queue, failure(put.source, put.target, put.message));
    EXPECT_EQ(taken(queue, "glove.a.left"), c.taken_a);
    // Counts the entries the take had to leave alone, such as the one of glove.b.right in the last
    // case, where the take itself gives nothing.
    EXPECT_EQ(queue.size(), c.left);
    // Taking again from the same queue shows that the first take removed its entries and did not
    // just copy them, also when another source's failure is still queued.
    EXPECT_TRUE(taken(queue, "glove.a.left").empty()) << "taken failures are gone";
  }
}

}  // namespace
}  // namespace movra::algorithms
