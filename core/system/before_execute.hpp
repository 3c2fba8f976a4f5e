#pragma once
// Before-execute hooks: how modules take part in every execution of the
// runtime. Each hook is told the execution's sources, its kind and its
// cancellation before the execution starts, may set something up for it and
// hands back a guard that undoes it. When the execution ends, the
// cancellation fires and the guards are released, newest first; when a hook
// fails, the execution does not start and the same teardown runs first.
//
// Threads: hooks are installed and guards released on the thread that
// prepares and ends the execution, under the SDK runtime's lock. The
// cancellation may fire from another thread (a stop request).

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/errors/error_base.hpp"
#include "core/ids/ids.hpp"
#include "core/system/execution/execution_cancellation.hpp"

namespace movra {

inline constexpr std::string_view kBeforeExecuteFailureLostError =
    "before-execute failure must retain its original error";

// What a hook set up for one execution. release() undoes it; it is called
// once, by the runtime, when the execution ends or fails to start. An
// exception escaping release() is contained and the older guards are still
// released. Destroying a guard that was not released does nothing more than
// destroying its members.
class BeforeExecuteGuard {
 public:
  virtual ~BeforeExecuteGuard() = default;
  BeforeExecuteGuard(const BeforeExecuteGuard&) = delete;
  BeforeExecuteGuard& operator=(const BeforeExecuteGuard&) = delete;

  virtual void release() = 0;

 protected:
  BeforeExecuteGuard() = default;
};

// A guard that runs one function on release.
class FunctionGuard final : public BeforeExecuteGuard {
 public:
  explicit FunctionGuard(std::function<void()> undo) : undo_(std::move(undo)) {}
  void release() override {
    auto undo = std::exchange(undo_, nullptr);
    if (undo) undo();
  }

 private:
  std::function<void()> undo_;
};

// A hook's refusal: a message (the hook refused or failed), or a fault (the
// hook, or the teardown after a failure, ended by an unexpected internal
// failure; no text of its own).
class BeforeExecuteError final : public ErrorBase {
 public:
  struct Message {
    std::string message;
  };
  struct Fault {};
  using Variant = std::variant<Message, Fault>;

  template <AlternativeOf<Variant> V>
  BeforeExecuteError(V value) : value_(std::move(value)) {}

  [[nodiscard]] const Variant& value() const noexcept { return value_; }
  template <class V>
  [[nodiscard]] const V* get_if() const noexcept {
    return std::get_if<V>(&value_);
  }
  [[nodiscard]] bool is_fault() const noexcept { return std::holds_alternative<Fault>(value_); }

  // The message's text; "before-execute hook panicked" for a fault.
  [[nodiscard]] std::string message() const override;
  // Message { message: "..." } or Fault
  [[nodiscard]] std::string diagnostic() const override;

 private:
  Variant value_;
};

// What every hook of one execution is given. (The factories that make the
// hooks get a BeforeExecuteContext at build time; this is the per-execution
// one.) Valid only during install(); a hook keeps its own copies.
struct BeforeExecuteRunContext {
  // The execution's sources, in the caller's order.
  const std::vector<SourceId>& sources;
  // A reference of the hook's own to the execution's cancellation.
  std::shared_ptr<ExecutionCancellation> cancellation;
  RunnerKind mode = RunnerKind::None;
};

// A module's hook, made by its before-execute factory when the system is
// built and kept by the robot system for its life.
class BeforeExecuteHook {
 public:
  virtual ~BeforeExecuteHook() = default;
  BeforeExecuteHook(const BeforeExecuteHook&) = delete;
  BeforeExecuteHook& operator=(const BeforeExecuteHook&) = delete;

  // Sets the hook up for one execution: a guard (null when nothing needs
  // undoing) or the refusal. An exception escaping install() counts as a
  // Fault.
  virtual std::expected<std::unique_ptr<BeforeExecuteGuard>, BeforeExecuteError> install(
      const BeforeExecuteRunContext& context) = 0;

 protected:
  BeforeExecuteHook() = default;
};

using BeforeExecuteHooks = std::vector<std::shared_ptr<BeforeExecuteHook>>;
using BeforeExecuteGuards = std::vector<std::unique_ptr<BeforeExecuteGuard>>;

// A successful preparation, held for the duration of the execution.
// Releasing it (release(), or destruction) fires the cancellation and then
// releases the guards newest first; failures of either are ignored there.
// Move-only.
class PreparedExecution {
 public:
  PreparedExecution(BeforeExecuteGuards guards, std::shared_ptr<ExecutionCancellation> cancellation) noexcept
      : guards_(std::move(guards)), cancellation_(std::move(cancellation)) {}
  PreparedExecution(PreparedExecution&&) noexcept = default;
  PreparedExecution& operator=(PreparedExecution&& other) noexcept;
  PreparedExecution(const PreparedExecution&) = delete;
  PreparedExecution& operator=(const PreparedExecution&) = delete;
  ~PreparedExecution() { release(); }

  [[nodiscard]] const BeforeExecuteGuards& guards() const noexcept { return guards_; }
  [[nodiscard]] const std::shared_ptr<ExecutionCancellation>& cancellation() const noexcept {
    return cancellation_;
  }

  // Releases the guards from the newest to the oldest, each even when a
  // newer one failed; answers whether any release ended by an unexpected
  // internal failure. Leaves no guard behind.
  bool release_guards() noexcept;

  // Cancel, release the guards, drop the cancellation reference. Does
  // nothing the second time.
  void release() noexcept;

 private:
  BeforeExecuteGuards guards_;
  std::shared_ptr<ExecutionCancellation> cancellation_;
};

// A failed preparation: the guards collected before the failing hook, its
// error and the execution's cancellation. into_error() tears it down and
// gives the error to report; a failure dropped without into_error() is torn
// down all the same. Move-only.
class BeforeExecuteFailure {
 public:
  BeforeExecuteFailure(BeforeExecuteGuards guards, BeforeExecuteError error,
                       std::shared_ptr<ExecutionCancellation> cancellation) noexcept
      : prepared_(std::move(guards), std::move(cancellation)), error_(std::move(error)) {}
  BeforeExecuteFailure(BeforeExecuteFailure&&) noexcept = default;
  BeforeExecuteFailure& operator=(BeforeExecuteFailure&&) noexcept = default;

  [[nodiscard]] const BeforeExecuteGuards& guards() const noexcept { return prepared_.guards(); }
  [[nodiscard]] const std::optional<BeforeExecuteError>& error() const noexcept { return error_; }
  [[nodiscard]] const std::shared_ptr<ExecutionCancellation>& cancellation() const noexcept {
    return prepared_.cancellation();
  }

  // Fires the cancellation, releases the collected guards newest first and
  // returns the original error, or Fault when the cancellation or a release
  // ended by an unexpected internal failure. Throws
  // InvariantFailure("before-execute failure must retain its original
  // error") when the error was taken before.
  BeforeExecuteError into_error() &&;

 private:
  PreparedExecution prepared_;
  std::optional<BeforeExecuteError> error_;
};

// Installs every hook in order with the sources, a new reference to the
// cancellation and the mode. The first refusal ends the loop (the later
// hooks are not called) and is returned with the guards collected so far.
std::expected<PreparedExecution, BeforeExecuteFailure> run_before_execute_hooks(
    const BeforeExecuteHooks& hooks, const std::vector<SourceId>& sources,
    std::shared_ptr<ExecutionCancellation> cancellation, RunnerKind mode);

}  // namespace movra
