#pragma once
// The calibration and capture stores' commands of movra_store_tool (its
// usage lists them): each runs on the data home given with --home, else the
// environment's, in the domain "glove".

#include <optional>
#include <string>
#include <vector>

namespace movra::tools {

// Runs `command` when it is one of these stores' commands and returns its
// exit code; nothing when it is not (or its arguments do not fit).
std::optional<int> run_record_store_command(const std::optional<std::string>& home,
                                            const std::vector<std::string>& command,
                                            const std::optional<std::string>& pause_at);

}  // namespace movra::tools
