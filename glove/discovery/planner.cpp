// Binding automatic glove declarations to discovered gloves.

#include "glove/discovery/planner.hpp"

#include <algorithm>
#include <utility>

namespace movra {

namespace {

// A glove seen both directly and through a receiver is bound only through
// its direct port: the direct link reports its own identity.
bool has_direct_twin(const std::string& sn, std::span<const DiscoveredGlove> discovered) {
  // A direct entry with an error or no known hand is not a twin, so a glove whose direct port
  // failed can still be bound through its receiver.
  return std::any_of(discovered.begin(), discovered.end(), [&](const DiscoveredGlove& h) {
    return !h.error && h.hand && !h.receiver && h.sn && *h.sn == sn;
  });
}

// Decides whether one discovered glove may serve one declaration, given the reservations made so
// far. The planner calls it for every pair and passes its growing copy of the reservations, so the
// answer for the same glove can change between declarations.
bool automatic_candidate(const DiscoveredGlove& g, const AutomaticGloveDeclaration& d,
                         std::span<const DiscoveredGlove> discovered, const GloveReservations& r) {
  // These tests also protect the dereferences of hand and sn below and in the planner, which
  // copies both without checking again.
  if (g.error || !g.hand || !g.sn) {
    return false;
  }
  // A reserved receiver port can still carry further gloves behind the same
  // receiver; a reserved direct port carries nothing more.
  if (r.ports.contains(g.port) && !(g.receiver && r.receiver_ports.contains(g.port))) {
    return false;
  }
  // Serial numbers are checked apart from ports, so a glove already bound on one port is not bound
  // again through another.
  if (r.serial_numbers.contains(*g.sn)) {
    return false;
  }
  if (d.side && *d.side != *g.hand) {
    return false;
  }
  // The twin is searched for in the whole discovery, not among the unreserved gloves. A direct
  // twin therefore rules out the receiver path even when its own port is reserved.
  return !g.receiver || !has_direct_twin(*g.sn, discovered);
}

// The distinct receivers (port, receiver serial number) that serve a glove
// of the other hand than `side` on one route while another route is
// unavailable. Reservations play no part.
std::set<std::pair<std::string, std::string>> offline_peer_receivers(
    GloveSide side, std::span<const DiscoveredGlove> discovered) {
  // A set, because a receiver with two unavailable routes would otherwise count twice, and the
  // planner asks for exactly one receiver.
  std::set<std::pair<std::string, std::string>> receivers;
  for (const DiscoveredGlove& g : discovered) {
    if (!g.receiver_issue) {
      continue;
    }
    const DiscoveredReceiverIssue& issue = *g.receiver_issue;
    // For side Right, a receiver with an issue on one route counts if another of its routes, on
    // the same port, serves a Left glove. A peer whose hand is unknown does not count.
    const bool served = std::any_of(discovered.begin(), discovered.end(), [&](const DiscoveredGlove& h) {
      return h.receiver && h.port == g.port && h.receiver->receiver_sn == issue.receiver_sn &&
             h.receiver->route_name != issue.route_name && h.hand && *h.hand != side;
    });
    if (served) {
      receivers.emplace(g.port, issue.receiver_sn);
    }
  }
  return receivers;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      out += separator;
    }
    out += parts[i];
  }
  return out;
}

// The discovery issues are appended because a glove may be missing only since its port failed, as
// in "...; discovery issues: <port> PORT_BUSY: <message>".
std::string no_glove_message(std::string_view side_text, std::span<const DiscoveredGlove> discovered) {
  std::string out = "no unreserved supported glove discovered for ";
  out += side_text;
  out += " automatic declaration";
  const std::vector<std::string> issues = format_discovery_issues(discovered);
  if (!issues.empty()) {
    out += "; discovery issues: ";
    out += join(issues, "; ");
  }
  return out;
}

// Names one port per candidate, so two gloves behind the same receiver show that port twice.
// Configuring a side is suggested only when the declaration has none, since otherwise the
// candidates already share it.
std::string multiple_message(const AutomaticGloveDeclaration& d,
                             const std::vector<PlannedGloveConnection>& candidates) {
  std::vector<std::string> ports;
  ports.reserve(candidates.size());
  for (const PlannedGloveConnection& c : candidates) {
    ports.push_back(c.port);
  }
  if (!d.side) {
    return "multiple unreserved gloves discovered: " + join(ports, ", ") +
           "; configure side, port, or serial_number explicitly";
  }
  return "multiple unreserved " + std::string(to_text(*d.side)) +
         "-hand gloves discovered: " + join(ports, ", ") + "; configure port or serial_number explicitly";
}

}  // namespace

// Binds greedily in declaration order and never revisits a binding, so order matters. With one
// left and one right glove, a declaration without a side followed by a left one fails on two
// candidates; with the left one first, a single glove remains for the other and both are bound.
std::expected<AutomaticDeclarationPlan, std::string> plan_automatic_declarations(
    std::span<const AutomaticGloveDeclaration> declarations, std::span<const DiscoveredGlove> discovered,
    const GloveReservations& reservations) {
  GloveReservations taken = reservations;
  AutomaticDeclarationPlan plan;
  for (const AutomaticGloveDeclaration& d : declarations) {
    std::vector<PlannedGloveConnection> candidates;
    for (const DiscoveredGlove& g : discovered) {
      if (automatic_candidate(g, d, discovered, taken)) {
        candidates.push_back(PlannedGloveConnection{
            .declaration_index = d.index,
            .port = g.port,
            .serial_number = *g.sn,
            .hand = *g.hand,
            .receiver = g.receiver,
            .device_info = g.device_info,
        });
      }
    }
    // Ordering by port keeps the ambiguity message from depending on discovery order across ports.
    // Ports compare as text, so "COM10" comes before "COM9".
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const PlannedGloveConnection& a, const PlannedGloveConnection& b) { return a.port < b.port; });

    if (candidates.size() > 1) {
      return std::unexpected(multiple_message(d, candidates));
    }
    if (candidates.size() == 1) {
      PlannedGloveConnection& chosen = candidates.front();
      taken.ports.insert(chosen.port);
      // Without this entry the port would count as a direct one, and a second glove behind the
      // same receiver would be turned away.
      if (chosen.receiver) {
        taken.receiver_ports.insert(chosen.port);
      }
      taken.serial_numbers.insert(chosen.serial_number);
      // The move comes last because the inserts above still read the port and serial number from
      // chosen.
      plan.planned.push_back(std::move(chosen));
      continue;
    }
    // The offline check needs a side to tell the other hand from, so a declaration without one
    // fails here.
    if (!d.side) {
      return std::unexpected(no_glove_message("unspecified-side", discovered));
    }
    // With no such receiver, or with two or more, the absent glove cannot be tied to one receiver
    // and the declaration fails below.
    if (offline_peer_receivers(*d.side, discovered).size() == 1) {
      plan.offline.push_back(d.index);
      continue;
    }
    return std::unexpected(no_glove_message(std::string(to_text(*d.side)) + "-hand", discovered));
  }
  return plan;
}

std::expected<AutomaticDeclarationPlan, std::string> plan_automatic_declarations(
    std::span<const AutomaticGloveDeclaration> declarations, std::span<const DiscoveredGlove> discovered,
    const std::set<std::string>& reserved_ports, const std::set<std::string>& receiver_ports,
    const std::set<std::string>& reserved_serial_numbers) {
  // The three sets have the same type and fill GloveReservations by position, so swapping two of
  // them would still compile.
  return plan_automatic_declarations(
      declarations, discovered, GloveReservations{reserved_ports, receiver_ports, reserved_serial_numbers});
}

std::vector<std::string> format_discovery_issues(std::span<const DiscoveredGlove> discovered) {
  std::vector<std::string> lines;
  for (const DiscoveredGlove& g : discovered) {
    // An entry that carries only a receiver_issue and no error gives no line.
    if (!g.error) {
      continue;
    }
    std::string line = g.port;
    line += ' ';
    line += to_text(g.error->code);
    line += ": ";
    line += g.error->message;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace movra
