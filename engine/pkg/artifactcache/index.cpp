/*
 * Stores cache records in a SQLite file. Each Cache is kept as JSON text in the `pairs` table
 * under its decimal sequence number. Five of its fields also get rows in `index_rows`, which map
 * the field's JSON value to record keys. DB::Open checks the files, switches the file to the
 * write-ahead log and migrates older files. Every change runs through tx, which makes the
 * process's writers take turns via one shared WriterTurns and holds BEGIN IMMEDIATE. Insert,
 * Update and Delete change a record and its index rows in the same transaction, while Get, Find,
 * FindIndexed and Pairs read without one.
 */
#include "engine/pkg/artifactcache/index.h"

#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "support/gofmt/gofmt.h"
#include "support/safefs/safefs.h"
#include "support/text/json.h"
#include "support/text/path.h"

namespace vellicor::artifactcache {

// Error kinds that callers match with support::Is; each Error::New below that uses a kind passes
// the same text as its message.
const support::ErrorKind ErrNotFound("No data found for this key");
const support::ErrorKind ErrKeyExists("This Key already exists in this bolthold for this type");
const support::ErrorKind ErrTimeout("timeout");
const support::ErrorKind ErrDamaged("damaged index");

namespace {

// The record fields that have index buckets; addIndexes and removeIndexes walk them in this order.
constexpr std::string_view kIndexedFields[] = {"Key", "Version", "Complete", "UsedAt", "CreatedAt"};

// For field "Key" this gives "_index:", then kCacheBucket, then ":Key". Every such name starts
// with "_index:", which isIndexBucket and the migration's range rely on.
std::string indexBucket(std::string_view field) {
  return "_index:" + std::string(kCacheBucket) + ":" + std::string(field);
}

// The JSON text of one indexed field of the record.
std::string fieldValue(const Cache& c, std::string_view field) {
  // The value is JSON text, so a key "ab" is stored with its quotes as "\"ab\"", and numbers as
  // decimal digits. Any field name not listed falls through to CreatedAt.
  if (field == "Key") return support::text::QuoteJSON(c.Key);
  if (field == "Version") return support::text::QuoteJSON(c.Version);
  if (field == "Complete") return c.Complete ? "true" : "false";
  if (field == "UsedAt") return std::to_string(c.UsedAt);
  return std::to_string(c.CreatedAt);
}

// Each 3 input bytes become 4 characters and the last group is padded, so 5 bytes need 4*((5+2)/3)
// = 8 characters.
std::string base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  // EVP_EncodeBlock returns the count written without a terminator; a negative count leaves an
  // empty string.
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

// Input whose length is not a multiple of 4 is rejected before decoding, so a std::nullopt result
// means the text was not padded base64.
std::optional<std::string> unbase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock writes 3 bytes for every 4 characters, padding included. The trailing '='
  // characters are counted below and cut off, so "YQ==" decodes to 3 bytes and is resized to 1.
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Builds the array form that index values had as whole pairs, for example keys "a" and "bc" become
// ["YQ==","YmM="]; Pairs produces it from index rows and migrate reads it back.
std::string encodeKeys(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ',';
    out += '"' + base64(keys[i]) + '"';
  }
  return out + "]";
}

// Any parse or type error becomes a "decode index value" error, and the whole call fails.
Result<std::vector<std::string>> decodeKeys(std::string_view json) {
  std::vector<std::string> keys;
  try {
    for (const auto& item : nlohmann::json::parse(json)) {
      if (auto raw = unbase64(item.get<std::string>())) keys.push_back(*raw);
    }
  } catch (const std::exception& e) {
    return support::Fail(Error::New(std::string("decode index value: ") + e.what()));
  }
  return keys;
}

// Wraps one prepared statement; the constructor keeps the prepare result so callers must check
// prepared() before binding or stepping, and the destructor always finalizes the statement.
class Stmt {
 public:
  // With -1 SQLite reads the SQL up to its terminating NUL.
  Stmt(sqlite3* db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // An empty Error means the statement compiled; otherwise the connection's latest message is
  // returned.
  Error prepared() const { return rc_ == SQLITE_OK ? Error() : Error::New(sqlite3_errmsg(db_)); }
  void bind(int i, std::string_view blob) {
    // A null data pointer would bind SQL NULL, which the NOT NULL columns reject, so an empty view
    // binds "" with length 0 instead. SQLITE_TRANSIENT makes SQLite copy the bytes, so the view
    // need not outlive the call.
    sqlite3_bind_blob(stmt_, i, blob.empty() ? "" : blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
  }
  void bind(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(stmt_); }
  // A NULL column and an empty blob both come back as an empty string.
  std::string column(int i) {
    const void* p = sqlite3_column_blob(stmt_, i);
    int n = sqlite3_column_bytes(stmt_, i);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
  std::int64_t columnInt(int i) { return sqlite3_column_int64(stmt_, i); }
  Error error() const {
    // Masking with 0xff reduces an extended result code to its primary code, so every busy or
    // locked variant maps to ErrTimeout.
    int rc = sqlite3_errcode(db_) & 0xff;
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) return Error::New(ErrTimeout, "timeout");
    return Error::New(sqlite3_errmsg(db_));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
};

}  // namespace

// Writes the fields in a fixed order with no spaces, the form FlatObject reads on the fast path.
// Strings go through AppendJSONString, so the output is a flat object of strings, integers and one
// boolean.
std::string EncodeCache(const Cache& c) {
  std::string out = "{\"id\":" + std::to_string(c.ID) + ",\"key\":";
  support::text::AppendJSONString(out, c.Key);
  out += ",\"version\":";
  support::text::AppendJSONString(out, c.Version);
  out += ",\"cacheSize\":" + std::to_string(c.Size);
  out += std::string(",\"complete\":") + (c.Complete ? "true" : "false");
  out += ",\"usedAt\":" + std::to_string(c.UsedAt);
  out += ",\"createdAt\":" + std::to_string(c.CreatedAt) + "}";
  return out;
}

namespace {

// A parser for flat JSON objects of texts, numbers and booleans, which is
// what records are; anything else is left to the general decoder.
class FlatObject {
 public:
  // The parser only views the text, so the string must outlive it; i_ is the read position and
  // only moves forward.
  explicit FlatObject(std::string_view s) : s_(s) {}

  // Fills `c` field by field and returns false on anything it does not handle. A field whose name
  // appears twice keeps the later value. A false result may leave `c` partly filled, which is why
  // DecodeCache starts the fallback from a fresh Cache.
  bool parse(Cache& c) {
    skipSpace();
    if (!eat('{')) return false;
    skipSpace();
    // An object counts only if nothing but whitespace follows its closing brace; "{} x" is
    // rejected.
    if (eat('}')) return atEnd();
    while (true) {
      std::string key;
      skipSpace();
      if (!readString(key)) return false;
      skipSpace();
      if (!eat(':')) return false;
      skipSpace();
      if (!readValue(key, c)) return false;
      skipSpace();
      if (eat(',')) continue;
      if (eat('}')) return atEnd();
      return false;
    }
  }

 private:
  bool atEnd() {
    skipSpace();
    return i_ == s_.size();
  }
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Strings without escapes other than \uXXXX of ASCII and the short ones.
  bool readString(std::string& out) {
    // A raw control character or an unknown escape fails the read, which sends the record to the
    // general decoder.
    if (!eat('"')) return false;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (i_ + 4 > s_.size()) return false;
          unsigned v = 0;
          auto [p, ec] = std::from_chars(s_.data() + i_, s_.data() + i_ + 4, v, 16);
          if (ec != std::errc() || p != s_.data() + i_ + 4 || v >= 0x80) return false;
          out += static_cast<char>(v);
          i_ += 4;
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  // from_chars stops at the first non-digit, so "12.5" would read 12. A following '.', 'e' or 'E'
  // therefore fails the read, and such numbers go to the general decoder instead of being
  // truncated.
  bool readInt(std::int64_t& v) {
    auto [p, ec] = std::from_chars(s_.data() + i_, s_.data() + s_.size(), v);
    if (ec != std::errc()) return false;
    i_ = static_cast<size_t>(p - s_.data());
    return i_ >= s_.size() || (s_[i_] != '.' && s_[i_] != 'e' && s_[i_] != 'E');
  }
  bool readValue(const std::string& key, Cache& c) {
    // Only the seven field names EncodeCache writes are accepted; any other name returns false and
    // leaves the whole record to nlohmann::json, which ignores unknown fields.
    if (key == "key" || key == "version") return readString(key == "key" ? c.Key : c.Version);
    if (key == "complete") {
      if (s_.substr(i_, 4) == "true") {
        c.Complete = true;
        i_ += 4;
        return true;
      }
      if (s_.substr(i_, 5) == "false") {
        c.Complete = false;
        i_ += 5;
        return true;
      }
      return false;
    }
    std::int64_t v;
    if (key == "id") {
      // The ID is read unsigned, so a minus sign fails here and the record goes through the
      // general decoder.
      std::uint64_t u;
      auto [p, ec] = std::from_chars(s_.data() + i_, s_.data() + s_.size(), u);
      if (ec != std::errc()) return false;
      i_ = static_cast<size_t>(p - s_.data());
      c.ID = u;
      return true;
    }
    // One shared readInt and a conditional lvalue pick the destination, for example "usedAt":17
    // sets c.UsedAt to 17.
    if (key == "cacheSize" || key == "usedAt" || key == "createdAt") {
      if (!readInt(v)) return false;
      (key == "cacheSize" ? c.Size : key == "usedAt" ? c.UsedAt : c.CreatedAt) = v;
      return true;
    }
    return false;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

// A fresh Cache goes to the fast parser. Only if it fails is the text parsed again in full, and
// any type mismatch there throws and becomes the returned error.
Result<Cache> DecodeCache(std::string_view json) {
  if (Cache fast; FlatObject(json).parse(fast)) return fast;
  try {
    auto j = nlohmann::json::parse(json);
    if (!j.is_object()) return support::Fail(Error::New("decode cache record: not an object"));
    Cache c;
    // Missing or null fields keep the Cache's defaults rather than failing the decode.
    if (auto it = j.find("id"); it != j.end() && !it->is_null()) c.ID = it->get<std::uint64_t>();
    if (auto it = j.find("key"); it != j.end() && !it->is_null()) c.Key = it->get<std::string>();
    if (auto it = j.find("version"); it != j.end() && !it->is_null()) c.Version = it->get<std::string>();
    if (auto it = j.find("cacheSize"); it != j.end() && !it->is_null()) c.Size = it->get<std::int64_t>();
    if (auto it = j.find("complete"); it != j.end() && !it->is_null()) c.Complete = it->get<bool>();
    if (auto it = j.find("usedAt"); it != j.end() && !it->is_null()) c.UsedAt = it->get<std::int64_t>();
    if (auto it = j.find("createdAt"); it != j.end() && !it->is_null()) c.CreatedAt = it->get<std::int64_t>();
    return c;
  } catch (const std::exception& e) {
    return support::Fail(Error::New(std::string("decode cache record: ") + e.what()));
  }
}

namespace {

// The schema: records and other plain buckets in `pairs`; the members of
// each index bucket one per row in `index_rows`, so that adding or removing
// one record key touches one row, never the whole array of a value.
constexpr int kSchemaVersion = 1;
// The primary keys double as the lookup indexes: pairs by (bucket, key), and index_rows by
// (bucket, value), so an exact or prefix value search is a range scan. Because key is part of the
// index row's primary key, the same record key is never listed twice under one value.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS buckets(name BLOB PRIMARY KEY, sequence INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS pairs(bucket BLOB NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL,"
    " PRIMARY KEY(bucket, key)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS index_rows(bucket BLOB NOT NULL, value BLOB NOT NULL, key BLOB NOT NULL,"
    " PRIMARY KEY(bucket, value, key)) WITHOUT ROWID;";

// Tells apart the buckets whose members live in index_rows from those whose values live in pairs.
bool isIndexBucket(std::string_view bucket) { return bucket.starts_with("_index:"); }

// Checks the primary code only, so extended busy and locked codes count as well.
bool busy(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

// The write transactions of this process, one at a time; a thread that
// has the turn may start another (of another connection) inside its own.
class WriterTurns {
 public:
  // Re-entrant per thread: the owning thread gets another level at once instead of waiting on
  // itself. Other threads wait until depth_ drops to 0 or the timeout passes. Every true result
  // must be matched by one Give.
  bool Take(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    const auto me = std::this_thread::get_id();
    // For example, a thread at depth 1 that takes again reaches depth 2 and must call Give twice
    // before another thread can run.
    if (depth_ > 0 && owner_ == me) return ++depth_, true;
    // The predicate form rechecks depth_ after every wakeup, so spurious wakeups cannot hand out
    // the turn early.
    if (!cv_.wait_for(lock, timeout, [&] { return depth_ == 0; })) return false;
    owner_ = me;
    depth_ = 1;
    return true;
  }
  // Only the release of the outermost level wakes a waiter; owner_ is left as is, since Take looks
  // at depth_ first.
  void Give() {
    std::lock_guard lock(mu_);
    if (--depth_ == 0) cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread::id owner_;  // guarded by mu_
  int depth_ = 0;          // guarded by mu_
};

// The process's write transactions, and the switches of new files to the
// write-ahead log, take their turns here.
WriterTurns& processWriters() {
  // A function-local static gives one shared instance per process, created on first use in a
  // thread-safe way.
  static WriterTurns writers;
  return writers;
}

}  // namespace

namespace {

// The index file and its log and shared memory are regular files, or not
// there yet: a link in their place would have the store write where it
// points, and a FIFO would hold it for good.
Error checkIndexFiles(const std::string& path) {
  // The directory is opened through safefs and each name is checked relative to it, not as a whole
  // path.
  auto dir = support::safefs::OpenRoot(support::text::DirPath(path));
  if (!dir) return dir.error();
  // When the path has no '/', rfind gives npos and npos + 1 wraps to 0, so the whole path is the
  // name. "/d/index.db" gives "index.db", "index.db-wal" and "index.db-shm".
  const std::string name = path.substr(path.rfind('/') + 1);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    auto st = support::safefs::Stat(*dir, name + suffix);
    // A file that does not exist yet passes; any other stat error is returned as it is.
    if (!st && support::Is(st.error(), support::NotExist)) continue;
    if (!st) return st.error();
    if (!S_ISREG(st->st_mode)) return support::safefs::NotRegular(path + suffix, st->st_mode);
  }
  return {};
}

}  // namespace

// The files are checked before SQLite opens them. SQLITE_OPEN_NOFOLLOW also refuses a symbolic
// link as the final part of the path. SQLITE_OPEN_NOMUTEX leaves it to callers not to use one DB
// from two threads at once.
Result<std::unique_ptr<DB>> DB::Open(const std::string& path, std::chrono::milliseconds lockTimeout) {
  if (Error err = checkIndexFiles(path)) return support::Fail(Error::Wrap(err, "open " + path));
  sqlite3* raw = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  // The wrapper takes the handle before the result is checked, because SQLite may return a handle
  // even when opening fails, and the DB destructor closes it.
  std::unique_ptr<DB> db(new DB(raw));
  if (rc != SQLITE_OK) {
    Error err = Error::New("open " + path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    return support::Fail(err);
  }
  // Writers wait for each other instead of failing; readers never wait
  // for writers in WAL mode. Archives are synced before they count, so the
  // index only needs commits to be atomic, not each one on the disk.
  db->lockTimeout_ = lockTimeout;
  // A zero timeout is raised to 1 ms, because a busy timeout of 0 would turn off waiting
  // altogether.
  sqlite3_busy_timeout(raw, static_cast<int>(std::max<std::int64_t>(lockTimeout.count(), 1)));
  // Closing leaves the write-ahead log for the next opener instead of
  // folding it into the file, which would sync on every request.
  sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // Maps a failed setup step. A busy or locked file becomes ErrTimeout. A file that is not a
  // database or is corrupt becomes ErrDamaged with the path. Anything else is wrapped with the
  // path.
  auto fail = [&](const Error& err) -> Result<std::unique_ptr<DB>> {
    int code = sqlite3_errcode(raw) & 0xff;
    if (busy(code)) return support::Fail(Error::New(ErrTimeout, "timeout"));
    if (code == SQLITE_NOTADB || code == SQLITE_CORRUPT)
      return support::Fail(Error::New(ErrDamaged, "open " + path + ": " + err.Message()));
    return support::Fail(Error::Wrap(err, "open " + path));
  };
  // The WAL switch comes before the schema read, so migration already runs in the log's mode.
  if (Error err = db->useWriteAheadLog()) return fail(err);
  if (Error err = db->exec("PRAGMA synchronous=NORMAL")) return fail(err);
  auto version = db->schemaVersion();
  if (!version) return fail(version.error());
  // A new file reports user_version 0 and is migrated; files already at the current version skip
  // the write transaction entirely.
  if (*version < kSchemaVersion) {
    if (Error err = db->tx([&] { return db->migrate(); })) return fail(err);
  }
  return db;
}

// Switching a new file to the write-ahead log takes the file's exclusive
// lock, and SQLite fails at once instead of waiting when another
// connection is about to write or switch too: the openers of this process
// take their turns, and a file busy with another process's is tried again
// until the lock time-out. A file in the log's mode already takes no turn,
// so that opening never waits for another thread's write transaction.
Error DB::useWriteAheadLog() {
  {
    // The block scope finalizes the statement before the mode change runs.
    Stmt s(db_, "PRAGMA journal_mode");
    // The branch is taken only when the statement compiled, returned a row and reported "wal"; in
    // every other case the code goes on and attempts the switch.
    if (!s.prepared() && s.step() == SQLITE_ROW && s.column(0) == "wal") return {};
  }
  const auto start = std::chrono::steady_clock::now();
  // A turn is taken only when the switch is needed, sharing one timeout with the loop below.
  if (!processWriters().Take(lockTimeout_)) return Error::New(ErrTimeout, "timeout");
  // The guard gives the turn back on every return from the loop.
  struct Give {
    ~Give() { processWriters().Give(); }
  } give;
  // The pause doubles from 1 ms to a 50 ms cap: 1, 2, 4, 8, 16, 32, 50, 50 and so on.
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
    Error err = exec("PRAGMA journal_mode=WAL");
    // Success or any error other than a timeout ends the retries; only a busy file is tried again.
    if (!err || !support::Is(err, ErrTimeout)) return err;
    // Gives up early when the next pause would pass the lock timeout, returning the last timeout
    // error instead of sleeping past the limit.
    if (std::chrono::steady_clock::now() - start + pause > lockTimeout_) return err;
    std::this_thread::sleep_for(pause);
  }
}

Result<int> DB::schemaVersion() {
  Stmt s(db_, "PRAGMA user_version");
  if (Error err = s.prepared()) return support::Fail(err);
  if (s.step() != SQLITE_ROW) return support::Fail(s.error());
  return static_cast<int>(s.columnInt(0));
}

// Creates the tables and moves index arrays kept as whole pairs (the form
// of earlier files) into one row per member.
Error DB::migrate() {
  // Every CREATE uses IF NOT EXISTS, so this step is harmless on a file that already has the
  // tables.
  if (Error err = exec(kSchema)) return err;
  auto version = schemaVersion();
  if (!version) return version.error();
  // The version is read again inside the transaction, so a file migrated by another connection
  // after Open's first check is left alone.
  if (*version >= kSchemaVersion) return {};
  std::vector<std::tuple<std::string, std::string, std::string>> old;
  {
    // ';' is the byte right after ':', so this range selects exactly the buckets whose names begin
    // with "_index:".
    Stmt s(db_, "SELECT bucket, key, value FROM pairs WHERE bucket >= CAST('_index:' AS BLOB) AND bucket < "
                "CAST('_index;' AS BLOB)");
    if (Error err = s.prepared()) return err;
    int rc;
    while ((rc = s.step()) == SQLITE_ROW) old.emplace_back(s.column(0), s.column(1), s.column(2));
    if (rc != SQLITE_DONE) return s.error();
  }
  // Rows are read into `old` first and changed afterwards, so the SELECT is finished before the
  // table is written. Each old pair holds a field value as its key and a base64 array of record
  // keys as its value.
  for (const auto& [bucket, value, members] : old) {
    auto keys = decodeKeys(members);
    if (!keys) return keys.error();
    for (const std::string& key : *keys) {
      if (Error err = addIndexRow(bucket, value, key)) return err;
    }
    // The whole-array pair is removed after its members are stored as rows, inside the caller's
    // transaction, so a failure leaves the old form in place.
    if (Error err = deletePair(bucket, value)) return err;
  }
  // The version is raised last, so a file counts as migrated only once every array has been moved.
  return exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
}

// Runs SQLite's quick_check and then decodes every record, so both file-level damage and
// unreadable record text are reported.
Error DB::Check(const std::string& path) {
  Stmt s(db_, "PRAGMA quick_check");
  if (Error err = s.prepared()) return cannotRead(path, err);
  int rc = s.step();
  if (rc != SQLITE_ROW) return cannotRead(path, s.error());
  // quick_check returns a single "ok" row when it finds nothing; otherwise its first message goes
  // into the error.
  if (std::string verdict = s.column(0); verdict != "ok")
    return Error::New(ErrDamaged, "cache index " + path + " is damaged: " + verdict);
  // Every stored record must decode, and the first one that fails names its key in the error.
  auto all = Pairs(kCacheBucket);
  if (!all) return cannotRead(path, all.error());
  for (const auto& [key, value] : *all) {
    if (auto c = DecodeCache(value); !c)
      return Error::New(ErrDamaged, "cache index " + path + " is damaged: record " + key + ": " + c.error().Message());
  }
  return {};
}

// The connection's latest error code decides the kind, so this must be called before anything else
// runs on the connection.
Error DB::cannotRead(const std::string& path, const Error& err) const {
  int code = sqlite3_errcode(db_) & 0xff;
  std::string text = "cache index " + path + " cannot be read: " + err.Message();
  return code == SQLITE_NOTADB || code == SQLITE_CORRUPT ? Error::New(ErrDamaged, std::move(text))
                                                         : Error::New(std::move(text));
}

// The destructor drops Close's error, so callers that need it call Close themselves.
DB::~DB() { (void)Close(); }

// Clearing db_ makes a second Close, and later calls that check db_, see the database as closed.
Error DB::Close() {
  if (!db_) return {};
  int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  return rc == SQLITE_OK ? Error() : Error::New(sqlite3_errstr(rc));
}

// Runs one or more SQL statements in sequence; the first failure stops the rest.
Error DB::exec(const char* sql) {
  if (!db_) return Error::New("database not open");
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  // A busy or locked result becomes ErrTimeout. Otherwise SQLite's own message is used, or the
  // text for the code when there is none, and the message buffer is freed afterwards.
  Error err = busy(rc) ? Error::New(ErrTimeout, "timeout") : Error::New(msg ? msg : sqlite3_errstr(rc));
  sqlite3_free(msg);
  return err;
}

// Nested calls from inside fn run directly in the open transaction; txDepth_ counts only the outer
// one, so only that level takes a turn, begins and commits.
Error DB::tx(const std::function<Error()>& fn) {
  if (!db_) return Error::New("database not open");
  if (txDepth_ > 0) return fn();
  // The writers of this process take turns here, and only the one whose
  // turn it is waits for the file's lock, with what is left of the time:
  // SQLite's busy wait polls with sleeps, and among many writers of a slow
  // build one could lose every poll until its time ran out.
  WriterTurns& writers = processWriters();
  const auto start = std::chrono::steady_clock::now();
  // The turn is taken before BEGIN. The SQLite busy wait then gets only what remains of the
  // timeout, so the total stays near lockTimeout_: with 5000 ms and 1200 ms spent waiting for the
  // turn, 3800 ms remain.
  if (!writers.Take(lockTimeout_)) return Error::New(ErrTimeout, "timeout");
  auto left =
      lockTimeout_ - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  sqlite3_busy_timeout(db_, static_cast<int>(std::max<std::int64_t>(left.count(), 1)));
  // The guard runs on every return after the turn is taken, even when BEGIN fails. It puts back
  // the full busy timeout for reads and then gives up the turn.
  struct Done {
    DB* db;
    ~Done() {
      sqlite3_busy_timeout(db->db_, static_cast<int>(std::max<std::int64_t>(db->lockTimeout_.count(), 1)));
      processWriters().Give();
    }
  } done{this};
  // The write lock is taken at the start, so that a transaction never
  // has to give up half-way for a writer that came later.
  if (Error err = exec("BEGIN IMMEDIATE")) return err;
  // The depth is raised only after BEGIN succeeds, so a failed BEGIN does not leave later calls
  // treated as nested.
  ++txDepth_;
  Error err;
  try {
    // An exception thrown by fn becomes an ordinary error, so the transaction is still rolled back
    // and the turn released.
    err = fn();
  } catch (const std::exception& e) {
    err = Error::New(e.what());
  }
  --txDepth_;
  if (err) {
    (void)exec("ROLLBACK");  // the transaction's own error is the one to report
    return err;
  }
  return exec("COMMIT");
}

// Lets callers group several writes into one transaction; calls made inside fn join it instead of
// starting their own.
Error DB::Batch(const std::function<Error()>& fn) { return tx(fn); }

// An empty optional means no such row, kept apart from a failed query, which returns an error.
Result<std::optional<std::string>> DB::getPair(std::string_view bucket, std::string_view key) {
  Stmt s(db_, "SELECT value FROM pairs WHERE bucket = ?1 AND key = ?2");
  if (Error err = s.prepared()) return support::Fail(err);
  s.bind(1, bucket);
  s.bind(2, key);
  int rc = s.step();
  if (rc == SQLITE_ROW) return std::optional<std::string>(s.column(0));
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  return support::Fail(s.error());
}

// An upsert: a new key is inserted and an existing one has its value replaced, with no error
// either way.
Error DB::putPair(std::string_view bucket, std::string_view key, std::string_view value) {
  Stmt s(db_, "INSERT INTO pairs(bucket, key, value) VALUES(?1, ?2, ?3) ON CONFLICT(bucket, key) DO UPDATE SET value = "
              "excluded.value");
  if (Error err = s.prepared()) return err;
  s.bind(1, bucket);
  s.bind(2, key);
  s.bind(3, value);
  return s.step() == SQLITE_DONE ? Error() : s.error();
}

// Deleting a row that does not exist still succeeds.
Error DB::deletePair(std::string_view bucket, std::string_view key) {
  Stmt s(db_, "DELETE FROM pairs WHERE bucket = ?1 AND key = ?2");
  if (Error err = s.prepared()) return err;
  s.bind(1, bucket);
  s.bind(2, key);
  return s.step() == SQLITE_DONE ? Error() : s.error();
}

Error DB::addIndexRow(std::string_view bucket, std::string_view value, std::string_view key) {
  // ON CONFLICT DO NOTHING makes adding the same (bucket, value, key) twice a no-op, which migrate
  // and addIndexes rely on.
  Stmt s(db_, "INSERT INTO index_rows(bucket, value, key) VALUES(?1, ?2, ?3) ON CONFLICT DO NOTHING");
  if (Error err = s.prepared()) return err;
  s.bind(1, bucket);
  s.bind(2, value);
  s.bind(3, key);
  return s.step() == SQLITE_DONE ? Error() : s.error();
}

Error DB::deleteIndexRow(std::string_view bucket, std::string_view value, std::string_view key) {
  Stmt s(db_, "DELETE FROM index_rows WHERE bucket = ?1 AND value = ?2 AND key = ?3");
  if (Error err = s.prepared()) return err;
  s.bind(1, bucket);
  s.bind(2, value);
  s.bind(3, key);
  return s.step() == SQLITE_DONE ? Error() : s.error();
}

// Creates the bucket's sequence row at 0 once; later calls leave the counter as it is.
Error DB::ensureBucket(std::string_view bucket) {
  Stmt s(db_, "INSERT INTO buckets(name, sequence) VALUES(?1, 0) ON CONFLICT(name) DO NOTHING");
  if (Error err = s.prepared()) return err;
  s.bind(1, bucket);
  return s.step() == SQLITE_DONE ? Error() : s.error();
}

// The bucket's row must already exist, which Insert ensures, or no row is returned and the call
// fails. The increment and the read are one statement, so with the caller's transaction each key
// is handed out only once, starting at 1.
Result<std::uint64_t> DB::nextSequence(std::string_view bucket) {
  Stmt s(db_, "UPDATE buckets SET sequence = sequence + 1 WHERE name = ?1 RETURNING sequence");
  if (Error err = s.prepared()) return support::Fail(err);
  s.bind(1, bucket);
  if (s.step() != SQLITE_ROW) return support::Fail(s.error());
  std::uint64_t seq = static_cast<std::uint64_t>(s.columnInt(0));
  // Stepping until the statement stops returning rows lets the UPDATE finish before the statement
  // is finalized.
  while (s.step() == SQLITE_ROW) {
  }
  return seq;
}

// Adds the record key under every indexed field whose value `old` (when
// given) does not already have.
Error DB::addIndexes(const Cache& c, std::string_view key, const Cache* old) {
  // With `old` set, fields whose JSON value did not change are skipped. For example, if only
  // UsedAt changed, only its index gets a new row.
  for (std::string_view field : kIndexedFields) {
    std::string value = fieldValue(c, field);
    if (old && fieldValue(*old, field) == value) continue;
    std::string bucket = indexBucket(field);
    // Only a first insert registers the index buckets; an update adds rows to buckets that insert
    // already created.
    if (!old) {
      if (Error err = ensureBucket(bucket)) return err;
    }
    if (Error err = addIndexRow(bucket, value, key)) return err;
  }
  return {};
}

// Removes the record key from every indexed field whose value `next`
// (when given) does not keep.
Error DB::removeIndexes(const Cache& c, std::string_view key, const Cache* next) {
  // For fields that `next` keeps unchanged, the existing row is left alone. Without `next`, every
  // index row of the record goes.
  for (std::string_view field : kIndexedFields) {
    std::string value = fieldValue(c, field);
    if (next && fieldValue(*next, field) == value) continue;
    if (Error err = deleteIndexRow(indexBucket(field), value, key)) return err;
  }
  return {};
}

// The ID comes from the key, not from the stored text. strtoull turns a key that does not start
// with a number into 0.
Result<Cache> DB::Get(std::string_view key) {
  if (!db_) return support::Fail(Error::New("database not open"));
  auto value = getPair(kCacheBucket, key);
  if (!value) return support::Fail(value.error());
  if (!*value) return support::Fail(Error::New(ErrNotFound, "No data found for this key"));
  auto c = DecodeCache(**value);
  if (!c) return c;
  c->ID = std::strtoull(std::string(key).c_str(), nullptr, 10);
  return c;
}

// The key is the next sequence number in decimal, such as "1", then "2". c.ID is set only after
// the transaction commits, so a failed insert leaves it as it was.
Error DB::Insert(Cache& c) {
  std::uint64_t id = 0;
  Error err = tx([&]() -> Error {
    if (Error e = ensureBucket(kCacheBucket)) return e;
    auto seq = nextSequence(kCacheBucket);
    if (!seq) return seq.error();
    std::string key = std::to_string(*seq);
    auto existing = getPair(kCacheBucket, key);
    if (!existing) return existing.error();
    // This fails the insert instead of overwriting a row that already holds the new key.
    if (*existing) return Error::New(ErrKeyExists, "This Key already exists in this bolthold for this type");
    if (Error e = putPair(kCacheBucket, key, EncodeCache(c))) return e;
    if (Error e = addIndexes(c, key, nullptr)) return e;
    id = *seq;
    return {};
  });
  if (!err) c.ID = id;
  return err;
}

// c.ID chooses the row. Old index rows are removed before the new text is stored, and only changed
// fields are touched, all in one transaction.
Error DB::Update(const Cache& c) {
  return tx([&]() -> Error {
    std::string key = std::to_string(c.ID);
    auto existing = getPair(kCacheBucket, key);
    if (!existing) return existing.error();
    if (!*existing) return Error::New(ErrNotFound, "No data found for this key");
    auto old = DecodeCache(**existing);
    if (!old) return old.error();
    if (Error e = removeIndexes(*old, key, &c)) return e;
    if (Error e = putPair(kCacheBucket, key, EncodeCache(c))) return e;
    return addIndexes(c, key, &*old);
  });
}

// The stored record is decoded first, because its field values name the index rows to remove.
Error DB::Delete(std::uint64_t id) {
  return tx([&]() -> Error {
    std::string key = std::to_string(id);
    auto existing = getPair(kCacheBucket, key);
    if (!existing) return existing.error();
    if (!*existing) return Error::New(ErrNotFound, "No data found for this key");
    auto old = DecodeCache(**existing);
    if (!old) return old.error();
    if (Error e = deletePair(kCacheBucket, key)) return e;
    return removeIndexes(*old, key, nullptr);
  });
}

// Scans every record in key order. Keys compare as bytes, so "10" comes before "9". idFromKey
// decides whether the ID in the JSON is replaced by the one in the key. One record that fails to
// decode fails the whole call.
Result<std::vector<Cache>> DB::Find(const std::function<bool(const Cache&)>& pred, bool idFromKey) {
  if (!db_) return support::Fail(Error::New("database not open"));
  Stmt s(db_, "SELECT key, value FROM pairs WHERE bucket = ?1 ORDER BY key");
  if (Error err = s.prepared()) return support::Fail(err);
  s.bind(1, kCacheBucket);
  std::vector<Cache> out;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    auto c = DecodeCache(s.column(1));
    if (!c) return support::Fail(c.error());
    if (idFromKey) c->ID = std::strtoull(s.column(0).c_str(), nullptr, 10);
    if (pred(*c)) out.push_back(std::move(*c));
  }
  if (rc != SQLITE_DONE) return support::Fail(s.error());
  return out;
}

// field names one of the indexed fields. value must be in the same JSON form as fieldValue, for
// example "\"ab\"" for Key ab. With prefix set, the search matches every value that begins with
// `value`.
Result<std::vector<Cache>> DB::FindIndexed(std::string_view field, std::string_view value, bool prefix,
                                           const std::function<bool(const Cache&)>& pred) {
  if (!db_) return support::Fail(Error::New("database not open"));
  // A prefix range ends before the prefix with its last byte raised; JSON
  // text never holds the byte 0xff, so the last byte can always be raised.
  std::string upper(value);
  // For example, the value "\"ab" gives the upper bound "\"ac", so the range holds every stored
  // value that begins with the quote and ab.
  if (prefix && !upper.empty() && static_cast<unsigned char>(upper.back()) < 0xff)
    upper.back() = static_cast<char>(upper.back() + 1);
  // The join reads each matching record from pairs in the same statement; the results come in
  // order of record key, compared as bytes.
  Stmt s(db_, prefix ? "SELECT p.key, p.value FROM index_rows i JOIN pairs p ON p.bucket = ?4 AND p.key = i.key"
                       " WHERE i.bucket = ?1 AND i.value >= ?2 AND i.value < ?3 ORDER BY i.key"
                     : "SELECT p.key, p.value FROM index_rows i JOIN pairs p ON p.bucket = ?4 AND p.key = i.key"
                       " WHERE i.bucket = ?1 AND i.value = ?2 ORDER BY i.key");
  if (Error err = s.prepared()) return support::Fail(err);
  s.bind(1, indexBucket(field));
  s.bind(2, value);
  if (prefix) s.bind(3, upper);
  s.bind(4, kCacheBucket);
  std::vector<Cache> out;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    auto c = DecodeCache(s.column(1));
    if (!c) return support::Fail(c.error());
    // IDs always come from the record keys here.
    c->ID = std::strtoull(s.column(0).c_str(), nullptr, 10);
    if (pred(*c)) out.push_back(std::move(*c));
  }
  if (rc != SQLITE_DONE) return support::Fail(s.error());
  return out;
}

// Plain buckets come back as their stored pairs. Index buckets are rebuilt into the older form:
// one pair per value, whose text is the encodeKeys array of its record keys.
Result<std::vector<std::pair<std::string, std::string>>> DB::Pairs(std::string_view bucket) {
  if (!db_) return support::Fail(Error::New("database not open"));
  bool index = isIndexBucket(bucket);
  Stmt s(db_, index ? "SELECT value, key FROM index_rows WHERE bucket = ?1 ORDER BY value, key"
                    : "SELECT key, value FROM pairs WHERE bucket = ?1 ORDER BY key");
  if (Error err = s.prepared()) return support::Fail(err);
  s.bind(1, bucket);
  std::vector<std::pair<std::string, std::string>> out;
  std::vector<std::string> members;
  // Writes the collected members into the last pair before a new value starts; it does nothing
  // while `out` is empty, so an empty bucket yields no pairs.
  auto flush = [&] {
    if (!out.empty() && index) out.back().second = encodeKeys(members);
    members.clear();
  };
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) {
    std::string first = s.column(0);
    if (!index) {
      out.emplace_back(std::move(first), s.column(1));
      continue;
    }
    // Rows come sorted by value, so equal values are adjacent. For example (v1,k1), (v1,k2),
    // (v2,k3) give v1 with [k1,k2] and v2 with [k3], keys in base64.
    if (out.empty() || out.back().first != first) {
      flush();
      out.emplace_back(std::move(first), "");
    }
    members.push_back(s.column(1));
  }
  if (rc != SQLITE_DONE) return support::Fail(s.error());
  // The last value's members are written here, since no following row triggers its flush.
  flush();
  return out;
}

// Lists the buckets that have a sequence row, sorted by name, whether or not they hold any
// records.
Result<std::vector<std::string>> DB::Buckets() {
  if (!db_) return support::Fail(Error::New("database not open"));
  Stmt s(db_, "SELECT name FROM buckets ORDER BY name");
  if (Error err = s.prepared()) return support::Fail(err);
  std::vector<std::string> out;
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) out.push_back(s.column(0));
  if (rc != SQLITE_DONE) return support::Fail(s.error());
  return out;
}

Cache Request::ToCache() const {
  Cache c;
  c.Key = Key;
  c.Version = Version;
  // A Size of 0 is stored as -1; any other value is kept. ID, Complete and the times keep the
  // Cache defaults.
  c.Size = Size == 0 ? -1 : Size;
  return c;
}

// Prints every field in one Go-style line through gofmt's Sprintf; %t prints Complete as true or
// false.
std::string FormatCache(const Cache& c) {
  return support::gofmt::Sprintf("&{ID:%d Key:%s Version:%s Size:%d Complete:%t UsedAt:%d CreatedAt:%d}", c.ID, c.Key,
                                 c.Version, c.Size, c.Complete, c.UsedAt, c.CreatedAt);
}

}  // namespace vellicor::artifactcache
