#pragma once
// The body of the progress driver's thread "movra-terminal-progress" and
// what the driver hands it when it starts it. For the driver only.

#include <functional>
#include <memory>
#include <vector>

#include "terminal/progress/progress_driver.hpp"

namespace movra::terminal {

struct TerminalWorkerInput {
  std::vector<SourceId> sources;
  std::vector<Route> routes;
  ConsoleLineReader reader;
  std::shared_ptr<platform::ConsoleStream> output;
  std::shared_ptr<TerminalProgressShared> shared;
  std::shared_ptr<CaptureControlService> control;
  TerminalCancellation cancelled;
  bool interactive_input = false;
  bool color = false;
  std::function<void()> hand_over;
};
[[nodiscard]] TerminalWorkerReport run_terminal_worker(TerminalWorkerInput input);

}  // namespace movra::terminal
