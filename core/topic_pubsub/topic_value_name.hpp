#pragma once
// The run-time identity and the full name of a topic value type. A key of the
// topic store is bound to one value type for the life of the store, and every
// layer of the library must find the same slot for the same type, so both
// come from the type itself: never from typeid().name(), whose text differs
// between compilers and is not the qualified name shown in mismatch messages.

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace movra {

// The full qualified name of a value type, as written into "topic {} stores
// {}, but {} was requested". A type gets its name either from a static
// constexpr member `type_name()` (the convention of the model records) or
// from an explicit specialisation of this trait next to the type. A type with
// neither cannot be stored: the primary template is left undefined so that
// the mistake shows at compile time.
template <class T>
struct TopicValueName;

template <class T>
  requires requires {
    { T::type_name() } -> std::convertible_to<std::string_view>;
  }
struct TopicValueName<T> {
  static constexpr std::string_view value = T::type_name();
};

// The glove's raw frame text travels as a plain string.
template <>
struct TopicValueName<std::string> {
  static constexpr std::string_view value = "std::string";
};

template <class T>
concept NamedTopicValue = requires {
  { TopicValueName<T>::value } -> std::convertible_to<std::string_view>;
};

// The names of the value types that the glove and algorithm layers put on
// topics (the core's own records carry theirs as type_name()). Those layers
// give their types these texts, so a name stays in one place and the C
// interface's mismatch messages read the same whichever layer bound the key.
namespace topic_value_names {
inline constexpr std::string_view kCaptureProgress =
    "movra_sdk_algorithms::capture::session::progress::CaptureProgress";
inline constexpr std::string_view kCalibrationProgress =
    "movra_sdk_algorithms::calibration::session::progress::CalibrationProgress";
inline constexpr std::string_view kHandJointCommand = "movra_sdk_glove::commands::HandJointCommand";
inline constexpr std::string_view kHandSkeletonPose = "movra_sdk_glove::skeleton_pose::HandSkeletonPose";
inline constexpr std::string_view kHaptics = "movra_sdk_glove::topics::haptics::Haptics";
inline constexpr std::string_view kGloveFeaturePayload = "movra_sdk_glove::payload::GloveFeaturePayload";
inline constexpr std::string_view kGloveImuPayload = "movra_sdk_glove::payload::GloveImuPayload";
}  // namespace topic_value_names

// The run-time identity of a value type: the address of one object that
// exists once per type. Inline variables are merged by the linker, so every
// layer of the library that names T sees the same address, and two types
// never share one.
class TopicValueTypeId {
 public:
  bool operator==(const TopicValueTypeId&) const = default;

 private:
  template <class T>
  friend constexpr TopicValueTypeId topic_value_type_id() noexcept;
  explicit constexpr TopicValueTypeId(const void* tag) noexcept : tag_(tag) {}
  const void* tag_;
};

namespace detail {
template <class T>
inline constexpr char kTopicValueTypeTag = 0;
}  // namespace detail

template <class T>
[[nodiscard]] constexpr TopicValueTypeId topic_value_type_id() noexcept {
  return TopicValueTypeId(&detail::kTopicValueTypeTag<std::remove_cvref_t<T>>);
}

}  // namespace movra
