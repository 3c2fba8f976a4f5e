#pragma once
// Calibration plans from the capture side's completed capture.

#include "algorithms/capture/store/completed_capture.hpp"
