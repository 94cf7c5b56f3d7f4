/*
 * Tests the artifact cache index and the archive storage beside it. They check the exact bytes
 * stored in the record and index buckets, how records encode to and decode from JSON, and how
 * writers on separate DB values take turns on the file lock while readers go on. They also check
 * that index arrays in a hand-built earlier file are moved into rows, and how archives and their
 * chunks are laid out on disk. Most tests open a fresh file in its own TempDir, and the
 * concurrency tests use latches to hold a write transaction open at a known point.
 */
#include "engine/pkg/artifactcache/index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/pkg/artifactcache/storage.h"
#include "tests/fixtures/temp_dir.h"

#include <sqlite3.h>

namespace vellicor::artifactcache {
namespace {

namespace fs = std::filesystem;

using testfixtures::TempDir;

// Opens "bolt.db" in the directory with a 100 ms lock time-out and throws on failure, so a test
// can get a usable DB in one line.
std::unique_ptr<DB> open(const TempDir& dir) {
  auto db = DB::Open((dir / "bolt.db").string(), std::chrono::milliseconds(100));
  if (!db) throw std::runtime_error(db.error().Message());
  return std::move(*db);
}

// Returns the keys of the pairs in the order given, for comparing a bucket's key order.
std::vector<std::string> keysOf(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<std::string> out;
  for (const auto& p : pairs) out.push_back(p.first);
  return out;
}

TEST(Index, KeepsTheRecordLayoutOfTheFile) {
  TempDir dir("artifactcache-index-layout");
  auto db = open(dir);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "bolt.db").string().c_str(), &st), 0);
  EXPECT_EQ(
      st.st_mode & 0777, 0644u & ~[] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());

  for (int i = 1; i <= 12; ++i) {
    // Records 1 and 2 share the key "node-abc", so one index value lists two records; the other
    // keys carry <, > and & to exercise escaping. UsedAt differs per record (101..112), while
    // every record shares CreatedAt 100.
    Cache c{0, i <= 2 ? "node-abc" : "k<" + std::to_string(i) + ">&", "v", -1, false, 100 + i, 100};
    ASSERT_FALSE(db->Insert(c));
    EXPECT_EQ(c.ID, static_cast<std::uint64_t>(i));
    // Record 12 is never updated, so its stored JSON keeps the "id":0 it was inserted with.
    if (i != 12) {
      ASSERT_FALSE(db->Update(c));
    }
  }
  auto records = db->Pairs("Cache");
  ASSERT_TRUE(records);
  // Keys are compared as bytes, not numbers, so "10", "11" and "12" sort between "1" and "2".
  EXPECT_EQ(keysOf(*records),
            (std::vector<std::string>{"1", "10", "11", "12", "2", "3", "4", "5", "6", "7", "8", "9"}));
  EXPECT_EQ(
      (*records)[1].second,
      R"({"id":10,"key":"k\u003c10\u003e\u0026","version":"v","cacheSize":-1,"complete":false,"usedAt":110,"createdAt":100})");
  // Before the id is written back a record says "id":0; reads take the key.
  EXPECT_TRUE((*records)[3].second.starts_with(R"({"id":0,)"));
  // Get takes the ID from the key "12", not from the stored 0.
  EXPECT_EQ(db->Get("12")->ID, 12u);

  auto buckets = db->Buckets();
  ASSERT_TRUE(buckets);
  EXPECT_EQ(*buckets, (std::vector<std::string>{"Cache", "_index:Cache:Complete", "_index:Cache:CreatedAt",
                                                "_index:Cache:Key", "_index:Cache:UsedAt", "_index:Cache:Version"}));
  auto byKey = db->Pairs("_index:Cache:Key");
  ASSERT_TRUE(byKey);
  EXPECT_EQ(byKey->front(), (std::pair<std::string, std::string>{"\"k\\u003c10\\u003e\\u0026\"", R"(["MTA="])"}));
  EXPECT_EQ(byKey->back(), (std::pair<std::string, std::string>{"\"node-abc\"", R"(["MQ==","Mg=="])"}));
  auto byCreated = db->Pairs("_index:Cache:CreatedAt");
  // All twelve records share CreatedAt 100, so the bucket holds a single pair listing every record
  // key.
  ASSERT_EQ(byCreated->size(), 1u);
  EXPECT_EQ(byCreated->front().second,
            R"(["MQ==","MTA=","MTE=","MTI=","Mg==","Mw==","NA==","NQ==","Ng==","Nw==","OA==","OQ=="])");

  // Updates move the record between index values; deleting the last
  // record of a value deletes the pair but not the bucket.
  Cache one = *db->Get("1");
  one.Complete = true;
  ASSERT_FALSE(db->Update(one));
  auto byComplete = db->Pairs("_index:Cache:Complete");
  // After the update, the Complete bucket holds a "false" pair and a "true" pair, with "true"
  // sorting second.
  ASSERT_EQ(byComplete->size(), 2u);
  EXPECT_EQ((*byComplete)[1], (std::pair<std::string, std::string>{"true", R"(["MQ=="])"}));
  ASSERT_FALSE(db->Delete(1));
  ASSERT_FALSE(db->Delete(2));
  // With records 1 and 2 gone the "node-abc" pair is deleted, leaving "k<9>" last because '9'
  // sorts after every "1x".
  EXPECT_EQ(db->Pairs("_index:Cache:Key")->back().first, "\"k\\u003c9\\u003e\\u0026\"");
  EXPECT_EQ(db->Pairs("_index:Cache:Complete")->size(), 1u);
  EXPECT_TRUE(Is(db->Delete(1), ErrNotFound));
  EXPECT_TRUE(Is(db->Get("1").error(), ErrNotFound));
  EXPECT_TRUE(Is(db->Update(one), ErrNotFound));

  // Ids are never handed out twice, also after deletions and reopening.
  ASSERT_FALSE(db->Close());
  // The bucket's sequence counter is stored in the file, so after a reopen the next id is 13 even
  // though ids 1 and 2 were deleted.
  db = open(dir);
  Cache next{0, "n", "v", 1, false, 0, 0};
  ASSERT_FALSE(db->Insert(next));
  EXPECT_EQ(next.ID, 13u);
}

TEST(Index, EncodesGoldenBytes) {
  // The stored records and their index keys keep the bytes written so far:
  // backspace and form feed in their short forms.
  Cache c{3, std::string("k\b\f<\xFF", 5), "v\xE2\x80\xA8", 10, false, 1, 2};
  EXPECT_EQ(EncodeCache(c), "{\"id\":3,\"key\":\"k\\b\\f\\u003c\\ufffd\",\"version\":\"v\\u2028\",\"cacheSize\":10,"
                            "\"complete\":false,\"usedAt\":1,\"createdAt\":2}");
}

TEST(Index, DecodesWhatItEncodes) {
  Cache c{42, "a\"b\\c<>&\n\u00fc\xe2\x80\xa8", "v 1", -1, true, -5, 1700000000};
  // The second text has its fields out of order, extra whitespace, and an unknown "extra" member.
  // Both texts must decode to the same record.
  for (std::string text : {EncodeCache(c), std::string(R"( { "createdAt" : 1700000000, "usedAt":-5, "complete":true,
      "cacheSize":-1, "version":"v 1", "key":"a\"b\\c\u003c\u003e\u0026\n\u00fc\u2028", "id":42, "extra":[1] })")}) {
    SCOPED_TRACE(text);
    auto back = DecodeCache(text);
    ASSERT_TRUE(back) << back.error().Message();
    // Records are compared through their FormatCache text rather than field by field.
    EXPECT_EQ(FormatCache(*back), FormatCache(c));
  }
  // A key that is a number instead of a string fails, as does text that is not JSON.
  EXPECT_FALSE(DecodeCache("{\"key\":1}"));
  EXPECT_FALSE(DecodeCache("not json"));
}

TEST(Index, WritersTakeTurnsAndReadersNeverWait) {
  TempDir dir("artifactcache-index-lock");
  auto first = open(dir);
  // `holding` tells the main thread that the holder's insert is inside an open write transaction;
  // `release` lets the holder finish it.
  std::latch holding(1), release(1);
  std::thread holder([&] {
    // Batch keeps one write transaction open around the insert, so the file's write lock stays
    // taken while the holder waits.
    Error err = first->Batch([&]() -> Error {
      Cache c{0, "first", "v", 1, false, 0, 0};
      Error insert = first->Insert(c);
      holding.count_down();
      release.wait();
      return insert;
    });
    EXPECT_FALSE(err);
  });
  holding.wait();
  // A second writer gives up after its lock time-out; a reader goes on.
  auto second = DB::Open((dir / "bolt.db").string(), std::chrono::milliseconds(120));
  ASSERT_TRUE(second);
  auto start = std::chrono::steady_clock::now();
  Cache c{0, "second", "v", 1, false, 0, 0};
  EXPECT_TRUE(Is((*second)->Insert(c), ErrTimeout));
  // The check uses 100 ms against the 120 ms time-out to leave slack for clock and scheduling.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  // Find runs while the write lock is still held elsewhere, showing that a reader does not wait.
  EXPECT_TRUE((*second)->Find([](const Cache&) { return true; }));

  // Waiting writers all get their turn once the holder lets go.
  std::latch waiting(3);
  std::atomic<int> inserted{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] {
      auto db = DB::Open((dir / "bolt.db").string(), std::chrono::seconds(5));
      // The count-down comes before Insert, so a waiter may still be starting its insert when the
      // holder releases. The 5 s time-out lets each waiter succeed whichever way that falls.
      waiting.count_down();
      Cache w{0, "waiter", "v", 1, false, 0, 0};
      if (db && !(*db)->Insert(w)) ++inserted;
    });
  waiting.wait();
  release.count_down();
  holder.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(inserted.load(), 3);
  // Four records are present: the holder's and one from each of the three waiters. The second DB's
  // timed-out insert left nothing behind.
  EXPECT_EQ((*second)->Find([](const Cache&) { return true; })->size(), 4u);

  // The parent directory does not exist, so Open fails.
  auto broken = DB::Open((dir / "missing/bolt.db").string(), std::chrono::milliseconds(10));
  EXPECT_FALSE(broken);
}

// Many writers of one process at once, each slow: every one gets its turn
// within a lock time-out that their work together fits in, however the
// waits fall.
TEST(Index, ManyWritersOfAProcessEachGetTheirTurn) {
  TempDir dir("artifactcache-index-turns");
  constexpr int kWriters = 64;
  std::latch start(kWriters);
  std::atomic<int> inserted{0};
  std::mutex failedMu;
  std::vector<std::string> failed;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i)
    writers.emplace_back([&] {
      // Each writer sleeps 10 ms inside its transaction. Run one after another, the 64 writers
      // take about 0.64 s, well inside the 3 s time-out each one waits.
      auto db = DB::Open((dir / "bolt.db").string(), std::chrono::seconds(3));
      start.arrive_and_wait();
      Cache c{0, "writer", "v", 1, false, 0, 0};
      Error err = db ? (*db)->Batch([&]() -> Error {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // 0.64 s in all
        return (*db)->Insert(c);
      })
                     : db.error();
      if (!err) {
        ++inserted;
        return;
      }
      std::lock_guard lock(failedMu);
      // Failure messages are collected under a mutex so the final comparison prints them.
      failed.push_back(err.Message());
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(inserted.load(), kWriters);
  EXPECT_EQ(failed, std::vector<std::string>{});
}

// A new file opened by many at once: the first opens switch its log mode,
// which SQLite does not wait for; every open still succeeds.
TEST(Index, ManyFirstOpensOfANewFileAllSucceed) {
  TempDir dir("artifactcache-index-first-opens");
  constexpr int kOpeners = 32;
  std::vector<std::string> failed;
  // Each round uses a new file, up to 20 rounds, and stops after the first round with a failure.
  for (int round = 0; round < 20 && failed.empty(); ++round) {
    const std::string path = (dir / ("round" + std::to_string(round) + ".db")).string();
    std::latch start(kOpeners);
    std::mutex failedMu;
    std::vector<std::thread> openers;
    for (int i = 0; i < kOpeners; ++i)
      openers.emplace_back([&] {
        // All 32 threads are released at once, so their first opens of the new file overlap.
        start.arrive_and_wait();
        auto db = DB::Open(path, std::chrono::seconds(3));
        if (db) return;
        std::lock_guard lock(failedMu);
        failed.push_back(db.error().Message());
      });
    for (auto& t : openers) t.join();
  }
  EXPECT_EQ(failed, std::vector<std::string>{});
}

TEST(Index, FindsThroughTheKeyIndex) {
  TempDir dir("artifactcache-index-indexed");
  auto db = open(dir);
  // Ids are given out in order as 1..6, so "abc" is stored both as record 1 and as record 6.
  for (std::string key : {"abc", "abd", "ab", "b<c", "b<d", "abc"}) {
    Cache c{0, key, "v", 1, true, 0, 0};
    ASSERT_FALSE(db->Insert(c));
  }
  auto keys = [&](std::string_view value, bool prefix) {
    std::vector<std::string> out;
    auto found = db->FindIndexed("Key", value, prefix, [](const Cache&) { return true; });
    EXPECT_TRUE(found);
    for (const Cache& c : *found) out.push_back(std::to_string(c.ID) + ":" + c.Key);
    return out;
  };
  EXPECT_EQ(keys("\"abc\"", false), (std::vector<std::string>{"1:abc", "6:abc"}));
  // The value is matched as JSON text, so the prefix "\"ab matches "ab" itself as well as "abc"
  // and "abd". The results come in record-key order 1, 2, 3, 6.
  EXPECT_EQ(keys("\"ab", true), (std::vector<std::string>{"1:abc", "2:abd", "3:ab", "6:abc"}));
  EXPECT_EQ(keys("\"b\\u003c", true), (std::vector<std::string>{"4:b<c", "5:b<d"}));
  EXPECT_TRUE(keys("\"x", true).empty());
}

TEST(Index, MovesIndexArraysOfEarlierFilesIntoRows) {
  TempDir dir("artifactcache-index-migrate");
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "bolt.db").string().c_str(), &raw), SQLITE_OK);
    // This builds a file of the earlier format by hand: one pair in the index bucket holds the
    // whole JSON array of keys for "k".
    ASSERT_EQ(
        sqlite3_exec(raw,
                     "CREATE TABLE buckets(name BLOB PRIMARY KEY, sequence INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;"
                     "CREATE TABLE pairs(bucket BLOB NOT NULL, key BLOB NOT NULL, value BLOB NOT NULL,"
                     " PRIMARY KEY(bucket, key)) WITHOUT ROWID;"
                     "INSERT INTO buckets VALUES(CAST('Cache' AS BLOB), 2), (CAST('_index:Cache:Key' AS BLOB), 0);"
                     "INSERT INTO pairs VALUES(CAST('Cache' AS BLOB), CAST('1' AS BLOB), CAST('{\"id\":1,\"key\":\"k\","
                     "\"version\":\"v\",\"cacheSize\":1,\"complete\":true,\"usedAt\":1,\"createdAt\":1}' AS BLOB));"
                     "INSERT INTO pairs VALUES(CAST('Cache' AS BLOB), CAST('2' AS BLOB), CAST('{\"id\":2,\"key\":\"k\","
                     "\"version\":\"v\",\"cacheSize\":1,\"complete\":true,\"usedAt\":1,\"createdAt\":1}' AS BLOB));"
                     "INSERT INTO pairs VALUES(CAST('_index:Cache:Key' AS BLOB), CAST('\"k\"' AS BLOB),"
                     " CAST('[\"MQ==\",\"Mg==\"]' AS BLOB));",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(raw);
  }
  auto db = open(dir);
  // After Open migrates the file, Pairs still shows the same single array, FindIndexed finds both
  // records, and Check reports nothing wrong.
  EXPECT_EQ(*db->Pairs("_index:Cache:Key"),
            (std::vector<std::pair<std::string, std::string>>{{"\"k\"", R"(["MQ==","Mg=="])"}}));
  EXPECT_EQ(db->FindIndexed("Key", "\"k\"", false, [](const Cache&) { return true; })->size(), 2u);
  EXPECT_FALSE(db->Check((dir / "bolt.db").string()));
}

TEST(Storage, LaysOutArchivesAndChunks) {
  TempDir dir("artifactcache-index-storage");
  auto st = Storage::NewStorage((dir / "cache/deeper").string());
  ASSERT_TRUE(st);
  std::string root = (dir / "cache/deeper").string();
  // The directory is the id modulo 255 in two lowercase hex digits. For example, 300 mod 255 = 45
  // = 0x2d, while 255 and 510 both give 00.
  EXPECT_EQ(st->filename(5), root + "/05/5");
  EXPECT_EQ(st->filename(255), root + "/00/255");
  EXPECT_EQ(st->filename(254), root + "/fe/254");
  EXPECT_EQ(st->filename(300), root + "/2d/300");
  EXPECT_EQ(st->filename(510), root + "/00/510");
  EXPECT_EQ(st->tempName(7, 0), root + "/tmp/7/0000000000000000");
  // A chunk file is named by its offset in 16 zero-padded hex digits: 1048576 is 0x100000.
  EXPECT_EQ(st->tempName(7, 1048576), root + "/tmp/7/0000000000100000");

  // Chunks join in offset order; a chunk sent twice replaces the first.
  support::StringReader c2("world"), c1("hello "), again("HELLO ");
  ASSERT_TRUE(st->Write(7, 6, c2));
  ASSERT_TRUE(st->Write(7, 0, c1));
  // The rewrite at offset 0 replaces the first chunk, so two chunk files remain.
  ASSERT_TRUE(st->Write(7, 0, again));
  EXPECT_EQ(st->tempNames(7)->size(), 2u);
  // Between writes the store keeps no write buffer.
  EXPECT_EQ(st->keptBuffers(), 0u);
  auto n = st->Commit(7, 11);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 11);
  std::ifstream in(st->filename(7));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "HELLO world");
  // Commit joins the chunks into the archive and removes the chunk directory.
  EXPECT_FALSE(fs::exists(st->tempDir(7)));
  EXPECT_TRUE(*st->Exist(7));
  EXPECT_FALSE(*st->Exist(8));

  // No chunk at all: the chunk directory's error and no archive.
  auto none = st->Commit(8, -1);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Message().find("no such file or directory"), std::string::npos);
  EXPECT_FALSE(*st->Exist(8));

  support::StringReader empty("");
  ASSERT_TRUE(st->Write(9, 0, empty));
  // With size -1, a single empty chunk commits to an archive of length 0.
  EXPECT_EQ(*st->Commit(9, -1), 0);
  EXPECT_TRUE(*st->Exist(9));

  st->Remove(7);
  EXPECT_FALSE(*st->Exist(7));
  st->Remove(12345);  // nothing there: no failure
}

}  // namespace
}  // namespace vellicor::artifactcache
