// The index record of one cache entry and the body of a reservation.
//
// Threads: plain values; each copy belongs to the thread that holds it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vellicor::artifactcache {

struct Cache {
  std::uint64_t ID = 0;
  std::string Key;
  std::string Version;
  // Archive size in bytes: as announced at reservation (-1 when none was
  // announced), the size actually joined once committed.
  std::int64_t Size = 0;
  bool Complete = false;
  std::int64_t UsedAt = 0;     // Unix seconds
  std::int64_t CreatedAt = 0;  // Unix seconds
};

struct Request {
  std::string Key;
  std::string Version;
  std::int64_t Size = 0;

  // A new entry with the same key, version and size; a size of 0 becomes -1.
  Cache ToCache() const;
};

inline std::optional<Cache> ToCache(const Request* r) {
  if (!r) return std::nullopt;
  return r->ToCache();
}

// The record as %+v shows it: &{ID:1 Key:k Version:v Size:3 ...}.
std::string FormatCache(const Cache& c);

}  // namespace vellicor::artifactcache
