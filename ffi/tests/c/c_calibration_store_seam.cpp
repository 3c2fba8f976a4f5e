// Another process that holds the calibration store's content lock of the
// data home in MOVRA_HOME: the store tool saves a record of its own, then
// loads the store and stops while it reads, holding the lock shared, until
// it is let go.
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/spawned_process.hpp"

namespace {

std::unique_ptr<movra::platform::testing::SpawnedProcess>& seam_reader() {
  static std::unique_ptr<movra::platform::testing::SpawnedProcess> reader;
  return reader;
}

}  // namespace

// 1 once the tool holds the content lock.
extern "C" int cal_seam_hold_calibrations(void) {
  try {
    movra::platform::testing::SpawnedProcess saver({MOVRA_STORE_TOOL, "calibration-save"});
    if (saver.wait() != 0) return 0;
    seam_reader() = std::make_unique<movra::platform::testing::SpawnedProcess>(
        std::vector<std::string>{MOVRA_STORE_TOOL, "--pause-at", "calibration-read", "calibration-load"});
    return seam_reader()->read_line() == std::string("paused at calibration-read") ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// Lets the tool go on and waits for it; its exit code.
extern "C" int cal_seam_release_calibrations(void) {
  if (!seam_reader()) return -1;
  seam_reader()->close_stdin();
  const int code = seam_reader()->wait();
  seam_reader().reset();
  return code;
}
