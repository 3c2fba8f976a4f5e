#pragma once
// What one stage of one capture session looks like at one moment, as capture
// sessions publish it on their source's progress topic, and the vocabulary of
// capture control that hosts name in "glove.capture.action". Two JSON forms
// leave the system: the text form keeps field order, the generic value keeps
// its keys in byte order. Values are plain deep-copied records.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/record.hpp"
#include "core/json/value.hpp"

namespace movra::algorithms {

enum class CaptureSessionState : std::uint8_t { Running = 0, Completed = 1, Failed = 2, Cancelled = 3 };
enum class CaptureStageState : std::uint8_t {
  Pending = 0,
  AwaitingConfirmation = 1,
  Collecting = 2,
  Completed = 3,
  Skipped = 4,
};
enum class CaptureStageOrigin : std::uint8_t { NewCapture = 0, Reused = 1 };
enum class CaptureFailureCode : std::uint8_t { Persistence = 0 };
enum class CaptureActionKind : std::uint8_t { Confirm = 0, Retry = 1, Skip = 2, Cancel = 3 };

// The JSON names: "running", "awaiting_confirmation", "new_capture",
// "persistence", "confirm", ...
[[nodiscard]] std::string_view name(CaptureSessionState state) noexcept;
[[nodiscard]] std::string_view name(CaptureStageState state) noexcept;
[[nodiscard]] std::string_view name(CaptureStageOrigin origin) noexcept;
[[nodiscard]] std::string_view name(CaptureFailureCode code) noexcept;
[[nodiscard]] std::string_view name(CaptureActionKind kind) noexcept;

// Completed, failed or cancelled.
[[nodiscard]] bool is_terminal(CaptureSessionState state) noexcept;
// Completed or skipped.
[[nodiscard]] bool is_finished(CaptureStageState state) noexcept;
// Awaiting confirmation or collecting.
[[nodiscard]] bool is_open(CaptureStageState state) noexcept;

// CaptureActionKind::from_name: the exact, case-sensitive names only; any
// other is the reader's unknown-variant error listing the four.
[[nodiscard]] json::Read<CaptureActionKind> capture_action_kind_from_name(std::string_view name);
// A name, or an object whose one member is a name with the value null.
[[nodiscard]] json::Read<CaptureActionKind> read_capture_action_kind(const json::Node& node);
// CaptureActionKind::deserialize: one whole JSON text (white space around it
// allowed) read as above; syntax faults are the reader's.
[[nodiscard]] json::Read<CaptureActionKind> deserialize_capture_action_kind(std::string_view text);

struct CaptureFailure {
  CaptureFailureCode code = CaptureFailureCode::Persistence;
  std::string message;  // the error that stopped the session

  [[nodiscard]] json::Value serialize() const;
  bool operator==(const CaptureFailure&) const = default;
};

class CaptureStageProgress {
 public:
  // Refused with "reused Capture stage origin requires completed state"
  // when the origin is reused and the state is not completed.
  [[nodiscard]] static std::expected<CaptureStageProgress, std::string> create(
      std::string stage_id, std::string prompt, bool optional, CaptureStageState state,
      CaptureStageOrigin origin, std::uint64_t collected_sample_count, std::uint64_t required_sample_count,
      std::optional<std::string> request_id);

  [[nodiscard]] const std::string& stage_id() const noexcept { return stage_id_; }
  [[nodiscard]] const std::string& prompt() const noexcept { return prompt_; }
  [[nodiscard]] bool optional() const noexcept { return optional_; }
  [[nodiscard]] CaptureStageState state() const noexcept { return state_; }
  [[nodiscard]] CaptureStageOrigin origin() const noexcept { return origin_; }
  [[nodiscard]] std::uint64_t collected_sample_count() const noexcept { return collected_; }
  [[nodiscard]] std::uint64_t required_sample_count() const noexcept { return required_; }
  [[nodiscard]] const std::optional<std::string>& request_id() const noexcept { return request_id_; }

  // Compact, in field order, request_id null when absent.
  void write_json(std::string& out) const;
  // Keys in byte order.
  [[nodiscard]] json::Value serialize() const;

  bool operator==(const CaptureStageProgress&) const = default;

 private:
  CaptureStageProgress() = default;

  std::string stage_id_;
  std::string prompt_;
  bool optional_ = false;
  CaptureStageState state_ = CaptureStageState::Pending;
  CaptureStageOrigin origin_ = CaptureStageOrigin::NewCapture;
  std::uint64_t collected_ = 0;
  std::uint64_t required_ = 0;
  std::optional<std::string> request_id_;
};

class CaptureProgress {
 public:
  // Refused with "CaptureProgress failure must be present if and only if
  // session_state is failed".
  [[nodiscard]] static std::expected<CaptureProgress, std::string> create(
      std::string session_id, CaptureSessionState session_state, std::optional<CaptureFailure> failure,
      std::string source, std::string side, std::string operator_id, CaptureStageProgress stage);

  [[nodiscard]] const std::string& session_id() const noexcept { return session_id_; }
  [[nodiscard]] CaptureSessionState session_state() const noexcept { return session_state_; }
  [[nodiscard]] const std::optional<CaptureFailure>& failure() const noexcept { return failure_; }
  [[nodiscard]] const std::string& source() const noexcept { return source_; }
  [[nodiscard]] const std::string& side() const noexcept { return side_; }
  [[nodiscard]] const std::string& operator_id() const noexcept { return operator_; }
  [[nodiscard]] const CaptureStageProgress& stage() const noexcept { return stage_; }

  // Appends the compact text: members in field order, every member written,
  // absent optionals as null, counts as exact unsigned integers. Cannot fail.
  void write_json(std::string& out) const;
  [[nodiscard]] std::string to_json() const;
  // The generic object: the same members, keys in byte order.
  [[nodiscard]] json::Value serialize() const;

  bool operator==(const CaptureProgress&) const = default;

 private:
  CaptureProgress(std::string session_id, CaptureSessionState session_state,
                  std::optional<CaptureFailure> failure, std::string source, std::string side,
                  std::string operator_id, CaptureStageProgress stage)
      : session_id_(std::move(session_id)),
        session_state_(session_state),
        failure_(std::move(failure)),
        source_(std::move(source)),
        side_(std::move(side)),
        operator_(std::move(operator_id)),
        stage_(std::move(stage)) {}

  std::string session_id_;
  CaptureSessionState session_state_ = CaptureSessionState::Running;
  std::optional<CaptureFailure> failure_;
  std::string source_;
  std::string side_;
  std::string operator_;
  CaptureStageProgress stage_;
};

}  // namespace movra::algorithms
