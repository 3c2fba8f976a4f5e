/*
 * Pins the catalog's file text, its checksum and the exact errors of its reader. Two literal
 * documents serve as fixed points: writing must produce them byte for byte, and reading them must
 * give back the sealed catalog. A table of variants, made by editing the larger document or by
 * encoding altered records, then drives the decoder through accepted and refused input. The last
 * tests cover sorting on sealing and the keys taken from a record.
 */
#include "algorithm-packages/catalog/catalog.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/digest/sha256.hpp"
#include "platform/invariant.hpp"

namespace movra::packages {
namespace {

using Kind = AlgorithmPackageErrorKind;

// No line break follows the last brace, as in the encoder's output. The checksum belongs to the
// compact payload and not to the text seen here.
constexpr std::string_view kEmptyCatalog = R"({
  "format_version": 1,
  "payload_sha256": "sha256:6e9b8ba5d89dfc1dd8e3a5a9f1b2395f95faab68f0e04853ce4a91cfd9483d3f",
  "payload": {
    "installations": []
  }
})";

// Must stay in step with golden_record(), which builds the same record in code. Many decode cases
// edit this text by searching for exact pieces of it, and their expected line and column numbers
// depend on its layout.
constexpr std::string_view kOneRecordCatalog = R"({
  "format_version": 1,
  "payload_sha256": "sha256:3b903447e82ec19511365c728c3cfef982f2d4c1e28751a040ae4c16bb4c6203",
  "payload": {
    "installations": [
      {
        "package_id": "movra.hand-retarget",
        "package_version": "1.2.0-rc.1+b.7",
        "manifest_digest": "sha256:abababababababababababababababababababababababababababababababab",
        "object_digest": "0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f",
        "platform": "windows",
        "arch": "x86_64",
        "abi_family": "movra_hand",
        "abi_version_major": 1,
        "abi_version_minor": 2,
        "installed_at_unix_ms": 1765000000000
      }
    ]
  }
})";

CatalogRecord golden_record() {
  // The values are given by position, so a member added or moved in CatalogRecord shifts them. The
  // digests start as a bare prefix and an empty string and are filled below.
  CatalogRecord r{
      "movra.hand-retarget", "1.2.0-rc.1+b.7", "sha256:", "", "windows", "x86_64", "movra_hand", 1, 2,
      1765000000000};
  // 32 rounds of two characters give the 64 digits a digest needs.
  for (int i = 0; i < 32; ++i) r.manifest_digest += "ab";
  for (int i = 0; i < 32; ++i) r.object_digest += "0f";
  return r;
}

// Counts line breaks and adds one, because the text ends without a break: seven lines contain six.
std::size_t line_count(std::string_view text) { return std::count(text.begin(), text.end(), '\n') + 1; }

// Replaces the first match only. A piece that is not found fails the test but does not stop it,
// and the text comes back unchanged.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The file text of records in the given order, with a checksum that matches.
std::string stored(std::vector<CatalogRecord> records) {
  // Does not use seal_catalog, which would sort the records. Neither the checksum nor the encoder
  // judges them, so invalid or duplicate records get through and are left for the decoder to find.
  Catalog catalog;
  catalog.payload.installations = std::move(records);
  catalog.payload_sha256 = catalog_checksum(catalog.payload).value();
  return encode_catalog(catalog).value();
}

TEST(CatalogText, EmptyCatalogIsSevenGoldenLines) {
  Catalog empty;
  ASSERT_TRUE(seal_catalog(empty));
  // Spells out the compact payload, so the text under the hash is pinned and not just the hash.
  EXPECT_EQ(empty.payload_sha256, "sha256:" + digest::sha256_hex(R"({"installations":[]})"));
  const auto text = encode_catalog(empty);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kEmptyCatalog);
  EXPECT_EQ(line_count(*text), 7u);
  // Reads the literal and not the text just written, so an error made alike in writer and reader
  // cannot cancel out.
  const auto decoded = decode_catalog(kEmptyCatalog);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, empty);
}

TEST(CatalogText, OneRecordCatalogIsTwentyGoldenLines) {
  Catalog catalog;
  catalog.payload.installations.push_back(golden_record());
  ASSERT_TRUE(seal_catalog(catalog));
  const auto text = encode_catalog(catalog);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kOneRecordCatalog);
  EXPECT_EQ(line_count(*text), 20u);
  const auto decoded = decode_catalog(kOneRecordCatalog);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, catalog);
}

TEST(CatalogText, StringsEscapeOnlyWhatJsonRequires) {
  CatalogRecord r = golden_record();
  r.abi_family = "q\"b\\ \b\t\n\f\r\x01\x1f/\x7f\xc3\xa9";
  const auto text = stored({r});
  // The expected text is in two parts because a raw literal would keep \x7f as four characters;
  // the ordinary literal turns it into the byte.
  EXPECT_NE(text.find(R"("abi_family": "q\"b\\ \b\t\n\f\r\u0001\u001f/)"
                      "\x7f\xc3\xa9\""),
            std::string::npos)
      << text;
  const auto decoded = decode_catalog(text);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->payload.installations.at(0).abi_family, r.abi_family);
}

TEST(CatalogText, TimestampBeyond64BitsRoundTripsExactly) {
  CatalogRecord r = golden_record();
  // The cast comes before the shift, as a 64-bit value cannot be shifted by 64. The number also
  // exposes a detour through double, which would round it to 18446744073709551616.
  r.installed_at_unix_ms = (static_cast<json::UInt128>(1) << 64) + 1;  // 18446744073709551617
  const auto text = stored({r});
  ASSERT_NE(text.find("\"installed_at_unix_ms\": 18446744073709551617\n"), std::string::npos);
  const auto decoded = decode_catalog(text);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_TRUE(decoded->payload.installations.at(0).installed_at_unix_ms == r.installed_at_unix_ms);
  EXPECT_EQ(encode_catalog(*decoded).value(), text);
}

// The message is compared only when `kind` is set; accepted cases leave it empty.
struct DecodeCase {
  std::string name;
  std::string text;
  std::optional<Kind> kind;  // nullopt: decodes and validates
  std::string message;
};

// Cases are built in two ways. Editing the golden text keeps its old checksum, so a changed
// payload value stops at the checksum. Cases meant to reach the record rules go through stored(),
// which gives the altered record a matching checksum.
std::vector<DecodeCase> decode_cases() {
  const std::string golden(kOneRecordCatalog);
  const CatalogRecord g = golden_record();
  // Encodes the golden record after one change, so the change is the only possible cause of the
  // refusal.
  auto with = [&](auto change) {
    CatalogRecord r = g;
    change(r);
    return stored({r});
  };
  const auto corrupted = Kind::CatalogCorrupted;
  const std::string checksum_invalid = "algorithm package catalog checksum is invalid";
  const std::string record_invalid = "algorithm package catalog record is invalid";
  const std::string duplicate_keys = "algorithm package catalog contains duplicate package keys";

  // Drops each line break with the indentation after it, and the blank after each colon: a break,
  // two blanks and "format_version": 1 become "format_version":1. This works because no string
  // value in the golden text contains either pattern.
  std::string compact;
  for (std::size_t i = 0; i < golden.size(); ++i) {
    if (golden[i] == '\n') {
      while (i + 1 < golden.size() && golden[i + 1] == ' ') ++i;
    } else if (!(golden[i] == ' ' && i > 0 && golden[i - 1] == ':')) {
      compact += golden[i];
    }
  }
  // The ten values in record order without names. substr(7) cuts off "sha256:", which the literal
  // before it already supplies.
  const std::string record_values = R"(["movra.hand-retarget","1.2.0-rc.1+b.7","sha256:)" +
                                    g.manifest_digest.substr(7) + R"(",")" + g.object_digest +
                                    R"(","windows","x86_64","movra_hand",1,2,1765000000000])";
  // The first "sha256:" in the text belongs to payload_sha256, which stands before the records; 71
  // is 7 for the prefix plus 64 digits.
  const std::string checksum_text = golden.substr(golden.find("sha256:"), 71);

  CatalogRecord upper = g;
  // Starts at offset 7 to leave the prefix in lower case, since only the digits may be in either
  // case.
  std::transform(upper.manifest_digest.begin() + 7, upper.manifest_digest.end(),
                 upper.manifest_digest.begin() + 7, [](char c) {
                   return c == 'a' ? 'A' : c == 'b' ? 'B' : c;
                 });
  std::transform(upper.object_digest.begin(), upper.object_digest.end(), upper.object_digest.begin(),
                 [](char c) { return c == 'f' ? 'F' : c; });
  // Shares its release key with the golden record and has a bad digest as well, so the error
  // reported shows which rule is checked first.
  CatalogRecord later_bad = g;
  later_bad.installed_at_unix_ms = 7;
  later_bad.object_digest = "not hex";
  // Differs from the golden version only by lacking +b.7, which is enough for a separate release
  // key. It sorts before the golden record, so storing it second puts the pair out of order.
  CatalogRecord build = g;
  build.package_version = "1.2.0-rc.1";

  std::string upper_checksum = golden;
  const auto hex = upper_checksum.begin() + static_cast<std::ptrdiff_t>(golden.find("sha256:") + 7);
  std::transform(hex, hex + 64, hex,
                 [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });

  return {
      {"golden", golden, std::nullopt, ""},
      {"final line break", golden + "\n", std::nullopt, ""},
      {"compact", compact, std::nullopt, ""},
      {"reordered",
       replaced(replaced(golden, "\"format_version\": 1,\n", ""), "\n}", ",\n  \"format_version\": 1\n}"),
       std::nullopt, ""},
      {"extra members at every level",
       replaced(replaced(replaced(golden, "{\n  \"format", "{\"note\": [1, {\"x\": 2}],\n  \"format"),
                         "\"installations\"", "\"more\": null, \"installations\""),
                "\"arch\"", "\"comment\": \"x\", \"arch\""),
       std::nullopt, ""},
      {"array form", "[1, \"" + checksum_text + "\", [[" + record_values + "]]]", std::nullopt, ""},
      {"upper-case digests in the record", stored({upper}), std::nullopt, ""},
      {"records out of order, versions differing in build metadata", stored({g, build}), std::nullopt, ""},
      {"byte order mark", "\xef\xbb\xbf" + golden, corrupted, "expected value at line 1 column 1"},
      {"trailing value", golden + " {}", corrupted, "trailing characters at line 20 column 3"},
      {"trailing text", golden + "\nx", corrupted, "trailing characters at line 21 column 1"},
      {"duplicate known member",
       replaced(golden, "\"format_version\": 1,", "\"format_version\": 1, \"format_version\": 1,"), corrupted,
       "duplicate field `format_version` at line 2 column 39"},
      {"missing member", replaced(golden, "\"arch\": \"x86_64\",", ""), corrupted,
       "missing field `arch` at line 17 column 7"},
      {"format version 2", replaced(golden, "\"format_version\": 1", "\"format_version\": 2"), corrupted,
       checksum_invalid},
      {"format version beyond 32 bits",
       replaced(golden, "\"format_version\": 1", "\"format_version\": 4294967296"), corrupted,
       "invalid value: integer `4294967296`, expected u32 at line 2 column 30"},
      {"negative format version", replaced(golden, "\"format_version\": 1", "\"format_version\": -1"),
       corrupted, "invalid value: integer `-1`, expected u32 at line 2 column 22"},
      {"fractional ABI number", replaced(golden, "\"abi_version_minor\": 2", "\"abi_version_minor\": 2.0"),
       corrupted, "invalid type: floating point `2.0`, expected u32 at line 15 column 32"},
      {"negative timestamp", replaced(golden, "1765000000000", "-1"), corrupted,
       "invalid value: integer `-1`, expected u128 at line 16 column 34"},
      {"upper-case payload checksum", upper_checksum, corrupted, checksum_invalid},
      {"changed value", replaced(golden, "\"abi_version_minor\": 2", "\"abi_version_minor\": 3"), corrupted,
       checksum_invalid},
      {"duplicate release key before a bad record", stored({g, later_bad}), Kind::CatalogInconsistent,
       duplicate_keys},
      {"bad version", with([](CatalogRecord& r) { r.package_version = "1.2"; }), corrupted, record_invalid},
      {"empty package id", with([](CatalogRecord& r) { r.package_id = ""; }), corrupted, record_invalid},
      {"package id starting with _", with([](CatalogRecord& r) { r.package_id = "_hand"; }), corrupted,
       record_invalid},
      {"package id with a blank", with([](CatalogRecord& r) { r.package_id = "hand x"; }), corrupted,
       record_invalid},
      {"upper-case manifest prefix",
       with([](CatalogRecord& r) { r.manifest_digest.replace(0, 6, "SHA256"); }), corrupted, record_invalid},
      {"manifest digest without prefix", with([](CatalogRecord& r) { r.manifest_digest.erase(0, 7); }),
       corrupted, record_invalid},
      {"63-digit object digest", with([](CatalogRecord& r) { r.object_digest.pop_back(); }), corrupted,
       record_invalid},
      {"65-digit object digest", with([](CatalogRecord& r) { r.object_digest += "0"; }), corrupted,
       record_invalid},
      {"non-hex object digest", with([](CatalogRecord& r) { r.object_digest.back() = 'g'; }), corrupted,
       record_invalid},
  };
}

TEST(DecodeCatalog, CasesGiveTheirExactKindAndMessage) {
  for (const auto& c : decode_cases()) {
    // Adds the case name to each failure, as all cases share the same assertions.
    SCOPED_TRACE(c.name);
    const auto decoded = decode_catalog(c.text);
    if (!c.kind) {
      ASSERT_TRUE(decoded) << decoded.error().message() << "\n" << c.text;
      EXPECT_TRUE(validate_catalog(*decoded));
      continue;
    }
    ASSERT_FALSE(decoded) << c.text;
    // Compared as text so that a mismatch prints the names of the kinds.
    EXPECT_EQ(as_str(decoded.error().kind()), as_str(*c.kind));
    EXPECT_EQ(decoded.error().message(), c.message);
    // The decoder sees only bytes, so it has no file to name.
    EXPECT_FALSE(decoded.error().source_file());
  }
}

TEST(DecodeCatalog, ExtraMembersAndLayoutTakeNoPartInTheValues) {
  const auto golden = decode_catalog(kOneRecordCatalog).value();
  for (const auto& c : decode_cases()) {
    // Leaves out the refused cases and the two accepted ones whose records really differ from the
    // golden one. They are picked by name, so renaming them in the table affects this test.
    if (c.kind || c.name == "upper-case digests in the record" || c.name.starts_with("records")) {
      continue;
    }
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_catalog(c.text).value(), golden);
  }
}

// The input order is mixed on purpose. f comes first by package_id; a is a pre-release and so
// below 1.2.0; e and c share 1.2.0 and are split by arch, aarch64 before x86_64; d adds build
// metadata and follows c; b is last because 10 is greater than 2.
TEST(SealCatalog, SortsByRecordOrderAndRehashes) {
  CatalogRecord a = golden_record();
  CatalogRecord b = a;
  b.package_version = "1.10.0";
  CatalogRecord c = a;
  c.package_version = "1.2.0";
  CatalogRecord d = a;
  d.package_version = "1.2.0+b";
  CatalogRecord e = a;
  e.arch = "aarch64";
  e.package_version = "1.2.0";
  CatalogRecord f = a;
  f.package_id = "a-first";
  Catalog catalog;
  catalog.payload.installations = {b, d, c, a, e, f};
  // Out of order is valid as stored; sealing sorts and rehashes.
  catalog.payload_sha256 = catalog_checksum(catalog.payload).value();
  ASSERT_TRUE(validate_catalog(catalog));
  const auto stored_checksum = catalog.payload_sha256;
  ASSERT_TRUE(seal_catalog(catalog));
  const std::vector<CatalogRecord> expected = {f, a, e, c, d, b};
  EXPECT_EQ(catalog.payload.installations, expected);
  // The same records in another order hash differently, which is why sealing has to compute the
  // checksum again after sorting.
  EXPECT_NE(catalog.payload_sha256, stored_checksum);
  EXPECT_EQ(catalog.payload_sha256, catalog_checksum(catalog.payload).value());
  EXPECT_TRUE(validate_catalog(catalog));
  EXPECT_EQ(catalog.format_version, kCatalogFormatVersion);
}

TEST(CatalogRecord, KeysAreExactCopies) {
  const CatalogRecord r = golden_record();
  EXPECT_EQ(r.release_key(), (ReleaseKey{"movra.hand-retarget", "1.2.0-rc.1+b.7", "windows", "x86_64"}));
  EXPECT_EQ(r.slot_key(), (SlotKey{"movra.hand-retarget", "windows", "x86_64"}));
  // Timestamp and object digest belong to the record but not to its key, so changing them breaks
  // equality and leaves the release key as it was.
  CatalogRecord other = r;
  other.installed_at_unix_ms = 1;
  other.object_digest[0] = 'A';
  EXPECT_EQ(other.release_key(), r.release_key());
  EXPECT_NE(other, r);
}

}  // namespace
}  // namespace movra::packages
