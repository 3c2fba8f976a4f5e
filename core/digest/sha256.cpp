// SHA-256 over OpenSSL's EVP interface, which picks the processor's SHA
// instructions when it has them.

#include "core/digest/sha256.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "core/text/ascii_case.hpp"

namespace movra::digest {

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

namespace {
// A failure here means the crypto library itself is broken (out of memory
// for a context): no input can cause it, so it is an exception, not a value.
void check(int ok, const char* step) {
  if (ok != 1) {
    throw std::runtime_error(std::string("SHA-256 ") + step + " failed");
  }
}
}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr) {
    throw std::bad_alloc();
  }
  check(EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr), "init");
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::byte> bytes) {
  if (!bytes.empty()) {
    check(EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()), "update");
  }
}

void Sha256::update(std::string_view bytes) { update(std::as_bytes(std::span(bytes.data(), bytes.size()))); }

Sha256Bytes Sha256::finish() {
  Sha256Bytes out{};
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(state_->ctx, out.data(), &length), "final");
  check(EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr), "init");
  return out;
}

std::string Sha256::finish_hex() {
  const Sha256Bytes bytes = finish();
  return to_hex(bytes);
}

Sha256Bytes sha256(std::string_view bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

bool is_sha256_hex(std::string_view text, bool lower_only) {
  if (text.size() != 64) {
    return false;
  }
  return std::ranges::all_of(text, lower_only ? text::is_ascii_lower_hex_digit : text::is_ascii_hex_digit);
}

}  // namespace movra::digest
