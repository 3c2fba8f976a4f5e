/*
 * Installs a seam on the calling thread that numbers its spawns, refuses the chosen one and wraps
 * the body of the others so that its end is counted. The counts sit in a shared block, so a thread
 * that outlives the SpawnFaults object can still update them.
 */
#include "platform/testing/spawn_faults.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/thread.hpp"

namespace movra::platform::testing {

SpawnFaults::SpawnFaults(std::size_t fail_at) {
  set_spawn_seam_for_this_thread(
      [counts = counts_, fail_at](std::function<void()>& body) -> std::optional<std::string> {
        // fetch_add returns the old value, so the first spawn is attempt 1 and a fail_at of 0
        // matches none.
        const std::size_t attempt = counts->attempts.fetch_add(1) + 1;
        if (attempt == fail_at) {
          return std::string("Resource temporarily unavailable");
        }
        counts->started.fetch_add(1);
        body = [counts, inner = std::move(body)]() mutable {
          // Counted however the body ends, after its captures are gone.
          struct End {
            Counts* counts;
            ~End() { counts->ended.fetch_add(1); }
          } end{counts.get()};
          // Declared after `end`, so it is destroyed before it.
          auto run = std::move(inner);
          run();
        };
        return std::nullopt;
      });
}

SpawnFaults::~SpawnFaults() { set_spawn_seam_for_this_thread({}); }

}  // namespace movra::platform::testing
