#include "glove/module/capabilities.hpp"

namespace movra {
namespace {

// The live broker as a haptics link: the handle copy and the epoch it was
// taken in, so a clear made after the upgrade supersedes what this link
// still sends.
class DirectHapticsOutput final : public HapticsLink {
 public:
  explicit DirectHapticsOutput(DirectHapticsLink link) : link_(std::move(link)) {}

  [[nodiscard]] HapticsSendResult send_haptics(HapticsStrengths strengths,
                                               double intent_time) const override {
    return DirectBrokerHandle::send_haptics(link_, std::move(strengths), intent_time);
  }
  [[nodiscard]] HapticsRefreshResult refresh_haptics(std::chrono::nanoseconds timeout) const override {
    return link_.handle.refresh_haptics(timeout);
  }

 private:
  DirectHapticsLink link_;
};

}  // namespace

std::expected<std::shared_ptr<const HapticsLink>, GloveControlError> DirectHapticsLinkSource::upgrade()
    const {
  std::optional<DirectHapticsLink> link = record_.upgrade();
  if (!link) return std::unexpected(GloveControlError(GloveControlError::NotConnected{}));
  return std::make_shared<const DirectHapticsOutput>(std::move(*link));
}

}  // namespace movra
