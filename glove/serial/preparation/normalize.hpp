#pragma once
// One serial glove declaration made concrete: a copy of the entry with its
// unsided source, empty settings and a connection that names its port,
// handed to the receiver or the direct preparation by what sits on that
// port. The configuration itself is never touched here.

#include <optional>
#include <string_view>

#include "core/json/value.hpp"
#include "glove/discovery/planner.hpp"
#include "glove/serial/factory/factory.hpp"
#include "glove/serial/preparation/records.hpp"

namespace movra {

inline constexpr std::string_view kDeclarationWithoutConnection =
    "serial glove declaration must have a connection";
inline constexpr std::string_view kDeclarationConnectionNotObject =
    "serial glove declaration must have a connection object";
inline constexpr std::string_view kNormalizedDeviceNotObject = "normalized glove device must be an object";
inline constexpr std::string_view kNoExplicitPort =
    "serial glove resolution did not produce an explicit port";

// The entry's "connection" when the entry is a "glove" with a "serial"
// connection object; none otherwise.
[[nodiscard]] const json::Value* serial_connection_of(const json::Value& device);

// True exactly for a port described as "Movra Receiver", byte for byte.
[[nodiscard]] bool is_receiver_description(const std::optional<PortIdentity>& port);

// `plan` is given for an automatic declaration bound by the planner.
[[nodiscard]] GlovePreparationOutcome normalize_serial_glove_declaration(const GloveDeclaration& declaration,
                                                                         const PlannedGloveConnection* plan,
                                                                         PreparationContext& context);

}  // namespace movra
