// Names of the configuration resolution stages.

#include "core/registry/module.hpp"

namespace movra {

std::string_view to_text(ConfigResolutionStage stage) noexcept {
  // Without a default case, a compiler that warns about unhandled enumerators can point out a
  // stage added without a text.
  switch (stage) {
    case ConfigResolutionStage::Discovery:
      return "discovery";
    case ConfigResolutionStage::PortOpen:
      return "port_open";
    case ConfigResolutionStage::ReceiverProbe:
      return "receiver_probe";
    case ConfigResolutionStage::IdentityProbe:
      return "identity_probe";
    case ConfigResolutionStage::IdentityValidation:
      return "identity_validation";
    case ConfigResolutionStage::TargetNormalization:
      return "target_normalization";
    case ConfigResolutionStage::ConfigValidation:
      return "config_validation";
    case ConfigResolutionStage::SystemBuild:
      return "system_build";
  }
  // Reached only by a value outside the enumerators, such as 8 cast to the type when SystemBuild,
  // the last, is 7.
  return "system_build";
}

}  // namespace movra
