#pragma once
// The data home: the one folder under which the SDK keeps what it stores for
// the user (algorithm packages, calibrations, bone configurations, captures,
// debug trace logs), and the per-domain folders below it. Nothing here touches
// the file system; the stores create and lock the folders themselves.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/data_home/path_rules.hpp"
#include "core/errors/refusal.hpp"

namespace movra {

enum class DataPathErrorKind : std::uint8_t {
  InvalidPath = 0,        // a path value that is empty or not absolute
  Unavailable = 1,        // no user home directory is known
  InvalidDataDomain = 2,  // the domain was refused
};

// "InvalidPath", "Unavailable" or "InvalidDataDomain".
[[nodiscard]] std::string_view to_text(DataPathErrorKind kind) noexcept;

// The error of every data home function. Callers branch on kind(): the
// algorithm package store reports InvalidDataDomain as its own invalid-domain
// error and everything else as a failure to resolve its folder.
class DataPathError {
 public:
  DataPathError(std::string message, DataPathErrorKind kind) : message_(std::move(message)), kind_(kind) {}

  // "{subject} must be a non-empty absolute path"
  [[nodiscard]] static DataPathError invalid_path(std::string_view subject);
  // "{subject} is unavailable"
  [[nodiscard]] static DataPathError unavailable(std::string_view subject);
  // "invalid Movra data domain {domain as a quoted string literal}"
  [[nodiscard]] static DataPathError invalid_data_domain(std::string_view domain);

  [[nodiscard]] std::string message() const { return message_; }
  [[nodiscard]] DataPathErrorKind kind() const noexcept { return kind_; }
  // DataPathError { message: "...", kind: InvalidPath }
  [[nodiscard]] std::string diagnostic() const;

  bool operator==(const DataPathError&) const = default;

 private:
  std::string message_;
  DataPathErrorKind kind_;
};

// Folder names below the data home.
inline constexpr std::string_view kDataHomeFolderName = ".movra";
inline constexpr std::string_view kAlgorithmsFolderName = "algorithms";
inline constexpr std::string_view kCalibrationsFolderName = "calibrations";
inline constexpr std::string_view kBoneConfigsFolderName = "bone-configs";
inline constexpr std::string_view kLogsFolderName = "logs";

// The environment variables the data home is found from, as read (nullopt
// when a variable is not set). Kept apart from the reading so the rules can
// be tested without touching the process environment.
struct DataHomeEnvironment {
  std::optional<std::string> home;          // "HOME"
  std::optional<std::string> user_profile;  // "USERPROFILE"
  std::optional<std::string> movra_home;    // "MOVRA_HOME"
};

// Reads "HOME", "USERPROFILE" and "MOVRA_HOME" as platform strings, with no
// conversion to UTF-8. Must not race with changes of the environment.
[[nodiscard]] DataHomeEnvironment read_data_home_environment();

// The user home is "HOME" when it is set, else "USERPROFILE"; a taken value
// that is empty means there is no user home (a set but empty "HOME" does not
// fall back to "USERPROFILE"). An empty "MOVRA_HOME" counts as not set. Then
// resolve_data_home_from with those two values.
[[nodiscard]] std::expected<std::filesystem::path, DataPathError> data_home_from(
    const DataHomeEnvironment& env, PathStyle style);
[[nodiscard]] std::expected<std::filesystem::path, DataPathError> data_home_from(
    const DataHomeEnvironment& env);

// data_home_from with the process environment and the platform's path rules.
[[nodiscard]] std::expected<std::filesystem::path, DataPathError> data_home_from_env();

// The normalized data home from an explicit data home (which wins, and must
// be a non-empty absolute path: "MOVRA_HOME" is the subject of its refusal,
// and the user home is then not tried) or else the user home joined with
// ".movra" (subject "user home"); with neither, Unavailable ("user home").
// A value that is given but empty is refused as InvalidPath.
[[nodiscard]] std::expected<std::string, DataPathError> resolve_data_home_from(
    const std::optional<std::string>& user_home, const std::optional<std::string>& explicit_home,
    PathStyle style);
[[nodiscard]] std::expected<std::filesystem::path, DataPathError> resolve_data_home_from(
    const std::optional<std::filesystem::path>& user_home,
    const std::optional<std::filesystem::path>& explicit_home);

// data_home_from_env with its error turned into its message text: the form in
// which the SDK instance construction fails.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_data_home();

// Not empty, and every byte an ASCII lower-case letter, digit or "-" ("-"
// alone is valid).
[[nodiscard]] bool is_valid_data_domain(std::string_view domain) noexcept;

// <home>/<domain>, or InvalidDataDomain. The home path is not examined.
[[nodiscard]] std::expected<std::filesystem::path, DataPathError> data_domain_dir(
    const std::filesystem::path& home, std::string_view domain);
// <home>/<domain>/algorithms, .../calibrations and .../bone-configs, or the
// error of data_domain_dir unchanged.
[[nodiscard]] std::expected<std::filesystem::path, DataPathError> algorithms_dir(
    const std::filesystem::path& home, std::string_view domain);
[[nodiscard]] std::expected<std::filesystem::path, DataPathError> calibrations_dir(
    const std::filesystem::path& home, std::string_view domain);
[[nodiscard]] std::expected<std::filesystem::path, DataPathError> bone_configs_dir(
    const std::filesystem::path& home, std::string_view domain);

// What an I/O failure at `path` inside the data home `data_root` leaves a
// caller to know: the path (selector kind "path"), and that MOVRA_HOME
// chooses the data home, after the failure's own text `message`.
[[nodiscard]] MissingDetails data_home_io_details(std::string_view message, const std::filesystem::path& path,
                                                  const std::filesystem::path& data_root);

}  // namespace movra
