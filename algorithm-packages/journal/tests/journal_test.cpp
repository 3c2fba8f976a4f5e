/*
 * Checks the journal's exact file text, its checksum and the refusals made when it is read. The
 * tests build a journal with create, fill it, and then either write it to a temporary staging
 * folder and read it back, or seal it into text and decode that directly. Sealing recomputes the
 * checksum, which lets a test put bad metadata behind a matching checksum, while editing the
 * payload in sealed text leaves the checksum stale.
 */
#include "algorithm-packages/journal/journal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/digest/sha256.hpp"
#include "platform/testing/temporary_folder.hpp"

namespace movra::packages {
namespace {

namespace fs = std::filesystem;
using Kind = AlgorithmPackageErrorKind;

constexpr std::string_view kBatch = "01936f5e-8c2a-7b3d-9e4f-0123456789ab";

// Binary mode keeps newlines as stored, which the exact comparisons rely on.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the first match. A pattern that is not found fails the test and returns the text
// unchanged, so a case cannot pass by quietly testing the unedited journal.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A record that passes the catalog's rules, so a test can break one field at a time. The manifest
// digest carries the "sha256:" prefix and the object digest does not; the last value, 5, is
// installed_at_unix_ms.
CatalogRecord retired_record() {
  return {"movra.hand",
          "1.0.0",
          "sha256:" + std::string(64, 'a'),
          std::string(64, 'b'),
          "windows",
          "x86_64",
          "movra_hand",
          1,
          0,
          5};
}

// A journal whose checksum matches whatever it holds.
std::string sealed_text(TransactionJournal journal) {
  journal.payload_sha256 = transaction_checksum(journal).value();
  return encode_transaction(journal).value();
}

class JournalTest : public ::testing::Test {
 protected:
  platform::testing::TemporaryFolder folder_{"movra-journal"};
  // Declared after folder_, because its initializer uses folder_.path() and members are
  // initialized in declaration order.
  fs::path staging_ = folder_.path() / ".staging" / std::string(kBatch);
};

TEST_F(JournalTest, NewJournalIsSevenLinesAndReadsBack) {
  auto journal = TransactionJournal::create(std::string(kBatch)).value();
  // The expected hash input is written by hand as compact JSON, so the test does not lean on the
  // writer it checks.
  EXPECT_EQ(journal.payload_sha256, "sha256:" + digest::sha256_hex(R"({"batch_id":")" + std::string(kBatch) +
                                                                   R"(","state":"preparing","objects":[]})"));
  ASSERT_TRUE(write_transaction(journal, staging_));
  const std::string text = read(staging_ / "transaction.json");
  EXPECT_EQ(text, R"({
  "format_version": 1,
  "payload_sha256": ")" +
                      journal.payload_sha256 + R"(",
  "batch_id": "01936f5e-8c2a-7b3d-9e4f-0123456789ab",
  "state": "preparing",
  "objects": []
})");
  // Seven lines with six newlines: the closing brace ends the file without one.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
  EXPECT_EQ(read_transaction(staging_).value(), journal);
}

TEST_F(JournalTest, WriteStoresTheChecksumItWrote) {
  auto journal = TransactionJournal::create(std::string(kBatch)).value();
  const auto first = journal.payload_sha256;
  // These changes make the checksum from create stale; write_transaction has to replace it in this
  // same object for the comparison with the file to hold.
  journal.state = TransactionState::CatalogCommitted;
  journal.objects.push_back({std::string(64, 'c'), ObjectDisposition::Created});
  journal.retired.push_back(retired_record());
  ASSERT_TRUE(write_transaction(journal, staging_));
  EXPECT_NE(journal.payload_sha256, first);
  const auto back = read_transaction(staging_);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, journal);
  EXPECT_NE(read(staging_ / "transaction.json").find("\"retired\": ["), std::string::npos);
}

TEST_F(JournalTest, AbsentAndEmptyRetiredHashAlike) {
  auto journal = TransactionJournal::create(std::string(kBatch)).value();
  const std::string text = sealed_text(journal);
  // The checksum is left as it was, so decoding succeeds only if an empty list adds nothing to the
  // hash.
  const std::string with_empty = replaced(text, "\"objects\": []", "\"objects\": [],\n  \"retired\": []");
  EXPECT_EQ(decode_transaction(with_empty).value(), decode_transaction(text).value());
  journal.retired.push_back(retired_record());
  EXPECT_EQ(
      transaction_checksum(journal).value(),
      "sha256:" + digest::sha256_hex(R"({"batch_id":")" + std::string(kBatch) +
                                     R"(","state":"preparing","objects":[],"retired":[{"package_id":)"
                                     R"("movra.hand","package_version":"1.0.0","manifest_digest":"sha256:)" +
                                     std::string(64, 'a') + R"(","object_digest":")" + std::string(64, 'b') +
                                     R"(","platform":"windows","arch":"x86_64","abi_family":"movra_hand",)"
                                     R"("abi_version_major":1,"abi_version_minor":0,)"
                                     R"("installed_at_unix_ms":5}]})"));
}

struct ReadCase {
  std::string name;
  std::string text;
  std::string message;  // "" when it reads
};

// Edited texts can also have a stale checksum, yet an unknown state is reported as a decode error,
// which shows that parsing comes first. Metadata cases need a matching checksum to get as far as
// the digest checks.
TEST_F(JournalTest, ReadChecksInOrderWithExactTexts) {
  TransactionJournal base = TransactionJournal::create(std::string(kBatch)).value();
  base.state = TransactionState::Promoting;
  base.objects.push_back({std::string(64, 'c'), ObjectDisposition::Created});
  base.retired.push_back(retired_record());
  const std::string good = sealed_text(base);
  // Changes a copy and seals it again, so base stays intact for the other cases and the checksum
  // matches the change.
  const auto with = [&](auto change) {
    TransactionJournal w = base;
    change(w);
    return sealed_text(w);
  };
  const std::string invalid = "transaction metadata is invalid";
  const std::string checksum = "transaction checksum is invalid";
  const std::vector<ReadCase> cases = {
      {"as written", good, ""},
      {"reformatted with an extra member",
       replaced(replaced(good, "\n  ", "\n\n      "), "{", "{\"note\": 1, "), ""},
      {"state as an object", replaced(good, "\"state\": \"promoting\"", "\"state\": {\"promoting\": null}"),
       ""},
      {"array form",
       "[1, \"" + transaction_checksum(base).value() + "\", \"" + std::string(kBatch) +
           "\", \"promoting\", [[\"" + std::string(64, 'c') +
           "\", \"created\"]], [[\"movra.hand\", \"1.0.0\", \"sha256:" + std::string(64, 'a') + "\", \"" +
           std::string(64, 'b') + "\", \"windows\", \"x86_64\", \"movra_hand\", 1, 0, 5]]]",
       ""},
      {"committed", with([](TransactionJournal& w) { w.state = TransactionState::CatalogCommitted; }), ""},
      {"changed batch id", replaced(good, "0123456789ab", "0123456789ac"), checksum},
      {"changed object digest", replaced(good, std::string(64, 'c'), std::string(63, 'c') + "d"), checksum},
      {"changed retired record", replaced(good, "\"installed_at_unix_ms\": 5", "\"installed_at_unix_ms\": 6"),
       checksum},
      {"changed state", replaced(good, "\"promoting\"", "\"preparing\""), checksum},
      {"upper-case checksum",
       replaced(good, transaction_checksum(base).value().substr(7, 8),
                [&] {
                  // Skips the seven characters of "sha256:" and takes the eight digits after them;
                  // the checksum is compared as text, so letter case matters.
                  std::string s = transaction_checksum(base).value().substr(7, 8);
                  std::transform(s.begin(), s.end(), s.begin(), ::toupper);
                  return s;
                }()),
       checksum},
      {"format version 2", replaced(good, "\"format_version\": 1", "\"format_version\": 2"), checksum},
      {"unknown state", replaced(good, "\"promoting\"", "\"committed\""),
       "decode transaction: unknown variant `committed`, expected one of `preparing`, `promoting`, "
       "`catalog_committed` at line 5 column 22"},
      {"state with a capital", replaced(good, "\"promoting\"", "\"Preparing\""),
       "decode transaction: unknown variant `Preparing`, expected one of `preparing`, `promoting`, "
       "`catalog_committed` at line 5 column 22"},
      {"object without disposition", replaced(good, ",\n      \"disposition\": \"created\"", ""),
       "decode transaction: missing field `disposition` at line 9 column 5"},
      {"duplicate member", replaced(good, "\"state\"", "\"batch_id\": \"x\", \"state\""),
       "decode transaction: duplicate field `batch_id` at line 5 column 12"},
      {"trailing text", good + "x", "decode transaction: trailing characters at line 26 column 2"},
      // Digests become paths that recovery moves and deletes.
      {"empty object digest", with([](TransactionJournal& w) { w.objects[0].digest = ""; }), invalid},
      {"escaping object digest", with([](TransactionJournal& w) { w.objects[0].digest = "../x"; }), invalid},
      {"63-digit object digest", with([](TransactionJournal& w) { w.objects[0].digest.pop_back(); }),
       invalid},
      {"escaping retired digest", with([](TransactionJournal& w) { w.retired[0].object_digest = "../x"; }),
       invalid},
      {"retired record with a bad version",
       with([](TransactionJournal& w) { w.retired[0].package_version = "1"; }), invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read_back = decode_transaction(c.text);
    if (c.message.empty()) {
      ASSERT_TRUE(read_back) << read_back.error().message() << "\n" << c.text;
      continue;
    }
    ASSERT_FALSE(read_back) << c.text;
    // The refusals share one kind, so the message is what tells the cases apart.
    EXPECT_EQ(read_back.error().kind(), Kind::CatalogInconsistent);
    EXPECT_EQ(read_back.error().message(), c.message);
  }
}

TEST_F(JournalTest, MissingOrUnreadableFileIsUnreadableMetadata) {
  // First an empty staging folder, then one where transaction.json is itself a folder; both must
  // give the same message.
  for (bool as_folder : {false, true}) {
    // Clears what the previous pass made; removing a folder that does not exist is not an error.
    fs::remove_all(staging_);
    fs::create_directories(staging_);
    if (as_folder) fs::create_directories(staging_ / "transaction.json");
    const auto read_back = read_transaction(staging_);
    ASSERT_FALSE(read_back);
    EXPECT_EQ(read_back.error().kind(), Kind::CatalogInconsistent);
    EXPECT_EQ(read_back.error().message(), "transaction metadata is unreadable");
  }
}

}  // namespace
}  // namespace movra::packages
