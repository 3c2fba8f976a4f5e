// The test seam of the console program: the process's standard input at its
// end, as /dev/null or as a pipe whose writer is gone, its standard error in
// a file the program reads back, and MOVRA_INTERACTIVE_CONSOLE set, as a host
// started with `< /dev/null` or from a finished pipe under an IDE has them.
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "platform/testing/descriptors.hpp"
#include "platform/testing/stderr_pipe.hpp"

namespace {

struct Redirection {
  std::optional<movra::platform::testing::OpenFile> null_input;
  std::optional<movra::platform::testing::TestPipe> pipe;
  std::optional<movra::platform::testing::StdinFrom> input;
  std::optional<movra::platform::testing::StderrToFile> error;
};

std::optional<Redirection>& redirection() {
  static std::optional<Redirection> instance;
  return instance;
}

}  // namespace

// Standard input from /dev/null (closed_pipe 0) or from a pipe whose write
// end is closed (1), standard error into a new file at `stderr_path`, and
// MOVRA_INTERACTIVE_CONSOLE "1", until console_seam_end. 1 on success.
extern "C" int console_seam_begin(int closed_pipe, const char* stderr_path) {
  try {
    Redirection& r = redirection().emplace();
    if (closed_pipe != 0) {
      r.pipe.emplace();
      r.pipe->close_write();
      r.input.emplace(r.pipe->read_end());
    } else {
      r.null_input.emplace("/dev/null");
      r.input.emplace(r.null_input->fd());
    }
    std::ofstream(stderr_path, std::ios::trunc).close();
    r.error.emplace(stderr_path);
    return ::setenv("MOVRA_INTERACTIVE_CONSOLE", "1", 1) == 0 ? 1 : 0;
  } catch (...) {
    redirection().reset();
    return 0;
  }
}

// Both streams back as they were, the variable removed.
extern "C" void console_seam_end(void) {
  ::unsetenv("MOVRA_INTERACTIVE_CONSOLE");
  redirection().reset();
}
