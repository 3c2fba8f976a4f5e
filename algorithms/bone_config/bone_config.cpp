// Bone configuration files: location, validation and fingerprint.
#include "algorithms/bone_config/bone_config.hpp"

#include <cstddef>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "core/data_home/data_home.hpp"
#include "core/digest/sha256.hpp"
#include "core/json/utf8.hpp"
#include "core/text/ascii_case.hpp"
#include "core/text/utf8.hpp"
#include "core/yaml/yaml.hpp"
#include "platform/fs.hpp"

namespace movra::algorithms {
namespace {

namespace fs = std::filesystem;

using Failure = std::unexpected<std::string>;

// Paths as messages show them; outside bytes that are not UTF-8 show as
// U+FFFD rather than reaching a caller's text unchecked.

bool kept_as_is(unsigned char c) {
  // '%' is not among the kept bytes, so an id's own '%' becomes "%25" and two different ids cannot
  // encode to the same folder name.
  return text::is_ascii_alnum(static_cast<char>(c)) || c == '_' || c == '-';
}

bool is_not_found(const std::error_code& ec) {
  // ENOTDIR means that something other than a folder stands on the way, so the wanted file cannot
  // exist either.
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

}  // namespace

std::string encode_bone_configuration_operator_id(std::string_view operator_id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(operator_id.size());
  for (const char ch : operator_id) {
    // Made unsigned first: where char is signed, a byte such as 0xC3 is negative, and shifting it
    // would give an index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (kept_as_is(c)) {
      out += ch;
    } else {
      out += '%';
      // High half first: '.' is 0x2E, which picks kHex[2] and kHex[14] and gives "%2E".
      out += kHex[c >> 4U];
      out += kHex[c & 0x0FU];
    }
  }
  return out;
}

std::expected<fs::path, std::string> bone_configuration_path(const BoneConfigurationHome& home,
                                                             std::string_view operator_id,
                                                             std::string_view side) {
  if (operator_id.empty()) return Failure("bone configuration operator id must not be empty");
  const std::string encoded = encode_bone_configuration_operator_id(operator_id);
  // Measured after encoding, where an escaped byte counts three: 85 dots make 255 bytes and pass,
  // 86 make 258 and fail.
  if (encoded.size() > kMaxEncodedOperatorIdBytes) {
    return Failure("encoded bone configuration operator id exceeds " +
                   std::to_string(kMaxEncodedOperatorIdBytes) + " bytes");
  }
  // The side goes into the file name unencoded, so nothing but these two exact spellings may get
  // past here.
  if (side != "left" && side != "right")
    return Failure("unsupported bone configuration side " + std::string(side));
  auto data_home = resolve_data_home_from(home.user_home, home.data_home);
  if (!data_home) return Failure(data_home.error().message());
  auto folder = bone_configs_dir(*data_home, "glove");
  if (!folder) return Failure(folder.error().message());
  return *folder / encoded / (std::string(side) + ".yaml");
}

std::expected<BoneConfiguration, std::string> load_bone_configuration(const BoneConfigurationHome& home,
                                                                      std::string_view operator_id,
                                                                      std::string_view side) {
  auto path = bone_configuration_path(home, operator_id, side);
  if (!path) return Failure(std::move(path.error()));
  std::error_code ec;
  // Looks at the last path component itself, so a link there fails the regular-file test below.
  // Links among the parent folders are still followed.
  const fs::file_status status = fs::symlink_status(*path, ec);
  if (ec) {
    if (is_not_found(ec)) return BoneConfiguration{};
    return Failure("failed to inspect bone configuration " + text::path_shown(*path) + ": " +
                   platform::os_error_text(ec.value()));
  }
  // Covers a missing file that is reported by its type alone, with ec left clear.
  if (status.type() == fs::file_type::not_found) return BoneConfiguration{};
  if (status.type() != fs::file_type::regular) {
    return Failure("bone configuration " + text::path_shown(*path) + " must be a regular file");
  }
  // Opened without following a link, so a link swapped in since the look
  // above is refused too.
  auto bytes = platform::read_whole_file_no_follow(*path);
  if (!bytes) {
    return Failure("failed to read bone configuration " + text::path_shown(*path) + ": " +
                   platform::os_error_text(bytes.error().code));
  }
  // Comes before the YAML step, so a bad byte is reported by its index in the file rather than as
  // a syntax error.
  if (auto fault = json::utf8_fault(*bytes)) {
    return Failure("bone configuration " + text::path_shown(*path) + " must be UTF-8: " + *fault);
  }
  // The parsed document is dropped again: what counts is that the bytes hold one. The caller gets
  // the path and the hash, not the bones.
  if (auto document = yaml::read_document(*bytes); !document) {
    return Failure("bone configuration " + text::path_shown(*path) +
                   " has invalid YAML: " + document.error().message());
  }
  // Resolves links among the parent folders. Verification later opens this resolved path, not the
  // one built from the home.
  fs::path canonical = fs::canonical(*path, ec);
  if (ec) {
    return Failure("failed to resolve bone configuration " + text::path_shown(*path) + ": " +
                   platform::os_error_text(ec.value()));
  }
  // The source below is a plain string made of these path bytes, so a path that is not UTF-8 has
  // to stop here.
  if (!text::is_valid_utf8(canonical.native())) {
    return Failure("bone configuration path " + text::path_shown(canonical) + " must be UTF-8");
  }
  BoneConfiguration out;
  out.source = canonical.native();
  // Hashes the buffer that passed the checks above instead of reading the file again, so the
  // fingerprint belongs to the validated bytes.
  out.fingerprint = digest::sha256_hex(*bytes);
  out.path = std::move(canonical);
  return out;
}

std::expected<void, std::string> verify_bone_configuration_fingerprint(
    const BoneConfiguration& configuration) {
  if (!configuration.path) return {};
  // Loading sets path and fingerprint together, so this meets a configuration that was put
  // together or altered elsewhere.
  if (!configuration.fingerprint)
    return Failure("custom bone configuration is missing its frozen fingerprint");
  const fs::path& path = *configuration.path;
  digest::Sha256 hash;
  // The file is hashed in pieces through this 64 KiB buffer, so memory use does not grow with the
  // file.
  std::vector<std::byte> buffer(65536);
  auto read = platform::read_file_chunks_no_follow(
      path, buffer, [&](std::span<const std::byte> chunk) { hash.update(chunk); });
  // A file that has gone is an error here, while loading takes a missing file as the default.
  if (!read) {
    return Failure("bone configuration " + text::path_shown(path) + " is no longer readable: " +
                   platform::os_error_text(read.error().code) + "; rebuild the SDK");
  }
  // Only content is compared: a file rewritten with the same bytes still passes.
  if (hash.finish_hex() != *configuration.fingerprint) {
    return Failure("bone configuration " + text::path_shown(path) +
                   " changed after SDK construction; rebuild the SDK");
  }
  return {};
}

}  // namespace movra::algorithms
