// pthread-based threads for the POSIX backend.

#include "platform/thread.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "platform/fs.hpp"
#include "platform/invariant.hpp"
#include "platform/posix/syscall.hpp"
#include "platform/posix/system_calls.hpp"

namespace movra::platform {
namespace {

// Starts threads through pthreads and hands back movable handles that detach on destruction unless
// joined first. spawn_thread packs the body, failure callback, names and a reserved number into a
// heap StartBlock, which passes to the new thread once pthread_create succeeds. There thread_start
// adopts the number, sets the name and runs the body, turning an escaping exception into a call of
// the callback or a line on standard error. The handle carries the same number, which lets join
// recognise a thread trying to join itself.
static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t), "pthread_t must fit the opaque handle");

std::uintptr_t to_opaque(pthread_t native) {
  std::uintptr_t opaque = 0;
  std::memcpy(&opaque, &native, sizeof native);
  return opaque;
}

// Copies back the same leading bytes to_opaque stored, so the round trip is exact whether
// pthread_t is an integer or a pointer.
pthread_t from_opaque(std::uintptr_t opaque) {
  pthread_t native{};
  std::memcpy(&native, &opaque, sizeof native);
  return native;
}

// Everything the new thread needs; owned by the new thread once it starts.
struct StartBlock {
  std::function<void()> body;
  // May be empty; report_failure then writes the console line instead.
  std::function<void(std::string_view)> on_failure;
  std::string display_name;
  // Empty for an unnamed thread, which then skips the naming call.
  std::string os_name;
  std::uint64_t number = 0;
};

void report_failure(StartBlock& block, std::string_view what) {
  if (block.on_failure) {
    try {
      block.on_failure(what);
      return;
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // A failing failure handler still must not end the process:
      // fall back to the console line.
    }
  }
  try {
    std::string line = "[movra-sdk] thread ";
    line += block.display_name;
    line += " stopped: ";
    line += what;
    line += '\n';
    posix::write_stderr_no_sigpipe(line);
  } catch (...) {
    // Out of memory while building the line: nothing left to report with.
  }
}

extern "C" void* thread_start(void* raw) {
  // Takes ownership first, so the block is freed on every way out, a forced unwind included.
  std::unique_ptr<StartBlock> block(static_cast<StartBlock*>(raw));
  detail::adopt_thread_number(block->number);
  if (!block->os_name.empty()) posix::name_calling_thread(block->os_name.c_str());
  try {
    // Move the body out so its captures are destroyed inside the catch too.
    auto body = std::move(block->body);
    body();
  } catch (const abi::__forced_unwind&) {
    // Thread cancellation and pthread_exit unwind with this; swallowing
    // it aborts the process.
    throw;
  } catch (const std::exception& error) {
    report_failure(*block, error.what());
  } catch (...) {
    report_failure(*block, "unknown exception");
  }
  return nullptr;
}

// Raises the request to the system minimum, then rounds up to whole pages; a limit sysconf cannot
// report (-1) is skipped. With 4096-byte pages and a 16384 minimum, 10000 becomes 16384 and 20000
// becomes 20480.
std::size_t round_stack_size(std::size_t requested) {
  const long min_stack = ::sysconf(_SC_THREAD_STACK_MIN);
  const long page = ::sysconf(_SC_PAGESIZE);
  std::size_t size = requested;
  if (min_stack > 0 && size < static_cast<std::size_t>(min_stack)) {
    size = static_cast<std::size_t>(min_stack);
  }
  if (page > 0) {
    const auto page_size = static_cast<std::size_t>(page);
    size = (size + page_size - 1) / page_size * page_size;
  }
  return size;
}

// pthread_attr_t with its destroy tied to scope.
class ThreadAttributes {
 public:
  ThreadAttributes() : error_(pthread_attr_init(&attr_)) {}
  ~ThreadAttributes() {
    if (error_ == 0) {
      pthread_attr_destroy(&attr_);
    }
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;
  int init_error() const { return error_; }
  pthread_attr_t* get() { return &attr_; }

 private:
  // Must stay declared before error_: members initialise in this order, so the zeroing comes
  // before pthread_attr_init fills the record.
  pthread_attr_t attr_{};
  int error_;
};

}  // namespace

// The source ends up not joinable, so its destructor leaves the moved thread alone.
Thread::Thread(Thread&& other) noexcept
    : native_(std::exchange(other.native_, 0)),
      number_(std::exchange(other.number_, 0)),
      joinable_(std::exchange(other.joinable_, false)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    // The thread held so far keeps running, but can no longer be joined.
    detach();
    native_ = std::exchange(other.native_, 0);
    number_ = std::exchange(other.number_, 0);
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

Thread::~Thread() { detach(); }

void Thread::join() {
  if (!joinable_) {
    throw InvariantFailure("thread handle is not joinable");
  }
  if (number_ == current_thread_number()) {
    throw InvariantFailure("a thread cannot join itself");
  }
  // A failure here leaves joinable_ set, so the destructor still detaches.
  const int error = pthread_join(from_opaque(native_), nullptr);
  if (error != 0) {
    throw InvariantFailure("thread join failed: " + os_error_text(error));
  }
  joinable_ = false;
}

void Thread::detach() noexcept {
  if (joinable_) {
    pthread_detach(from_opaque(native_));
    joinable_ = false;
  }
}

std::expected<Thread, std::string> spawn_thread(ThreadOptions options, std::function<void()> body,
                                                std::function<void(std::string_view what)> on_failure) {
  if (auto refused = detail::consult_spawn_seam(body)) {
    return std::unexpected(std::move(*refused));
  }
  auto block = std::make_unique<StartBlock>();
  block->number = detail::reserve_thread_number();
  block->body = std::move(body);
  block->on_failure = std::move(on_failure);
  if (options.name && !options.name->empty()) {
    // Derived before the next line moves the name away.
    block->os_name = detail::os_thread_name(*options.name);
    block->display_name = std::move(*options.name);
  } else {
    block->display_name = "#" + std::to_string(block->number);
  }

  ThreadAttributes attributes;
  if (attributes.init_error() != 0) {
    return std::unexpected(os_error_text(attributes.init_error()));
  }
  // Zero keeps the default stack size of the attributes.
  if (options.stack_size != 0) {
    const int error = pthread_attr_setstacksize(attributes.get(), round_stack_size(options.stack_size));
    if (error != 0) {
      return std::unexpected(os_error_text(error));
    }
  }

  // Copied before the start: the new thread may finish and free the block before pthread_create
  // even returns here.
  const std::uint64_t number = block->number;
  pthread_t native{};
  const int error = pthread_create(&native, attributes.get(), &thread_start, block.get());
  // The block still belongs to this function, so body and callback are destroyed on the calling
  // thread.
  if (error != 0) {
    return std::unexpected(os_error_text(error));
  }
  block.release();  // the new thread owns it now
  return Thread(to_opaque(native), number);
}

}  // namespace movra::platform
