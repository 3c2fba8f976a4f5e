// Binding automatic declarations: one glove per declaration, never a guess.

#include "glove/discovery/planner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace movra {
namespace {

// Pins how automatic declarations are paired with discovered gloves, and what a caller gets when
// the pairing fails. Small builders make the declarations and the discovery entries, and the table
// joins them with reservations and an expected outcome. One loop then runs the planner on each row
// and compares bindings and offline indices, or the error text. The tests after the table look at
// what the table leaves out: the remaining fields of a planned connection, the caller's own
// reservations after a call, and the list of discovery issues by itself.
constexpr auto L = GloveSide::Left;
constexpr auto R = GloveSide::Right;

// The index is the caller's own number for the declaration and comes back in the plan. It need not
// match the position in the vector, which is why rows use values such as 4 and 7. An empty side
// accepts either hand.
AutomaticGloveDeclaration any(std::size_t index) { return {index, std::nullopt}; }
AutomaticGloveDeclaration sided(std::size_t index, GloveSide side) { return {index, side}; }

// A direct glove carries device information and no receiver. The serial number and hand appear
// both in the entry and in its device information, so the two agree; sn is copied into each, and
// neither use empties it for the other.
DiscoveredGlove direct(std::string port, GloveSide hand, std::string sn) {
  GloveDeviceInfo info{sn, "glove", "OrvixGlove Max", "2.0.0", hand, "strap"};
  return DiscoveredGlove{.port = std::move(port), .hand = hand, .sn = sn, .device_info = std::move(info)};
}

// A peer carries a receiver record and no device information, and its route name doubles as its
// serial number. The default receiver serial means that peers built without one belong to the same
// receiver even on different ports, so a row that needs two receivers must name them.
DiscoveredGlove peer(std::string port, GloveSide hand, std::string route, std::string receiver_sn = "RX-1") {
  return DiscoveredGlove{.port = std::move(port),
                         .hand = hand,
                         .sn = route,
                         .receiver = DiscoveredReceiverPeer{std::move(receiver_sn), route, 1}};
}

// An unavailable route has neither hand nor serial number, so it cannot bind. The error puts it in
// the issue list of a failure text, while the receiver issue lets the planner match it with a
// working peer of the same receiver.
DiscoveredGlove route_down(std::string port, std::string route, std::string receiver_sn = "RX-1") {
  return DiscoveredGlove{
      .port = std::move(port),
      .error = GloveDiscoveryIssue{GloveDiscoveryIssueCode::ProtocolError, "route unavailable"},
      .receiver_issue = DiscoveredReceiverIssue{std::move(receiver_sn), std::move(route)}};
}

// Unlike an unavailable route, this entry names no receiver, so it can add to a failure text but
// cannot make a declaration offline.
DiscoveredGlove failed(std::string port, GloveDiscoveryIssueCode code, std::string message) {
  return DiscoveredGlove{.port = std::move(port), .error = GloveDiscoveryIssue{code, std::move(message)}};
}

// What a case expects: the bound (declaration index, port) pairs and the
// offline indices, or an error text.
struct Expected {
  // Compared as a whole vector, so the order of the bindings counts as well as their content.
  std::vector<std::pair<std::size_t, std::string>> planned;
  std::vector<std::size_t> offline;
  // Empty means that the row expects a plan. The two vectors are then compared; with a text here
  // they are not looked at.
  std::string error;
};

struct Case {
  const char* name;
  std::vector<AutomaticGloveDeclaration> declarations;
  std::vector<DiscoveredGlove> discovered;
  GloveReservations reserved;
  Expected expected;
};

Expected bound(std::vector<std::pair<std::size_t, std::string>> planned,
               std::vector<std::size_t> offline = {}) {
  return Expected{std::move(planned), std::move(offline), ""};
}
Expected fails(std::string error) { return Expected{{}, {}, std::move(error)}; }

// These are strings and not literals because rows append the "; discovery issues: ..." tail with
// +. A row without failed entries expects the bare text, with no tail.
const std::string no_glove_any_side =
    "no unreserved supported glove discovered for unspecified-side automatic declaration";
const std::string no_left = "no unreserved supported glove discovered for left-hand automatic declaration";
const std::string no_right = "no unreserved supported glove discovered for right-hand automatic declaration";

// Bindings made earlier in a call count against later declarations. With one glove on COM3, index
// 4 takes it, index 7 finds nothing, and the whole call fails without a partial plan. Two peers on
// COM5 differ: the right-hand declaration takes route-b, and the left-hand one can still take
// route-a through the same port. Where several declarations could fail, the first one supplies the
// text: with only a right glove, index 0 binds, index 1 gives the left-hand message, and the
// any-side index 2 does not show in the result.
std::vector<Case> cases() {
  // Offline needs a sided declaration without a candidate and exactly one receiver that fits: on
  // one port, a peer of the other hand and a different route that is down. Right-hand index 3 with
  // left route-a up and route-b down on COM5 gives offline {3}. A second such receiver on COM6
  // turns this into an error, while a second down route on COM5 does not. Ports in an ambiguity
  // text sort as bytes, so COM10 comes before COM9 because '1' is less than '9'.
  return {
      {"one glove binds and is then reserved for the next declaration",
       {any(4), any(7)},
       {direct("COM3", R, "A")},
       {},
       fails(no_glove_any_side)},
      {"one glove, one declaration", {any(4)}, {direct("COM3", R, "A")}, {}, bound({{4, "COM3"}})},
      {"two any-side declarations and two gloves are ambiguous",
       {any(0), any(1)},
       {direct("COM3", L, "A"), direct("COM4", R, "B")},
       {},
       fails("multiple unreserved gloves discovered: COM3, COM4; configure side, port, or serial_number "
             "explicitly")},
      {"sided declarations bind their hand, left first",
       {sided(0, L), sided(1, R)},
       {direct("COM3", R, "A"), direct("COM4", L, "B")},
       {},
       bound({{0, "COM4"}, {1, "COM3"}})},
      {"sided declarations bind their hand, right first",
       {sided(1, R), sided(0, L)},
       {direct("COM3", R, "A"), direct("COM4", L, "B")},
       {},
       bound({{1, "COM3"}, {0, "COM4"}})},
      {"a sided declaration takes the only glove of its hand next to others",
       {sided(2, L)},
       {direct("COM3", R, "A"), direct("COM4", L, "B"), direct("COM5", R, "C")},
       {},
       bound({{2, "COM4"}})},
      {"a left declaration with only a right glove",
       {sided(0, L)},
       {direct("COM3", R, "A")},
       {},
       fails(no_left)},
      {"a glove on an explicitly reserved port is not a candidate",
       {any(0)},
       {direct("COM3", R, "A"), direct("COM4", L, "B")},
       {.ports = {"COM3"}},
       bound({{0, "COM4"}})},
      {"a direct glove on a reserved receiver port is not a candidate",
       {any(0)},
       {direct("COM3", R, "A")},
       {.ports = {"COM3"}, .receiver_ports = {"COM3"}},
       fails(no_glove_any_side)},
      {"a peer behind a reserved receiver port is a candidate",
       {any(0)},
       {peer("COM5", L, "route-a")},
       {.ports = {"COM5"}, .receiver_ports = {"COM5"}},
       bound({{0, "COM5"}})},
      {"a peer on a reserved port that is not a receiver port is not a candidate",
       {any(0)},
       {peer("COM5", L, "route-a")},
       {.ports = {"COM5"}},
       fails(no_glove_any_side)},
      {"a reserved serial number is not a candidate",
       {any(0)},
       {direct("COM3", R, "A"), direct("COM4", L, "B")},
       {.serial_numbers = {"B"}},
       bound({{0, "COM3"}})},
      {"two peers of one receiver: the first binding opens its port for the second",
       {sided(0, R), sided(1, L)},
       {peer("COM5", L, "route-a"), peer("COM5", R, "route-b")},
       {},
       bound({{0, "COM5"}, {1, "COM5"}})},
      {"a glove seen directly and through a receiver binds only directly",
       {any(0)},
       {direct("COM3", L, "route-a"), peer("COM4", L, "route-a")},
       {},
       bound({{0, "COM3"}})},
      {"the direct twin hides the peer even when its own port is reserved",
       {any(0)},
       {direct("COM3", L, "route-a"), peer("COM4", L, "route-a")},
       {.ports = {"COM3"}},
       fails(no_glove_any_side)},
      {"a failed direct twin does not hide the peer",
       {any(0)},
       {DiscoveredGlove{.port = "COM3",
                        .hand = L,
                        .sn = "route-a",
                        .error = GloveDiscoveryIssue{GloveDiscoveryIssueCode::IoError, "read failed"}},
        peer("COM4", L, "route-a")},
       {},
       bound({{0, "COM4"}})},
      {"entries with an error, no hand or no serial number never bind",
       {any(0)},
       {failed("COM1", GloveDiscoveryIssueCode::PortBusy, "busy"), DiscoveredGlove{.port = "COM2", .sn = "A"},
        DiscoveredGlove{.port = "COM3", .hand = R},
        DiscoveredGlove{.port = "COM4",
                        .hand = R,
                        .sn = "B",
                        .error = GloveDiscoveryIssue{GloveDiscoveryIssueCode::IdentityTimeout, "no answer"}}},
       {},
       fails(no_glove_any_side +
             "; discovery issues: COM1 PORT_BUSY: busy; COM4 IDENTITY_TIMEOUT: no answer")},
      {"a busy port appears in the no-glove message",
       {sided(0, L)},
       {failed("COM7", GloveDiscoveryIssueCode::PortBusy, "port is held by another program"),
        direct("COM3", R, "A")},
       {},
       fails(no_left + "; discovery issues: COM7 PORT_BUSY: port is held by another program")},
      {"a receiver serving the other hand with a route down: offline",
       {sided(3, R)},
       {peer("COM5", L, "route-a"), route_down("COM5", "route-b")},
       {},
       bound({}, {3})},
      {"offline ignores reservations",
       {sided(3, R)},
       {peer("COM5", L, "route-a"), route_down("COM5", "route-b")},
       {.ports = {"COM5"}, .serial_numbers = {"route-a"}},
       bound({}, {3})},
      {"a bound glove and an offline declaration in one call",
       {sided(0, L), sided(1, R)},
       {peer("COM5", L, "route-a"), route_down("COM5", "route-b")},
       {},
       bound({{0, "COM5"}}, {1})},
      {"two such receivers: the right-hand no-glove message",
       {sided(0, R)},
       {peer("COM5", L, "route-a", "RX-1"), route_down("COM5", "route-b", "RX-1"),
        peer("COM6", L, "route-c", "RX-2"), route_down("COM6", "route-d", "RX-2")},
       {},
       fails(no_right + "; discovery issues: COM5 PROTOCOL_ERROR: route unavailable; "
                        "COM6 PROTOCOL_ERROR: route unavailable")},
      {"one receiver reported twice counts once",
       {sided(0, R)},
       {peer("COM5", L, "route-a"), route_down("COM5", "route-b"), route_down("COM5", "route-c")},
       {},
       bound({}, {0})},
      {"the served peer must be of the other hand",
       {sided(0, R)},
       {peer("COM5", R, "route-a"), route_down("COM5", "route-b")},
       {.ports = {"COM5"}},
       fails(no_right + "; discovery issues: COM5 PROTOCOL_ERROR: route unavailable")},
      {"the served peer must be on another route of the same receiver and port",
       {sided(0, R)},
       {peer("COM5", L, "route-b"), route_down("COM5", "route-b"), peer("COM6", L, "route-a", "RX-2"),
        route_down("COM6", "route-x", "RX-3"), peer("COM8", L, "route-a"), route_down("COM7", "route-z")},
       {},
       fails(no_right + "; discovery issues: COM5 PROTOCOL_ERROR: route unavailable; "
                        "COM6 PROTOCOL_ERROR: route unavailable; COM7 PROTOCOL_ERROR: route unavailable")},
      {"an any-side declaration is never offline",
       {any(0)},
       {peer("COM5", L, "route-a"), route_down("COM5", "route-b")},
       {.ports = {"COM5"}},
       fails(no_glove_any_side + "; discovery issues: COM5 PROTOCOL_ERROR: route unavailable")},
      {"ambiguous ports are listed byte-wise",
       {sided(0, R)},
       {direct("COM9", R, "A"), direct("COM10", R, "B")},
       {},
       fails("multiple unreserved right-hand gloves discovered: COM10, COM9; configure port or serial_number "
             "explicitly")},
      {"two peers on one port list the port twice",
       {sided(0, L)},
       {peer("COM5", L, "route-a"), peer("COM5", L, "route-b"), direct("COM2", L, "C")},
       {},
       fails("multiple unreserved left-hand gloves discovered: COM2, COM5, COM5; configure port or "
             "serial_number "
             "explicitly")},
      {"the first failing declaration ends the call",
       {sided(0, R), sided(1, L), any(2)},
       {direct("COM3", R, "A")},
       {},
       fails(no_left)},
      {"no declarations, no plan", {}, {direct("COM3", R, "A")}, {}, bound({})},
  };
}

TEST(PlanAutomaticDeclarations, Table) {
  for (const Case& c : cases()) {
    // Names the row in a failure report. It matters because the assertions sit in a shared loop,
    // and a failed ASSERT leaves the test function, so the rows after it do not run.
    SCOPED_TRACE(c.name);
    // Passes the three reservation sets one by one; the tests below use the overload that takes
    // them as one GloveReservations.
    const auto plan = plan_automatic_declarations(c.declarations, c.discovered, c.reserved.ports,
                                                  c.reserved.receiver_ports, c.reserved.serial_numbers);
    if (!c.expected.error.empty()) {
      // Must be an ASSERT: the next line reads error(), which is meaningful only when the plan
      // holds no value.
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error(), c.expected.error);
      continue;
    }
    // The streamed error() is evaluated only when the assertion fails, that is, when there is an
    // error to read.
    ASSERT_TRUE(plan.has_value()) << plan.error();
    std::vector<std::pair<std::size_t, std::string>> got;
    // Reduces each connection to its index and port so that rows stay short. The other fields are
    // compared in the next test.
    for (const PlannedGloveConnection& p : plan->planned) {
      got.emplace_back(p.declaration_index, p.port);
    }
    EXPECT_EQ(got, c.expected.planned);
    EXPECT_EQ(plan->offline, c.expected.offline);
  }
}

TEST(PlanAutomaticDeclarations, PlannedConnectionCopiesTheDiscoveredEntry) {
  const std::vector<DiscoveredGlove> discovered{direct("COM3", R, "A"), peer("COM5", L, "route-a", "RX-7")};
  // The indices fall from 9 to 4 and the hands are in the reverse order of the discovered entries.
  // The result can therefore match only if the plan follows the order of the declarations, not
  // that of the indices or of discovery.
  const std::vector<AutomaticGloveDeclaration> declarations{sided(9, L), sided(4, R)};
  const auto plan = plan_automatic_declarations(declarations, discovered, GloveReservations{});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // Stops the test before the two subscripts below could go out of range.
  ASSERT_EQ(plan->planned.size(), 2u);
  // For a peer, the receiver record is carried over whole and the device information stays empty;
  // for the direct glove below it is the other way round.
  EXPECT_EQ(plan->planned[0],
            (PlannedGloveConnection{.declaration_index = 9,
                                    .port = "COM5",
                                    .serial_number = "route-a",
                                    .hand = L,
                                    .receiver = DiscoveredReceiverPeer{"RX-7", "route-a", 1},
                                    .device_info = std::nullopt}));
  EXPECT_EQ(plan->planned[1], (PlannedGloveConnection{.declaration_index = 4,
                                                      .port = "COM3",
                                                      .serial_number = "A",
                                                      .hand = R,
                                                      .receiver = std::nullopt,
                                                      .device_info = discovered[0].device_info}));
  EXPECT_TRUE(plan->offline.empty());
}

TEST(PlanAutomaticDeclarations, CallerReservationsStayAsTheyWere) {
  const std::vector<DiscoveredGlove> discovered{peer("COM5", L, "route-a"), peer("COM5", R, "route-b")};
  const std::vector<AutomaticGloveDeclaration> declarations{sided(0, L)};
  // Filled with values that match no discovered entry, so they do not affect the binding but would
  // show a change if the planner wrote to the caller's sets.
  const GloveReservations reserved{.ports = {"COM1"}, .receiver_ports = {}, .serial_numbers = {"X"}};
  // The planner gets this non-const copy, while the const original stays as the reference for the
  // comparisons. Binding the left peer reserves its port and serial number for the rest of the
  // call, and none of that may show up here.
  GloveReservations copy = reserved;
  ASSERT_TRUE(plan_automatic_declarations(declarations, discovered, copy).has_value());
  EXPECT_EQ(copy.ports, reserved.ports);
  EXPECT_EQ(copy.receiver_ports, reserved.receiver_ports);
  EXPECT_EQ(copy.serial_numbers, reserved.serial_numbers);
  // A second call with the same inputs sees nothing of the first.
  EXPECT_TRUE(plan_automatic_declarations(declarations, discovered, copy).has_value());
}

TEST(FormatDiscoveryIssues, OneLinePerFailedEntryInDiscoveryOrder) {
  EXPECT_TRUE(format_discovery_issues({}).empty());
  const std::vector<DiscoveredGlove> discovered{
      failed("COM9", GloveDiscoveryIssueCode::PermissionDenied, "access denied"),
      direct("COM3", R, "A"),
      failed("COM1", GloveDiscoveryIssueCode::DeviceDisconnected, "gone"),
      failed("COM2", GloveDiscoveryIssueCode::IoError, ""),
  };
  // The lines keep the input order COM9, COM1, COM2 and are not sorted, unlike the ports in an
  // ambiguity text. The identified glove on COM3 gives no line, and an empty message still leaves
  // the colon and the space after the code.
  EXPECT_EQ(format_discovery_issues(discovered),
            (std::vector<std::string>{"COM9 PERMISSION_DENIED: access denied",
                                      "COM1 DEVICE_DISCONNECTED: gone", "COM2 IO_ERROR: "}));
}

}  // namespace
}  // namespace movra
