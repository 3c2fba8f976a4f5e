/*
 * Checks the lookups over a route table: which routes belong to a source, in what order they come,
 * and which queued results a take returns. A small table of activated workers feeds the first two
 * tests, one asking for targets and keys and the other pushing failures into the workers and
 * draining them by source. The last test needs no workers and derives route keys from bindings
 * alone.
 */
#include "algorithms/retargeting/runtime/route_queries.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace movra::algorithms {
namespace {

// The worker is activated at generation 1, so failures pushed with generation 1 count as current
// until a test activates it again.
std::shared_ptr<RouteWorker> worker_of(std::string source, std::string target) {
  auto worker = std::make_shared<RouteWorker>(SourceId::create(std::move(source)).value(),
                                              TargetId::parse(target).value(), AwaitingCalibrationChain{},
                                              CalibrationReadinessState::NotRequired);
  worker->activate(1);
  return worker;
}

std::vector<std::string> messages_of(const std::vector<RouteOutput>& results) {
  std::vector<std::string> messages;
  for (const RouteOutput& output : results) {
    // std::get throws on a completed output, so the tests using this also check that the results
    // are failures.
    messages.push_back(std::get<RouteOutputFailed>(output).message);
  }
  return messages;
}

std::vector<std::string> target_texts(const std::vector<TargetId>& targets) {
  std::vector<std::string> texts;
  for (const TargetId& target : targets) {
    texts.push_back(target.text());
  }
  return texts;
}

struct Table {
  std::vector<RouteTableEntry> entries = {
      route_table_entry(worker_of("glove.b.right", "hand.~.right")),
      route_table_entry(worker_of("glove.a.left", "hand.x.left")),
      route_table_entry(worker_of("glove.s.left", "hand.skeleton.left")),
      route_table_entry(worker_of("glove.b.right", "arm.~.right")),
      route_table_entry(worker_of("glove.a.left", "hand.skeleton.left")),
  };
  RouteWorker& at(std::size_t index) { return *entries[index].worker; }
};

TEST(RouteQueries, ConfiguredRoutesInTableOrder) {
  Table table;
  // The entry is made from the worker alone, and the skeleton target is what makes it count as not
  // configured.
  EXPECT_FALSE(table.entries[2].configured);
  EXPECT_EQ(target_texts(routes_for_source(table.entries, "glove.b.right")),
            (std::vector<std::string>{"hand.~.right", "arm.~.right"}));
  // The skeleton route at index 4 belongs to this source as well but is left out.
  EXPECT_EQ(target_texts(routes_for_source(table.entries, "glove.a.left")),
            (std::vector<std::string>{"hand.x.left"}));
  EXPECT_TRUE(routes_for_source(table.entries, "glove.s.left").empty());  // skeleton only
  EXPECT_TRUE(routes_for_source(table.entries, "glove.unknown").empty());

  // The sources are named in another order than the table's and one is named twice. The keys still
  // follow the table, once each: index 0, 1 and 3, while glove.s.left adds none.
  const std::vector<std::string> sources = {"glove.a.left", "glove.b.right", "glove.a.left", "glove.s.left"};
  const std::vector<RouteKey> keys = routes_for_sources(table.entries, sources);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].source, "glove.b.right");
  EXPECT_EQ(keys[0].target.text(), "hand.~.right");
  EXPECT_EQ(keys[1].source, "glove.a.left");
  EXPECT_EQ(keys[2].target.text(), "arm.~.right");
  EXPECT_TRUE(routes_for_sources(table.entries, {}).empty());
}

TEST(RouteQueries, TakeResultsDrainsCurrentGenerationRouteByRoute) {
  Table table;
  // Pushed while generation 1 is current, so it is already queued when the worker moves on to
  // generation 7.
  table.at(0).push_failure(1, "old");
  // Re-activation: the older generation's results are never returned.
  table.at(0).deactivate();
  table.at(0).activate(7);
  // Arrives after the move but carries the old generation, so it must be dropped just like the one
  // queued before it.
  table.at(0).push_failure(1, "stale");
  table.at(0).push_failure(7, "b-hand");
  table.at(1).push_failure(1, "a-hand");
  // This worker is still at generation 1: what is current is decided for each worker, not for the
  // source.
  table.at(3).push_failure(1, "b-arm");
  table.at(2).push_failure(1, "skeleton");

  // The vector already holds an entry, to show that the take appends behind it: "runtime" first,
  // then the worker at 0, then the one at 3.
  std::vector<RouteOutput> results = {
      RouteOutputFailed{std::nullopt, "glove.b.right", TargetId::parse("hand.~.right").value(), "runtime"}};
  take_route_results(table.entries, "glove.b.right", results);
  EXPECT_EQ(messages_of(results), (std::vector<std::string>{"runtime", "b-hand", "b-arm"}));

  std::vector<RouteOutput> again;
  take_route_results(table.entries, "glove.b.right", again);
  EXPECT_TRUE(again.empty());

  std::vector<RouteOutput> skeleton_only;
  take_route_results(table.entries, "glove.s.left", skeleton_only);
  EXPECT_TRUE(skeleton_only.empty());
  // The skeleton route's queue is left for its own consumer.
  EXPECT_EQ(messages_of(table.at(2).take_results()), (std::vector<std::string>{"skeleton"}));
}

TEST(RouteQueries, BindingRouteKeysFollowBindingOrder) {
  std::vector<RetargetingBinding> bindings;
  // Deliberately out of alphabetical order, so keys that came back sorted would fail the checks
  // below.
  for (const char* target : {"hand.b.left", "hand.a.left"}) {
    bindings.push_back(RetargetingBinding{BindingUnbound{}, "glove.main.left",
                                          TargetId::parse(target).value(), std::nullopt, std::nullopt, true});
  }
  const std::vector<RouteKey> keys = binding_route_keys(bindings);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], (RouteKey{"glove.main.left", TargetId::parse("hand.b.left").value()}));
  EXPECT_EQ(keys[1].target.text(), "hand.a.left");
}

}  // namespace
}  // namespace movra::algorithms
