/*
 * Tests the YAML writer and reader, both together and apart. The round-trip tests write a value,
 * read the text back and compare strictly, so a number, a text or a null that changes kind is
 * caught. The writer tests pin the exact layout and the refusal of invalid text, and the reader
 * tests pin how scalars are typed and the full message, with its place, for refused input. The
 * last test separates the two entry points, which differ on a text holding no document.
 */
#include "core/yaml/yaml.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/json/reader.hpp"

namespace movra::yaml {
namespace {

// The error message is added to the failure output, so a broken case shows what the reader
// objected to and where.
json::Value read_ok(std::string_view text) {
  auto v = read(text);
  EXPECT_TRUE(v.has_value()) << text << "\n" << (v ? "" : v.error().message());
  // After a recorded failure a marker string is returned, because the result holds no value to
  // dereference.
  return v ? *v : json::Value("<unread>");
}

std::string write_ok(const json::Value& v) {
  auto text = write(v);
  EXPECT_TRUE(text.has_value()) << v.dump();
  // The empty text returned after a failure would read back as null, so a later comparison with a
  // string fails too.
  return text ? *text : std::string();
}

// Texts whose plain form reads as something else under YAML 1.2 or 1.1, or
// is no plain scalar at all.
const std::vector<std::string> kTrickyTexts = {"yes",
                                               "off",
                                               "y",
                                               "~",
                                               "null",
                                               "",
                                               "1e3",
                                               "0x1F",
                                               "0o7",
                                               ".inf",
                                               "1_000",
                                               "12:30",
                                               " lead",
                                               "trail ",
                                               "a: b",
                                               "a #b",
                                               "line\nbreak",
                                               "True",
                                               "NO",
                                               "On",
                                               "n",
                                               "Null",
                                               "NULL",
                                               "false",
                                               "-",
                                               "- x",
                                               "--- x",
                                               "...",
                                               "#c",
                                               "&a",
                                               "*a",
                                               "!t",
                                               "!!str",
                                               "[x]",
                                               "{x}",
                                               "a, b",
                                               "'q'",
                                               "\"dq\"",
                                               "%p",
                                               "@a",
                                               "`b",
                                               "? x",
                                               ":x",
                                               "x:",
                                               "|",
                                               ">",
                                               "tab\there",
                                               "\x01"
                                               "ctl",
                                               "del\x7F",
                                               "cr\r",
                                               "\\back",
                                               "=",
                                               "<<",
                                               "2001-12-14",
                                               "+1",
                                               "-1",
                                               "5",
                                               "-0",
                                               ".5",
                                               "1.",
                                               "1.0",
                                               ".NaN",
                                               "-.inf",
                                               "0b101",
                                               "012",
                                               "190:20:30",
                                               "\xC3\xA9t\xC3\xA9",
                                               "\xE2\x80\xA8",
                                               "\xC2\x85",
                                               "\xEF\xBB\xBF"
                                               "bom",
                                               "\xF0\x9F\x99\x82",
                                               "plain words",
                                               "a-b_c/d.e",
                                               std::string(2000, 'k'),
                                               std::string(1500, '1')};

TEST(YamlRoundTrip, EveryTrickyTextReadsBackAsThatText) {
  for (const std::string& text : kTrickyTexts) {
    // No text in the list equals "v", so the second entry does not overwrite the first and each
    // text is tried in three places: as a value, as a key and as a list item.
    json::Value doc = json::Value::object();
    doc["v"] = text;
    doc[text] = json::Value::array({text});  // as a key, and in a list
    const std::string written = write_ok(doc);
    auto back = read(written);
    // The long texts matter here. YAML limits an implicit key to 1024 characters, so these need
    // another form as keys, and 1500 ones written plain would be read back as infinity.
    ASSERT_TRUE(back.has_value()) << written << "\n" << back.error().message();
    EXPECT_TRUE(json::strict_equal(*back, doc)) << written << "\nread back as " << back->dump();
    // The same text alone as the document.
    auto alone = read(write_ok(json::Value(text)));
    ASSERT_TRUE(alone.has_value()) << text;
    // At the top level there is no key or dash before the scalar, so texts such as "--- x", "..."
    // and "%p" could be taken for document markers or directives if written plain.
    EXPECT_TRUE(json::strict_equal(*alone, json::Value(text))) << write_ok(json::Value(text));
  }
}

TEST(YamlRoundTrip, NumbersNullAndNestingKeepTheirKinds) {
  // The numbers sit at the edges: the largest unsigned and the smallest signed 64-bit integers,
  // the smallest positive double, a fraction needing sixteen digits, and a negative zero.
  auto doc = json::parse(R"({
    "five": 5.0, "big": 1e300, "tiny": 5e-324, "third": 0.3333333333333333, "negzero": -0.0,
    "umax": 18446744073709551615, "imin": -9223372036854775808, "int": 7, "neg": -3,
    "null": null, "t": true, "f": false, "empty_map": {}, "empty_list": [],
    "nested": {"b": {"c": [1, [2, [3, {}]], {"d": "e", "f": [null]}], "z": {"y": {"x": 1.5}}}},
    "list_of_maps": [{"a": 1, "b": 2}, {"c": [[], {}]}], "top": [[1, 2], [3]]
  })");
  ASSERT_TRUE(doc.has_value());
  const std::string written = write_ok(*doc);
  const json::Value back = read_ok(written);
  EXPECT_TRUE(json::strict_equal(back, *doc)) << written << "\nread back as " << back.dump();
  // The written ".0" is what keeps the kind: a bare 5 would be read back as an integer.
  EXPECT_NE(written.find("five: 5.0\n"), std::string::npos) << written;
  EXPECT_NE(written.find("negzero: -0.0\n"), std::string::npos) << written;
  // The sign needs its own check, since -0.0 == 0.0 holds for doubles.
  EXPECT_TRUE(std::signbit(back["negzero"].get<double>()));
  // This value does not fit a signed 64-bit integer, so it must come back unsigned and not as a
  // rounded float.
  EXPECT_TRUE(back["umax"].is_number_unsigned());
  // Infinities and NaN have YAML forms.
  for (double d : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    // NaN is unequal to itself under ==, so this case relies on strict_equal accepting a NaN on
    // both sides.
    EXPECT_TRUE(json::strict_equal(read_ok(write_ok(json::Value(d))), json::Value(d))) << d;
  }
}

TEST(YamlWrite, BlockStyleWithKeysInByteOrder) {
  // The keys are given out of order on purpose. In byte order "B" (0x42) comes before "_" (0x5F),
  // which comes before "a" (0x61).
  auto doc = json::parse(R"({"b": {"z": 1, "a": [1, {"k": "v", "j": null}]}, "a": "x", "B": [], "_m": {}})");
  ASSERT_TRUE(doc.has_value());
  // Empty containers stay inline, list items are indented two spaces below their key, and a
  // mapping inside a list starts on the line of its dash.
  EXPECT_EQ(write_ok(*doc),
            "B: []\n"
            "_m: {}\n"
            "a: x\n"
            "b:\n"
            "  a:\n"
            "    - 1\n"
            "    - j: null\n"
            "      k: v\n"
            "  z: 1\n");
  // The core schema reads a plain yes as text, but YAML 1.1 readers take it as a boolean, so the
  // writer quotes it.
  EXPECT_EQ(write_ok(json::Value("yes")), "\"yes\"\n");
  // Control characters, quotes and backslashes each need an escape, and the double-quoted style is
  // the one that has them.
  EXPECT_EQ(write_ok(json::Value("a\x01\"\\")), "\"a\\u0001\\\"\\\\\"\n");
}

TEST(YamlWrite, RefusesTextThatIsNotUtf8) {
  // The bytes C0 80 are an overlong encoding of the zero character, which UTF-8 forbids.
  auto r = write(json::Value::object({{"k", "\xC0\x80"}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "text is not valid utf-8");
  // Keys are checked as well as values.
  EXPECT_FALSE(write(json::Value::object({{"\xFF", 1}})).has_value());
}

TEST(YamlRead, TypesPlainScalarsByTheCoreSchemaAndKeepsQuotedOnesTexts) {
  struct Case {
    std::string yaml;
    json::Value expected;
  };
  // The expected integers name their type because the reader stores 5 and +12 as unsigned and -5
  // as signed. The number 18446744073709551616 is one above the unsigned range and so becomes a
  // double, and quoted or str-tagged scalars stay text whatever they look like.
  const std::vector<Case> cases = {
      {"5", std::uint64_t{5}},
      {"-5", std::int64_t{-5}},
      {"+12", std::uint64_t{12}},
      {"5.0", 5.0},
      {"1e3", 1000.0},
      {"-.5E-1", -0.05},
      {"1.", 1.0},
      {"0x1F", std::uint64_t{31}},
      {"0o17", std::uint64_t{15}},
      {"18446744073709551616", 18446744073709551616.0},
      {"1e400", std::numeric_limits<double>::infinity()},
      {".inf", std::numeric_limits<double>::infinity()},
      {"-.Inf", -std::numeric_limits<double>::infinity()},
      {".NaN", std::numeric_limits<double>::quiet_NaN()},
      {"true", true},
      {"FALSE", false},
      {"~", nullptr},
      {"null", nullptr},
      {"", nullptr},
      {"# only a comment\n", nullptr},
      {"yes", "yes"},
      {"off", "off"},
      {"1_000", "1_000"},
      {"12:30", "12:30"},
      {"0x", "0x"},
      {"0b1", "0b1"},
      {"TrUe", "TrUe"},
      {"'5'", "5"},
      {"\"true\"", "true"},
      {"'~'", "~"},
      {"''", ""},
      {"!!str 5", "5"},
      {"! 5", "5"},
      {"!!int 7", std::uint64_t{7}},
      {"!!float 7", 7.0},
      {"\"\\u00e9\\x41\\n\"",
       "\xC3\xA9"
       "A\n"},
      {"a: 1\nb:\n  - x\n  -\n  - {c: d}\n", json::parse(R"({"a":1,"b":["x",null,{"c":"d"}]})").value()},
      {"k:\n", json::parse(R"({"k":null})").value()},
      {"---\nk: v\n...\n", json::parse(R"({"k":"v"})").value()},
  };
  for (const Case& c : cases) {
    auto v = read(c.yaml);
    // Reading the value of a failed result would be undefined, so a refused case ends the test
    // here; a wrong value below is recorded and the loop goes on.
    ASSERT_TRUE(v.has_value()) << c.yaml << ": " << v.error().message();
    EXPECT_TRUE(json::strict_equal(*v, c.expected)) << c.yaml << " read as " << v->dump();
  }
}

TEST(YamlRead, RefusesWhatRecordFilesMustNotHold) {
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  std::string billion = "a: &a [\"lol\", \"lol\", \"lol\"]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    // For c = 'b' this adds "b: &b [*a, *a, *a]".
    billion += std::string(1, c) + ": &" + c + " [*" + static_cast<char>(c - 1) + ", *" +
               static_cast<char>(c - 1) + ", *" + static_cast<char>(c - 1) + "]\n";
  }
  struct Case {
    std::string yaml;
    std::string message;
  };
  // Comparing whole messages pins the place along with the reason. In "{a: 1, 'a': 2}" the column
  // is 8, that of the second key; in the deep case it is 128, that of the bracket that goes too
  // far.
  const std::vector<Case> cases = {
      {billion, "aliases are not allowed at line 1 column 4"},
      {"a: &x 1\nb: *x\n", "aliases are not allowed at line 1 column 4"},
      {"a: !!str &x v\n", "aliases are not allowed at line 1 column 4"},
      {"x: 1\ny:\n  k: 1\n  k: 2\n", "duplicate key `k` at line 4 column 3"},
      {"{a: 1, 'a': 2}", "duplicate key `a` at line 1 column 8"},
      {"1: x\n", "mapping key must be a string at line 1 column 1"},
      {"a: 1\nnull: x\n", "mapping key must be a string at line 2 column 1"},
      {"? [1]\n: x\n", "mapping key must be a string at line 1 column 3"},
      {"? {a: b}\n: x\n", "mapping key must be a string at line 1 column 3"},
      {deep, "recursion limit exceeded at line 1 column 128"},
      {"a\n---\nb\n", "more than one document at line 2 column 1"},
      {"!!binary aGk=", "unsupported tag `tag:yaml.org,2002:binary` at line 1 column 1"},
      {"!!int x", "unsupported tag `tag:yaml.org,2002:int` at line 1 column 1"},
      {"a: \xFF\n", "invalid utf-8 at line 1 column 4"},
      {"0x10000000000000000", "number out of range at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto v = read(c.yaml);
    // error() may be used only when there is no value, so a text wrongly accepted ends the test
    // here.
    ASSERT_FALSE(v.has_value()) << c.yaml;
    EXPECT_EQ(v.error().message(), c.message) << c.yaml;
  }
  // Nesting one below the limit still reads.
  std::string ok(126, '[');
  // The last bracket opens with 125 frames on the stack, so the depth check in open() lets it
  // through.
  ok += std::string(126, ']');
  EXPECT_TRUE(read(ok).has_value());
  // Syntax faults carry yaml-cpp's own description and the place.
  auto bad = read("a: [1, 2\n");
  ASSERT_FALSE(bad.has_value());
  // The wording belongs to yaml-cpp, so the test asks only that there is some and does not pin it.
  EXPECT_FALSE(bad.error().description.empty());
  EXPECT_GE(bad.error().position.line, 1U);
}

TEST(YamlRead, ADocumentFileMustHoldOneDocument) {
  for (const char* empty : {"", "# only a comment\n", "\n\n"}) {
    // This comparison is true only when the result holds a value and that value is null; an error
    // would not compare equal.
    EXPECT_EQ(read(empty), json::Value(nullptr)) << empty;
    auto r = read_document(empty);
    ASSERT_FALSE(r.has_value()) << empty;
    EXPECT_EQ(r.error().description, "no document") << empty;
  }
  // The text is four bytes long and ends in a line break, so its end is the first column of the
  // second line.
  EXPECT_EQ(read_document("# c\n").error().message(), "no document at line 2 column 1");
  // A written null is a document, so it is accepted, unlike the empty texts above.
  EXPECT_EQ(read_document("~"), json::Value(nullptr));
  // The marker alone opens a document whose content is empty, which reads as null and not as a
  // missing document.
  EXPECT_EQ(read_document("---\n"), json::Value(nullptr));
  // The nested braces make an object with one member, not a list of two items.
  EXPECT_EQ(read_document("a: 1\n"), json::Value({{"a", 1}}));
  // The refusal of a second document comes from the shared builder, so it applies to this entry
  // point as it does to read().
  EXPECT_EQ(read_document("a\n---\nb\n").error().description, "more than one document");
}

}  // namespace
}  // namespace movra::yaml
