// The bearer tokens that a server accepts. The caller adds the token of
// each running job when the job starts and removes it when the job ends;
// the server checks the Authorization header of every request against the
// set. Tokens are kept only as SHA-256 digests.
//
// Threads: every member may be called from any thread at any time.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace vellicor::support::http {

class Request;

class TokenSet {
 public:
  // Adds one use of the token; a token added twice stays until it was
  // removed twice. Empty tokens are ignored.
  void Add(std::string_view token);
  // Removes one use of the token; unknown tokens are ignored.
  void Remove(std::string_view token);
  bool Accepts(std::string_view token) const;
  // Whether the request carries "Authorization: Bearer <token>" with an
  // accepted token.
  bool Authorizes(const Request& r) const;

 private:
  mutable std::mutex mu_;
  std::multiset<std::string> digests_;  // guarded by mu_
};

// Random bytes from the system's generator (OpenSSL); throws
// std::runtime_error when it has none to give.
std::string RandomBytes(std::size_t n);
// HMAC-SHA256 of `data` under `key`, as lower-case hexadecimal digits.
std::string SignHex(std::string_view key, std::string_view data);
// Compares in time that depends only on the lengths.
bool EqualConstantTime(std::string_view a, std::string_view b);

}  // namespace vellicor::support::http
