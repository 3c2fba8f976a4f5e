#pragma once
// The native calls running for one retargeting route: a step of its chain on
// the route worker's thread, a fit of its calibration on a calibration
// session's thread. A hand library whose call never returns leaves the route
// silent and makes the instance's destroy wait for that call, so the calls
// are timed here and a call that has not returned for a while is reported
// (once), and withdrawn (once) when it does return. The watched threads only
// begin and end calls; whoever reports polls.
//
// Threads: any. One lock guards the record; it is a leaf, never held while
// anything else is called.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids/ids.hpp"
#include "platform/mutex.hpp"

namespace movra::algorithms {

inline constexpr std::string_view kNativeCallWatchLockPoisoned = "route native call watch lock poisoned";
// How long a native call runs before its route is reported stalled.
inline constexpr double kNativeCallStallSeconds = 1.0;
// The calls watched.
inline constexpr std::string_view kNativeStepCall = "step";
inline constexpr std::string_view kNativeFitCall = "fit";

// A change of what a route's watch reports.
struct NativeCallChange {
  std::string call;  // kNativeStepCall or kNativeFitCall
  // true: the call has run for kNativeCallStallSeconds and not returned;
  // false: a call reported so has returned.
  bool stalled = false;
};

class NativeCallWatch {
 public:
  // Marks one call as running from its construction to its destruction.
  // `call` is kNativeStepCall or kNativeFitCall (the watch keeps the view).
  class Scope {
   public:
    Scope(NativeCallWatch& watch, std::string_view call);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    NativeCallWatch& watch_;
    std::uint64_t id_;
  };

  NativeCallWatch() = default;
  NativeCallWatch(const NativeCallWatch&) = delete;
  NativeCallWatch& operator=(const NativeCallWatch&) = delete;

  // What changed since the last poll, at monotonic time `now`: each call
  // that has now run `threshold` seconds is reported stalled once, and each
  // call reported so that has since returned is reported returned once.
  [[nodiscard]] std::vector<NativeCallChange> poll(double now, double threshold = kNativeCallStallSeconds);

 private:
  struct Running {
    std::uint64_t id = 0;
    std::string_view call;
    double started = 0;
    bool reported = false;
  };
  // A route runs a step and now and then a fit: a few entries, kept in
  // start order in storage that is reused, so a step allocates nothing.
  struct State {
    std::uint64_t next_id = 0;
    std::vector<Running> running;
    std::vector<std::string_view> returned;  // reported calls that have ended
  };

  platform::Mutex<State> state_;
};

// The watch of the route to a target of the caller's source, kept alive
// with its route; null when there is no such route.
using NativeCallLookup = std::function<std::shared_ptr<NativeCallWatch>(const TargetId& target)>;

}  // namespace movra::algorithms
