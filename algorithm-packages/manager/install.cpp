/*
 * Runs an install batch from inputs to a committed catalog. The inputs are copied, extracted and
 * verified in a staging folder without the catalog lock, and select_batch_candidates cuts them
 * down to one release per slot. promote_batch then takes the lock, compares the winners with the
 * catalog, renames their trees into the objects folder and commits the new records. The journal
 * travels in the PromotionContext, so that after a failed promotion install_batch can still see
 * which objects were handled and roll them back. Once the commit has succeeded, cleanup trouble
 * only adds warnings to the report.
 */
#include "algorithm-packages/manager/install.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "algorithm-packages/catalog_store/catalog_store.hpp"
#include "algorithm-packages/locking/store_locks.hpp"
#include "algorithm-packages/manager/manager.hpp"
#include "algorithm-packages/manager/recovery.hpp"
#include "algorithm-packages/manager/transaction.hpp"
#include "algorithm-packages/manager/trash.hpp"
#include "algorithm-packages/objects/object_digest.hpp"
#include "algorithm-packages/semver/semver.hpp"
#include "algorithm-packages/store_folders/store_folders.hpp"
#include "core/json/writer.hpp"
#include "platform/foreign_trees.hpp"
#include "platform/own_folders.hpp"

namespace movra::packages {
namespace {

namespace fs = std::filesystem;

// The tuple holds references into the record, so it must not outlive it. Versions compare as text
// here: "10.0.0" sorts before "9.0.0", which affects the order of the report but not which version
// wins.
std::tuple<const std::string&, const std::string&, const std::string&, const std::string&> selection_key(
    const CatalogRecord& r) {
  return {r.package_id, r.package_version, r.platform, r.arch};
}

InstalledPackageReport report_of(const CatalogRecord& r, InstallStatus status) {
  return {r.package_id, r.package_version, r.platform, r.arch, r.manifest_digest, status};
}

// Drops the batch after a failure: its own folder goes whole, then older
// trash as far as one call goes; failures of either are not the batch's
// error.
void abandon(const AlgorithmPackageManager& manager, const fs::path& staging) {
  discard_batch_staging(manager, staging);
  (void)empty_trash(manager);
}

}  // namespace

std::string_view to_text(InstallStatus status) noexcept {
  return status == InstallStatus::Installed ? "installed" : "already_installed";
}

// The arrays are written even when empty, so a reader can rely on both keys: a report without
// packages or warnings still has "packages":[] and "maintenance_warnings":[].
std::string install_report_json(const InstallReport& report) {
  json::TextWriter w;
  w.begin_object().key("batch_id").string(report.batch_id).key("packages").begin_array();
  for (const auto& p : report.packages) {
    w.begin_object()
        .key("package_id")
        .string(p.package_id)
        .key("package_version")
        .string(p.package_version)
        .key("platform")
        .string(p.platform)
        .key("arch")
        .string(p.arch)
        .key("manifest_digest")
        .string(p.manifest_digest)
        .key("status")
        .string(to_text(p.status))
        .end_object();
  }
  w.end_array().key("maintenance_warnings").begin_array();
  for (const auto& warning : report.maintenance_warnings) w.string(warning);
  w.end_array().end_object();
  return w.take();
}

// Works in two passes per slot: find the greatest version, then take the first candidate with that
// version text. Given 1.0.0, 2.0.0 and 2.0.0, the first 2.0.0 wins, the second must match its
// digests, and 1.0.0 is dropped without a content check.
std::expected<std::vector<VerifiedPackage>, AlgorithmPackageError> select_batch_candidates(
    std::vector<VerifiedPackage> candidates) {
  std::map<SlotKey, std::vector<VerifiedPackage*>> slots;  // SlotKey orders bytewise
  // The groups hold pointers into candidates, so that vector must not grow or shrink until the
  // winners have been moved out.
  for (auto& c : candidates) slots[c.record.slot_key()].push_back(&c);
  std::vector<VerifiedPackage> winners;
  for (auto& [slot, group] : slots) {
    const std::string* best = &group.front()->record.package_version;
    for (const auto* c : group) {
      // With >=, the later of two versions that compare equal becomes the best. If their texts
      // differ, only candidates with that later text stay in the running.
      if (compare_package_versions(c->record.package_version, *best) >= 0) best = &c->record.package_version;
    }
    const std::string best_version = *best;
    VerifiedPackage* winner = nullptr;
    for (auto* c : group) {
      if (c->record.package_version != best_version) continue;
      if (winner == nullptr) {
        winner = c;
        continue;
      }
      // Either digest differing is a conflict, since nothing says which content is the right one.
      // An exact duplicate is dropped silently.
      if (c->record.manifest_digest != winner->record.manifest_digest ||
          c->record.object_digest != winner->record.object_digest) {
        return std::unexpected(
            AlgorithmPackageError(AlgorithmPackageErrorKind::ReleaseConflict,
                                  "the batch contains one selected package version with different content"));
      }
    }
    winners.push_back(std::move(*winner));
  }
  std::sort(winners.begin(), winners.end(), [](const VerifiedPackage& a, const VerifiedPackage& b) {
    return selection_key(a.record) < selection_key(b.record);
  });
  return winners;
}

// The listing happens before a transaction starts, so a bad directory leaves no staging folder to
// clean up.
std::expected<InstallReport, AlgorithmPackageError> AlgorithmPackageManager::install_from_directory(
    const fs::path& directory) const {
  auto inputs = PackageInput::from_directory(directory);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  return install_batch(std::move(*inputs));
}

std::expected<InstallReport, AlgorithmPackageError> AlgorithmPackageManager::install_from_archive(
    const fs::path& zip_path) const {
  auto input = PackageInput::from_archive(zip_path);
  if (!input) return std::unexpected(std::move(input.error()));
  std::vector<PackageInput> inputs;
  // Moved in with push_back because a braced list would copy the input.
  inputs.push_back(std::move(*input));
  return install_batch(std::move(inputs));
}

// The activity lock is held through copying, extraction and promotion, and released before the
// staging folder is discarded or maintenance runs. One failing input fails the whole batch.
std::expected<InstallReport, AlgorithmPackageError> AlgorithmPackageManager::install_batch(
    std::vector<PackageInput> inputs) const {
  auto started = start_transaction(*this, "create package staging", {"source-copy", "extracted"});
  if (!started) return std::unexpected(std::move(started.error()));
  // These references point into started, which therefore has to live until the function ends.
  const std::string& batch_id = started->batch_id;
  const fs::path& staging = started->staging;
  const fs::path source_copy = staging / "source-copy";
  const fs::path extracted = staging / "extracted";
  std::optional<TransactionActivityLock>& activity = started->activity;
  TransactionJournal& journal = started->journal;

  auto prepare = [&]() -> std::expected<std::vector<VerifiedPackage>, AlgorithmPackageError> {
    std::vector<fs::path> copies;
    // All inputs are copied before the first is extracted, so a later change to the source files
    // cannot affect the packages being verified.
    for (auto& input : inputs) {
      auto copy = copy_input_to_staging(input, source_copy);
      if (!copy) return std::unexpected(std::move(copy.error()));
      copies.push_back(std::move(*copy));
    }
    store_pause_point("inputs_copied");
    std::vector<VerifiedPackage> candidates;
    for (std::size_t n = 0; n < copies.size(); ++n) {
      // Numbered folders ("0", "1" and so on) keep the trees of different inputs apart whatever
      // the ZIPs are called.
      const fs::path folder = extracted / std::to_string(n);
      if (auto made = platform::create_directory_tree(folder); !made) {
        return std::unexpected(io_error("create extraction directory", made.error()));
      }
      auto candidate = extract_and_verify_input(copies[n], folder);
      if (!candidate) return std::unexpected(std::move(candidate.error()));
      candidates.push_back(std::move(*candidate));
    }
    return select_batch_candidates(std::move(candidates));
  };
  auto selected = prepare();
  if (!selected) {
    activity.reset();
    abandon(*this, staging);
    return std::unexpected(std::move(selected.error()));
  }

  // The journal is moved into the context, so from here on context.journal is the one to use. The
  // staging path is copied, and the reference above stays valid for abandon.
  PromotionContext context{staging, std::move(*selected), std::move(journal), batch_id};
  auto promoted = promote_batch(context);
  activity.reset();
  if (!promoted) {
    // promote_batch released its catalog lock on return, so it is taken again here. The catalog is
    // read afresh because promote_batch edited only its own loaded copy, which was not committed.
    // If the lock or the read fails, the rollback is skipped and the promotion's error is still
    // the one returned.
    if (auto guard = lock_catalog_exclusive(root_, root_lock_)) {
      if (auto primary = read_primary_catalog(root_)) {
        (void)roll_back_batch_objects(*this, context.journal, primary->payload.installations);
      }
    }
    abandon(*this, staging);
    return std::unexpected(std::move(promoted.error()));
  }
  InstallReport report = std::move(*promoted);
  // The batch is committed by now, so a failure here must not turn the install into an error; it
  // is reported as a warning.
  if (auto maintained = run_store_maintenance(*this); !maintained) {
    report.maintenance_warnings.push_back("package cleanup deferred: " + maintained.error().message());
  }
  for (auto& warning : empty_trash(*this)) report.maintenance_warnings.push_back(std::move(warning));
  store_pause_point("trash_emptied");
  return report;
}

// Carries P2 and P3 (docs/stores.md).
std::expected<InstallReport, AlgorithmPackageError> AlgorithmPackageManager::promote_batch(
    PromotionContext& context) const {
  // The guard lives until this function returns, so loading, comparing and committing the catalog
  // happen under one exclusive lock.
  auto guard = lock_catalog_exclusive(root_, root_lock_);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The objects go into objects/ by path: never into a folder a link leads to.
  if (auto checked = check_store_folders(root_); !checked) return std::unexpected(std::move(checked.error()));
  auto catalog = load_catalog(root_);
  if (!catalog) return std::unexpected(std::move(catalog.error()));
  // Interrupted earlier batches are settled first, before this batch compares its releases with
  // the catalog.
  if (auto recovered = recover_interrupted_transactions(*this, *catalog, context.staging); !recovered) {
    return std::unexpected(std::move(recovered.error()));
  }

  InstallReport report{context.batch_id, {}, {}};
  std::vector<const VerifiedPackage*> to_promote;
  // Decides for all candidates before the first object is moved, so a release conflict leaves the
  // objects folder as it was.
  for (const auto& c : context.candidates) {
    const auto& r = c.record;
    const auto current =
        find_current_record(catalog->payload.installations, r.package_id, r.platform, r.arch);
    // Only equality of the version text is tested. Any other version is promoted, including one
    // lower than the installed version.
    if (current && current->package_version == r.package_version) {
      if (current->manifest_digest != r.manifest_digest || current->object_digest != r.object_digest) {
        return std::unexpected(
            AlgorithmPackageError(AlgorithmPackageErrorKind::ReleaseConflict,
                                  "the package version is already installed with different content"));
      }
      // Only with its object whole: a record whose object went missing or
      // lost files (a power loss, a hand in objects/) is repaired by
      // installing the release again.
      if (object_is_whole(*this, r.object_digest)) {
        report.packages.push_back(report_of(r, InstallStatus::AlreadyInstalled));
        continue;
      }
      report.packages.push_back(report_of(r, InstallStatus::Installed));
      to_promote.push_back(&c);
    } else {
      report.packages.push_back(report_of(r, InstallStatus::Installed));
      to_promote.push_back(&c);
    }
  }

  // An object a record names but whose content is not the digest's may be
  // replaced by a verified tree of that digest; any other existing object is
  // immutable.
  const std::set<std::string> named = collect_object_digests(catalog->payload.installations);
  // promoted_slots covers only the packages that will be written, while the selected sets also
  // cover those already installed. The retire test below needs both.
  std::set<SlotKey> promoted_slots;
  std::set<SlotKey> selected_slots;
  std::set<ReleaseKey> selected_releases;
  for (const auto* c : to_promote) promoted_slots.insert(c->record.slot_key());
  for (const auto& c : context.candidates) {
    selected_slots.insert(c.record.slot_key());
    selected_releases.insert(c.record.release_key());
  }
  std::vector<CatalogRecord> kept;
  std::vector<CatalogRecord> retired;
  // A record retires if its slot is being written, or if its slot was selected but it belongs to
  // another release. Promoting 2.0.0 retires the slot's 1.0.0; when 2.0.0 is already installed and
  // whole, its record stays and other releases in the slot go.
  for (auto& r : catalog->payload.installations) {
    const bool retire =
        promoted_slots.contains(r.slot_key()) ||
        (selected_slots.contains(r.slot_key()) && !selected_releases.contains(r.release_key()));
    (retire ? retired : kept).push_back(std::move(r));
  }
  catalog->payload.installations = std::move(kept);

  // The journal must say Promoting before the first object moves. If this write fails, no object
  // of the batch has been touched.
  context.journal.state = TransactionState::Promoting;
  if (auto written = write_transaction(context.journal, context.staging); !written) {
    return std::unexpected(std::move(written.error()));
  }
  store_pause_point("journal_promoting");

  const fs::path objects = root_ / kObjectsFolder;
  if (auto made = platform::create_directory_tree(objects); !made) {
    return std::unexpected(io_error("create objects directory", made.error()));
  }
  std::set<std::string> seen;
  bool renamed_any = false;
  for (const auto* c : to_promote) {
    const auto& r = c->record;
    // Two packages may share one object digest. The first puts the object in place and journals
    // it; the second only adds its catalog record, since its own tree is not needed.
    if (!seen.insert(r.object_digest).second) {
      catalog->payload.installations.push_back(r);
      continue;
    }
    const fs::path target = objects / r.object_digest;
    ObjectDisposition disposition = ObjectDisposition::Created;
    // Clears the way for a repair: the object is present and a record names it, but it is not
    // whole. Once it is in the trash, the test below finds no target and the new tree is renamed
    // in. A failed lookup counts as absent here.
    if (named.contains(r.object_digest) &&
        platform::entry_kind_if_present(target, platform::LinkRule::NoFollow).value_or(std::nullopt) &&
        !object_is_whole(*this, r.object_digest)) {
      if (auto moved = move_object_to_trash(*this, r.object_digest); !moved)
        return std::unexpected(std::move(moved.error()));
    }
    if (!platform::entry_kind_if_present(target, platform::LinkRule::Follow).value_or(std::nullopt)) {
      // The tree durable before its rename can be (P2).
      if (auto synced = sync_object_tree(c->root); !synced) return std::unexpected(std::move(synced.error()));
      // Never over something that appeared meanwhile: an object folder is written once.
      if (auto moved = platform::rename_no_replace(c->root, target); !moved) {
        return std::unexpected(io_error("promote package object", moved.error()));
      }
      renamed_any = true;
      store_pause_point("object_renamed");
    } else {
      // An object already there is not taken on its name alone: its digest is computed again and
      // has to match before a record may point to it.
      auto digest = compute_object_digest(target);
      if (!digest) return std::unexpected(std::move(digest.error()));
      if (*digest != r.object_digest) {
        return std::unexpected(AlgorithmPackageError(AlgorithmPackageErrorKind::CatalogInconsistent,
                                                     "an existing immutable object has unexpected content"));
      }
      // Marks in the journal that the object was there before and was not put in place by this
      // batch.
      disposition = ObjectDisposition::Reused;
    }
    // The entry is added in memory before the write, so the rollback in install_batch sees this
    // object even if the write fails.
    context.journal.objects.push_back({r.object_digest, disposition});
    if (auto written = write_transaction(context.journal, context.staging); !written) {
      return std::unexpected(std::move(written.error()));
    }
    catalog->payload.installations.push_back(r);
  }

  // The trees were flushed before their renames, but the renames themselves
  // reach the disk only with objects/: before the catalog names them.
  if (renamed_any) {
    // One flush after the loop covers the renames of the whole batch; a batch that only reused
    // objects needs none.
    if (auto synced = platform::sync_directory(objects); !synced) {
      return std::unexpected(io_error("sync objects directory", synced.error()));
    }
  }
  // The new records have existed only in memory until this call. On success it returns warnings,
  // not an error, and they go into the report.
  auto committed = commit_transaction(root_, context.staging, context.journal, std::move(retired), *catalog);
  if (!committed) return std::unexpected(std::move(committed.error()));
  report.maintenance_warnings = std::move(*committed);
  return report;
}

}  // namespace movra::packages
