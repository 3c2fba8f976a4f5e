// Record header, length and byte-view checks.

#include "ffi-core/abi.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace movra::ffi {
namespace {

// Flattens a check's result into one string, so that acceptance and the exact refusal text can be
// compared in the same table column.
std::string refusal(const std::expected<void, FfiError>& r) { return r ? "ok" : r.error().message(); }

// Pins the order of the two header tests through rows that fail both: version 0 with size 0 must
// report the version, not the size. The size is a lower bound only, so 40 passes, 39 fails, and
// the largest 32-bit value is still accepted.
TEST(AbiHeader, VersionFirstThenMinimumSize) {
  struct Case {
    std::uint32_t version;
    std::uint32_t size;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {20, 40, "ok"},
      {20, 41, "ok"},
      {20, 0xFFFF'FFFF, "ok"},
      {20, 39, "struct is too small"},
      {20, 0, "struct is too small"},
      {21, 40, "unsupported ABI version"},
      {19, 1000, "unsupported ABI version"},
      {0, 0, "unsupported ABI version"},
  };
  for (const Case& c : cases) {
    const auto r = check_abi_header(c.version, c.size, min_size::kCreateArgs);
    EXPECT_EQ(refusal(r), c.expected) << c.version << "/" << c.size;
    if (!r) {
      // Both refusals count as invalid arguments, so a caller tells them apart by the text and not
      // by the status.
      EXPECT_EQ(r.error().status(), 1);
      EXPECT_FALSE(r.error().get_if<FfiError::InvalidArgument>() == nullptr);
    }
  }
}

TEST(AbiLength, TopBitIsRefused) {
  EXPECT_EQ(refusal(check_abi_length(0)), "ok");
  // The largest length accepted, one below the top bit; the next value up is the first refused.
  EXPECT_EQ(refusal(check_abi_length(kAbiLengthTopBit - 1)), "ok");
  EXPECT_EQ(refusal(check_abi_length(kAbiLengthTopBit)), "data length exceeds ABI maximum");
  EXPECT_EQ(refusal(check_abi_length(SIZE_MAX)), "data length exceeds ABI maximum");
}

TEST(AbiBytes, Views) {
  const char text[] = "hello";
  auto v = abi_bytes(nullptr, 0);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->empty());

  v = abi_bytes(text, 5);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "hello");

  // A zero length never follows the pointer, whatever it is.
  v = abi_bytes(reinterpret_cast<const void*>(std::uintptr_t{0x10}), 0);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->empty());

  v = abi_bytes(nullptr, 5);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "data is null");

  // The length is tested before the pointer.
  for (const void* p : {static_cast<const void*>(nullptr), static_cast<const void*>(text)}) {
    // The text holds far fewer bytes than this length claims, so the check has to refuse before
    // anything reads through the pointer. The null pointer gets the same message, which shows
    // which test runs first.
    v = abi_bytes(p, kAbiLengthTopBit);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "data length exceeds ABI maximum");
  }
}

// Stand-alone record with the header fields in front: 8 bytes of header, then two 8-byte fields,
// 24 bytes in all. A declared size of 16 therefore ends exactly after `first`.
struct FakeRecord {
  std::uint32_t abi_version;
  std::uint32_t struct_size;
  std::uint64_t first;
  std::uint64_t second;
};

TEST(AbiRecord, NullThenHeader) {
  // The label passed in becomes the start of the null message; the header refusals below do not
  // carry it.
  EXPECT_EQ(refusal(check_record<FakeRecord>(nullptr, "update result", 24)), "update result is null");
  const FakeRecord small{20, 16, 0, 0};
  EXPECT_EQ(refusal(check_record(&small, "update result", 24)), "struct is too small");
  const FakeRecord wrong{7, 24, 0, 0};
  EXPECT_EQ(refusal(check_record(&wrong, "update result", 24)), "unsupported ABI version");
  const FakeRecord good{20, 24, 0, 0};
  EXPECT_EQ(refusal(check_record(&good, "update result", 24)), "ok");
}

TEST(AbiRecord, LoadCopiesOnlyTheDeclaredBytes) {
  // An older caller's record stops after `first`: `second` is not read.
  const FakeRecord older{20, 16, 7, 0xDEAD};
  // Of the 24 bytes only the declared 16 are taken, and the rest of the copy stays zero, so 0xDEAD
  // must not show up in `second`.
  const FakeRecord copy = load_record(older);
  EXPECT_EQ(copy.first, 7u);
  EXPECT_EQ(copy.second, 0u);

  // A newer caller may declare more bytes than this record type has. The load has to stop at the
  // type's own 24 bytes, or it would run past both objects.
  const FakeRecord newer{20, 4096, 1, 2};
  const FakeRecord cut = load_record(newer);
  EXPECT_EQ(cut.second, 2u);
}

}  // namespace
}  // namespace movra::ffi
