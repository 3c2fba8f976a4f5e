/* The algorithm package functions from C against the shared library, on a
 * temporary data home: the stand-in hand package installed from its ZIP and
 * from a folder, listed, uninstalled (also while another process holds it),
 * the argument checks with their texts and codes, and every result block
 * released once. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "movra/movra.h"
#include "sdk_helpers.h"

/* These prototypes repeat the extern "C" definitions of the seam by hand. C linkage carries no
   parameter types, so a signature changed on one side still links and has to be changed here too.
   pkg_seam_begin comes first, since the path functions use the home and scratch folder it creates. */
const char* pkg_seam_begin(void);
void pkg_seam_end(void);
/* The returned text sits in the one static string that pkg_seam_begin also fills, so pass it on
   before the next path is asked for. */
const char* pkg_seam_scratch_path(const char* relative);
int pkg_seam_write_stub_zip(const char* relative, size_t keep);
int pkg_seam_home_has(const char* relative);
int pkg_seam_home_file_count(const char* relative);
/* The seam has one slot for this holder, filled here and emptied by pkg_seam_release_package,
   which returns -1 when the slot is empty. */
int pkg_seam_hold_package(const char* package_id);
int pkg_seam_release_package(void);

/* The sizes and offsets are written as plain numbers so that any change to the public record
   layout stops the build. Each text field takes 16 bytes after an 8-byte head: 8 + 16 = 24 here,
   and 8 + 3 * 16 = 56 for the uninstall record with its three texts. */
_Static_assert(sizeof(movra_package_list_args) == 24, "list args size");
_Static_assert(offsetof(movra_package_list_args, domain) == 8, "list args domain");
_Static_assert(sizeof(movra_package_directory_install_args) == 40, "directory args size");
_Static_assert(offsetof(movra_package_directory_install_args, domain) == 8, "directory args domain");
_Static_assert(offsetof(movra_package_directory_install_args, input_directory) == 24, "directory args input");
_Static_assert(sizeof(movra_package_archive_install_args) == 40, "archive args size");
_Static_assert(offsetof(movra_package_archive_install_args, domain) == 8, "archive args domain");
_Static_assert(offsetof(movra_package_archive_install_args, input_archive) == 24, "archive args input");
_Static_assert(sizeof(movra_package_uninstall_args) == 56, "uninstall args size");
_Static_assert(offsetof(movra_package_uninstall_args, domain) == 8, "uninstall args domain");
_Static_assert(offsetof(movra_package_uninstall_args, package_id) == 24, "uninstall args id");
_Static_assert(offsetof(movra_package_uninstall_args, package_version) == 40, "uninstall args version");
/* With data at 8 and length at 16, a record claiming only 16 bytes ends just before its length;
   check_argument_table uses that size for its too-small output. */
_Static_assert(sizeof(movra_owned_json) == 24 && offsetof(movra_owned_json, data) == 8 &&
                   offsetof(movra_owned_json, length) == 16,
               "owned JSON layout");

/* Blocks handed out and released, so every block is destroyed once. */
static int blocks_issued;
/* Raised only by release_block, and compared with blocks_issued at the end of main. */
static int blocks_released;

/* The block's text, NUL-terminated, in a buffer the next call overwrites. */
static const char* block_text(const movra_owned_json* json) {
  /* Static so that the text outlives the call and the block itself. Two results cannot be compared
     through this function without copying the first. */
  static char text_buffer[8192];
  /* One byte is kept for the terminator, so a block longer than 8191 bytes is cut to that length. */
  size_t n = json->length < sizeof text_buffer - 1 ? json->length : sizeof text_buffer - 1;
  if (json->data != NULL) memcpy(text_buffer, json->data, n);
  /* A null data pointer gives the empty string whatever the length says. */
  text_buffer[json->data != NULL ? n : 0] = '\0';
  return text_buffer;
}

/* Counts a block only when the call succeeded. The status matters: a refused call can be given a
   record that still holds an earlier block, and counting by the pointer alone would count that
   block twice. */
static void take_block(movra_status status, const movra_owned_json* json) {
  if (status == MOVRA_STATUS_OK && json->data != NULL) ++blocks_issued;
}

/* Destroys the block and checks that the record comes back empty. The tests reuse one record for
   call after call, and the library refuses an output that is not empty, so this reset is what
   makes the next call possible. */
static void release_block(movra_owned_json* json) {
  CHECK(movra_sdk_owned_json_destroy(json) == MOVRA_STATUS_OK);
  CHECK(json->data == NULL && json->length == 0);
  ++blocks_released;
}

/* The last error's details JSON, or "" without details. */
/* The package details with `code` and no source file. */
static int has_code(const char* code) {
  /* The whole JSON text is compared, so member order and spacing count as well as the code. An
     error that names a source file can never match, which is why check_truncated_archive compares
     its details itself. */
  char wanted[256];
  snprintf(wanted, sizeof wanted,
           "{\"type\":\"algorithm_package\",\"code\":\"%s\",\"source_file\":null,\"message\":null}", code);
  const char* got = last_error_details();
  if (strcmp(got, wanted) != 0) fprintf(stderr, "details: %s\n  wanted: %s\n", got, wanted);
  return strcmp(got, wanted) == 0;
}

/* Calls the library and counts the block it hands out. Tests that call the library function
   directly and succeed must call take_block themselves, or the final count no longer balances. */
static movra_status list(const char* domain, movra_owned_json* out) {
  movra_package_list_args args = MOVRA_PACKAGE_LIST_ARGS_INIT;
  args.domain = text(domain);
  const movra_status status = movra_algorithm_packages_list(&args, out);
  take_block(status, out);
  return status;
}

/* Takes the path of a ZIP; the installed and refused cases both go through here, as take_block
   ignores a refused call. */
static movra_status install_archive(const char* domain, const char* path, movra_owned_json* out) {
  movra_package_archive_install_args args = MOVRA_PACKAGE_ARCHIVE_INSTALL_ARGS_INIT;
  args.domain = text(domain);
  args.input_archive = text(path);
  const movra_status status = movra_algorithm_packages_install_from_archive(&args, out);
  take_block(status, out);
  return status;
}

/* Passes the three texts on unchecked, so that tests can hand the library blank or empty ones. */
static movra_status uninstall(const char* domain, const char* id, const char* version,
                              movra_owned_json* out) {
  movra_package_uninstall_args args = MOVRA_PACKAGE_UNINSTALL_ARGS_INIT;
  args.domain = text(domain);
  args.package_id = text(id);
  args.package_version = text(version);
  const movra_status status = movra_algorithm_packages_uninstall(&args, out);
  take_block(status, out);
  return status;
}

/* Whether the members appear in this order in `json`. */
static int in_order(const char* json, const char* const* keys, size_t count) {
  /* The search goes on from here after each match. Other text may stand between two keys, but a
     key found earlier cannot serve again for a later one. */
  const char* at = json;
  for (size_t i = 0; i < count; ++i) {
    const char* found = strstr(at, keys[i]);
    if (found == NULL) {
      fprintf(stderr, "missing or out of order: %s in %s\n", keys[i], json);
      return 0;
    }
    /* Steps over the whole key, so matches never overlap. */
    at = found + strlen(keys[i]);
  }
  return 1;
}

static void check_list_empty(const char* domain) {
  movra_owned_json out = MOVRA_OWNED_JSON_INIT;
  CHECK(list(domain, &out) == MOVRA_STATUS_OK);
  /* The length is tested first, so memcmp reads two bytes only when there are exactly two. An
     empty list is still a real block, which has to be released like any other. */
  CHECK(out.length == 2 && memcmp(out.data, "[]", 2) == 0);
  release_block(&out);
}

/* Checks the report of an install that took exactly one package, stub.hand 1.0.0, with the given
   outcome. */
static void check_install_report(const char* json, const char* status) {
  static const char* const keys[] = {"{\"batch_id\":\"",
                                     "\",\"packages\":[{\"package_id\":\"stub.hand\"",
                                     ",\"package_version\":\"1.0.0\"",
                                     ",\"platform\":\"",
                                     ",\"arch\":\"",
                                     ",\"manifest_digest\":\"",
                                     ",\"status\":\"",
                                     "}],\"maintenance_warnings\":["};
  CHECK(in_order(json, keys, sizeof keys / sizeof keys[0]));
  char wanted[64];
  /* The opening quote keeps "installed" from matching inside "already_installed", and the closing
     "}]" requires the status to be the last member of the last package. */
  snprintf(wanted, sizeof wanted, "\"status\":\"%s\"}]", status);
  CHECK(strstr(json, wanted) != NULL);
  /* No "},{" anywhere means no second package. The search covers the whole report, so two objects
     side by side in maintenance_warnings would fail it too. */
  CHECK(strstr(json, "\"packages\":[{") != NULL && strstr(json, "},{") == NULL);
}

/* The store's whole round: list, install, install again, list, uninstall
 * while another process holds the package, list; and a folder's batch. */
static void check_round_trip(void) {
  check_list_empty("glove");

  /* The largest size_t is never below the archive's size, so the seam writes the ZIP whole. */
  CHECK(pkg_seam_write_stub_zip("stub.zip", (size_t)-1));
  movra_owned_json out = MOVRA_OWNED_JSON_INIT;
  movra_status status = install_archive("glove", pkg_seam_scratch_path("stub.zip"), &out);
  if (status != MOVRA_STATUS_OK) fprintf(stderr, "install: %d %s\n", (int)status, last_error());
  CHECK(status == MOVRA_STATUS_OK);
  /* strlen stops at the first NUL and block_text cuts long text, so equality shows that the block
     has no NUL inside and that the checks below see all of it. */
  CHECK(out.data != NULL && out.length == strlen(block_text(&out)));
  check_install_report(block_text(&out), "installed");
  release_block(&out);

  /* The same archive a second time is a success with another status, not an error. */
  CHECK(install_archive("glove", pkg_seam_scratch_path("stub.zip"), &out) == MOVRA_STATUS_OK);
  check_install_report(block_text(&out), "already_installed");
  release_block(&out);

  /* One entry is expected although the package was installed twice. */
  CHECK(list("glove", &out) == MOVRA_STATUS_OK);
  {
    /* The member order differs from the install report: here manifest_digest comes before platform
       and arch. The last key also requires an empty issues array and the end of the list right
       after it. */
    static const char* const keys[] = {"[{\"package_id\":\"stub.hand\"",
                                       ",\"package_version\":\"1.0.0\"",
                                       ",\"manifest_digest\":\"",
                                       ",\"platform\":\"",
                                       ",\"arch\":\"",
                                       ",\"abi\":{\"family\":\"movra_hand\",\"major\":2,\"minor\":0}",
                                       ",\"state\":\"ready\"",
                                       ",\"is_default\":true",
                                       ",\"issues\":[]}]"};
    CHECK(in_order(block_text(&out), keys, sizeof keys / sizeof keys[0]));
  }
  release_block(&out);

  /* A package another process is using leaves the catalog all the same;
   * only its files stay until that process lets them go. */
  CHECK(pkg_seam_hold_package("stub.hand"));
  /* Counted while the package is installed and held, for the comparison after the uninstall. */
  const int objects_before = pkg_seam_home_file_count("glove/algorithms/objects");
  /* The seam's count is 0 for a folder it cannot open, so without this check a wrong path would
     make the later comparison pass as 0 == 0. */
  CHECK(objects_before > 0);
  status = uninstall("glove", "stub.hand", "1.0.0", &out);
  if (status != MOVRA_STATUS_OK) fprintf(stderr, "uninstall: %d %s\n", (int)status, last_error());
  CHECK(status == MOVRA_STATUS_OK);
  /* Only the start of the report is compared, up to the opening bracket of maintenance_warnings;
     whatever the array holds is accepted. */
  CHECK(
      strncmp(block_text(&out),
              "{\"package_id\":\"stub.hand\",\"package_version\":\"1.0.0\",\"object_reclaimed\":false,"
              "\"maintenance_warnings\":[",
              strlen("{\"package_id\":\"stub.hand\",\"package_version\":\"1.0.0\",\"object_reclaimed\":false,"
                     "\"maintenance_warnings\":[")) == 0);
  release_block(&out);
  CHECK(pkg_seam_home_file_count("glove/algorithms/objects") == objects_before);
  check_list_empty("glove");
  /* Closes the holder's input and waits for it to exit, so no other process uses the package from
     here on. */
  CHECK(pkg_seam_release_package() == 0);

  /* Uninstalling it again: nothing is current any more. */
  CHECK(uninstall("glove", "stub.hand", "1.0.0", &out) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(has_code("PackageVersionNotInstalled"));
  /* A refused call leaves the record empty, so there is nothing to release and the same record
     serves the next call. */
  CHECK(out.data == NULL && out.length == 0);

  /* A folder holding the archive installs as one batch of one; uninstalled
   * with nobody holding it, its files go at once. */
  CHECK(pkg_seam_write_stub_zip("batch/stub.zip", (size_t)-1));
  movra_package_directory_install_args folder = MOVRA_PACKAGE_DIRECTORY_INSTALL_ARGS_INIT;
  /* A second domain keeps this half apart from "glove", where the package was installed and
     removed above. */
  folder.domain = text("studio");
  folder.input_directory = text(pkg_seam_scratch_path("batch"));
  status = movra_algorithm_packages_install_from_directory(&folder, &out);
  /* The library was called directly here, so the block is counted by hand. */
  take_block(status, &out);
  if (status != MOVRA_STATUS_OK) fprintf(stderr, "directory install: %d %s\n", (int)status, last_error());
  CHECK(status == MOVRA_STATUS_OK);
  check_install_report(block_text(&out), "installed");
  release_block(&out);
  CHECK(list("studio", &out) == MOVRA_STATUS_OK);
  CHECK(strstr(block_text(&out), "\"state\":\"ready\",\"is_default\":true") != NULL);
  release_block(&out);
  CHECK(uninstall("studio", "stub.hand", "1.0.0", &out) == MOVRA_STATUS_OK);
  /* The counterpart of the "glove" uninstall, which reported false while the lease was held. */
  CHECK(strstr(block_text(&out), "\"object_reclaimed\":true") != NULL);
  release_block(&out);
  check_list_empty("studio");
}

/* A ZIP cut short is refused with its own file name. */
static void check_truncated_archive(void) {
  /* Keeping the first 200 bytes drops the end of the file, where a ZIP has its central directory. */
  CHECK(pkg_seam_write_stub_zip("cut.zip", 200));
  movra_owned_json out = MOVRA_OWNED_JSON_INIT;
  CHECK(install_archive("glove", pkg_seam_scratch_path("cut.zip"), &out) == MOVRA_STATUS_INVALID_ARGUMENT);
  /* has_code expects a null source_file, so the full text is compared here. The name is "cut.zip"
     alone, without the scratch folder it was passed with. */
  const char* got = last_error_details();
  if (strcmp(got,
             "{\"type\":\"algorithm_package\",\"code\":\"InvalidArchive\",\"source_file\":\"cut.zip\","
             "\"message\":null}") != 0)
    fprintf(stderr, "truncated: %s (%s)\n", got, last_error());
  CHECK(strcmp(got,
               "{\"type\":\"algorithm_package\",\"code\":\"InvalidArchive\",\"source_file\":\"cut.zip\","
               "\"message\":null}") == 0);
  CHECK(out.data == NULL && out.length == 0);
  /* Relies on check_round_trip having uninstalled its package from "glove"; a refused archive must
     add nothing to that empty list. */
  check_list_empty("glove");
}

/* One refused install: the values put into the argument record, and the error text and details
   code expected back. The name is only printed when the row fails. */
struct arg_case {
  const char* name;
  movra_bytes domain;
  movra_bytes second; /* input_archive, or unused */
  /* Claimed size, not the real one: 40 is the true size of the archive record, and any other value
     tests the size check. */
  uint32_t struct_size;
  uint32_t abi_version;
  const char* message;
  const char* code;
};

/* Argument refusals: their texts and codes, and the store left unopened. */
static void check_argument_table(void) {
  /* The length 3 is given by hand in the table, since strlen would stop at the NUL after one byte. */
  static const char nul_domain[] = {'a', '\0', 'b'};
  /* 0xC3 opens a two-byte UTF-8 sequence, but '(' is not a continuation byte. */
  static const char bad_utf8[] = {'\xc3', '('};
  /* Null with length 0 counts as an empty text and gets the "non-empty" message, whereas null with
     length 4 is reported as "data is null". */
  const movra_bytes none = {NULL, 0};
  /* Each row spoils one value and leaves the others acceptable, so the message can be traced to
     that value. In the "huge domain" row the length 2^63 is one more than a signed 64-bit number
     can hold, while the pointer leads to a short literal, so the length has to be refused before
     the bytes are read. */
  const struct arg_case cases[] = {
      {"size 16", text("glove"), text("x.zip"), 16, MOVRA_ABI_VERSION, "struct is too small",
       "InvalidRequest"},
      {"version 19", text("glove"), text("x.zip"), 40, 19, "unsupported ABI version", "InvalidRequest"},
      {"blank domain", text("  "), text("x.zip"), 40, MOVRA_ABI_VERSION,
       "domain must be a non-empty string without nul bytes", "InvalidDomain"},
      {"nul domain",
       {nul_domain, 3},
       text("x.zip"),
       40,
       MOVRA_ABI_VERSION,
       "domain must be a non-empty string without nul bytes",
       "InvalidDomain"},
      {"empty domain", none, text("x.zip"), 40, MOVRA_ABI_VERSION,
       "domain must be a non-empty string without nul bytes", "InvalidDomain"},
      {"utf8 domain",
       {bad_utf8, 2},
       text("x.zip"),
       40,
       MOVRA_ABI_VERSION,
       "domain must be valid UTF-8",
       "InvalidDomain"},
      {"null domain data", {NULL, 4}, text("x.zip"), 40, MOVRA_ABI_VERSION, "data is null", "InvalidDomain"},
      {"huge domain",
       {"glove", (size_t)1 << 63},
       text("x.zip"),
       40,
       MOVRA_ABI_VERSION,
       "data length exceeds ABI maximum",
       "InvalidDomain"},
      {"refused domain", text("Glove"), text("x.zip"), 40, MOVRA_ABI_VERSION,
       "invalid Movra data domain \"Glove\"", "InvalidDomain"},
      {"utf8 archive",
       text("glove"),
       {bad_utf8, 2},
       40,
       MOVRA_ABI_VERSION,
       "input_archive must be valid UTF-8",
       "InvalidArchive"},
      {"blank archive", text("glove"), text("\t "), 40, MOVRA_ABI_VERSION,
       "input_archive must be a non-empty string without nul bytes", "InvalidArchive"},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    movra_package_archive_install_args args = MOVRA_PACKAGE_ARCHIVE_INSTALL_ARGS_INIT;
    /* These replace the values set by the initializer, which would otherwise hide the size and
       version rows. */
    args.abi_version = cases[i].abi_version;
    args.struct_size = cases[i].struct_size;
    args.domain = cases[i].domain;
    args.input_archive = cases[i].second;
    /* A new record for every row, so that one row's outcome cannot turn the next one's error into
       "owned JSON output must be empty". */
    movra_owned_json out = MOVRA_OWNED_JSON_INIT;
    const movra_status status = movra_algorithm_packages_install_from_archive(&args, &out);
    /* Worked out before the CHECK so that the row's name and the actual text can be printed first;
       the line number alone would not tell which row failed. */
    const int ok = status == MOVRA_STATUS_INVALID_ARGUMENT && strcmp(last_error(), cases[i].message) == 0;
    if (!ok) fprintf(stderr, "%s: %d %s\n", cases[i].name, (int)status, last_error());
    CHECK(ok);
    CHECK(has_code(cases[i].code));
    CHECK(out.data == NULL && out.length == 0);
  }

  /* The null records, each with its own label. */
  movra_owned_json out = MOVRA_OWNED_JSON_INIT;
  /* One record serves all four null calls, since each refusal leaves it empty. */
  CHECK(movra_algorithm_packages_list(NULL, &out) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "algorithm package list args is null") == 0);
  CHECK(has_code("InvalidRequest"));
  CHECK(movra_algorithm_packages_install_from_directory(NULL, &out) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "algorithm package directory install args is null") == 0);
  CHECK(movra_algorithm_packages_install_from_archive(NULL, &out) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "algorithm package archive install args is null") == 0);
  CHECK(movra_algorithm_packages_uninstall(NULL, &out) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "algorithm package uninstall args is null") == 0);
  CHECK(has_code("InvalidRequest"));

  /* A list record of 16 bytes is too small; one longer than the header
   * knows is read up to what it knows. */
  movra_package_list_args small = MOVRA_PACKAGE_LIST_ARGS_INIT;
  /* The domain covers bytes 8 to 24, so a 16-byte record would hold its pointer but not its
     length. */
  small.struct_size = 16;
  small.domain = text("glove");
  CHECK(movra_algorithm_packages_list(&small, &out) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "struct is too small") == 0);
  CHECK(has_code("InvalidRequest"));
  /* Stands for a caller built with a longer record: 24 known bytes and 16 more, so struct_size is
     40 and the call still succeeds. */
  struct {
    movra_package_list_args args;
    char more[16];
  } longer = {MOVRA_PACKAGE_LIST_ARGS_INIT, {0}};
  longer.args.struct_size = (uint32_t)sizeof longer;
  longer.args.domain = text("glove");
  CHECK(movra_algorithm_packages_list(&longer.args, &out) == MOVRA_STATUS_OK);
  /* Counted by hand after the direct call, to match the release that follows. */
  take_block(MOVRA_STATUS_OK, &out);
  release_block(&out);

  /* The other text fields, with their codes. */
  movra_package_directory_install_args folder = MOVRA_PACKAGE_DIRECTORY_INSTALL_ARGS_INIT;
  folder.domain = text("glove");
  folder.input_directory = text(" ");
  CHECK(movra_algorithm_packages_install_from_directory(&folder, &out) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "input_directory must be a non-empty string without nul bytes") == 0);
  CHECK(has_code("InvalidInputDirectory"));
  /* The three bytes are U+2003, an em space in valid UTF-8: blank means Unicode white space, not
     just ASCII spaces and tabs. */
  CHECK(uninstall("glove", "\xe2\x80\x83", "1.0.0", &out) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "package_id must be a non-empty string without nul bytes") == 0);
  CHECK(has_code("InvalidRequest"));
  CHECK(uninstall("glove", "stub.hand", "", &out) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "package_version must be a non-empty string without nul bytes") == 0);
  CHECK(has_code("InvalidRequest"));

  /* The output record: null, too small, or still holding a block. The
   * arguments are read before it, and the store is not opened. */
  movra_package_list_args args = MOVRA_PACKAGE_LIST_ARGS_INIT;
  /* No other test uses the domain "fresh", so a folder of that name in the home could only come
     from the calls below. */
  args.domain = text("fresh");
  CHECK(movra_algorithm_packages_list(&args, NULL) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "owned JSON output is null") == 0);
  CHECK(has_code("InvalidRequest"));
  /* Both the domain and the output are wrong now. Getting InvalidDomain rather than the null
     output error shows which of them is read first. */
  args.domain = text(" ");
  CHECK(movra_algorithm_packages_list(&args, NULL) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(has_code("InvalidDomain"));
  args.domain = text("fresh");
  movra_owned_json tiny = MOVRA_OWNED_JSON_INIT;
  /* Covers the data pointer but not the length, which starts at byte 16. */
  tiny.struct_size = 16;
  CHECK(movra_algorithm_packages_list(&args, &tiny) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "struct is too small") == 0);
  /* Fills the record with a real block so that the next two calls meet an output in use. */
  CHECK(list("glove", &out) == MOVRA_STATUS_OK);
  const char* held = out.data;
  CHECK(movra_algorithm_packages_list(&args, &out) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "owned JSON output must be empty") == 0);
  CHECK(has_code("InvalidRequest"));
  /* The refused call has neither freed nor replaced the block, so the caller still owns it and
     releases it below. */
  CHECK(out.data == held);
  /* Goes through the wrapper with the record still full; the failed status keeps take_block from
     counting the held block again. */
  CHECK(uninstall("fresh", "stub.hand", "1.0.0", &out) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "owned JSON output must be empty") == 0);
  /* None of the refused calls on "fresh" created its folder. */
  CHECK(pkg_seam_home_has("fresh") == 0);
  release_block(&out);
}

/* The release's own refusals, and a second release of the same record. */
static void check_destroy(void) {
  movra_owned_json out = MOVRA_OWNED_JSON_INIT;
  CHECK(list("glove", &out) == MOVRA_STATUS_OK);
  /* A copy shares the data pointer with the original. Only calls that must be refused may get the
     copy, because a successful destroy would free the block that release_block frees later. */
  movra_owned_json forged = out;
  forged.length = 0;
  CHECK(movra_sdk_owned_json_destroy(&forged) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "owned JSON has a non-null data pointer with zero length") == 0);
  CHECK(movra_sdk_last_error_details(NULL) == MOVRA_STATUS_INVALID_ARGUMENT);
  /* Copied again to bring back the length that was set to 0. The list of "glove" is "[]" here, so
     the length is 2 and only the pointer is wrong in the next call. */
  forged = out;
  forged.data = NULL;
  CHECK(movra_sdk_owned_json_destroy(&forged) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "owned JSON has a null data pointer with nonzero length") == 0);
  release_block(&out);
  /* The record is empty now, and destroying an empty record succeeds. Called directly, because
     release_block would count a second release for one block. */
  CHECK(movra_sdk_owned_json_destroy(&out) == MOVRA_STATUS_OK);
  CHECK(movra_sdk_owned_json_destroy(NULL) == MOVRA_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "owned JSON output is null") == 0);
}

/* The order matters: check_round_trip leaves "glove" empty, and the later checks build on that. */
int main(void) {
  if (pkg_seam_begin() == NULL) {
    fprintf(stderr, "no temporary data home\n");
    return 1;
  }
  check_round_trip();
  check_truncated_archive();
  check_argument_table();
  check_destroy();
  /* Compared after the last test, when no block may still be held. A missed release or a direct
     call without take_block shows up here as a difference. */
  CHECK(blocks_issued == blocks_released);
  /* Ends the seam's holder processes before it drops the scratch folder and the home, so it has to
     follow every library call. */
  pkg_seam_end();
  return check_exit_code();
}
