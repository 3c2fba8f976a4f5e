// Where the data home comes from, its refusals, and the domain folders.

#include "core/data_home/data_home.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace movra {
namespace {

using std::nullopt;

// Checks how the data home is chosen from HOME, USERPROFILE and MOVRA_HOME, which values are
// refused, and how domain folders are built below it. A table of EnvCase rows feeds data_home_from
// a hand-made environment, so those cases leave the process variables alone. The
// ProcessEnvironment fixture changes the real variables instead, because data_home_from_env and
// resolve_data_home read them. The DataDomain tests pass the home path in directly and need no
// environment at all.
struct EnvCase {
  const char* name;
  // Rows fill this by position: HOME, USERPROFILE, then MOVRA_HOME. nullopt means the variable is
  // unset and "" means it is set but empty; several rows differ only in that.
  DataHomeEnvironment env;
  PathStyle style;
  std::string expected;                   // the data home, or the failure's message
  std::optional<DataPathErrorKind> kind;  // nullopt for success
};

// Converts to an empty optional in the kind column, which the test body reads as "expect a path,
// not a message".
constexpr std::nullopt_t kOk = nullopt;
constexpr auto kInvalidPath = DataPathErrorKind::InvalidPath;
constexpr auto kUnavailable = DataPathErrorKind::Unavailable;

const EnvCase env_cases[] = {
    {"home_gives_dot_movra", {"/home/u", nullopt, nullopt}, PathStyle::Posix, "/home/u/.movra", kOk},
    {"home_with_trailing_separator", {"/home/u/", nullopt, nullopt}, PathStyle::Posix, "/home/u/.movra", kOk},
    {"root_home", {"/", nullopt, nullopt}, PathStyle::Posix, "/.movra", kOk},
    {"home_wins_over_user_profile",
     {"/home/u", "/profile", nullopt},
     PathStyle::Posix,
     "/home/u/.movra",
     kOk},
    {"user_profile_when_home_unset",
     {nullopt, "/users/ana", nullopt},
     PathStyle::Posix,
     "/users/ana/.movra",
     kOk},
    {"explicit_home_is_normalized",
     {"/home/u", nullopt, "/sdk//data/./x/../y/"},
     PathStyle::Posix,
     "/sdk/data/y",
     kOk},
    {"explicit_home_without_user_home", {nullopt, nullopt, "/data"}, PathStyle::Posix, "/data", kOk},
    {"empty_explicit_home_counts_as_unset",
     {"/home/u", nullopt, ""},
     PathStyle::Posix,
     "/home/u/.movra",
     kOk},
    {"empty_home_does_not_fall_back",
     {"", "/users/ana", nullopt},
     PathStyle::Posix,
     "user home is unavailable",
     kUnavailable},
    {"empty_user_profile",
     {nullopt, "", nullopt},
     PathStyle::Posix,
     "user home is unavailable",
     kUnavailable},
    {"nothing_set", {nullopt, nullopt, nullopt}, PathStyle::Posix, "user home is unavailable", kUnavailable},
    {"empty_explicit_and_no_user_home",
     {nullopt, nullopt, ""},
     PathStyle::Posix,
     "user home is unavailable",
     kUnavailable},
    {"relative_home",
     {"relative/dir", nullopt, nullopt},
     PathStyle::Posix,
     "user home must be a non-empty absolute path",
     kInvalidPath},
    {"relative_explicit_home_beats_valid_user_home",
     {"/home/u", nullopt, "data"},
     PathStyle::Posix,
     "MOVRA_HOME must be a non-empty absolute path",
     kInvalidPath},
    // The same rules with Windows paths.
    {"windows_user_profile",
     {nullopt, "C:\\Users\\ana", nullopt},
     PathStyle::Windows,
     "C:\\Users\\ana\\.movra",
     kOk},
    {"windows_empty_home_does_not_fall_back",
     {"", "C:\\Users\\ana", nullopt},
     PathStyle::Windows,
     "user home is unavailable",
     kUnavailable},
    {"windows_relative_home",
     {"relative\\dir", nullopt, nullopt},
     PathStyle::Windows,
     "user home must be a non-empty absolute path",
     kInvalidPath},
    {"windows_explicit_home_is_normalized",
     {nullopt, "C:\\Users\\ana", "C:/sdk//data/./x/../y/"},
     PathStyle::Windows,
     "C:\\sdk\\data\\y",
     kOk},
    {"windows_parent_above_root",
     {nullopt, nullopt, "C:\\..\\..\\data"},
     PathStyle::Windows,
     "C:\\data",
     kOk},
    {"windows_unc_explicit_home",
     {nullopt, nullopt, "\\\\server\\share\\data\\"},
     PathStyle::Windows,
     "\\\\server\\share\\data",
     kOk},
    {"windows_drive_relative_refused",
     {"C:\\Users\\ana", nullopt, "C:data"},
     PathStyle::Windows,
     "MOVRA_HOME must be a non-empty absolute path",
     kInvalidPath},
    {"windows_rooted_without_drive_refused",
     {"C:\\Users\\ana", nullopt, "\\data"},
     PathStyle::Windows,
     "MOVRA_HOME must be a non-empty absolute path",
     kInvalidPath},
};

class DataHomeFromEnvironment : public testing::TestWithParam<EnvCase> {};

TEST_P(DataHomeFromEnvironment, ResolvesOrRefuses) {
  const EnvCase& c = GetParam();
  const auto result = data_home_from(c.env, c.style);
  if (!c.kind) {
    // ASSERT, because the next line dereferences the result, which is undefined when it holds an
    // error. The streamed error() is evaluated only if the assertion fails, so it is not touched
    // on success.
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->string(), c.expected);
  } else {
    ASSERT_FALSE(result.has_value()) << result->string();
    EXPECT_EQ(result.error().kind(), *c.kind);
    EXPECT_EQ(result.error().message(), c.expected);
  }
}

// The row's name ends the test's name, as in
// Cases/DataHomeFromEnvironment.ResolvesOrRefuses/root_home. googletest needs these names unique
// and made of letters, digits and underscores, so new rows must keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, DataHomeFromEnvironment, testing::ValuesIn(env_cases),
                         [](const testing::TestParamInfo<EnvCase>& info) {
                           return std::string(info.param.name);
                         });

// Through data_home_from the same empty strings end differently: an empty MOVRA_HOME falls back to
// the user home, and an empty HOME is reported as unavailable.
TEST(ResolveDataHomeFrom, GivenButEmptyValuesAreInvalidPaths) {
  // Called directly, an empty value is a value, not an absent one.
  auto explicit_empty = resolve_data_home_from(std::optional<std::string>("/home/u"),
                                               std::optional<std::string>(""), PathStyle::Posix);
  // The valid user home does not rescue the empty explicit one: the explicit value's refusal is
  // final.
  ASSERT_FALSE(explicit_empty.has_value());
  EXPECT_EQ(explicit_empty.error(),
            DataPathError("MOVRA_HOME must be a non-empty absolute path", DataPathErrorKind::InvalidPath));

  auto user_empty =
      resolve_data_home_from(std::optional<std::string>(""), std::optional<std::string>(), PathStyle::Posix);
  ASSERT_FALSE(user_empty.has_value());
  EXPECT_EQ(user_empty.error(),
            DataPathError("user home must be a non-empty absolute path", DataPathErrorKind::InvalidPath));
}

// No PathStyle is passed here. The dot parts of the user home are resolved: "/home/u/./x/.."
// amounts to "/home/u", which gives "/home/u/.movra".
TEST(ResolveDataHomeFrom, NativePathsUseThePlatformRules) {
  const auto home = resolve_data_home_from(std::optional<std::filesystem::path>("/home/u/./x/.."),
                                           std::optional<std::filesystem::path>());
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(home->string(), "/home/u/.movra");

  // With both values absent there is no path to judge, so the kind is Unavailable and not
  // InvalidPath.
  const auto none =
      resolve_data_home_from(std::optional<std::filesystem::path>(), std::optional<std::filesystem::path>());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), DataPathErrorKind::Unavailable);
}

// Sets or unsets the data home variables for one test and puts the previous
// values back afterwards.
class ProcessEnvironment : public testing::Test {
 protected:
  // Saves the values in kNames order. TearDown pairs them with the names by index, so both loops
  // must walk the same array.
  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      // The text is copied because a later setenv may invalidate getenv's pointer. A null result
      // is kept as nullopt, so an unset variable is not restored as an empty one.
      saved_.emplace_back(value ? std::optional<std::string>(value) : nullopt);
    }
  }
  // googletest also runs this after a failed ASSERT, so a test that stops early still restores the
  // variables.
  void TearDown() override {
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      set(kNames[i], saved_[i]);
    }
  }
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  // A test may change only the variables listed here; another one would keep its changed value for
  // later tests.
  static constexpr const char* kNames[] = {"HOME", "USERPROFILE", "MOVRA_HOME"};
  std::vector<std::optional<std::string>> saved_;
};

// The steps build on each other: a variable keeps its value until it is set again.
TEST_F(ProcessEnvironment, ReadsTheThreeVariables) {
  set("HOME", "/home/u");
  set("USERPROFILE", nullopt);
  set("MOVRA_HOME", nullopt);
  auto home = data_home_from_env();
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(home->string(), "/home/u/.movra");

  set("MOVRA_HOME", "/sdk//data/./x/../y/");
  // Must see the new MOVRA_HOME, so a result may not be cached between calls.
  home = data_home_from_env();
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(home->string(), "/sdk/data/y");

  set("MOVRA_HOME", "relative");
  // HOME still holds "/home/u" here, so the refusal shows that an invalid MOVRA_HOME is not
  // replaced by the user home.
  EXPECT_EQ(resolve_data_home().error(), "MOVRA_HOME must be a non-empty absolute path");

  set("MOVRA_HOME", "");
  set("HOME", "");
  set("USERPROFILE", "/users/ana");
  // The empty MOVRA_HOME counts as unset, so HOME is next; set but empty, it blocks the valid
  // USERPROFILE.
  ASSERT_FALSE(data_home_from_env().has_value());
  EXPECT_EQ(data_home_from_env().error().kind(), DataPathErrorKind::Unavailable);
  EXPECT_EQ(resolve_data_home().error(), "user home is unavailable");

  set("HOME", nullopt);
  // Only HOME changed, from empty to unset, and that alone lets USERPROFILE through.
  EXPECT_EQ(resolve_data_home().value().string(), "/users/ana/.movra");
}

TEST(DataDomain, RuleTable) {
  const struct {
    // A std::string, so the row with an embedded NUL keeps its five characters; as a C string it
    // would end at "gl" and test nothing about the NUL.
    std::string domain;
    bool valid;
  } cases[] = {
      {"glove", true},
      {"glove-2", true},
      {"-", true},
      {"0", true},
      {"", false},
      {"Glove", false},
      {"glove/algorithms", false},
      {"glove_2", false},
      {" glove", false},
      {".", false},
      {"..", false},
      {"glove\\x", false},
      {"gl\xc3\xb6ve", false},
      {std::string("gl\0ve", 5), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_data_domain(c.domain), c.valid) << c.domain;
    // The folder function must agree with the check on each row, so a refused domain such as ".."
    // yields no path.
    const auto dir = data_domain_dir("/data", c.domain);
    EXPECT_EQ(dir.has_value(), c.valid) << c.domain;
    if (!c.valid) {
      EXPECT_EQ(dir.error().kind(), DataPathErrorKind::InvalidDataDomain);
    }
  }
}

// Quotes, backslashes, tabs and newlines are escaped, so the message stays on one line and its
// closing quote can be told from one inside the domain.
TEST(DataDomain, RefusalQuotesTheDomain) {
  const struct {
    std::string domain;
    const char* message;
  } cases[] = {
      {"glove_2", "invalid Movra data domain \"glove_2\""},
      {"Glove", "invalid Movra data domain \"Glove\""},
      {"", "invalid Movra data domain \"\""},
      {"a\"b\\c", "invalid Movra data domain \"a\\\"b\\\\c\""},
      {"a\tb\n", "invalid Movra data domain \"a\\tb\\n\""},
  };
  for (const auto& c : cases) {
    const auto dir = calibrations_dir("/data", c.domain);
    ASSERT_FALSE(dir.has_value()) << c.domain;
    EXPECT_EQ(dir.error().message(), c.message);
  }
}

// value() throws on a refusal, so an unexpected one fails the test instead of reading an absent
// path.
TEST(DataDomain, FoldersBelowTheDomain) {
  const std::filesystem::path home = "/home/ana/.movra";
  EXPECT_EQ(data_domain_dir(home, "glove").value().string(), "/home/ana/.movra/glove");
  EXPECT_EQ(algorithms_dir(home, "glove").value().string(), "/home/ana/.movra/glove/algorithms");
  EXPECT_EQ(calibrations_dir(home, "glove").value().string(), "/home/ana/.movra/glove/calibrations");
  EXPECT_EQ(bone_configs_dir(home, "glove").value().string(), "/home/ana/.movra/glove/bone-configs");
  // The home path itself is not examined.
  EXPECT_EQ(algorithms_dir("relative", "x").value().string(), "relative/x/algorithms");
  EXPECT_EQ(bone_configs_dir(home, "Glove").error().kind(), DataPathErrorKind::InvalidDataDomain);
}

TEST(DataPathError, DiagnosticNamesMessageAndKind) {
  EXPECT_EQ(DataPathError::unavailable("user home").diagnostic(),
            "DataPathError { message: \"user home is unavailable\", kind: Unavailable }");
}

}  // namespace
}  // namespace movra
