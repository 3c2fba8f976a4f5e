/*
 * Pins down the package error type: its numbered kinds and their names, the sorting of I/O
 * failures into full disk or general error, the mapping of data path errors, and the attaching of
 * a source file. The tests build errors through io_error, from_data_path_error or the constructor
 * and compare the results exactly. They share no state.
 */
#include "algorithm-packages/errors/errors.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace movra::packages {
namespace {

using Kind = AlgorithmPackageErrorKind;

// The table is in numeric order, so inserting or reordering a kind shifts the names after it and
// fails here.
TEST(AlgorithmPackageErrorKind, NamesAreTheStableTable) {
  const std::string_view expected[] = {"InvalidRequest",
                                       "InvalidDomain",
                                       "InvalidInputDirectory",
                                       "NoPackagesFound",
                                       "InvalidArchive",
                                       "InvalidManifest",
                                       "IntegrityMismatch",
                                       "IncompatiblePackage",
                                       "ReleaseConflict",
                                       "PackageVersionNotInstalled",
                                       "PackageInUse",
                                       "StoreBusy",
                                       "CatalogCorrupted",
                                       "CatalogInconsistent",
                                       "InsufficientDiskSpace",
                                       "IoError",
                                       "NoStableCompatibleVersion"};
  // A kind added without a name in this table stops the build, so the loop below cannot index past
  // the array.
  static_assert(std::size(expected) == kAlgorithmPackageErrorKindCount);
  for (std::size_t byte = 0; byte < kAlgorithmPackageErrorKindCount; ++byte) {
    EXPECT_EQ(as_str(static_cast<Kind>(byte)), expected[byte]) << byte;
  }
  EXPECT_EQ(as_str(Kind::PackageInUse), "PackageInUse");
  // The loop casts integers and mentions no enumerator; this ties one enumerator to its number.
  EXPECT_EQ(static_cast<int>(Kind::PackageInUse), 10);
  EXPECT_EQ(as_str(static_cast<Kind>(16)), "NoStableCompatibleVersion");
  // The last kind is 16; the value after it gives an empty name.
  EXPECT_EQ(as_str(static_cast<Kind>(17)), "");
}

TEST(IoError, ClassifiesByOperatingSystemCode) {
  struct Case {
    IoFailure failure;
    Kind kind;
  };
  // The raw codes 112 and 28 both count as a full disk on whichever platform the test runs, while
  // 39 and 122 stay plain I/O errors. The ENOSPC and EACCES rows show a platform error taking the
  // same route.
  const Case cases[] = {
      {IoFailure::from_os_code(112), Kind::InsufficientDiskSpace},
      {IoFailure::from_os_code(28), Kind::InsufficientDiskSpace},
      {IoFailure::from_os_code(39), Kind::IoError},
      {IoFailure::from_os_code(122), Kind::IoError},
      {platform::IoError{ENOSPC, "write temporary file"}, Kind::InsufficientDiskSpace},
      {platform::IoError{EACCES, "open"}, Kind::IoError},
      // A code-less failure is never a full disk, whatever it says.
      {IoFailure::without_code("No space left on device (os error 28)"), Kind::IoError},
      {IoFailure::without_code("failed to write whole buffer"), Kind::IoError},
  };
  for (const auto& c : cases) {
    const auto error = io_error("write atomic temporary", c.failure);
    EXPECT_EQ(error.kind(), c.kind) << c.failure.text();
    EXPECT_EQ(error.message(), "write atomic temporary: " + c.failure.text());
    EXPECT_FALSE(error.source_file());
  }
}

TEST(IoError, MessageIsContextThenSystemText) {
  const auto error = io_error("create algorithm store", platform::IoError{ENOSPC, "create directory"});
  EXPECT_EQ(error.kind(), Kind::InsufficientDiskSpace);
  // The platform error's own operation, "create directory", does not appear: the text is the
  // caller's context, a colon and the system's text with its number.
  EXPECT_EQ(error.message(), "create algorithm store: No space left on device (os error 28)");
  EXPECT_FALSE(error.source_file());

  const auto short_write = io_error("write catalog", IoFailure::without_code("failed to write whole buffer"));
  EXPECT_EQ(short_write.message(), "write catalog: failed to write whole buffer");
}

TEST(FromDataPathError, DomainRefusalIsInvalidDomainElseInputDirectory) {
  const auto domain = from_data_path_error(DataPathError::invalid_data_domain("Bad\"x"));
  EXPECT_EQ(domain.kind(), Kind::InvalidDomain);
  // The message is carried over unchanged; the literal below shows the quote inside the name
  // escaped by a backslash.
  EXPECT_EQ(domain.message(), DataPathError::invalid_data_domain("Bad\"x").message());
  EXPECT_EQ(domain.message(), "invalid Movra data domain \"Bad\\\"x\"");

  const auto relative = from_data_path_error(DataPathError::invalid_path("MOVRA_HOME"));
  EXPECT_EQ(relative.kind(), Kind::InvalidInputDirectory);
  EXPECT_EQ(relative.message(), "MOVRA_HOME must be a non-empty absolute path");

  const auto no_home = from_data_path_error(DataPathError::unavailable("user home"));
  EXPECT_EQ(no_home.kind(), Kind::InvalidInputDirectory);
  EXPECT_EQ(no_home.message(), "user home is unavailable");
  EXPECT_FALSE(no_home.source_file());
}

TEST(AlgorithmPackageError, WithSourceFileReplacesAndKeepsTheRest) {
  const AlgorithmPackageError plain(Kind::InvalidArchive, "algorithm package archive is invalid");
  const auto first = plain.with_source_file("a.zip");
  EXPECT_EQ(first.source_file(), "a.zip");
  // with_source_file returns a new error and leaves the one it was called on without a file.
  EXPECT_FALSE(plain.source_file());
  // Starts from a copy that already names a.zip, so b.zip must replace it while kind and message
  // stay.
  const auto second = AlgorithmPackageError(first).with_source_file("b.zip");
  EXPECT_EQ(second.source_file(), "b.zip");
  EXPECT_EQ(second.message(), plain.message());
  EXPECT_EQ(second.kind(), Kind::InvalidArchive);
}

}  // namespace
}  // namespace movra::packages
