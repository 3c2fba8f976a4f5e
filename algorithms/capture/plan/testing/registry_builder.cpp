#include "algorithms/capture/plan/testing/registry_builder.hpp"

#include <stdexcept>

#include "algorithm-adapter-hand/testing/stub_package.hpp"

namespace movra::algorithms::testing {

TargetId target(std::string_view canonical_text) {
  auto parsed = TargetId::parse(canonical_text);
  if (!parsed) throw std::invalid_argument("bad test target " + std::string(canonical_text));
  return *parsed;
}

ResolvedNativePackage resolved_package(const std::string& id, std::vector<CalibrationWorkflowStage> stages,
                                       const std::string& version) {
  const auto library_path = hand::testing::stub_library(hand::testing::StubVariant::Full);
  auto library = platform::DynamicLibrary::open(library_path);
  if (!library) throw std::runtime_error(library.error());
  ValidatedNativePackage descriptor{library_path.parent_path(),
                                    id,
                                    version,
                                    "linux",
                                    "x86_64",
                                    *AbiIdentity::create("movra_hand", 2, 0),
                                    library_path,
                                    library_path.parent_path()};
  LoadedNativePackage::Parts parts{std::move(descriptor), {}, std::nullopt, nullptr, nullptr,
                                   std::move(*library)};
  ResolvedNativePackage package;
  package.retargeting.id = id + ".retargeting";
  package.calibration.id = id + ".calibration";
  package.calibration.calibration_workflow = std::move(stages);
  package.package = std::make_shared<const LoadedNativePackage>(std::move(parts));
  return package;
}

RegistryBuilder& RegistryBuilder::route(std::string source, std::string_view target_text,
                                        ResolvedNativePackage package) {
  routes_.push_back({std::move(source), target(target_text), std::move(package), std::nullopt});
  return *this;
}

RegistryBuilder& RegistryBuilder::unavailable(std::string source, std::string_view target_text,
                                              std::string package_id, std::string reason) {
  unavailable_.push_back({std::move(source), target(target_text), std::move(package_id), std::move(reason)});
  return *this;
}

std::shared_ptr<const AlgorithmRegistry> RegistryBuilder::build() const {
  return std::make_shared<const AlgorithmRegistry>(routes_, unavailable_);
}

}  // namespace movra::algorithms::testing
