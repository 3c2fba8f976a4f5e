#pragma once

// Threads of the SDK: a stable per-thread number and a spawn helper whose
// bodies can never take the host application down with an escaping exception.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace movra::platform {

// A number that identifies the calling thread and that no other thread of
// the process ever gets, even after this one ends (std::thread::id and
// pthread_t values are reused once a thread is joined). Numbers come from one
// process-wide counter starting at 1; a thread gets its number the first time
// it asks, a thread made by spawn_thread before its body starts.
// Never 0. Thread-safe and cheap (a thread-local read).
std::uint64_t current_thread_number() noexcept;

// Linux thread names hold at most this many bytes; longer names are cut.
inline constexpr std::size_t kMaxThreadNameBytes = 15;

struct ThreadOptions {
  // Shown by debuggers and `ps -L`; cut to kMaxThreadNameBytes bytes for the
  // OS (at a UTF-8 character boundary). The full name is used in the failure line.
  std::optional<std::string> name;
  // Stack size in bytes; 0 keeps the system default. Sizes below the
  // system minimum are raised to it, and sizes are rounded up to whole pages.
  std::size_t stack_size = 0;
};

// Handle of a thread made by spawn_thread. Movable, not copyable.
// Destroying (or move-assigning over) a handle that is still joinable detaches
// the thread; it never terminates the process.
// A handle is not itself thread-safe: one owner calls join/detach.
class Thread {
 public:
  Thread() noexcept = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  bool joinable() const noexcept { return joinable_; }
  // Waits for the thread to end. Throws InvariantFailure when the handle is
  // not joinable, when called from the thread itself, or when the OS refuses.
  void join();
  // Lets the thread run on and end on its own. No effect when not joinable.
  void detach() noexcept;
  // The spawned thread's current_thread_number(); 0 for an empty handle.
  // Stays valid after join/detach.
  std::uint64_t thread_number() const noexcept { return number_; }

 private:
  friend std::expected<Thread, std::string> spawn_thread(ThreadOptions, std::function<void()>,
                                                         std::function<void(std::string_view)>);

  Thread(std::uintptr_t native, std::uint64_t number) noexcept
      : native_(native), number_(number), joinable_(true) {}

  std::uintptr_t native_ = 0;  // backend handle, opaque here
  std::uint64_t number_ = 0;
  bool joinable_ = false;
};

// Starts `body` on a new thread. Whatever the body throws is caught on that
// thread: the exception's what() (or "unknown exception") goes to
// `on_failure` when one is given, otherwise one line to standard error,
// "[movra-sdk] thread <name> stopped: <what>" (the name, or "#<number>" for an
// unnamed thread), written so that a closed standard error cannot raise
// SIGPIPE. An exception thrown by `on_failure` is swallowed the same way.
// `on_failure` runs on the new thread. The error is the OS's text when the
// thread cannot be made; the body then never runs.
std::expected<Thread, std::string> spawn_thread(ThreadOptions options, std::function<void()> body,
                                                std::function<void(std::string_view what)> on_failure = {});

// Test seam, on the calling thread only (threads spawned elsewhere never see
// it): spawn_thread asks `seam` before it makes a thread. A text it returns
// fails that spawn with the text, as when the OS refuses, and the body never
// runs; otherwise the seam may wrap the body (to see it end, say). An empty
// function removes the seam.
using SpawnSeam = std::function<std::optional<std::string>(std::function<void()>& body)>;
void set_spawn_seam_for_this_thread(SpawnSeam seam);

namespace detail {
// The calling thread's seam's verdict on one spawn (none without a seam).
std::optional<std::string> consult_spawn_seam(std::function<void()>& body);
// For platform backends only: draw a fresh number, and give one to the
// calling thread before it asks for its own.
std::uint64_t reserve_thread_number() noexcept;
void adopt_thread_number(std::uint64_t number) noexcept;
// Cuts a name to at most kMaxThreadNameBytes bytes without splitting a
// UTF-8 sequence.
std::string os_thread_name(std::string_view name);
}  // namespace detail

}  // namespace movra::platform
