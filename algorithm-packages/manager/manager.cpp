#include "algorithm-packages/manager/manager.hpp"

#include "algorithm-packages/catalog_store/catalog_store.hpp"
#include "algorithm-packages/manager/recovery.hpp"
#include "algorithm-packages/store_folders/store_folders.hpp"
#include "core/data_home/data_home.hpp"
#include "platform/foreign_trees.hpp"

namespace movra::packages {
namespace {

StorePauseHook& pause_hook() {
  static StorePauseHook hook;
  return hook;
}

}  // namespace

void set_store_pause_hook(StorePauseHook hook) { pause_hook() = std::move(hook); }

void store_pause_point(std::string_view step) {
  if (const auto& hook = pause_hook()) hook(step);
}

std::expected<AlgorithmPackageManager, AlgorithmPackageError> AlgorithmPackageManager::open(
    std::string_view domain, StoreWarnings warnings) {
  auto home = data_home_from_env();
  if (!home) return std::unexpected(from_data_path_error(home.error()));
  return open_in(*home, domain, std::move(warnings));
}

// Carries P2 and P16 (docs/stores.md).
std::expected<AlgorithmPackageManager, AlgorithmPackageError> AlgorithmPackageManager::open_in(
    const std::filesystem::path& data_home, std::string_view domain, StoreWarnings warnings) {
  auto folder = algorithms_dir(data_home, domain);
  if (!folder) return std::unexpected(from_data_path_error(folder.error()));
  // The folders made here are flushed into their parents as they are made:
  // an install's tree flush covers only its own tree when the tree is small
  // (P2), so nothing later would make a new store's path durable.
  if (auto made = platform::create_durable_directory_tree(*folder); !made)
    return std::unexpected(io_error("create algorithm store", made.error()));
  auto root = platform::canonical_path(*folder);
  if (!root) return std::unexpected(io_error("resolve algorithm store", root.error()));
  AlgorithmPackageManager manager(std::move(*root), nullptr);
  manager.root_lock_ = store_root_lock(manager.root_);
  manager.warnings_ = std::move(warnings);
  const auto guard = lock_catalog_to_settle(manager.root_, manager.root_lock_, manager.warnings_);
  if (!guard) return std::unexpected(guard.error());
  store_pause_point("open-locked");
  if (auto checked = check_store_folders(manager.root_); !checked)
    return std::unexpected(std::move(checked.error()));
  if (const auto& refusal = guard->cannot_settle()) {
    // Nothing recovered, repaired or removed: what a reader reads must be
    // there as committed.
    if (!read_primary_catalog(manager.root_)) return std::unexpected(*refusal);
    return manager;
  }
  remove_catalog_temporaries(manager.root_);
  auto catalog = load_catalog(manager.root_);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  store_pause_point("open-loaded");
  if (auto recovered = recover_interrupted_transactions(manager, *catalog, std::nullopt); !recovered) {
    return std::unexpected(std::move(recovered.error()));
  }
  return manager;
}

}  // namespace movra::packages
