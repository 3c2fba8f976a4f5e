// The direct broker thread: its passes, its ends, and how it is started and
// stopped.

#include "glove/serial/direct/broker/broker.hpp"

#include <mutex>
#include <thread>
#include <utility>

#include "core/errors/overloaded.hpp"
#include "glove/zorp/stream.hpp"
#include "platform/invariant.hpp"

namespace movra {

namespace {

// Process-wide counter behind the broker generations. spawn adds one and uses the result, so the
// first broker gets 1 and 0 is never handed out.
std::atomic<std::uint64_t> last_broker_generation{0};

// Pause after a pass that neither served a request nor read anything, so that an endpoint whose
// read returns at once does not keep the thread spinning.
constexpr std::chrono::milliseconds kIdlePause{1};

// A control-plane error as the device error of a haptics result: its text,
// with the error itself as the cause.
DeviceRuntimeError device_error_of(GloveControlError error) {
  // The text is taken before the error is moved into the shared cause.
  std::string text = error.message();
  return DeviceRuntimeError(std::move(text), share_error(std::move(error)));
}

DeviceRuntimeError haptics_ack_timeout() { return DeviceRuntimeError(std::string(kHapticsAckTimeoutDetail)); }

// The lines of a factory upload carry the ticket and signature: neither they
// nor what is read while one waits for its answer may reach a record.
bool carries_authorization_material(GloveCommand command) noexcept {
  // Decides for both directions: it hides the written line in the trace, and it suppresses the
  // record of reads while such a command is pending.
  return command == GloveCommand::FactoryData;
}

ByteView bytes_of(std::string_view text) {
  // A view, not a copy: the text must outlive the call that uses the bytes.
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// The state the broker wrote completely last, and the epoch it was written
// under: re-sent while that epoch stays current.
struct RetainedHaptics {
  HapticsStrengths strengths;
  std::uint64_t epoch = 0;
};

// Result of the re-send step for the main loop: go on to the read, start the next pass without
// reading, or return because fail_link has already run.
enum class ResendStep : std::uint8_t { GoOn, EndPass, LinkFailed };

// Everything the broker thread owns alone.
class BrokerLoop {
 public:
  // The routing mode is read from the haptics_publisher_ member, which is declared before mode_
  // and so is already set; the parameter has been moved from by then. With a publisher the routing
  // is tolerant for the life of the loop; without one it starts strict and unsynchronised.
  BrokerLoop(std::unique_ptr<SerialEndpoint> endpoint, ChannelReceiver<DirectBrokerRequest> requests,
             DirectBrokerQueueSenders queues, std::shared_ptr<DirectBrokerShared> shared,
             std::shared_ptr<std::atomic<bool>> stop_requested, std::uint64_t generation,
             std::optional<DirectHapticsPublisher> haptics_publisher,
             std::optional<DirectTransportDebugContext> debug_context)
      : endpoint_(std::move(endpoint)),
        requests_(std::move(requests)),
        queues_(std::move(queues)),
        shared_(std::move(shared)),
        stop_requested_(std::move(stop_requested)),
        generation_(generation),
        haptics_publisher_(std::move(haptics_publisher)),
        debug_context_(std::move(debug_context)),
        mode_(haptics_publisher_ ? RoutingMode::Tolerant : RoutingMode::StrictUnsynchronised) {}

  // The completion value of the thread.
  DirectBrokerCompletion thread_main(std::atomic<bool>& panicked) {
    // Runs the loop and turns any exception into a completion with a failure text. An ordinary
    // link failure leaves the text empty, because it is reported through the shared terminal
    // error. release() runs on both paths.
    DirectBrokerCompletion completion;
    try {
      if (debug_context_) trace_.emplace(*debug_context_);
      run();
    } catch (...) {
      // The exception may have been thrown while the terminal lock was held, so the lock is taken
      // here regardless of poison. The inner try keeps a second exception from skipping the flag,
      // the close and the release.
      panicked.store(true, std::memory_order_release);
      try {
        *shared_->terminal.lock_ignoring_poison() =
            GloveControlError(GloveControlError::SerialDisconnected{"broker worker panicked"});
      } catch (...) {
      }
      shared_->transport_failed.store(true, std::memory_order_release);
      if (endpoint_) endpoint_->close();
      completion.failure = "glove receive thread panicked";
    }
    release();
    return completion;
  }

 private:
  bool stopping() const noexcept { return stop_requested_->load(std::memory_order_acquire); }

  // Set by a requester through mark_control_timeout, which cannot close the endpoint itself since
  // this thread owns it.
  bool failure_requested() const noexcept {
    return shared_->failure_requested.load(std::memory_order_acquire);
  }

  // The link's terminal error as recorded by whoever asked for the failure.
  void fail_requested_link() {
    // Copied out in a statement of its own, so the lock is free again before fail_link takes it.
    // The fallback covers a failure flag without a recorded error.
    std::optional<GloveControlError> recorded = *shared_->terminal.lock(kBrokerTerminalLockPoisoned);
    fail_link(recorded ? std::move(*recorded)
                       : GloveControlError(
                             GloveControlError::SerialDisconnected{std::string(kControlTimeoutDetail)}));
  }

  void run() {
    // One pass expires the pending command, serves a limited number of requests, re-sends haptics
    // if due, and does one read. Stop and failure are checked at the start and again before the
    // read, since serving requests can take time and the read can block.
    for (;;) {
      if (stopping()) return finish_on_shutdown();
      if (failure_requested()) return fail_requested_link();
      forget_stale_refresh();
      expire_pending(pending_, MonotonicClock::now());

      bool did_work = false;
      // The limit keeps a steady flow of requests from starving the read, and with it the answers
      // and telemetry.
      for (std::size_t taken = 0; taken < kDirectRequestsPerPass; ++taken) {
        auto request = requests_.try_recv();
        if (!request) break;                          // empty, or every sender gone: the broker reads on
        if (stopping()) return finish_on_shutdown();  // the request in hand goes unanswered
        // Repeated for each request, because serving the previous one may have used up the pending
        // command's time. A control request would otherwise be refused as busy on account of a
        // command that is already over.
        expire_pending(pending_, MonotonicClock::now());
        did_work = true;
        // Only requests made for this broker instance are served; one that carries another
        // generation is answered as stale without touching the port.
        if (request->generation() != generation_) {
          reject_stale_generation(std::move(*request));
          continue;
        }
        // A serve that returns false has already failed the link and closed the endpoint, so the
        // loop must not touch it again.
        if (!std::visit([&](auto& r) { return serve(r); }, request->value)) return;
      }

      const ResendStep resend = resend_if_due();
      if (resend == ResendStep::LinkFailed) return;
      if (resend == ResendStep::EndPass) continue;

      if (stopping()) return finish_on_shutdown();
      if (failure_requested()) return fail_requested_link();
      // A haptics re-send falls due sooner than a silent glove's read would
      // end: the read waits only until then.
      auto read = refresh_deadline_ ? endpoint_->read_within(std::chrono::ceil<std::chrono::milliseconds>(
                                          *refresh_deadline_ - MonotonicClock::now()))
                                    : endpoint_->read();
      // A failed read ends the link. This differs from a read that succeeds without data, which
      // just ends the pass.
      if (!read) {
        if (trace_) trace_->record_read_failed(read.error().message());
        return fail_link(GloveControlError(GloveControlError::SerialReadFailed{read.error().message()}));
      }
      if (!*read) {
        // The pause is skipped after a pass that served requests, so more queued work or a quick
        // answer is picked up without delay.
        if (!did_work) std::this_thread::sleep_for(kIdlePause);
      } else {
        process_chunk(**read);
      }
      // Snapshot taken after the read. A control request accepted in the next pass starts out with
      // what was seen on the line before it.
      malformed_seen_for_new_ = malformed_seen_;
    }
  }

  // Answers with the result type each requester waits for. Send failures are ignored, as the
  // requester may have given up and dropped its end.
  void reject_stale_generation(DirectBrokerRequest request) {
    const std::string stale(kStaleBrokerGeneration);
    std::visit(Overloaded{
                   [&](DirectBrokerRequest::Control& r) {
                     (void)r.reply.try_send(
                         std::unexpected(GloveControlError(GloveControlError::SerialDisconnected{stale})));
                   },
                   [&](DirectBrokerRequest::Haptics& r) {
                     (void)r.reply.try_send(
                         HapticsSendResult{HapticsSendResult::NotDelivered{DeviceRuntimeError(stale)}});
                   },
                   [&](DirectBrokerRequest::HapticsRefresh& r) {
                     (void)r.reply.try_send(
                         HapticsRefreshResult{HapticsRefreshResult::NotDelivered{DeviceRuntimeError(stale)}});
                   },
               },
               request.value);
  }

  DirectTransportTrace* trace() noexcept { return trace_ ? &*trace_ : nullptr; }

  bool authorization_pending() const noexcept {
    return pending_ && carries_authorization_material(pending_->command);
  }

  // Two checks because the publisher is an optional holding a callable that may itself be empty.
  void publish_haptics(DirectHapticsPublication publication) {
    if (haptics_publisher_ && *haptics_publisher_) (*haptics_publisher_)(publication);
  }

  // A retained state of an epoch that is no longer current is not re-sent
  // (it stays, but no later request merges with it).
  void forget_stale_refresh() {
    // Compared once per pass. refresh_haptics raises the epoch before it queues its request, so
    // the re-sends can stop even if that request is never accepted.
    if (retained_ && retained_->epoch != shared_->haptics_epoch.load(std::memory_order_acquire)) {
      refresh_deadline_.reset();
    }
  }

  // Merges the new strengths with the retained state, writes the whole group, and only then
  // retains, publishes and answers. Returns false when the link has failed.
  bool serve(DirectBrokerRequest::Haptics& request) {
    // Checked before anything is written, so NotDelivered here truly means that the glove saw
    // nothing of this request.
    if (MonotonicClock::now() >= request.deadline) {
      (void)request.reply.try_send(HapticsSendResult{HapticsSendResult::NotDelivered{haptics_ack_timeout()}});
      return true;
    }
    // The sender's link was built before a later refresh_haptics. Applying its strengths would
    // bring back what that refresh cleared.
    if (request.epoch != shared_->haptics_epoch.load(std::memory_order_acquire)) {
      (void)request.reply.try_send(HapticsSendResult{HapticsSendResult::Superseded{}});
      return true;
    }
    // Merging is limited to one epoch. After a refresh has raised the epoch, a new request starts
    // from no previous state even if the old one is still stored.
    const HapticsStrengths* previous =
        retained_ && retained_->epoch == request.epoch ? &retained_->strengths : nullptr;
    HapticsStrengths merged = merge_haptics_state(previous, request.strengths);
    HapticsWriteOutcome outcome = write_haptics_lines(*endpoint_, &merged, request.deadline, trace());
    // The group broke off part way, so what the glove now holds is unknown. The requester is told
    // first and the link is then ended instead of being reused.
    if (auto* failed = std::get_if<HapticsWriteOutcome::Interrupted>(&outcome.value)) {
      (void)request.reply.try_send(HapticsSendResult{HapticsSendResult::TransportFailed{failed->error}});
      fail_link(GloveControlError(GloveControlError::SerialWriteFailed{failed->error.message()}));
      return false;
    }
    // Nothing reached the port, so the link stays up and the retained state and its re-send time
    // are left as they were.
    if (auto* late = std::get_if<HapticsWriteOutcome::NothingWritten>(&outcome.value)) {
      (void)request.reply.try_send(
          HapticsSendResult{HapticsSendResult::NotDelivered{std::move(late->error)}});
      return true;
    }
    // Stored only after a complete write, so a re-send cannot repeat a state the glove never fully
    // received.
    retained_ = RetainedHaptics{merged, request.epoch};
    refresh_deadline_ = MonotonicClock::now() + kHapticsRefreshPeriod;
    publish_haptics(DirectHapticsPublication{DirectHapticsPublication::Publish{merged, request.source_time}});
    (void)request.reply.try_send(HapticsSendResult{HapticsSendResult::Delivered{std::move(merged)}});
    return true;
  }

  // Clears the haptics: writes the group without strengths, drops the retained state and publishes
  // Clear. Returns false when the link has failed.
  bool serve(DirectBrokerRequest::HapticsRefresh& request) {
    if (MonotonicClock::now() >= request.deadline) {
      (void)request.reply.try_send(
          HapticsRefreshResult{HapticsRefreshResult::NotDelivered{haptics_ack_timeout()}});
      return true;
    }
    // Nothing has been retained, so there is nothing to clear on the port. Clear is published all
    // the same, so observers end in the same state as after a write.
    if (!retained_) {
      publish_haptics(DirectHapticsPublication{DirectHapticsPublication::Clear{}});
      (void)request.reply.try_send(HapticsRefreshResult{HapticsRefreshResult::Refreshed{}});
      refresh_deadline_.reset();
      return true;
    }
    // Dropped before the write, so the old strengths are not re-sent whatever the outcome of the
    // write is.
    retained_.reset();
    refresh_deadline_.reset();
    HapticsWriteOutcome outcome = write_haptics_lines(*endpoint_, nullptr, request.deadline, trace());
    if (auto* failed = std::get_if<HapticsWriteOutcome::Interrupted>(&outcome.value)) {
      (void)request.reply.try_send(
          HapticsRefreshResult{HapticsRefreshResult::TransportFailed{failed->error}});
      fail_link(GloveControlError(GloveControlError::SerialWriteFailed{failed->error.message()}));
      return false;
    }
    if (auto* late = std::get_if<HapticsWriteOutcome::NothingWritten>(&outcome.value)) {
      (void)request.reply.try_send(
          HapticsRefreshResult{HapticsRefreshResult::NotDelivered{std::move(late->error)}});
      return true;
    }
    // Reached only after a complete write; the two failure branches above return without telling
    // observers that the haptics were cleared.
    publish_haptics(DirectHapticsPublication{DirectHapticsPublication::Clear{}});
    (void)request.reply.try_send(HapticsRefreshResult{HapticsRefreshResult::Refreshed{}});
    return true;
  }

  // The periodic re-send of the retained state, 1/30 s after the end of the
  // previous complete group. Never written while factory calibration holds
  // the control gate: the pass then ends without a read and the re-send is
  // tried again 1 ms later.
  ResendStep resend_if_due() {
    if (!refresh_deadline_ || MonotonicClock::now() < *refresh_deadline_) return ResendStep::GoOn;
    // Disarmed first. A path that wants another re-send has to set a new time: the retry when the
    // gate is taken, or the next period after a complete write.
    refresh_deadline_.reset();
    // Tried, not waited for: blocking here would stop the reads that the holder of the gate may
    // need for its own answers.
    std::shared_lock gate(shared_->control_gate, std::try_to_lock);
    if (!gate.owns_lock()) {
      refresh_deadline_ = MonotonicClock::now() + kHapticsGateRetry;
      return ResendStep::EndPass;
    }
    if (!retained_) return ResendStep::GoOn;
    // The write may take at most one refresh period, counted from now.
    HapticsWriteOutcome outcome = write_haptics_lines(*endpoint_, &retained_->strengths,
                                                      MonotonicClock::now() + kHapticsRefreshPeriod, trace());
    if (std::holds_alternative<HapticsWriteOutcome::AllWritten>(outcome.value)) {
      refresh_deadline_ = MonotonicClock::now() + kHapticsRefreshPeriod;
      return ResendStep::GoOn;
    }
    // The references point into outcome, which lives to the end of the function. The AllWritten
    // case was returned above, but the visitor still has to cover it.
    const DeviceRuntimeError& error = std::visit(
        Overloaded{
            [](const HapticsWriteOutcome::NothingWritten& o) -> const DeviceRuntimeError& { return o.error; },
            [](const HapticsWriteOutcome::Interrupted& o) -> const DeviceRuntimeError& { return o.error; },
            [](const HapticsWriteOutcome::AllWritten&) -> const DeviceRuntimeError& {
              throw InvariantFailure("haptics re-send outcome checked above");
            },
        },
        outcome.value);
    queues_.offer_code(DirectTrafficCode::HapticsRefreshFailed);
    // Failed while the gate is still held, so no calibration starts on a
    // link that is going down.
    fail_link(GloveControlError(
        GloveControlError::SerialWriteFailed{"haptics refresh failed: " + error.message()}));
    return ResendStep::LinkFailed;
  }

  // False when the link failed and the loop must return.
  bool serve(DirectBrokerRequest::Control& request) {
    // Already late on arrival, so the line is not sent: nobody would be waiting for the glove's
    // answer.
    if (MonotonicClock::now() >= request.deadline) {
      (void)request.reply.try_send(
          std::unexpected(GloveControlError(GloveControlError::CommandTimeout{request.command})));
      return true;
    }
    // One command may be outstanding at a time, because there is a single pending slot to route an
    // answer to.
    if (pending_) {
      (void)request.reply.try_send(std::unexpected(GloveControlError(GloveControlError::DeviceBusy{})));
      return true;
    }
    const std::string& line = request.line;
    const bool authorization = carries_authorization_material(request.command);
    // The reply is not sent here on success. It stays in the pending slot until an answer is
    // routed, the deadline passes, or the link ends.
    auto written = endpoint_->write(bytes_of(line));
    if (!written) {
      if (trace_) trace_->record_write_failed(line, written.error().message(), authorization);
      // Kept as a value because it is used twice: a copy answers the requester and the original
      // becomes the link's terminal error.
      GloveControlError failure(GloveControlError::SerialWriteFailed{written.error().message()});
      (void)request.reply.try_send(std::unexpected(failure));
      fail_link(std::move(failure));
      return false;
    }
    if (trace_) trace_->record_write(line, authorization);
    // The write itself can outlast the deadline. The line is then already out, but no pending
    // entry is made, so the next command is not held up by this one.
    if (MonotonicClock::now() >= request.deadline) {
      (void)request.reply.try_send(
          std::unexpected(GloveControlError(GloveControlError::CommandTimeout{request.command})));
      return true;
    }
    // Set before the request becomes pending, so bytes that arrived earlier without forming a good
    // message already count for it if it times out.
    request.malformed_frame->store(malformed_seen_for_new_, std::memory_order_release);
    pending_ = PendingControlRequest{
        .reply = std::move(request.reply),
        .deadline = request.deadline,
        .command = request.command,
        .malformed_frame = request.malformed_frame,
    };
    return true;
  }

  // Feeds one read to the splitter and routes each complete item. A message may span several
  // chunks, so a chunk can yield no item at all.
  void process_chunk(const Bytes& chunk) {
    // Until the first good item, any bytes count as malformed. A command that then times out is
    // reported as a malformed response if something came in and as a plain timeout if the line was
    // silent.
    if (mode_ == RoutingMode::StrictUnsynchronised && !chunk.empty()) {
      malformed_seen_ = true;
      if (pending_) pending_->malformed_frame->store(true, std::memory_order_release);
    }
    if (trace_ && !authorization_pending()) trace_->record_read(chunk);
    for (DirectStreamItem& item : splitter_.push(chunk)) {
      if (item.malformed()) {
        // Once synchronised, a broken frame is taken as the failed answer to the waiting command.
        // In the other modes, or with no command waiting, it is only counted as malformed traffic
        // and the command keeps waiting.
        if (mode_ == RoutingMode::StrictSynchronised && pending_) {
          answer_pending(pending_, std::unexpected(GloveControlError(GloveControlError::MalformedResponse{
                                       "malformed glove stream frame"})));
        } else {
          if (trace_) trace_->record_frame_rejected(chunk, authorization_pending());
          queues_.offer_code(DirectTrafficCode::MalformedMessage);
        }
        continue;
      }
      // The pending slot is passed by reference, so routing an answer can empty it. Later items of
      // the same chunk then find no command waiting.
      const bool malformed = route_stream_item(std::move(item),
                                               RoutingTarget{shared_->telemetry_epoch, pending_, queues_,
                                                             debug_context_ ? &*debug_context_ : nullptr},
                                               mode_, MonotonicClock::now());
      // The first item that routes as well formed proves the stream is in step. The doubt raised
      // by earlier bytes is taken back, also for the command now waiting. Tolerant mode never
      // enters this branch.
      if (mode_ == RoutingMode::StrictUnsynchronised && !malformed) {
        mode_ = RoutingMode::StrictSynchronised;
        malformed_seen_ = false;
        if (pending_) pending_->malformed_frame->store(false, std::memory_order_release);
      }
    }
  }

  // Ends the loop without setting transport_failed, since a requested stop is no link failure. The
  // command in flight is answered before the port closes.
  void finish_on_shutdown() {
    answer_pending(pending_, std::unexpected(GloveControlError(
                                 GloveControlError::SerialDisconnected{std::string(kBrokerShutdownDetail)})));
    endpoint_->close();
  }

  // Every endpoint failure ends here; the loop then returns success, the
  // failure travelling through the terminal state and the flag.
  void fail_link(GloveControlError error) {
    // The terminal error first: whoever sees the flag or the answer finds it.
    *shared_->terminal.lock(kBrokerTerminalLockPoisoned) = error;
    // The release store pairs with acquire loads of the flag, so a thread that sees it also sees
    // the terminal error written before it.
    shared_->transport_failed.store(true, std::memory_order_release);
    answer_pending(pending_, std::unexpected(std::move(error)));
    endpoint_->close();
  }

  // Lets go of the endpoint and of every end the thread holds, so requesters
  // and the receive side see closed channels. Requests still queued are
  // dropped unanswered: their reply channels close with them.
  void release() noexcept {
    // The endpoint goes first, so the port is free before requesters learn from closed channels
    // that the broker is gone.
    endpoint_.reset();
    pending_.reset();
    requests_.close_and_drain();
    queues_.close();
  }

  std::unique_ptr<SerialEndpoint> endpoint_;
  ChannelReceiver<DirectBrokerRequest> requests_;
  DirectBrokerQueueSenders queues_;
  std::shared_ptr<DirectBrokerShared> shared_;
  std::shared_ptr<std::atomic<bool>> stop_requested_;
  std::uint64_t generation_;
  std::optional<DirectHapticsPublisher> haptics_publisher_;
  std::optional<DirectTransportDebugContext> debug_context_;
  std::optional<DirectTransportTrace> trace_;
  std::optional<RetainedHaptics> retained_;
  std::optional<MonotonicClock::time_point> refresh_deadline_;
  // Moves at most once, from StrictUnsynchronised to StrictSynchronised, at the first well-formed
  // item.
  RoutingMode mode_;
  DirectStreamSplitter splitter_;
  PendingSlot pending_;
  // True while bytes have arrived in unsynchronised mode without a good item; the first good item
  // resets it.
  bool malformed_seen_ = false;
  bool malformed_seen_for_new_ = false;
};

}  // namespace

// Returns a copy, so the lock is held only for this expression. Empty while the link is up.
std::optional<GloveControlError> DirectBrokerHandle::terminal_error() const {
  return *shared_->terminal.lock(kBrokerTerminalLockPoisoned);
}

bool DirectBrokerHandle::is_terminal() const {
  return shared_->terminal.lock(kBrokerTerminalLockPoisoned)->has_value();
}

// Used when a channel turns out closed. The broker normally records why before it closes its ends,
// and the general "stopped" text covers the case in which it did not.
GloveControlError DirectBrokerHandle::terminal_or_stopped() const {
  if (auto recorded = terminal_error()) return std::move(*recorded);
  return GloveControlError(GloveControlError::SerialDisconnected{std::string(kBrokerStoppedDetail)});
}

// Keeps an error that is already recorded, so the first reason wins over later ones. fail_link, in
// contrast, overwrites it.
void DirectBrokerHandle::close_with(std::string_view reason) const {
  auto terminal = shared_->terminal.lock(kBrokerTerminalLockPoisoned);
  if (!terminal->has_value())
    *terminal = GloveControlError(GloveControlError::SerialDisconnected{std::string(reason)});
}

// Asks the broker thread to end the link. The reason is recorded before the flag is set, because
// fail_requested_link reads it after seeing the flag, and the wake cuts short a blocking read.
void DirectBrokerHandle::mark_control_timeout() const {
  close_with(kControlTimeoutDetail);
  shared_->failure_requested.store(true, std::memory_order_release);
  if (shared_->read_waker) shared_->read_waker->wake();
}

// Sends one command line and waits for its answer. It takes neither the gate nor the exchange
// lock; request() holds both while calling it, and any other caller has to arrange its own
// exclusion.
DirectControlReply DirectBrokerHandle::transact(GloveCommand command, std::string_view text,
                                                std::chrono::nanoseconds timeout,
                                                OnControlTimeout on_timeout) const {
  if (auto recorded = terminal_error()) return std::unexpected(std::move(*recorded));
  // One deadline covers queueing, writing and waiting. The broker gets the same point in time, so
  // both sides give up together.
  const auto deadline = MonotonicClock::now() + std::chrono::duration_cast<MonotonicClock::duration>(timeout);
  // One slot is enough: the broker sends a single reply, and try_send then succeeds even if nobody
  // is receiving at that moment.
  auto [reply_tx, reply_rx] = make_channel<DirectControlReply>(1);
  DirectBrokerRequest::Control control;
  control.command = command;
  control.generation = generation_;
  control.deadline = deadline;
  control.line = terminated_line(text);
  control.reply = std::move(reply_tx);
  // Kept as a second holder of the shared flag, since control is moved into the queue next. It is
  // read again after a timeout.
  const auto malformed_frame = control.malformed_frame;
  if (auto sent = submit(DirectBrokerRequest{std::move(control)}); !sent) {
    // A full queue says nothing about the link, so it is reported as busy and can be tried again.
    // Any other refusal means the broker has gone.
    if (sent.error().reason == ChannelRefusal::full) {
      return std::unexpected(GloveControlError(GloveControlError::DeviceBusy{}));
    }
    return std::unexpected(terminal_or_stopped());
  }

  auto reply = reply_rx.recv_until(deadline);
  // The reply end was dropped without an answer, which happens when the broker leaves while the
  // request is still queued.
  if (!reply && reply.error() == NoValue::closed) return std::unexpected(terminal_or_stopped());
  // A timeout can be noticed on either side: here when no reply came in time, or by the broker,
  // which then replies with CommandTimeout. Both go the same way from here.
  const bool timed_out =
      !reply || (!*reply && reply->error().get_if<GloveControlError::CommandTimeout>() != nullptr);
  if (!timed_out) return std::move(*reply);
  // Comes before the malformed check, so the link ends as requested whichever of the two errors is
  // returned.
  if (on_timeout == OnControlTimeout::EndLink) mark_control_timeout();
  if (malformed_frame->load(std::memory_order_acquire)) {
    return std::unexpected(
        GloveControlError(GloveControlError::MalformedResponse{std::string(kMalformedStreamFrame)}));
  }
  return std::unexpected(GloveControlError(GloveControlError::CommandTimeout{command}));
}

// Never waits for another exchange: if the gate is held exclusively or another command is running,
// the caller gets DeviceBusy at once. Both locks are held until the answer is in.
DirectControlReply DirectBrokerHandle::request(GloveCommand command, std::string_view text,
                                               std::chrono::nanoseconds timeout,
                                               OnControlTimeout on_timeout) const {
  std::shared_lock gate(shared_->control_gate, std::try_to_lock);
  if (!gate.owns_lock()) return std::unexpected(GloveControlError(GloveControlError::DeviceBusy{}));
  auto exchange = shared_->control_lock.try_lock();
  if (!exchange) return std::unexpected(GloveControlError(GloveControlError::DeviceBusy{}));
  return transact(command, text, timeout, on_timeout);
}

// Hands strengths to the broker and waits for the outcome. It takes the gate shared and leaves the
// exchange lock alone, so haptics can be sent while a control command waits for its answer.
HapticsSendResult DirectBrokerHandle::send_haptics(const DirectHapticsLink& link, HapticsStrengths strengths,
                                                   double source_time) {
  using Result = HapticsSendResult;
  const DirectBrokerHandle& handle = link.handle;
  std::shared_lock gate(handle.shared_->control_gate, std::try_to_lock);
  if (!gate.owns_lock())
    return Result{Result::NotDelivered{device_error_of(GloveControlError::DeviceBusy{})}};
  if (auto recorded = handle.terminal_error())
    return Result{Result::NotDelivered{device_error_of(*recorded)}};

  const auto deadline = MonotonicClock::now() + kHapticsSendTimeout;
  auto [reply_tx, reply_rx] = make_channel<HapticsSendResult>(1);
  // Carries the epoch of the link, not the current one, so the broker can recognise a link from
  // before the last refresh.
  DirectBrokerRequest::Haptics request{handle.generation_, link.epoch, std::move(strengths),
                                       source_time,        deadline,   std::move(reply_tx)};
  if (auto sent = handle.submit(DirectBrokerRequest{std::move(request)}); !sent) {
    if (sent.error().reason == ChannelRefusal::full) {
      return Result{Result::NotDelivered{device_error_of(GloveControlError::DeviceBusy{})}};
    }
    return Result{Result::NotDelivered{device_error_of(handle.terminal_or_stopped())}};
  }
  auto reply = reply_rx.recv_until(deadline);
  if (reply) return std::move(*reply);
  // The request was accepted and then lost, so whether anything was written is unknown. That is
  // why this is TransportFailed and not NotDelivered, and likewise for the timeout below.
  if (reply.error() == NoValue::closed) {
    return Result{Result::TransportFailed{device_error_of(handle.terminal_or_stopped())}};
  }
  return Result{Result::TransportFailed{haptics_ack_timeout()}};
}

HapticsRefreshResult DirectBrokerHandle::refresh_haptics(std::chrono::nanoseconds timeout) const {
  using Result = HapticsRefreshResult;
  // First and whatever follows: a link built before now must not apply
  // strengths any more, even when this refresh fails.
  shared_->haptics_epoch.fetch_add(1, std::memory_order_acq_rel);
  // On DeviceBusy the epoch stays raised: existing links are superseded and re-sends stop,
  // although the glove has not been sent the clearing group.
  std::shared_lock gate(shared_->control_gate, std::try_to_lock);
  if (!gate.owns_lock())
    return Result{Result::NotDelivered{device_error_of(GloveControlError::DeviceBusy{})}};

  const auto deadline = MonotonicClock::now() + std::chrono::duration_cast<MonotonicClock::duration>(timeout);
  auto [reply_tx, reply_rx] = make_channel<HapticsRefreshResult>(1);
  DirectBrokerRequest::HapticsRefresh request{generation_, deadline, std::move(reply_tx)};
  if (auto sent = submit(DirectBrokerRequest{std::move(request)}); !sent) {
    if (sent.error().reason == ChannelRefusal::full) {
      return Result{Result::NotDelivered{device_error_of(GloveControlError::DeviceBusy{})}};
    }
    return Result{Result::LinkClosed{device_error_of(terminal_or_stopped())}};
  }
  auto reply = reply_rx.recv_until(deadline);
  if (reply) return std::move(*reply);
  // Unlike a send, a refresh reports a vanished broker as LinkClosed, the same result as when the
  // queue refuses it because the broker has gone.
  if (reply.error() == NoValue::closed)
    return Result{Result::LinkClosed{device_error_of(terminal_or_stopped())}};
  return Result{Result::TransportFailed{haptics_ack_timeout()}};
}

// Creates the channels and shared state, fills in the handle, and starts the thread with the loop
// owning the endpoint. Everything the thread uses is moved into it or shared, so the returned
// broker can itself be moved.
DirectGloveBroker DirectGloveBroker::spawn(std::unique_ptr<SerialEndpoint> endpoint,
                                           std::optional<DirectHapticsPublisher> haptics_publisher,
                                           std::optional<DirectTransportDebugContext> debug_context) {
  const std::uint64_t generation = last_broker_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
  auto [request_tx, request_rx] = make_channel<DirectBrokerRequest>(kDirectRequestCapacity);
  auto queues = make_direct_broker_queues();
  auto [completion_tx, completion_rx] = make_channel<DirectBrokerCompletion>(1);

  DirectGloveBroker broker;
  broker.handle_.requests_ = std::move(request_tx);
  broker.handle_.shared_ = std::make_shared<DirectBrokerShared>();
  // Stored only if the endpoint agreed to be woken by it. Otherwise read_waker stays empty, and a
  // stop or failure request is noticed when the current read returns.
  if (auto waker = platform::SerialReadWaker::create(); waker && endpoint->wake_reads_with(*waker)) {
    broker.handle_.shared_->read_waker = std::move(*waker);
  }
  broker.handle_.queues_ = std::move(queues.receivers);
  broker.handle_.generation_ = generation;
  broker.completion_ = std::make_unique<ChannelReceiver<DirectBrokerCompletion>>(std::move(completion_rx));
  broker.stop_requested_ = std::make_shared<std::atomic<bool>>(false);
  broker.panicked_ = std::make_shared<std::atomic<bool>>(false);

  // Takes over the endpoint and the thread's channel ends, so these close when the loop goes. The
  // shared state and the stop flag are also held by the broker object.
  auto loop = std::make_shared<BrokerLoop>(
      std::move(endpoint), std::move(request_rx), std::move(queues.senders), broker.handle_.shared_,
      broker.stop_requested_, generation, std::move(haptics_publisher), std::move(debug_context));
  auto thread = platform::spawn_thread(
      platform::ThreadOptions{},
      [loop, panicked = broker.panicked_, completion = std::move(completion_tx)]() mutable {
        DirectBrokerCompletion value = loop->thread_main(*panicked);
        loop.reset();  // the port is released before the completion is sent
        (void)completion.try_send(std::move(value));
        completion.reset();
      });
  if (!thread) throw InvariantFailure("failed to spawn thread");
  broker.worker_ = std::make_unique<platform::Thread>(std::move(*thread));
  return broker;
}

// Stops the broker held so far before taking over the other one. Its result is dropped, since an
// assignment has no way to report it.
DirectGloveBroker& DirectGloveBroker::operator=(DirectGloveBroker&& other) noexcept {
  if (this != &other) {
    (void)shutdown(false);
    handle_ = std::move(other.handle_);
    completion_ = std::move(other.completion_);
    stop_requested_ = std::move(other.stop_requested_);
    panicked_ = std::move(other.panicked_);
    worker_ = std::move(other.worker_);
  }
  return *this;
}

// An exception must not leave a destructor, so a poisoned lock or a failed invariant inside
// shutdown is swallowed here.
DirectGloveBroker::~DirectGloveBroker() {
  try {
    (void)shutdown(false);
  } catch (...) {
  }
}

// Asks the thread to stop, waits a limited time for its completion, then joins it. With no worker
// left it returns success, so a call after a finished shutdown does nothing.
std::expected<void, DeviceRuntimeError> DirectGloveBroker::shutdown(bool detach_on_timeout) {
  if (!worker_) return {};
  stop_requested_->store(true, std::memory_order_release);
  // After the stop flag, so a read that is woken finds the flag set on the loop's next check.
  if (handle_.shared_->read_waker) handle_.shared_->read_waker->wake();
  {
    // Recorded here and not left to the thread, so new requests are refused at once. The scope
    // releases the lock before the wait, because the thread may need it to finish.
    auto terminal = handle_.shared_->terminal.lock(kBrokerTerminalLockPoisoned);
    if (!terminal->has_value()) {
      *terminal =
          GloveControlError(GloveControlError::SerialDisconnected{std::string(kBrokerShutdownDetail)});
    }
  }
  if (!completion_)
    return std::unexpected(DeviceRuntimeError("glove broker completion channel is unavailable"));

  auto value = completion_->recv_until(MonotonicClock::now() + kDirectBrokerShutdownWait);
  // empty means the time ran out while the thread still runs. A closed channel means it ended
  // without a value, and that case goes on to the join.
  if (!value && value.error() == NoValue::empty) {
    // Detaching gives the thread up and makes later calls return success. Without it the worker
    // and the channel are kept, so shutdown can be called again to wait once more.
    if (detach_on_timeout) {
      completion_.reset();
      worker_->detach();
      worker_.reset();
    }
    return std::unexpected(DeviceRuntimeError("glove broker shutdown timed out"));
  }
  completion_.reset();
  if (!worker_) throw InvariantFailure("glove broker worker checked above");
  // Not expected to take long: the completion is sent, or its channel closed, as the last step of
  // the thread's function.
  worker_->join();
  worker_.reset();
  // Checked before the completion value, so a panic is reported as such even if the value was lost
  // on the way.
  if (panicked_->load(std::memory_order_acquire)) {
    return std::unexpected(DeviceRuntimeError("glove receive thread panicked"));
  }
  if (!value) return std::unexpected(DeviceRuntimeError("glove broker stopped without reporting completion"));
  // A link that failed earlier does not count here. Its completion has no failure text, so the
  // shutdown itself still succeeds.
  if (value->failure) return std::unexpected(DeviceRuntimeError(*value->failure));
  return {};
}

}  // namespace movra
