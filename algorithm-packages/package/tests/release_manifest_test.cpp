/*
 * Runs manifest text through parse_release_manifest and checks both parts of the result: the typed
 * record, and the JSON document kept beside it. The record shows what converted, while the
 * document is what canonical_json writes out and manifest_digest hashes, so unknown members and
 * number kinds count in the digest even though the record drops them. Most tests start from the
 * valid sample of manifest_text, change it by splicing or replacing text, and reduce the outcome
 * to a string with error_of or digest_of. The later tests read the manifest from a package folder
 * and read a single file entry on its own.
 */
#include "algorithm-packages/package/release_manifest.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::packages {
namespace {

namespace fs = std::filesystem;

// A manifest every reading test starts from; `extra` is spliced in as
// further top-level members.
std::string manifest_text(const std::string& extra = "") {
  return R"({"schema_version": 1, "package_id": "hand.demo", "package_version": "1.2.3",
  "platform": "linux", "architecture": "x86_64", "abi_family": "movra_hand",
  "abi_version": {"major": 2, "minor": 0}, "native_library": "lib/hand.so",
  "resource_root": "res", "files": [{"path": "lib/hand.so", "size": 3,
  "sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}])" +
         extra + "}";
}

// Reduces a refusal to its message so that tables of cases can compare plain strings. On the way
// it checks that each refusal has the kind InvalidManifest and names no source file. Accepted text
// gives "(accepted)", which matches no expected message and so fails the comparison visibly.
std::string error_of(const std::string& text) {
  auto r = parse_release_manifest(text);
  if (r) return "(accepted)";
  EXPECT_EQ(r.error().kind(), AlgorithmPackageErrorKind::InvalidManifest) << text;
  EXPECT_FALSE(r.error().source_file().has_value());
  return r.error().message();
}

// Hashes the parsed document, not the raw text. A parse failure is recorded as a test failure and
// gives an empty string, because reading r->document without a value would be undefined behaviour.
std::string digest_of(const std::string& text) {
  auto r = parse_release_manifest(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  if (!r) return "";
  return manifest_digest(r->document).value();
}

TEST(ReleaseManifest, ReadsEveryMemberInDeclaredForm) {
  auto r = parse_release_manifest(manifest_text());
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const ReleaseManifestV1& m = r->manifest;
  EXPECT_EQ(m.schema_version, 1u);
  EXPECT_EQ(m.package_id, "hand.demo");
  EXPECT_EQ(m.package_version, "1.2.3");
  EXPECT_EQ(m.platform, "linux");
  EXPECT_EQ(m.architecture, "x86_64");
  EXPECT_EQ(m.abi_family, "movra_hand");
  EXPECT_EQ(m.abi_version, (ReleaseAbiVersion{2, 0}));
  EXPECT_EQ(m.native_library, "lib/hand.so");
  EXPECT_EQ(m.resource_root, "res");
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].path, "lib/hand.so");
  EXPECT_EQ(m.files[0].size, 3u);

  // Path members are the JSON text unchanged: nothing resolved or converted.
  auto odd = parse_release_manifest(
      R"({"schema_version":1,"package_id":"","package_version":"","platform":"","architecture":"",)"
      R"("abi_family":"","abi_version":{"minor":7,"major":4294967295},"native_library":"a\\b//./c",)"
      R"("resource_root":"","files":[["x/../y",18446744073709551615,"z"]]})");
  // This one input covers several edges: empty strings are accepted at this stage, `minor` may
  // come before `major`, and a file entry may be an array of its three values. 4294967295 and
  // 18446744073709551615 are the largest values of 32 and 64 unsigned bits. The JSON escape `\\`
  // stands for one backslash, which stays a backslash.
  ASSERT_TRUE(odd.has_value()) << odd.error().message();
  EXPECT_EQ(odd->manifest.native_library, "a\\b//./c");
  EXPECT_EQ(odd->manifest.abi_version, (ReleaseAbiVersion{4294967295u, 7}));
  EXPECT_EQ(odd->manifest.files[0], (ReleaseManifestFile{"x/../y", 18446744073709551615u, "z"}));
}

TEST(ReleaseManifest, SyntaxFaultsNameTheFaultAndItsPlace) {
  // Nesting is allowed to depth 127 and the 128th bracket is refused, hence column 128 in the case
  // below. With 127 levels the syntax passes; the outermost array is then taken as the array form
  // of the record, whose first element must be the number schema_version but is another array.
  const std::string deep127 = std::string(127, '[') + std::string(127, ']');
  // Columns count bytes from 1, and input that ends before any byte gives column 0. In `{"a": 1,}`
  // the comma is byte 8 and the brace that makes it a trailing comma is byte 9, so column 9 is
  // reported. A byte order mark is not skipped: it fails as the first value at column 1.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"\xEF\xBB\xBF" + manifest_text(), "invalid release manifest JSON: expected value at line 1 column 1"},
      {"", "invalid release manifest JSON: EOF while parsing a value at line 1 column 0"},
      {"  \n ", "invalid release manifest JSON: EOF while parsing a value at line 2 column 1"},
      // 127 open arrays parse; the record then refuses the innermost kind.
      {deep127, "invalid release manifest: invalid type: sequence, expected u32"},
      {std::string(128, '['), "invalid release manifest JSON: recursion limit exceeded at line 1 column 128"},
      {"{\"a\": \"x\x01\"}",
       "invalid release manifest JSON: control character (\\u0000-\\u001F) found while parsing a string at "
       "line 1 "
       "column 9"},
      {R"({"a": "\udc00"})",
       "invalid release manifest JSON: lone leading surrogate in hex escape at line 1 column 13"},
      {R"({"a": "\ud800x"})",
       "invalid release manifest JSON: unexpected end of hex escape at line 1 column 14"},
      {"{\"a\": \"\xC3(\"}", "invalid release manifest JSON: invalid unicode code point at line 1 column 8"},
      {manifest_text() + "\n x", "invalid release manifest JSON: trailing characters at line 6 column 2"},
      {R"({"a": 1e400})", "invalid release manifest JSON: number out of range at line 1 column 11"},
      {R"({"a": 01})", "invalid release manifest JSON: invalid number at line 1 column 8"},
      {R"({"a": 1,})", "invalid release manifest JSON: trailing comma at line 1 column 9"},
      {R"({a: 1})", "invalid release manifest JSON: key must be a string at line 1 column 2"},
      {R"({"a": tru})", "invalid release manifest JSON: expected ident at line 1 column 10"},
      {R"({"a": [1})", "invalid release manifest JSON: expected `,` or `]` at line 1 column 9"},
      {R"({"a": "\q"})", "invalid release manifest JSON: invalid escape at line 1 column 9"},
      {R"({"a")", "invalid release manifest JSON: EOF while parsing an object at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

TEST(ReleaseManifest, NumbersKeepTheirKindAndUnderflowIsNoFault) {
  // The list pairs each integer limit with its neighbour just outside: 2^64-1 with 2^64, and -2^63
  // with -2^63-1. The values that fit stay integers, the others turn into floating point instead
  // of being refused. Exponents too small for a double become zero, unlike 1e400, which is a
  // syntax error.
  auto r = parse_release_manifest(manifest_text(
      R"(, "n": [18446744073709551615, 18446744073709551616, -1, -9223372036854775808,
        -9223372036854775809, -0, 1e-400, -1e-400, 1.0, 2.5e-320])"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const json::Value& n = r->document["n"];
  EXPECT_TRUE(n[0].is_number_unsigned());
  EXPECT_TRUE(n[1].is_number_float());
  EXPECT_EQ(n[1].get<double>(), 18446744073709551616.0);
  // Both halves are needed to show that -1 is held as a signed integer.
  EXPECT_TRUE(n[2].is_number_integer() && !n[2].is_number_unsigned());
  EXPECT_EQ(n[3].get<std::int64_t>(), INT64_MIN);
  EXPECT_TRUE(n[4].is_number_float());
  // An integer has no negative zero, so `-0` must become floating point to keep its sign. The sign
  // needs signbit, since -0.0 == 0.0 is true.
  ASSERT_TRUE(n[5].is_number_float());
  EXPECT_TRUE(std::signbit(n[5].get<double>()));
  // This comparison would also accept -0.0; the canonical text below is what tells the two apart,
  // as 0.0 and -0.0.
  EXPECT_EQ(n[6].get<double>(), 0.0);
  EXPECT_TRUE(std::signbit(n[7].get<double>()));
  EXPECT_TRUE(n[8].is_number_float());
  EXPECT_GT(n[9].get<double>(), 0.0);  // a subnormal stays what it is
  // Canonical text keeps the kind visible: a floating-point value has a point or an exponent even
  // when it is whole, so 1.0 does not turn into 1. Large exponents are written with a plus sign
  // here, while the conversion messages below write the same number as 1.8446744073709552e19.
  EXPECT_EQ(
      canonical_json(n).value(),
      "[18446744073709551615,1.8446744073709552e+19,-1,-9223372036854775808,-9.223372036854776e+18,-0.0,0.0,"
      "-0.0,1.0,2.5e-320]");
}

// Conversion works on the parsed document, whose keys are in byte order, so the first fault
// reported depends on key names and not on their place in the text. With `files` and
// `schema_version` both wrong, `files` is reported because f sorts before s. Only when the members
// present have converted is a missing one reported, in declaration order.
TEST(ReleaseManifest, ConversionFaultsInKeyOrderThenMissingInDeclarationOrder) {
  const std::string m = manifest_text();
  // Replaces the first occurrence of `from` in the sample manifest.
  const auto with = [&m](const std::string& from, const std::string& to) {
    std::string t = m;
    const auto at = t.find(from);
    // A pattern that no longer occurs in the sample is reported here, and the replace below then
    // throws std::out_of_range, so a case cannot quietly run on unchanged text.
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  // Cuts out the whole array value of `files`: from its opening `[{` up to, but not including, the
  // last brace, which closes the manifest. Passed to `with`, it lets a case swap the complete list
  // for another value.
  const std::string files = m.substr(m.find("[{"), m.rfind('}') - m.find("[{"));
  // The ten values in declaration order, without the outer brackets. Cutting at the last `,[]`
  // leaves nine for the too-short case, and appending `,null` gives eleven for the too-long one.
  const std::string values = R"(1,"a","1.0.0","linux","x86_64","movra_hand",[2,0],"lib/a.so","res",[])";
  // A number of the wrong kind is an invalid type, one of the right kind but out of range an
  // invalid value: 1.0 is the first, -1 and 4294967296 (2^32) the second. A size of 2^64 falls
  // under the first, because parsing has already made it floating point. Unknown members are
  // refused inside `abi_version` but ignored in a file entry, so renaming `sha256` to `sha` shows
  // up as a missing field.
  const struct {
    std::string text;
    std::string detail;
  } cases[] = {
      {with("\"schema_version\": 1", "\"schema_version\": 1.0"),
       "invalid type: floating point `1.0`, expected u32"},
      {with("\"schema_version\": 1", "\"schema_version\": 1e0"),
       "invalid type: floating point `1.0`, expected u32"},
      {with("\"schema_version\": 1", "\"schema_version\": \"1\""),
       "invalid type: string \"1\", expected u32"},
      {with("\"schema_version\": 1", "\"schema_version\": -1"), "invalid value: integer `-1`, expected u32"},
      {with("\"schema_version\": 1", "\"schema_version\": 4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {with("\"size\": 3", "\"size\": 18446744073709551616"),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {with("\"size\": 3", "\"size\": -3"), "invalid value: integer `-3`, expected u64"},
      {with("\"minor\": 0", "\"minor\": 0, \"patch\": 1"),
       "unknown field `patch`, expected `major` or `minor`"},
      {with("\"minor\": 0", "\"minor\": \"0\", \"patch\": 1"), "invalid type: string \"0\", expected u32"},
      {with("\"abi_version\": {\"major\": 2, \"minor\": 0}", "\"abi_version\": [2]"),
       "invalid length 1, expected struct ReleaseAbiVersion with 2 elements"},
      {with("\"abi_version\": {\"major\": 2, \"minor\": 0}", "\"abi_version\": 2"),
       "invalid type: integer `2`, expected struct ReleaseAbiVersion"},
      {with("\"major\": 2, ", ""), "missing field `major`"},
      {with("\"platform\": \"linux\"", "\"platform\": 7"), "invalid type: integer `7`, expected a string"},
      {with("\"native_library\": \"lib/hand.so\"", "\"native_library\": null"),
       "invalid type: null, expected path string"},
      {with("\"path\": \"lib/hand.so\"", "\"path\": false"),
       "invalid type: boolean `false`, expected path string"},
      {with(files, "{}"), "invalid type: map, expected a sequence"},
      {with(files, "[7]"), "invalid type: integer `7`, expected struct ReleaseManifestFile"},
      {with(files, R"([["a", 1]])"), "invalid length 2, expected struct ReleaseManifestFile with 3 elements"},
      {with("\"sha256\"", "\"sha\""), "missing field `sha256`"},
      // Members are visited before missing ones are looked for, and in byte
      // order of their keys.
      {with("\"package_id\": \"hand.demo\",", ""), "missing field `package_id`"},
      {R"({"platform":"linux"})", "missing field `schema_version`"},
      {R"({"package_version":"1","platform":"linux"})", "missing field `schema_version`"},
      {R"({"abi_family":"x","architecture":"y"})", "missing field `schema_version`"},
      {R"({"files": 5, "package_id": "a"})", "invalid type: integer `5`, expected a sequence"},
      {R"({"schema_version": "x", "files": 5})", "invalid type: integer `5`, expected a sequence"},
      {"[" + values.substr(0, values.rfind(",[]")) + "]",
       "invalid length 9, expected struct ReleaseManifestV1 with 10 elements"},
      {"[" + values + ",null]", "invalid length 11, expected fewer elements in array"},
      {"[]", "invalid length 0, expected struct ReleaseManifestV1 with 10 elements"},
      {R"("manifest")", "invalid type: string \"manifest\", expected struct ReleaseManifestV1"},
      {"null", "invalid type: null, expected struct ReleaseManifestV1"},
  };
  // The prefix has no "JSON" in it, which separates a conversion fault from a syntax fault and
  // explains why these messages give no line or column.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), "invalid release manifest: " + c.detail) << c.text;

  // Missing `package_id` and `files` both: the first in declaration order.
  EXPECT_EQ(
      error_of(
          R"({"schema_version":1,"package_version":"1","platform":"p","architecture":"a",)"
          R"("abi_family":"f","abi_version":{"major":2,"minor":0},"native_library":"n","resource_root":"r"})"),
      "invalid release manifest: missing field `package_id`");
}

// The input is already canonical (no spaces, shortest numbers), so the writer must give it back
// byte for byte. The document is not rewritten into the object form, so the same manifest written
// as an object has a different canonical text.
TEST(ReleaseManifest, ArrayFormConvertsAndIsDigestedAsWritten) {
  const std::string text =
      R"([1,"a","1.0.0","linux","x86_64","movra_hand",[2,5],"lib/a.so","res",[["lib/a.so",0,"e"]]])";
  auto r = parse_release_manifest(text);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->manifest.abi_version, (ReleaseAbiVersion{2, 5}));
  EXPECT_EQ(r->manifest.files.at(0).path, "lib/a.so");
  EXPECT_EQ(canonical_json(r->document).value(), text);
}

TEST(ReleaseManifest, RepeatedKeyKeepsItsLastValueEverywhere) {
  const std::string once = manifest_text();
  std::string twice = once;
  // Replacing zero characters inserts, so the sample's own members come later and win. The early
  // `abi_version` of 9 would fail conversion as a plain integer, so acceptance shows that
  // overridden values are not converted at all.
  twice.replace(twice.find("\"package_id\""), 0, R"("package_id": "first", "abi_version": 9, )");
  auto r = parse_release_manifest(twice);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->manifest.package_id, "hand.demo");
  EXPECT_EQ(r->document["package_id"], "hand.demo");
  EXPECT_EQ(digest_of(twice), digest_of(once));
}

TEST(ReleaseManifest, CanonicalTextGoldens) {
  // The switch between plain and exponent form is pinned on both sides: 1e15 is written out but
  // 1e16 is not, and 0.00001 is written out but 0.000001 becomes 1e-6. Strings keep escapes only
  // where JSON needs them, so the slash, the byte 0x7f and non-ASCII text come out raw. Keys sort
  // by byte: B (0x42), a, ab, z, then é, which starts with 0xC3.
  const struct {
    const char* json;
    const char* canonical;
  } cases[] = {
      {"1.50", "1.5"},
      {"1E2", "100.0"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e+16"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"123.456e-10", "1.23456e-8"},
      {"-0", "-0.0"},
      {"-0.0", "-0.0"},
      {"0", "0"},
      {"3", "3"},
      {"-3", "-3"},
      {"18446744073709551615", "18446744073709551615"},
      {"2.5e-300", "2.5e-300"},
      {"true", "true"},
      {"null", "null"},
      {R"("\u00e9")", "\"\xC3\xA9\""},
      {"\"\xC3\xA9\"", "\"\xC3\xA9\""},
      {R"("\/\u007f/)"
       "\x7f\"",
       "\"/\x7f/\x7f\""},
      {R"("\u001f\t\b\f\n\r\"\\\u0000")", R"("\u001f\t\b\f\n\r\"\\\u0000")"},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"({"b": 1, "a": 2})", R"({"a":2,"b":1})"},
      {R"({"ab": 1, "a": 2, "B": 3, "z": 4, "é": 5})", "{\"B\":3,\"a\":2,\"ab\":1,\"z\":4,\"\xC3\xA9\":5}"},
      {R"({ "x" : [ ] , "y" : { } })", R"({"x":[],"y":{}})"},
      {R"([ {"k": [1, {"j": null, "i": false}]} ])", R"([{"k":[1,{"i":false,"j":null}]}])"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.json);
    ASSERT_TRUE(v.has_value()) << c.json;
    EXPECT_EQ(canonical_json(*v).value(), c.canonical) << c.json;
    // A parsed value is already in normal form: normalize_json leaves its compact text unchanged,
    // even for the inputs that list their keys out of order.
    EXPECT_EQ(json::to_compact(normalize_json(*v)), json::to_compact(*v));
  }
}

TEST(ReleaseManifest, DigestCoversTheDocumentNotTheRecord) {
  // Known answer: the canonical text "{}".
  EXPECT_EQ(manifest_digest(json::Value::object()).value(),
            "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");

  const std::string base = digest_of(manifest_text());
  // 71 characters are the 7 of "sha256:" and 64 hex digits. The digit check below starts at index
  // 7 because the prefix holds letters that are not hex digits.
  ASSERT_EQ(base.size(), 71u);
  EXPECT_EQ(base.substr(0, 7), "sha256:");
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef", 7), std::string::npos);

  // Member order, whitespace and escapes do not count.
  const std::string reordered =
      R"({"files":[{"sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","size":3,)"
      R"("path":"lib\/hand.so"}],"resource_root":"r\u0065s","native_library":"lib/hand.so",)"
      R"("abi_version":{"minor":0,"major":2},"abi_family":"movra_h\u0061nd","architecture":"x86_64",)"
      R"("platform":"linux","package_version":"1.2.3","package_id":"hand.demo","schema_version":1})";
  EXPECT_EQ(digest_of(reordered), base);

  // An unknown member, at the top or inside a file entry, leaves the record
  // alone but changes the digest; so does a number's kind.
  const std::string noted = manifest_text(R"(, "notes": "x")");
  EXPECT_EQ(parse_release_manifest(noted)->manifest, parse_release_manifest(manifest_text())->manifest);
  EXPECT_NE(digest_of(noted), base);
  std::string entry_extra = manifest_text();
  // A zero-length replace puts the unknown member in front of `size`, inside the single file
  // entry.
  entry_extra.replace(entry_extra.find("\"size\""), 0, R"("mode": 420, )");
  EXPECT_EQ(parse_release_manifest(entry_extra)->manifest, parse_release_manifest(manifest_text())->manifest);
  EXPECT_NE(digest_of(entry_extra), base);
  // The canonical texts are `1` and `1.0`, so the digests differ. 1.50 and 1.5 on the next line
  // read as the same double and are both written as 1.5.
  EXPECT_NE(digest_of(manifest_text(R"(, "n": 1)")), digest_of(manifest_text(R"(, "n": 1.0)")));
  EXPECT_EQ(digest_of(manifest_text(R"(, "n": 1.50)")), digest_of(manifest_text(R"(, "n": 1.5)")));
}

TEST(ReleaseManifest, DocumentBuiltInCodeWithBadTextIsRefusedByTheWriter) {
  json::Value doc = json::Value::object();
  // The byte 0xff cannot occur in UTF-8 and the parser refuses bad UTF-8, so such a document has
  // to be built in code. The writer reports the bad string as an error that manifest_digest passes
  // on, so no digest is made from it.
  doc["a"] = std::string("\xff");
  auto r = manifest_digest(doc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AlgorithmPackageErrorKind::InvalidManifest);
  EXPECT_EQ(
      r.error().message(),
      "canonical JSON holds a string that is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
}

TEST(ReleaseManifest, ReadsTheFileAtThePackageRoot) {
  platform::testing::TemporaryFolder tmp;
  const fs::path root = tmp.path() / "pkg";
  fs::create_directories(root);
  { std::ofstream(root / "RELEASE_MANIFEST.json", std::ios::binary) << manifest_text(); }
  // The stream above is a temporary that is destroyed at the end of its own statement, so the file
  // is closed and complete before it is read.
  auto r = read_release_manifest(root);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->manifest.package_id, "hand.demo");

  // The temporary folder itself holds only `pkg`, so no manifest lies directly in it. A failed
  // read has the kind IoError, in contrast to the InvalidManifest of text that was read but
  // refused.
  auto missing = read_release_manifest(tmp.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), AlgorithmPackageErrorKind::IoError);
  EXPECT_EQ(missing.error().message(), "read release manifest: No such file or directory (os error 2)");

  // A folder or a link in the manifest's place is not read.
  const fs::path odd = tmp.path() / "odd";
  fs::create_directories(odd / "RELEASE_MANIFEST.json");
  EXPECT_EQ(read_release_manifest(odd).error().message(),
            "read release manifest: Is a directory (os error 21)");
  const fs::path linked = tmp.path() / "linked";
  fs::create_directories(linked);
  // The link points to the valid manifest written above, so following it would succeed; the error
  // shows that the link itself is refused.
  fs::create_symlink(root / "RELEASE_MANIFEST.json", linked / "RELEASE_MANIFEST.json");
  EXPECT_EQ(read_release_manifest(linked).error().message(),
            "read release manifest: Too many levels of symbolic links (os error 40)");

  // A big manifest is read whole, past the first chunk.
  const fs::path big = tmp.path() / "big";
  fs::create_directories(big);
  {
    // The padding value is closed by the last quote, and manifest_text adds the brace. The inner
    // block ends the stream's life before the read.
    std::ofstream(big / "RELEASE_MANIFEST.json", std::ios::binary)
        << manifest_text(R"(, "pad": ")" + std::string(200000, 'p') + "\"");
  }
  auto b = read_release_manifest(big);
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->document["pad"].get_ref<const std::string&>().size(), 200000u);
}

// One entry of "files" on its own, read from text with locations as the
// integrity check before loading reads it.
TEST(ReleaseManifestFileReader, ObjectAndArrayForms) {
  // This path is stricter than the whole-document one: a repeated `path` is refused here, whereas
  // there the last value wins.
  const auto read = [](std::string_view text) { return json::read_text(text, read_release_manifest_file); };
  const std::string sha(64, 'a');
  auto object = read(R"({"sha256":")" + sha + R"(","x":{"any":[1]},"size":5,"path":"bin\\a"})");
  ASSERT_TRUE(object.has_value()) << object.error().message();
  EXPECT_EQ(*object, (ReleaseManifestFile{"bin\\a", 5, sha}));
  auto array = read(R"(["a", 18446744073709551615, "x"])");
  ASSERT_TRUE(array.has_value()) << array.error().message();
  EXPECT_EQ(*array, (ReleaseManifestFile{"a", 18446744073709551615ull, "x"}));

  // The messages are those of the document path without the "invalid release manifest: " prefix.
  // `{"size":1}` lacks both `path` and `sha256` and reports `path`, the first in declaration
  // order.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"path":"a","sha256":"x"})", "missing field `size`"},
      {R"({"size":1})", "missing field `path`"},
      {R"({"path":"a","path":"b","size":1,"sha256":"x"})", "duplicate field `path`"},
      {R"(["a", 1])", "invalid length 2, expected struct ReleaseManifestFile with 3 elements"},
      {R"(["a", 1, "x", 2])", "invalid length 4, expected fewer elements in array"},
      {R"({"path":5,"size":1,"sha256":"x"})", "invalid type: integer `5`, expected path string"},
      {R"({"path":"a","size":-1,"sha256":"x"})", "invalid value: integer `-1`, expected u64"},
      {R"({"path":"a","size":1.0,"sha256":"x"})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"path":"a","size":1,"sha256":null})", "invalid type: null, expected a string"},
      {R"("a")", "invalid type: string \"a\", expected struct ReleaseManifestFile"},
  };
  for (const auto& [text, message] : refused) {
    auto r = read(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().text, message) << text;
  }
}

}  // namespace
}  // namespace movra::packages
