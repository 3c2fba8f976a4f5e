// The direct broker's queues: fixed capacities, drop-and-report when full,
// and a pop that gives every item queued before the close, then closed.
#include "glove/serial/direct/broker/queue.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace movra {
namespace {

// Builds a pose line as a telemetry item. The number n makes items distinguishable when they are
// compared, and the epoch is 0 unless a test needs to tell stamps apart.
DirectTelemetryItem line_item(int n, std::uint64_t epoch = 0) {
  const std::string text = "{\"t\":\"p\",\"n\":" + std::to_string(n) + "}\n";
  return DirectTelemetryItem{DirectStreamItem{DirectStreamItem::JsonLine{Bytes(text.begin(), text.end())}},
                             epoch};
}

// Takes the codes out as it reads them, so a second call shows only what came later. It ends alike
// on an empty and on a closed queue.
std::vector<DirectTrafficCode> drain_codes(DirectBrokerQueueReceivers& rx) {
  std::vector<DirectTrafficCode> codes;
  while (auto code = rx.traffic.try_recv()) codes.push_back(*code);
  return codes;
}

// Records what reaches it, taking what was queued before first, as the
// receive thread's tap does.
struct RecordingTap final : DirectReceiveTap {
  // Takes its own copy of the receivers; copies share the queues, so draining here also empties
  // what the test sees through rx.
  explicit RecordingTap(DirectBrokerQueueReceivers rx) : queues(std::move(rx)) {}
  void take_telemetry(DirectTelemetryItem item) override {
    drain();
    seen.push_back("item " + std::to_string(item.epoch));
  }
  void take_status(json::Value status) override {
    drain();
    seen.push_back("status " + status.dump());
  }
  void take_code(DirectTrafficCode code) override {
    drain();
    // reason_text gives nullopt for a code without a text, such as HapticsRefreshFailed, which is
    // recorded as an empty one.
    seen.push_back("code " + std::string(reason_text(code).value_or("")));
  }
  void drain() override {
    // Telemetry is emptied before status, so among queued entries the order is by queue and not by
    // time of offer. Queued traffic codes are left alone.
    while (auto item = queues.telemetry.try_recv())
      seen.push_back("queued item " + std::to_string(item->epoch));
    while (auto status = queues.status.try_recv()) seen.push_back("queued status " + status->dump());
  }
  DirectBrokerQueueReceivers queues;
  std::vector<std::string> seen;
};

TEST(DirectBrokerQueues, AnInstalledTapTakesEveryOfferAfterWhatWasQueuedBefore) {
  auto [tx, rx] = make_direct_broker_queues();
  tx.offer_telemetry(line_item(0, 1));
  tx.offer_status(json::Value{{"n", 2}});
  auto tap = std::make_shared<RecordingTap>(rx);
  // Two entries are already waiting in the queues at this point, and both must be seen before any
  // later offer.
  rx.tap->install(tap);
  tx.offer_telemetry(line_item(0, 3));
  tx.offer_code(DirectTrafficCode::UnknownMessage);
  tx.offer_status(json::Value{{"n", 4}});
  EXPECT_EQ(tap->seen, (std::vector<std::string>{"queued item 1", "queued status {\"n\":2}", "item 3",
                                                 "code unknown_message", "status {\"n\":4}"}));
  EXPECT_EQ(rx.telemetry.size(), 0u);

  // Removed (or another tap's removal asked for): the queues take over again.
  rx.tap->remove(std::make_shared<RecordingTap>(rx));
  // Asking to remove a different tap changes nothing: this item still reaches the installed one,
  // and the count goes from 5 to 6.
  tx.offer_telemetry(line_item(0, 5));
  EXPECT_EQ(tap->seen.size(), 6u);
  rx.tap->remove(tap);
  tx.offer_telemetry(line_item(0, 6));
  EXPECT_EQ(tap->seen.size(), 6u);
  // With its own tap removed, the item lands in the queue and the tap's count stays at 6.
  EXPECT_EQ(rx.telemetry.try_recv()->epoch, 6u);
}

TEST(DirectBrokerQueues, AFullTelemetryQueueDropsTheNextItemAndReportsIt) {
  auto [tx, rx] = make_direct_broker_queues();
  // Exactly 64 items fit, so filling the queue to the brim reports nothing.
  for (int i = 0; i < 64; ++i) tx.offer_telemetry(line_item(i, 7));
  EXPECT_TRUE(drain_codes(rx).empty());
  tx.offer_telemetry(line_item(64, 7));
  EXPECT_EQ(drain_codes(rx), std::vector{DirectTrafficCode::TelemetryQueueFull});
  for (int i = 0; i < 64; ++i) {
    // The newest item is the one dropped: 0 to 63 are still there in order and 64 is gone.
    auto item = rx.telemetry.try_recv();
    ASSERT_TRUE(item.has_value()) << i;
    EXPECT_EQ(*item, line_item(i, 7));
  }
  // The sending side is still open, so the drained queue says empty and not closed.
  EXPECT_EQ(rx.telemetry.try_recv().error(), NoValue::empty);
}

TEST(DirectBrokerQueues, AFullStatusQueueDropsAndReportsAndAFullTrafficQueueLosesTheCode) {
  auto [tx, rx] = make_direct_broker_queues();
  for (int i = 0; i < 16; ++i) tx.offer_status(json::Value{{"n", i}});
  tx.offer_status(json::Value{{"n", 16}});
  // This also empties the traffic queue, so the next part starts with room for all 32 codes.
  EXPECT_EQ(drain_codes(rx), std::vector{DirectTrafficCode::StatusQueueFull});
  EXPECT_EQ(rx.status.size(), 16u);

  for (int i = 0; i < 32; ++i) tx.offer_code(DirectTrafficCode::UnknownMessage);
  tx.offer_code(DirectTrafficCode::MalformedMessage);
  tx.offer_telemetry(line_item(0));  // fits: no code
  // One item is already queued, so 63 of these fit and the last is dropped. Its TelemetryQueueFull
  // finds the traffic queue full and is lost too, as MalformedMessage was.
  for (int i = 0; i < 64; ++i) tx.offer_telemetry(line_item(i));
  const auto codes = drain_codes(rx);
  EXPECT_EQ(codes, std::vector<DirectTrafficCode>(32, DirectTrafficCode::UnknownMessage));
}

TEST(DirectBrokerQueues, PopGivesItemsQueuedBeforeTheBrokerStoppedThenClosed) {
  auto [tx, rx] = make_direct_broker_queues();
  EXPECT_EQ(rx.telemetry.try_recv().error(), NoValue::empty);
  tx.offer_telemetry(line_item(1));
  tx.offer_telemetry(line_item(2));
  tx.offer_status(json::Value{{"battery", 3}});
  tx.offer_code(DirectTrafficCode::UnexpectedControlResponse);
  DirectBrokerQueueReceivers copy = rx;  // the handle's copies share the queues
  tx.close();

  // Each item is given once, to whichever copy asks first: the copy gets the first item and rx the
  // second.
  EXPECT_EQ(copy.telemetry.try_recv().value(), line_item(1));
  EXPECT_EQ(rx.telemetry.try_recv().value(), line_item(2));
  EXPECT_EQ(rx.telemetry.try_recv().error(), NoValue::closed);
  EXPECT_EQ(rx.status.try_recv().value(), (json::Value{{"battery", 3}}));
  EXPECT_EQ(rx.status.try_recv().error(), NoValue::closed);
  EXPECT_EQ(rx.traffic.try_recv().value(), DirectTrafficCode::UnexpectedControlResponse);
  EXPECT_EQ(rx.traffic.try_recv().error(), NoValue::closed);
}

TEST(DirectBrokerQueues, OffersToQueuesNobodyReadsAreDropped) {
  auto [tx, rx] = make_direct_broker_queues();
  // Giving up the receiver makes even the first offer fail, and it is reported with the same code
  // as a full queue.
  rx.telemetry.reset();
  tx.offer_telemetry(line_item(1));
  EXPECT_EQ(drain_codes(rx), std::vector{DirectTrafficCode::TelemetryQueueFull});
}

TEST(DirectTrafficCodes, ValuesAndReasons) {
  // The reason texts are compared exactly; the last code has none.
  const std::vector<std::pair<DirectTrafficCode, std::optional<std::string_view>>> table = {
      {DirectTrafficCode::UnknownMessage, "unknown_message"},
      {DirectTrafficCode::MalformedMessage, "malformed_message"},
      {DirectTrafficCode::UnexpectedControlResponse, "unexpected_control_response"},
      {DirectTrafficCode::TelemetryQueueFull, "telemetry_queue_full"},
      {DirectTrafficCode::StatusQueueFull, "status_queue_full"},
      {DirectTrafficCode::HapticsRefreshFailed, std::nullopt},
  };
  std::uint8_t value = 0;
  for (const auto& [code, reason] : table) {
    // The numeric values follow the order of the rows, starting at 0, so reordering the
    // enumerators fails here.
    EXPECT_EQ(static_cast<std::uint8_t>(code), value++);
    EXPECT_EQ(reason_text(code), reason);
  }
}

}  // namespace
}  // namespace movra
