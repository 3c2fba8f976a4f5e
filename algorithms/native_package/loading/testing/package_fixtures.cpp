// Descriptors of stand-in package folders, the recording lease and the
// frozen bone configuration.

#include "algorithms/native_package/loading/testing/package_fixtures.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include "core/digest/sha256.hpp"
#include "platform/file_lock.hpp"
#include "platform/platform_info.hpp"

namespace movra::algorithms::testing {

namespace {

// Gives no value when the file cannot be opened, which keeps that case apart from an empty file,
// whose result is an empty string. Binary mode keeps the bytes as stored, so a digest over them
// matches the file itself.
std::optional<std::string> read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

BoneConfiguration frozen_bone_configuration(const std::filesystem::path& path) {
  // Resolved before anything is read, so the path text, the digest and the stored path all speak
  // of one file even when `path` is a symlink. A path that does not exist throws here.
  const auto canonical = std::filesystem::canonical(path);
  return {canonical.string(), digest::sha256_hex(read_all(canonical).value_or("")), canonical};
}

void append_line(const std::filesystem::path& path, const std::string& line) {
  // The temporary stream closes at the end of the statement, so the line is in the file before the
  // caller goes on. With "lease released" the file gains "0 0 0 lease released".
  std::ofstream(path, std::ios::app) << "0 0 0 " << line << "\n";
}

std::shared_ptr<PackageLease> recording_lease(const std::filesystem::path& lock_file,
                                              std::function<void()> on_release) {
  // The holder's end drops the store's lease first, then reports: a test sees
  // "released" only once the lock really is gone.
  struct Holder {
    std::shared_ptr<PackageLease> lease;
    std::function<void()> on_release;
    ~Holder() {
      // Members are destroyed only after the destructor's body, so without this reset `on_release`
      // would run while the lease was still held.
      lease.reset();
      if (on_release) on_release();
    }
  };
  std::filesystem::create_directories(lock_file.parent_path());
  auto file = platform::FileLock::open(lock_file);
  if (!file) throw std::runtime_error("cannot open test lease " + lock_file.string());
  if (!file->try_lock(platform::LockMode::Shared)) {
    throw std::runtime_error("cannot lock test lease " + lock_file.string());
  }
  // Built in place: a temporary Holder would run its destructor and call `on_release` at once.
  auto holder =
      std::make_shared<Holder>(packages::register_lease(std::move(*file), lock_file), std::move(on_release));
  PackageLease* lease = holder->lease.get();
  // The aliasing constructor: callers see a PackageLease, but each share counts towards the
  // Holder, whose destructor runs when the last one goes. The raw pointer is taken first because
  // `holder` is moved from here.
  return {std::move(holder), lease};
}

std::shared_ptr<PackageLease> logging_lease(const std::filesystem::path& lock_file,
                                            const std::filesystem::path& log) {
  // The log path is captured by value, since the release may come long after the caller's argument
  // is gone.
  return recording_lease(lock_file, [log] { append_line(log, "lease released"); });
}

ValidatedNativePackage stub_descriptor(const std::filesystem::path& root, const std::string& package_id,
                                       std::uint32_t major, std::uint32_t minor) {
  // Throws when the folder is missing. The library and resource paths below are only joined to it
  // and not looked up.
  const auto canonical = std::filesystem::canonical(root);
  return ValidatedNativePackage{canonical,
                                package_id,
                                "1.0.0",
                                std::string(platform::kPackagePlatform),
                                std::string(platform::kPackageArchitecture),
                                *AbiIdentity::create("movra_hand", major, minor),
                                canonical / "bin" / "libmovra_hand.so",
                                canonical / "resources"};
}

}  // namespace movra::algorithms::testing
