#pragma once
// The glove functions' view of an instance's runtime: the glove domain
// ("glove"), the sources that belong to it (the catalog's glove entries, read
// afresh for every operation) and each runtime operation run over exactly
// those sources. A runner started here therefore owns the glove sources
// only, and request_stop and join find it only over the same list.
//
// Threads: any thread. There is no lock of its own; each step takes the
// runtime lock for as long as it needs it.

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "core/ids/ids.hpp"
#include "core/models/device_catalog.hpp"
#include "core/sdk_runtime/sdk_runtime.hpp"
#include "ffi-core/feature_errors.hpp"

namespace movra::ffi {

// The glove domain's scope id.
[[nodiscard]] const DomainScopeId& glove_domain_scope();

// A failed runtime operation as a glove error: the first glove control error
// along its causes when there is one (a glove that refused a command), else
// the runtime error unchanged.
[[nodiscard]] GloveApiError control_or_runtime_error(SdkRuntimeError error);

// The glove entries of the device catalog, in configuration order, read
// under a held runtime lock.
[[nodiscard]] std::vector<DeviceCatalogSource> glove_catalog_entries(RuntimeGuard& guard);
// Their source ids, in the same order.
[[nodiscard]] std::vector<SourceId> glove_source_ids(RuntimeGuard& guard);

class GloveRuntime {
 public:
  // The domain check: proof that the glove domain was open just now.
  [[nodiscard]] static std::expected<GloveRuntime, GloveApiError> open(std::shared_ptr<SdkRuntime> runtime);
  [[nodiscard]] static std::expected<void, GloveApiError> check_open(SdkRuntime& runtime);
  // Copies of the catalog's glove entries, under one hold of the lock.
  [[nodiscard]] static std::expected<std::vector<DeviceCatalogSource>, GloveApiError> list_sources(
      SdkRuntime& runtime);

  std::expected<void, GloveApiError> start() const;
  // Stop, clear and disconnect in one: the stop and disconnect functions.
  std::expected<void, GloveApiError> stop() const;
  // Closes the domain; a closed domain closes again successfully.
  std::expected<void, GloveApiError> close() const;
  [[nodiscard]] std::expected<HealthSnapshot, GloveApiError> health() const;
  std::expected<UpdateOutcome, GloveApiError> update() const;
  std::expected<WaitOutcome, GloveApiError> wait_next_update(UpdateToken token) const;
  std::expected<void, GloveApiError> run_forever() const;
  std::expected<void, GloveApiError> run_background() const;
  std::expected<void, GloveApiError> request_stop() const;
  std::expected<void, GloveApiError> join() const;

  [[nodiscard]] const std::shared_ptr<SdkRuntime>& runtime() const noexcept { return runtime_; }

 private:
  explicit GloveRuntime(std::shared_ptr<SdkRuntime> runtime) : runtime_(std::move(runtime)) {}

  [[nodiscard]] std::expected<std::vector<SourceId>, GloveApiError> sources() const;
  // The domain check, then the source ids.
  [[nodiscard]] std::expected<std::vector<SourceId>, GloveApiError> checked_sources() const;

  std::shared_ptr<SdkRuntime> runtime_;
};

}  // namespace movra::ffi
