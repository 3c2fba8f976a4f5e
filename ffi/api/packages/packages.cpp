// The algorithm package functions: list, install (a folder of ZIPs or one
// ZIP) and uninstall, each on the package store of the caller's data domain,
// opened for the call and let go before it returns. They take no SDK handle
// and are admitted on no instance. Every argument failure and every store
// failure carries the algorithm package details, so an application branches
// on one code whatever refused the call.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "algorithm-packages/errors/errors.hpp"
#include "algorithm-packages/manager/install.hpp"
#include "algorithm-packages/manager/manager.hpp"
#include "algorithm-packages/manager/runtime.hpp"
#include "algorithms/module/algorithms_module.hpp"
#include "core/text/utf8.hpp"
#include "core/text/whitespace.hpp"
#include "ffi-core/abi.hpp"
#include "ffi-core/feature_error_mapping.hpp"
#include "ffi/boundary/call_boundary.hpp"
#include "ffi/boundary/json_output.hpp"
#include "movra/movra.h"

using namespace movra;
using namespace movra::ffi;

namespace {

using packages::AlgorithmPackageManager;
using PackageErrorKind = packages::AlgorithmPackageErrorKind;

using PackageListArgs = movra_package_list_args;
using PackageDirectoryInstallArgs = movra_package_directory_install_args;
using PackageArchiveInstallArgs = movra_package_archive_install_args;
using PackageUninstallArgs = movra_package_uninstall_args;

// The sizes and offsets of the public C records are pinned at build time, because the header check
// compares against these same minimum sizes and callers lay the records out themselves. Each text
// field takes 16 bytes after the 8 before domain: 8 + 16 = 24 for the second field, 24 + 16 = 40
// for package_version. A field moved or inserted stops the build here.
static_assert(sizeof(PackageListArgs) == min_size::kPackageListArgs);
static_assert(offsetof(PackageListArgs, domain) == 8);
static_assert(sizeof(PackageDirectoryInstallArgs) == min_size::kPackageDirectoryInstallArgs);
static_assert(offsetof(PackageDirectoryInstallArgs, input_directory) == 24);
static_assert(sizeof(PackageArchiveInstallArgs) == min_size::kPackageArchiveInstallArgs);
static_assert(offsetof(PackageArchiveInstallArgs, input_archive) == 24);
static_assert(sizeof(PackageUninstallArgs) == min_size::kPackageUninstallArgs);
static_assert(offsetof(PackageUninstallArgs, package_id) == 24);
static_assert(offsetof(PackageUninstallArgs, package_version) == 40);

// These name the argument record in the messages of a failed null or header check.
constexpr std::string_view kPackageListArgsLabel = "algorithm package list args";
constexpr std::string_view kPackageDirectoryArgsLabel = "algorithm package directory install args";
constexpr std::string_view kPackageArchiveArgsLabel = "algorithm package archive install args";
constexpr std::string_view kPackageUninstallArgsLabel = "algorithm package uninstall args";

// These name the result when its text is written to the output record.
constexpr std::string_view kPackageListResultLabel = "algorithm package list";
constexpr std::string_view kPackageDirectoryResultLabel = "algorithm package directory install result";
constexpr std::string_view kPackageArchiveResultLabel = "algorithm package archive install result";
constexpr std::string_view kPackageUninstallResultLabel = "algorithm package uninstall result";

// An argument failure as an algorithm package error: its message and status
// (1) stay, the code names the field that failed; no source file.
FfiError package_argument_error(FfiError error, PackageErrorKind code) {
  // For example, a blank domain leaves with the message "domain must be a non-empty string without
  // nul bytes", the code of InvalidDomain and the status the plain error already had.
  return FfiError::AlgorithmPackage{
      .message = error.message(),
      .code = std::string(packages::as_str(code)),
      .source_file = std::nullopt,
      .status = error.status(),
  };
}

// One text field: the byte view's own checks, then UTF-8, then not blank and
// without NUL bytes. The text is used as passed, never trimmed.
std::expected<std::string_view, FfiError> read_package_text_arg(const movra_bytes& bytes,
                                                                std::string_view label,
                                                                PackageErrorKind code) {
  // The view borrows the caller's bytes without copying them, so they must stay in place and
  // unchanged until the export returns.
  auto view = abi_bytes(bytes.data, bytes.length);
  if (!view) return std::unexpected(package_argument_error(std::move(view).error(), code));
  // Tested before the blank check, which trims by Unicode whitespace and so needs well-formed
  // text.
  if (!text::is_valid_utf8(*view)) {
    return std::unexpected(package_argument_error(
        FfiError::invalid_argument(std::string(label) + " must be valid UTF-8"), code));
  }
  // Trimming serves the test alone: "  " is refused, while " a " passes and is returned with its
  // spaces. The search for NUL covers the whole view, since "a\0b" would end at "a" wherever it is
  // read as a C string, such as in a system path call.
  if (trim_unicode_whitespace(*view).empty() || view->find('\0') != std::string_view::npos) {
    return std::unexpected(package_argument_error(
        FfiError::invalid_argument(std::string(label) + " must be a non-empty string without nul bytes"),
        code));
  }
  return *view;
}

// The argument record's null test and header check.
template <class Record>
std::expected<Record, FfiError> read_package_args(const Record* args, std::string_view label,
                                                  std::uint32_t minimum) {
  // The record is read only once the check has passed, since the pointer may be null or the record
  // shorter than the fields about to be loaded.
  if (auto checked = check_record(args, label, minimum); !checked) {
    // A failure of the record as a whole belongs to no single field, so it gets the general
    // request code.
    return std::unexpected(
        package_argument_error(std::move(checked).error(), PackageErrorKind::InvalidRequest));
  }
  // The caller gets a copy of the record, but the text fields in it still point at the caller's
  // memory.
  return load_record(*args);
}

// Called before the store is opened, so an unusable output record refuses an install or uninstall
// before it can change anything.
std::expected<OwnedJson*, FfiError> check_owned_json_output(OwnedJson* output) {
  auto opened = open_owned_json(output);
  if (!opened) {
    return std::unexpected(
        package_argument_error(std::move(opened).error(), PackageErrorKind::InvalidRequest));
  }
  return *opened;
}

// Opens the domain's store, runs `operation` on it and lets the store go,
// the whole again while another program keeps the store busy (as every
// caller of the store retries it); the result text goes into the output
// record only on success.
template <class Operation, class Serialize>
CallOutcome run_package_operation(std::string_view domain, OwnedJson* output, std::string_view result_label,
                                  Operation&& operation, Serialize&& serialize) {
  // Declared outside the block so that the text outlives the result it is made from; the result is
  // gone before the output is written.
  std::string text;
  {
    // The lambda spells out its return type because its two returns differ, an unexpected error
    // and the operation's own expected. The declval there only names a type; no manager is made by
    // it.
    auto result = packages::retry_while_store_busy(
        [&]() -> decltype(operation(std::declval<const AlgorithmPackageManager&>())) {
          // The store is opened inside the retried lambda, so each attempt starts with a fresh
          // manager and none is held between attempts.
          auto manager =
              AlgorithmPackageManager::open(domain, algorithms::console_warnings("package_store_warning"));
          if (!manager) return std::unexpected(std::move(manager.error()));
          // The manager is destroyed as this attempt returns, so what an operation returns must
          // own its data and not refer into the store.
          return operation(*manager);
        });
    // Errors from opening and from the operation arrive here alike, and the output record is not
    // written.
    if (!result) return algorithm_package_error(result.error());
    text = std::forward<Serialize>(serialize)(*result);
  }
  // The text is already complete, so the writer only appends it and reports success. The operation
  // has taken effect by this point: a failure to write the output does not undo an install or
  // uninstall.
  return write_owned_json(output, result_label, [&](std::string& out) -> std::expected<void, std::string> {
    out += text;
    return {};
  });
}

// The checks run in a fixed order and the first failure is the one reported: record, domain,
// output, then the store. With both pointers null, the caller hears about the args.
CallOutcome algorithm_packages_list_body(const PackageListArgs* raw, OwnedJson* output) {
  auto args = read_package_args(raw, kPackageListArgsLabel, min_size::kPackageListArgs);
  if (!args) return std::move(args).error();
  auto domain = read_package_text_arg(args->domain, "domain", PackageErrorKind::InvalidDomain);
  if (!domain) return std::move(domain).error();
  auto out = check_owned_json_output(output);
  if (!out) return std::move(out).error();
  return run_package_operation(
      *domain, *out, kPackageListResultLabel,
      [](const AlgorithmPackageManager& store) { return store.list(); },
      [](const std::vector<packages::PackageListEntry>& entries) {
        return packages::package_list_json(entries);
      });
}

// The folder is checked between the domain and the output, so a call with a bad domain and a bad
// folder reports the domain.
CallOutcome algorithm_packages_install_from_directory_body(const PackageDirectoryInstallArgs* raw,
                                                           OwnedJson* output) {
  auto args = read_package_args(raw, kPackageDirectoryArgsLabel, min_size::kPackageDirectoryInstallArgs);
  if (!args) return std::move(args).error();
  auto domain = read_package_text_arg(args->domain, "domain", PackageErrorKind::InvalidDomain);
  if (!domain) return std::move(domain).error();
  auto directory = read_package_text_arg(args->input_directory, "input_directory",
                                         PackageErrorKind::InvalidInputDirectory);
  if (!directory) return std::move(directory).error();
  auto out = check_owned_json_output(output);
  if (!out) return std::move(out).error();
  // The path owns its text and lives until the operation returns, so the lambda can capture it by
  // reference and use it again on each retry.
  const std::filesystem::path folder(*directory);
  return run_package_operation(
      *domain, *out, kPackageDirectoryResultLabel,
      [&](const AlgorithmPackageManager& store) { return store.install_from_directory(folder); },
      [](const packages::InstallReport& report) { return packages::install_report_json(report); });
}

// Differs from the folder install in the field read, its error code and the manager call; both
// produce an InstallReport, so the JSON comes from the same serializer.
CallOutcome algorithm_packages_install_from_archive_body(const PackageArchiveInstallArgs* raw,
                                                         OwnedJson* output) {
  auto args = read_package_args(raw, kPackageArchiveArgsLabel, min_size::kPackageArchiveInstallArgs);
  if (!args) return std::move(args).error();
  auto domain = read_package_text_arg(args->domain, "domain", PackageErrorKind::InvalidDomain);
  if (!domain) return std::move(domain).error();
  auto archive =
      read_package_text_arg(args->input_archive, "input_archive", PackageErrorKind::InvalidArchive);
  if (!archive) return std::move(archive).error();
  auto out = check_owned_json_output(output);
  if (!out) return std::move(out).error();
  const std::filesystem::path zip(*archive);
  return run_package_operation(
      *domain, *out, kPackageArchiveResultLabel,
      [&](const AlgorithmPackageManager& store) { return store.install_from_archive(zip); },
      [](const packages::InstallReport& report) { return packages::install_report_json(report); });
}

CallOutcome algorithm_packages_uninstall_body(const PackageUninstallArgs* raw, OwnedJson* output) {
  auto args = read_package_args(raw, kPackageUninstallArgsLabel, min_size::kPackageUninstallArgs);
  if (!args) return std::move(args).error();
  auto domain = read_package_text_arg(args->domain, "domain", PackageErrorKind::InvalidDomain);
  if (!domain) return std::move(domain).error();
  // The id and the version share the general request code, so only the label in the message tells
  // which of the two was refused.
  auto id = read_package_text_arg(args->package_id, "package_id", PackageErrorKind::InvalidRequest);
  if (!id) return std::move(id).error();
  auto version =
      read_package_text_arg(args->package_version, "package_version", PackageErrorKind::InvalidRequest);
  if (!version) return std::move(version).error();
  auto out = check_owned_json_output(output);
  if (!out) return std::move(out).error();
  // The id and version are passed as views into the caller's bytes, which are read again on each
  // retry.
  return run_package_operation(
      *domain, *out, kPackageUninstallResultLabel,
      [&](const AlgorithmPackageManager& store) { return store.uninstall(*id, *version); },
      [](const packages::UninstallReport& report) { return packages::uninstall_report_json(report); });
}

}  // namespace

extern "C" {

// The exports pass their pointers on untested; the null checks happen in the body, inside the
// boundary, so that their failures also come back as a status.
MOVRA_API movra_status movra_algorithm_packages_list(const movra_package_list_args* args,
                                                     movra_owned_json* output) {
  return ffi_call_boundary([&] { return algorithm_packages_list_body(args, output); });
}

MOVRA_API movra_status movra_algorithm_packages_install_from_directory(
    const movra_package_directory_install_args* args, movra_owned_json* output) {
  return ffi_call_boundary([&] { return algorithm_packages_install_from_directory_body(args, output); });
}

MOVRA_API movra_status movra_algorithm_packages_install_from_archive(
    const movra_package_archive_install_args* args, movra_owned_json* output) {
  return ffi_call_boundary([&] { return algorithm_packages_install_from_archive_body(args, output); });
}

// No handle is passed here or to the other package exports: the domain text in the args alone
// selects the store.
MOVRA_API movra_status movra_algorithm_packages_uninstall(const movra_package_uninstall_args* args,
                                                          movra_owned_json* output) {
  return ffi_call_boundary([&] { return algorithm_packages_uninstall_body(args, output); });
}
}
