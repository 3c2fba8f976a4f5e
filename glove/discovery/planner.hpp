#pragma once
// Binds the configuration's automatic serial glove declarations to the
// gloves one shared discovery found. It never guesses between two equally
// good gloves: ambiguity fails with a text that tells the user what to
// configure. A pure function: no I/O, no state between calls, safe to call
// from any thread.

#include <cstddef>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "glove/discovery/records.hpp"
#include "glove/payload/payload.hpp"
#include "glove/serial/direct/device_info.hpp"

namespace movra {

// One automatic declaration, in configuration order.
struct AutomaticGloveDeclaration {
  std::size_t index = 0;            // position in the configuration's "devices"; carried through only
  std::optional<GloveSide> side{};  // none: any hand will do

  bool operator==(const AutomaticGloveDeclaration&) const = default;
};

struct PlannedGloveConnection {
  std::size_t declaration_index = 0;
  std::string port{};
  std::string serial_number{};
  GloveSide hand = GloveSide::Left;
  std::optional<DiscoveredReceiverPeer> receiver{};  // set when the glove is behind a receiver
  std::optional<GloveDeviceInfo> device_info{};

  bool operator==(const PlannedGloveConnection&) const = default;
};

struct AutomaticDeclarationPlan {
  std::vector<PlannedGloveConnection> planned{};  // declaration order
  // Declarations taken to be the absent peer of a receiver whose other route
  // serves the other hand; preparation omits them with a warning.
  std::vector<std::size_t> offline{};

  bool operator==(const AutomaticDeclarationPlan&) const = default;
};

// The reservations the explicit declarations made. Ordered sets: the planner
// works on copies that grow with every binding, so the caller's sets are
// left as they were.
struct GloveReservations {
  std::set<std::string> ports{};           // every port already bound
  std::set<std::string> receiver_ports{};  // the bound ports that go through a receiver
  std::set<std::string> serial_numbers{};  // every glove serial number already bound
};

// Each declaration ends in `planned` or `offline`, or the first declaration
// that cannot be bound fails the whole call with its message.
[[nodiscard]] std::expected<AutomaticDeclarationPlan, std::string> plan_automatic_declarations(
    std::span<const AutomaticGloveDeclaration> declarations, std::span<const DiscoveredGlove> discovered,
    const std::set<std::string>& reserved_ports, const std::set<std::string>& receiver_ports,
    const std::set<std::string>& reserved_serial_numbers);

[[nodiscard]] std::expected<AutomaticDeclarationPlan, std::string> plan_automatic_declarations(
    std::span<const AutomaticGloveDeclaration> declarations, std::span<const DiscoveredGlove> discovered,
    const GloveReservations& reservations);

// One line per entry with an issue, in discovery order: "<port> <CODE>: <message>".
[[nodiscard]] std::vector<std::string> format_discovery_issues(std::span<const DiscoveredGlove> discovered);

}  // namespace movra
