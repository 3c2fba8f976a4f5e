#pragma once
// The completed capture that calibration plans from: the capture set a
// capture session saved, with the prepared run it ran (capture/session).

#include "algorithms/capture/session/session.hpp"
