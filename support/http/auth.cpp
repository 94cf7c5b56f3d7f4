/*
 * Keeps a set of SHA-256 digests of bearer tokens under a mutex, so a token's plain text is never
 * stored. Add, Remove and Accepts hash outside the lock and touch the multiset under it.
 * Authorizes parses the Authorization header and calls Accepts. The file also wraps OpenSSL for
 * random bytes, HMAC-SHA256 signing and constant-time comparison.
 */
#include "support/http/auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

#include "support/http/http.h"
#include "support/io/io.h"
#include "support/text/ascii.h"
#include "support/text/hex.h"

namespace vellicor::support::http {

namespace {

// Returns the raw 32-byte digest, not hex.
std::string sha256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("sha256 failed");
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

void TokenSet::Add(std::string_view token) {
  if (token.empty()) return;
  std::string digest = sha256(token);
  std::lock_guard lock(mu_);
  digests_.insert(std::move(digest));
}

void TokenSet::Remove(std::string_view token) {
  if (token.empty()) return;
  std::string digest = sha256(token);
  std::lock_guard lock(mu_);
  // Erasing by iterator removes one copy; erasing by key would drop every use of the token.
  if (auto it = digests_.find(digest); it != digests_.end()) digests_.erase(it);
}

bool TokenSet::Accepts(std::string_view token) const {
  // An empty token is never accepted, matching Add, which never stores one.
  if (token.empty()) return false;
  std::string digest = sha256(token);
  std::lock_guard lock(mu_);
  return digests_.contains(digest);
}

bool TokenSet::Authorizes(const Request& r) const {
  std::string value = r.header.Get("Authorization");
  constexpr std::string_view scheme = "bearer ";
  // The scheme is matched case-insensitively. A header of just "Bearer " is rejected by the length
  // test.
  if (value.size() <= scheme.size() || !text::HasPrefixFoldASCII(value, scheme)) return false;
  std::string_view token = std::string_view(value).substr(scheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  // A token of only spaces trims to empty, and Accepts rejects it.
  return Accepts(token);
}

std::string RandomBytes(std::size_t n) {
  std::string out;
  if (!support::RandomBytes(out, n)) throw std::runtime_error("no random bytes");
  return out;
}

std::string SignHex(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &n))
    throw std::runtime_error("hmac failed");
  return text::HexEncode(std::string_view(reinterpret_cast<const char*>(out), n));
}

// A length mismatch returns at once; only equal-length inputs are compared in constant time.
bool EqualConstantTime(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vellicor::support::http
