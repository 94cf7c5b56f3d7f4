// The index of cache entries in one file: named buckets of byte-ordered
// key-value pairs with a sequence counter per bucket (kept in SQLite), and
// the record layer over them that stores `Cache` records as JSON under
// their id and keeps one index bucket per indexed field.
//
// Threads: one DB value is used by one thread at a time; any number of
// them may be open on one file, in this process and others. Readers never
// wait; write transactions take turns, each waiting up to the lock time-out
// for the one before it.
//
// Layout: the bucket "Cache" maps the id's decimal text to the record's
// JSON; the buckets "_index:Cache:<Field>" (Key, Version, Complete, UsedAt,
// CreatedAt) map a field's JSON value to a JSON array of the base64 texts
// of the record keys that have it.
//
// A DB is used by one thread at a time; code on several threads opens one
// each, and the file lock makes them take turns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/pkg/artifactcache/cache.h"
#include "support/errors/errors.h"

struct sqlite3;

namespace vellicor::artifactcache {

using support::Error;
using support::Result;

// A record that is not there ("No data found for this key").
extern const support::ErrorKind ErrNotFound;
// An insertion under a key that is taken.
extern const support::ErrorKind ErrKeyExists;
// The file lock could not be had in time.
extern const support::ErrorKind ErrTimeout;
// The file is not an index, or parts of it cannot be read back.
extern const support::ErrorKind ErrDamaged;

inline constexpr std::string_view kCacheBucket = "Cache";

class DB {
 public:
  // Opens (creating with mode 0644) the file. A write waits up to
  // `lockTimeout` for the write lock, then fails with ErrTimeout. A file
  // that is not an index fails with ErrDamaged.
  static Result<std::unique_ptr<DB>> Open(const std::string& path, std::chrono::milliseconds lockTimeout);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  Error Close();
  // Whether the file and every record in it can be read; the error names
  // `path` and says what is wrong (of the kind ErrDamaged when the file is
  // damaged rather than out of reach).
  Error Check(const std::string& path);

  // The record under the key (the id's decimal text), its ID taken from the
  // key; ErrNotFound when there is none.
  Result<Cache> Get(std::string_view key);
  // Stores the record under the bucket's next sequence number, with its ID
  // still as given, then sets c.ID to that number.
  Error Insert(Cache& c);
  // Replaces the record stored under c.ID (ErrNotFound when there is none).
  Error Update(const Cache& c);
  // Deletes the record under the id (ErrNotFound when there is none).
  Error Delete(std::uint64_t id);
  // Every record that the predicate accepts, in key order. With
  // `idFromKey` each record's ID is its key, otherwise the stored "id".
  Result<std::vector<Cache>> Find(const std::function<bool(const Cache&)>& pred, bool idFromKey = true);
  // The records that the index bucket of `field` lists under `value` (its
  // JSON text), or under every value that begins with `value` when
  // `prefix` is set, and that the predicate accepts; in key order.
  Result<std::vector<Cache>> FindIndexed(std::string_view field, std::string_view value, bool prefix,
                                         const std::function<bool(const Cache&)>& pred);

  // Raw access for maintenance and tests.
  Result<std::vector<std::pair<std::string, std::string>>> Pairs(std::string_view bucket);
  Result<std::vector<std::string>> Buckets();
  // Several changes in one write transaction.
  Error Batch(const std::function<Error()>& fn);

 private:
  explicit DB(sqlite3* db) : db_(db) {}
  Error exec(const char* sql);
  Error cannotRead(const std::string& path, const Error& err) const;
  Error useWriteAheadLog();
  Result<int> schemaVersion();
  Error migrate();
  Error addIndexRow(std::string_view bucket, std::string_view value, std::string_view key);
  Error deleteIndexRow(std::string_view bucket, std::string_view value, std::string_view key);
  Result<std::optional<std::string>> getPair(std::string_view bucket, std::string_view key);
  Error putPair(std::string_view bucket, std::string_view key, std::string_view value);
  Error deletePair(std::string_view bucket, std::string_view key);
  Error ensureBucket(std::string_view bucket);
  Result<std::uint64_t> nextSequence(std::string_view bucket);
  Error addIndexes(const Cache& c, std::string_view key, const Cache* old);
  Error removeIndexes(const Cache& c, std::string_view key, const Cache* next);
  Error tx(const std::function<Error()>& fn);

  sqlite3* db_;
  int txDepth_ = 0;
  std::chrono::milliseconds lockTimeout_{0};
};

// The record as stored: {"id":..,"key":..,"version":..,"cacheSize":..,
// "complete":..,"usedAt":..,"createdAt":..}, compact.
std::string EncodeCache(const Cache& c);
Result<Cache> DecodeCache(std::string_view json);

}  // namespace vellicor::artifactcache
