#pragma once
// Test support for package loading: descriptors of stand-in package folders,
// store leases that note their release, and bone configurations frozen
// with the fingerprint of the bytes they hold when made.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "algorithms/bone_config/bone_config.hpp"
#include "algorithms/native_package/loading/loading.hpp"

namespace movra::algorithms::testing {

// A bone configuration of `path` with the fingerprint of its bytes now.
BoneConfiguration frozen_bone_configuration(const std::filesystem::path& path);

// Appends one line to `path` (the stand-in's trace file, so one file shows
// the order of everything released).
void append_line(const std::filesystem::path& path, const std::string& line);

// A real package store lease over `lock_file` (created when missing, its
// folder too), locked shared and counted in the store's lease registry like
// the store's own; `on_release` runs once its last share is gone and the
// lock is dropped. Throws std::runtime_error when the file cannot be locked.
std::shared_ptr<PackageLease> recording_lease(const std::filesystem::path& lock_file,
                                              std::function<void()> on_release);
// A recording lease whose release appends "lease released" to `log`.
std::shared_ptr<PackageLease> logging_lease(const std::filesystem::path& lock_file,
                                            const std::filesystem::path& log);

// A descriptor for a package folder written by make_stub_package.
ValidatedNativePackage stub_descriptor(const std::filesystem::path& root, const std::string& package_id,
                                       std::uint32_t major, std::uint32_t minor);

}  // namespace movra::algorithms::testing
