// Finding the data home from the environment or from given values, and the
// domain folders below it.

#include "core/data_home/data_home.hpp"

#include "core/ids/text_rules.hpp"
#include "core/text/debug_quote.hpp"
#include "core/text/utf8.hpp"
#include "platform/env.hpp"

namespace movra {

namespace {

// Turns environment values or given homes into one normalized data home path and builds the
// per-domain folders under it. The environment values first pass through data_home_from, which
// picks the user home and drops empty values; the string form of resolve_data_home_from then
// checks, joins and normalizes. The folder functions take a home the caller already has and check
// only the domain. Failures travel as DataPathError inside std::expected, and only
// resolve_data_home reduces them to text. No state is kept between calls, so each environment
// lookup reads the variables again.
constexpr std::string_view kExplicitHomeSubject = "MOVRA_HOME";
constexpr std::string_view kUserHomeSubject = "user home";

// Shared by the three public folder functions, so the domain check stays in data_domain_dir alone.
// With home "/d", domain "hand" and folder "algorithms" the result is "/d/hand/algorithms".
std::expected<std::filesystem::path, DataPathError> domain_folder(const std::filesystem::path& home,
                                                                  std::string_view domain,
                                                                  std::string_view folder) {
  auto dir = data_domain_dir(home, domain);
  if (!dir) {
    return dir;
  }
  return *dir / folder;
}

}  // namespace

std::string_view to_text(DataPathErrorKind kind) noexcept {
  switch (kind) {
    case DataPathErrorKind::InvalidPath:
      return "InvalidPath";
    case DataPathErrorKind::Unavailable:
      return "Unavailable";
    case DataPathErrorKind::InvalidDataDomain:
      return "InvalidDataDomain";
  }
  // Reached only when the value matches no enumerator, which a cast can produce; the function
  // still has to return some text.
  return "InvalidPath";
}

DataPathError DataPathError::invalid_path(std::string_view subject) {
  return {std::string(subject) + " must be a non-empty absolute path", DataPathErrorKind::InvalidPath};
}

DataPathError DataPathError::unavailable(std::string_view subject) {
  return {std::string(subject) + " is unavailable", DataPathErrorKind::Unavailable};
}

DataPathError DataPathError::invalid_data_domain(std::string_view domain) {
  return {"invalid Movra data domain " + bounded_quoted(domain), DataPathErrorKind::InvalidDataDomain};
}

std::string DataPathError::diagnostic() const {
  return "DataPathError { message: " + debug_quoted(message_) + ", kind: " + std::string(to_text(kind_)) +
         " }";
}

DataHomeEnvironment read_data_home_environment() {
  // The order must follow the fields of DataHomeEnvironment: all three have the same type, so a
  // swap would still compile.
  return {platform::env_var("HOME"), platform::env_var("USERPROFILE"), platform::env_var("MOVRA_HOME")};
}

std::expected<std::filesystem::path, DataPathError> data_home_from(const DataHomeEnvironment& env,
                                                                   PathStyle style) {
  // The choice looks at whether HOME is set, before the emptiness test below. With HOME="" and
  // USERPROFILE="C:\Users\a", the empty HOME is taken and then reset, so without MOVRA_HOME the
  // result is Unavailable.
  std::optional<std::string> user_home = env.home ? env.home : env.user_profile;
  if (user_home && user_home->empty()) {
    user_home.reset();
  }
  // Without this reset an empty MOVRA_HOME would be refused as InvalidPath and the user home never
  // tried.
  std::optional<std::string> explicit_home = env.movra_home;
  if (explicit_home && explicit_home->empty()) {
    explicit_home.reset();
  }
  auto resolved = resolve_data_home_from(user_home, explicit_home, style);
  if (!resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  return std::filesystem::path(std::move(*resolved));
}

std::expected<std::filesystem::path, DataPathError> data_home_from(const DataHomeEnvironment& env) {
  return data_home_from(env, native_path_style());
}

std::expected<std::filesystem::path, DataPathError> data_home_from_env() {
  return data_home_from(read_data_home_environment());
}

std::expected<std::string, DataPathError> resolve_data_home_from(
    const std::optional<std::string>& user_home, const std::optional<std::string>& explicit_home,
    PathStyle style) {
  std::string candidate;
  if (explicit_home) {
    if (!is_absolute_path(*explicit_home, style)) {
      return std::unexpected(DataPathError::invalid_path(kExplicitHomeSubject));
    }
    // An explicit home is the data home itself, so no ".movra" is added: "/data//x/../y/" ends up
    // as "/data/y".
    candidate = *explicit_home;
  } else if (user_home) {
    if (!is_absolute_path(*user_home, style)) {
      return std::unexpected(DataPathError::invalid_path(kUserHomeSubject));
    }
    candidate = join_path(*user_home, kDataHomeFolderName, style);
  } else {
    return std::unexpected(DataPathError::unavailable(kUserHomeSubject));
  }
  // Normalizing comes after the join, so ".." in the user home is resolved too: "/home/a/.."
  // becomes "/home/a/../.movra", then "/home/.movra".
  return normalize_path_lexically(candidate, style);
}

std::expected<std::filesystem::path, DataPathError> resolve_data_home_from(
    const std::optional<std::filesystem::path>& user_home,
    const std::optional<std::filesystem::path>& explicit_home) {
  // Keeps "not given" apart from "given but empty": an empty path becomes an empty string, which
  // is refused as InvalidPath, not skipped as in data_home_from.
  auto as_text = [](const std::optional<std::filesystem::path>& path) -> std::optional<std::string> {
    if (!path) {
      return std::nullopt;
    }
    return path->string();
  };
  auto resolved = resolve_data_home_from(as_text(user_home), as_text(explicit_home), native_path_style());
  if (!resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  return std::filesystem::path(std::move(*resolved));
}

std::expected<std::filesystem::path, std::string> resolve_data_home() {
  auto home = data_home_from_env();
  if (!home) {
    // The kind is lost here; callers that branch on it need data_home_from_env.
    return std::unexpected(home.error().message());
  }
  return std::move(*home);
}

bool is_valid_data_domain(std::string_view domain) noexcept {
  if (domain.empty()) {
    return false;
  }
  for (const char c : domain) {
    // Dots, separators and colons all fail, so a domain stays one plain folder name: "hand-1"
    // passes, "Hand" fails at "H" and ".." at its first dot.
    const bool valid = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!valid) {
      return false;
    }
  }
  return true;
}

std::expected<std::filesystem::path, DataPathError> data_domain_dir(const std::filesystem::path& home,
                                                                    std::string_view domain) {
  // Must come before the join: operator/ drops the left side when the right is absolute, so
  // "/data" / "/etc" would give "/etc".
  if (!is_valid_data_domain(domain)) {
    return std::unexpected(DataPathError::invalid_data_domain(domain));
  }
  return home / domain;
}

std::expected<std::filesystem::path, DataPathError> algorithms_dir(const std::filesystem::path& home,
                                                                   std::string_view domain) {
  return domain_folder(home, domain, kAlgorithmsFolderName);
}

std::expected<std::filesystem::path, DataPathError> calibrations_dir(const std::filesystem::path& home,
                                                                     std::string_view domain) {
  return domain_folder(home, domain, kCalibrationsFolderName);
}

std::expected<std::filesystem::path, DataPathError> bone_configs_dir(const std::filesystem::path& home,
                                                                     std::string_view domain) {
  return domain_folder(home, domain, kBoneConfigsFolderName);
}

MissingDetails data_home_io_details(std::string_view message, const std::filesystem::path& path,
                                    const std::filesystem::path& data_root) {
  // Whole up to a few hundred bytes: the folder that failed is the path's end.
  std::string shown = bounded_ends_escaped(text::path_shown(path));
  // Built before shown is moved into selector_value below, so the message and the selector carry
  // the same path text.
  std::string full = std::string(message) + "; at " + shown + " in the data home " +
                     bounded_ends_escaped(text::path_shown(data_root)) + ", which MOVRA_HOME chooses";
  return MissingDetails{.message = std::move(full),
                        .selector_kind = "path",
                        .selector_value = std::move(shown),
                        .candidates = {}};
}

}  // namespace movra
