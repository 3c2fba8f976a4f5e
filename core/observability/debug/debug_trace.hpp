#pragma once
// The debug trace in one include: recorder, probes, projectors, record
// lines, session files and writer.

#include "core/observability/debug/core_projections.hpp"
#include "core/observability/debug/observer.hpp"
#include "core/observability/debug/payload.hpp"
#include "core/observability/debug/probe.hpp"
#include "core/observability/debug/probe_table.hpp"
#include "core/observability/debug/projector.hpp"
#include "core/observability/debug/record_line.hpp"
#include "core/observability/debug/recorder.hpp"
#include "core/observability/debug/samples.hpp"
#include "core/observability/debug/session.hpp"
#include "core/observability/debug/session_items.hpp"
#include "core/observability/debug/writer.hpp"
