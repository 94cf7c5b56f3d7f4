/*
 * Exercises the artifact cache server end to end over real HTTP. Each test starts a Handler
 * through StartHandler in a temporary directory and drives the routes under /_apis/artifactcache
 * with the test client or with raw sockets. It then checks statuses, JSON bodies, index records,
 * files in the Storage and log lines. The CacheServer fixture owns a clock that only the test
 * moves, which HandlerOptions::now reads, so entries can age and the hourly collection gate can be
 * crossed without waiting. The usual path is reserve, PATCH chunks with Content-Range, POST the
 * commit, look the entry up, then download from the signed archive location. Raw-socket helpers
 * hold an upload open in the middle of its body to test how commits, retries and rival uploads of
 * one range wait for each other, and some tests seed the index or plant files before the start.
 */
#include "engine/pkg/artifactcache/handler.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "engine/pkg/artifactcache/index.h"
#include "engine/pkg/artifactcache/testing.h"

#include <sqlite3.h>
#include "support/gofmt/gofmt.h"
#include "support/http/auth.h"
#include "support/http/testclient.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::artifactcache {
namespace {

namespace fs = std::filesystem;
using support::http::testing::ClientRequest;
using support::http::testing::ClientResponse;
using Clock = std::chrono::system_clock;

// Every CacheServer call sends this as its bearer token. The constructor adds it to the handler's
// set, and removing it later makes the same calls answer 401.
constexpr const char* kToken = "job-token";

// A cache server on 127.0.0.1 with a clock the test moves, started as
// `exec` starts it: listening on the advertised address and accepting the
// token of one running job, which every call carries.
struct CacheServer {
  // The seed callback runs before StartHandler, so the records and files it writes are already
  // there for the start-up index check and collection. A rangeWait of 0 leaves the handler's own
  // default in force. A failed start throws, so a test fails while its fixture is being built.
  explicit CacheServer(const std::string& name, std::function<void(const std::string& dir)> seed = nullptr,
                       std::chrono::milliseconds lockTimeout = std::chrono::milliseconds(5000),
                       std::chrono::milliseconds rangeWait = std::chrono::milliseconds(0))
      : tmp("artifactcache-" + name) {
    logger->SetOutput(logs);
    // Debug level lets tests find lines such as "skip gc", which the collection gate logs at
    // debug.
    logger->SetLevel(support::log::Level::Debug);
    if (seed) seed(dir.string());
    HandlerOptions options;
    // The handler's threads read the atomic tick count on every call, so an advance made on the
    // test thread is seen at once by reservations, downloads and collections.
    options.now = [this] { return Clock::time_point(Clock::duration(now.load())); };
    options.lockTimeout = lockTimeout;
    options.rangeWait = rangeWait;
    auto h = StartHandler(dir.string(), "127.0.0.1", 0,
                          support::log::Entry(logger).WithField("module", "cache_request"), options);
    if (!h) throw std::runtime_error(h.error().Message());
    handler = std::move(*h);
    // Until the token is added, every bearer route answers 401.
    handler->AddToken(kToken);
  }
  // Converts seconds to clock ticks and adds them atomically. For example, advance(100s) followed
  // by a download makes UsedAt exactly 100 higher.
  void advance(std::chrono::seconds d) { now += std::chrono::duration_cast<Clock::duration>(d).count(); }
  // Truncates to whole seconds, the unit of CreatedAt and UsedAt in the records.
  std::int64_t unixNow() const {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::duration(now.load())).count();
  }
  // Built from ExternalURL, the address the server advertises, and never from a Host header.
  std::string url(const std::string& path) const { return handler->ExternalURL() + "/_apis/artifactcache" + path; }

  ClientResponse call(const std::string& method, const std::string& path, std::string body = "",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The token is appended after the caller's own headers. GET sends no body at all (hasBody
    // false), while the other methods send one even when it is empty.
    headers.emplace_back("Authorization", std::string("Bearer ") + kToken);
    auto resp = support::http::testing::Do({.method = method,
                                            .url = url(path),
                                            .headers = std::move(headers),
                                            .body = std::move(body),
                                            .hasBody = method != "GET"});
    // Only transport failures throw; HTTP failures come back as statuses for the test to check.
    if (!resp) throw std::runtime_error(resp.error().Message());
    return *resp;
  }
  std::uint64_t reserve(const std::string& key, const std::string& version, std::int64_t size = 0) {
    // The cacheId lookup throws on an error answer, whose JSON has no such field, so a failed
    // reservation stops the test there.
    auto resp = call("POST", "/caches", nlohmann::json{{"key", key}, {"version", version}, {"cacheSize", size}}.dump());
    EXPECT_EQ(resp.status, 200) << resp.body;
    return nlohmann::json::parse(resp.body).at("cacheId").get<std::uint64_t>();
  }
  int upload(std::uint64_t id, const std::string& range, const std::string& data) {
    return call("PATCH", "/caches/" + std::to_string(id), data, {{"Content-Range", range}}).status;
  }
  int commit(std::uint64_t id) { return call("POST", "/caches/" + std::to_string(id)).status; }
  // A complete entry holding `data`.
  std::uint64_t store(const std::string& key, const std::string& version, const std::string& data) {
    std::uint64_t id = reserve(key, version, static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(upload(id, "bytes 0-" + std::to_string(data.size() - 1) + "/*", data), 200);
    EXPECT_EQ(commit(id), 200);
    return id;
  }
  ClientResponse find(const std::string& query) { return call("GET", "/cache?" + query); }
  // Takes the digits after the last colon of ExternalURL; this also works for a bracketed IPv6
  // host, since the port always follows the last colon.
  std::uint16_t port() const {
    std::string url = handler->ExternalURL();
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  }
  // A raw connection that has sent the head of a chunk upload of `range`
  // and `length` bytes, and none of its body yet.
  int beginUpload(std::uint64_t id, const std::string& range, std::size_t length) {
    // Only the head goes out, with the full Content-Length. The server's handler for this upload
    // is then left waiting inside the body until the caller feeds it with sendAll or closes the
    // returned descriptor, which the caller owns.
    auto conn = support::http::testing::Connect(port());
    if (!conn) throw std::runtime_error(conn.error().Message());
    std::string head = "PATCH /_apis/artifactcache/caches/" + std::to_string(id) +
                       " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken + "\r\nContent-Range: " + range +
                       "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    sendAll(*conn, head);
    return *conn;
  }
  static void sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection the
      // server has closed into an error rather than a SIGPIPE that would end the test process.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send: " + std::string(std::strerror(errno)));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The head of the answer on a raw connection.
  static std::string answerHead(int fd) {
    std::string got;
    char buf[512];
    // Reads until the blank line that ends the head, or until the server closes or fails. The
    // result may therefore be a partial head, or hold some body bytes past it.
    while (got.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // The archive as a download gives it.
  std::string download(std::uint64_t id) {
    auto got = support::http::testing::Get(archive(id));
    if (!got) throw std::runtime_error(got.error().Message());
    // A failed download turns into "status N" in place of the body, so comparisons against the
    // expected bytes show the status.
    return got->status == 200 ? got->body : "status " + std::to_string(got->status);
  }
  // A signed location needs no bearer token.
  std::string archive(std::uint64_t id) const { return handler->archiveLocation(id); }
  Cache record(std::uint64_t id) {
    // The DB goes back to the handler's idle connections when it leaves scope. A missing record
    // throws rather than returning a default Cache.
    auto db = handler->openDB();
    if (!db) throw std::runtime_error(db.error().Message());
    auto c = (*db)->Get(std::to_string(id));
    if (!c) throw std::runtime_error(c.error().Message());
    return *c;
  }

  // Declared before the handler, so that the handler stops first.
  testfixtures::TempDir tmp;
  fs::path dir = tmp.path();
  // Starts at the real current time as a raw tick count. It is atomic because handler threads read
  // it while the test advances it.
  std::atomic<Clock::rep> now{Clock::now().time_since_epoch().count()};
  std::shared_ptr<support::log::Logger> logger = std::make_shared<support::log::Logger>();
  // The logger and the handler's Entry share this writer, so everything the server logs can be
  // searched in the test.
  std::shared_ptr<support::StringWriter> logs = std::make_shared<support::StringWriter>();
  std::unique_ptr<Handler> handler;
};

TEST(CacheServer, StoresAndRestoresAnArchive) {
  CacheServer s("roundtrip");
  // The advertised URL carries the bound port, never the requested 0.
  EXPECT_TRUE(s.handler->ExternalURL().starts_with("http://127.0.0.1:"));
  EXPECT_NE(s.handler->ExternalURL(), "http://127.0.0.1:0");

  std::uint64_t id = s.reserve("Foo-Key", "v1", 10);
  // A fresh index hands out ids from 1.
  EXPECT_EQ(id, 1u);
  // Chunks may arrive out of order; the archive follows their offsets.
  EXPECT_EQ(s.upload(id, "bytes 5-9/10", "56789"), 200);
  // A range without the "bytes" unit is accepted too. Its "xxxxx" is then replaced by the next
  // chunk of the same range, so the archive ends as 0123456789.
  EXPECT_EQ(s.upload(id, "0-4/*", "xxxxx"), 200);
  EXPECT_EQ(s.upload(id, "bytes 0-4/10", "01234"), 200);
  // Going through call rather than commit exposes the body and headers of the answer.
  auto committed = s.call("POST", "/caches/1");
  EXPECT_EQ(committed.status, 200);
  EXPECT_EQ(committed.body, "{}");
  EXPECT_EQ(committed.header.Get("Content-Type"), "application/json; charset=utf-8");

  // Keys are stored lowercased ("foo-key"), and the query's FOO-KEY still matches.
  auto hit = s.find("keys=FOO-KEY&version=v1");
  EXPECT_EQ(hit.status, 200);
  EXPECT_EQ(hit.header.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(hit.body, "{\"archiveLocation\":\"" + s.archive(1) + "\",\"cacheKey\":\"foo-key\",\"result\":\"hit\"}");
  EXPECT_TRUE(s.archive(1).starts_with(s.url("/artifacts/1?sig=")));

  auto archive = support::http::testing::Get(s.archive(1));
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->status, 200);
  EXPECT_EQ(archive->body, "0123456789");
  // The Range bounds are inclusive, so bytes=3-5 gives three bytes, "345", with 206 Partial
  // Content.
  auto part = support::http::testing::Do({.url = s.archive(1), .headers = {{"Range", "bytes=3-5"}}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "345");

  Cache c = s.record(1);
  EXPECT_TRUE(c.Complete);
  EXPECT_EQ(c.Size, 10);
  // A successful commit removes the chunk directory of the entry.
  EXPECT_FALSE(fs::exists(s.handler->storage().tempDir(1)));

  // Both a further chunk and a second commit of a complete entry are refused with one message,
  // naming the stored lowercase key.
  for (const char* method : {"PATCH", "POST"}) {
    auto again = s.call(method, "/caches/1", "x", {{"Content-Range", "bytes 0-0/1"}});
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, R"({"error":"cache 1 \"foo-key\": already complete"})");
  }
  // The handler's lines carry module=artifactcache in place of the module field of the Entry it
  // was given.
  EXPECT_NE(s.logs->str().find("module=artifactcache"), std::string::npos);
  EXPECT_NE(s.logs->str().find("msg=\"GET /_apis/artifactcache/cache?keys=FOO-KEY&version=v1\""), std::string::npos);
}

// Timeline: foo-a at t, foo-b at t+10, bar and foo-d (version w) at t+20, and the incomplete
// foo-newest at t+30.
TEST(CacheServer, LooksUpKeysInOrderExactThenPrefixNewestFirst) {
  CacheServer s("lookup");
  s.store("foo-a", "v", "a");
  s.advance(std::chrono::seconds(10));
  s.store("foo-b", "v", "b");
  s.advance(std::chrono::seconds(10));
  s.store("bar", "v", "c");
  s.store("foo-d", "w", "d");
  s.advance(std::chrono::seconds(10));
  s.reserve("foo-newest", "v");  // incomplete: never found

  struct Case {
    std::string query;
    int status;
    std::string key;
  };
  // Each key is tried exactly, then as a prefix, before the next key is tried. "Foo" therefore
  // matches foo-a and foo-b by prefix and answers the newer foo-b, even though the second key,
  // bar, would match exactly. An empty key, or none at all, prefixes every complete entry of the
  // version, so bar at t+20 wins over foo-b at t+10. foo-d exists only under version w, and the
  // incomplete foo-newest is never answered.
  const Case cases[] = {
      {"keys=Foo,bar&version=v", 200, "foo-b"},
      {"keys=bar,foo&version=v", 200, "bar"},
      {"keys=foo-a,bar&version=v", 200, "foo-a"},
      {"keys=nothing,fo&version=v", 200, "foo-b"},
      {"keys=&version=v", 200, "bar"},
      {"version=v", 200, "bar"},
      {"keys=foo-d&version=v", 204, ""},
      {"keys=foo-d&version=w", 200, "foo-d"},
      {"keys=foo-newest&version=v", 204, ""},
      {"keys=foo&version=x", 204, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto resp = s.find(c.query);
    EXPECT_EQ(resp.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(nlohmann::json::parse(resp.body).at("cacheKey"), c.key);
    } else {
      // A miss answers 204 with an empty body.
      EXPECT_EQ(resp.body, "");
    }
  }
}

TEST(CacheServer, LookupDropsEntriesWhoseArchiveIsGone) {
  CacheServer s("missing");
  std::uint64_t older = s.store("k", "v", "old");
  s.advance(std::chrono::seconds(5));
  std::uint64_t newer = s.store("k", "v", "new");
  // The newer record stays while its archive file goes.
  fs::remove(s.handler->storage().filename(newer));

  // The lookup meets the newer entry first, finds its archive gone, deletes the record and answers
  // a miss instead of falling back to the older entry in the same request.
  EXPECT_EQ(s.find("keys=k&version=v").status, 204);
  auto db = s.handler->openDB();
  ASSERT_TRUE(db);
  EXPECT_TRUE(Is((*db)->Get(std::to_string(newer)).error(), ErrNotFound));
  // Releases the connection so that it returns to the handler's idle pool before the next request.
  db->reset();
  // With the broken record gone, the same query now reaches the older entry.
  auto resp = s.find("keys=k&version=v");
  EXPECT_EQ(resp.status, 200);
  EXPECT_NE(resp.body.find("/artifacts/" + std::to_string(older) + "?sig="), std::string::npos);
}

TEST(CacheServer, OnlyDownloadsRefreshTheTimeOfLastUse) {
  CacheServer s("usedat");
  std::uint64_t id = s.store("k", "v", "data");
  std::int64_t before = s.record(id).UsedAt;
  s.advance(std::chrono::seconds(100));
  EXPECT_EQ(s.find("keys=k&version=v").status, 200);
  // A lookup alone leaves UsedAt at its reservation time.
  EXPECT_EQ(s.record(id).UsedAt, before);
  ASSERT_TRUE(support::http::testing::Get(s.archive(id)));
  // The download stamps UsedAt with the moved clock: the time before plus the 100 seconds
  // advanced.
  EXPECT_EQ(s.record(id).UsedAt, before + 100);
}

TEST(CacheServer, AnswersErrorsWithStatusAndMessage) {
  CacheServer s("errors");
  // The announced size of 1000 is what the 999-byte chunk later fails against.
  std::uint64_t id = s.reserve("k", "v", 1000);
  std::string path = "/caches/" + std::to_string(id);
  struct Case {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string answer;
  };
  // Messages follow Go's strconv and json wording. The oversized id exceeds int64. /artifacts/abc
  // carries no signature and is refused before its id matters. A valid signature for id 99 reaches
  // the router's 404 because no entry exists, and /artifacts/99 with a bearer token but no
  // signature is 401, since downloads only check signatures. A range starting with '-' splits at
  // its first dash, leaving an empty start. Of the three huge ranges, two parse but their length
  // or end+1 passes 9223372036854775807, the largest int64, and the third does not parse at all. A
  // trailing slash redirects with 301 and keeps the query.
  const Case cases[] = {
      {"PATCH",
       "/caches/abc",
       "x",
       {{"Content-Range", "bytes 0-0/1"}},
       400,
       R"({"error":"strconv.ParseInt: parsing \"abc\": invalid syntax"})"},
      {"POST",
       "/caches/99999999999999999999",
       "",
       {},
       400,
       R"({"error":"strconv.ParseInt: parsing \"99999999999999999999\": value out of range"})"},
      {"GET", "/artifacts/abc", "", {}, 401, R"({"error":"unauthorized"})"},
      {"GET", s.archive(99).substr(s.url("").size()), "", {}, 404, "404 page not found\n"},
      {"PATCH", "/caches/99", "x", {{"Content-Range", "bytes 0-0/1"}}, 400, R"({"error":"cache 99: not reserved"})"},
      {"POST", "/caches/99", "", {}, 400, R"({"error":"cache 99: not reserved"})"},
      {"GET", "/artifacts/99", "", {}, 401, R"({"error":"unauthorized"})"},
      {"PATCH", path, "x", {}, 400, R"({"error":"parse \"\": strconv.ParseInt: parsing \"\": invalid syntax"})"},
      {"PATCH",
       path,
       "x",
       {{"Content-Range", "bytes 0-abc/100"}},
       400,
       R"({"error":"parse \"0-abc\": strconv.ParseInt: parsing \"abc\": invalid syntax"})"},
      // Ranges whose length or end does not fit a 64-bit number.
      {"PATCH",
       path,
       "x",
       {{"Content-Range", "bytes 0-9223372036854775807/*"}},
       400,
       R"({"error":"Content-Range \"bytes 0-9223372036854775807/*\": not a range of bytes"})"},
      {"PATCH",
       path,
       "x",
       {{"Content-Range", "bytes 5-9223372036854775807/*"}},
       400,
       R"({"error":"Content-Range \"bytes 5-9223372036854775807/*\": not a range of bytes"})"},
      {"PATCH",
       path,
       "x",
       {{"Content-Range", "bytes 0-9223372036854775808/*"}},
       400,
       R"({"error":"parse \"0-9223372036854775808\": strconv.ParseInt: parsing \"9223372036854775808\": value out of range"})"},
      {"PATCH",
       path,
       "x",
       {{"Content-Range", "bytes -1-3/*"}},
       400,
       R"({"error":"parse \"-1-3\": strconv.ParseInt: parsing \"\": invalid syntax"})"},
      {"POST", "/caches", "", {}, 400, R"({"error":"EOF"})"},
      {"POST",
       "/caches",
       "[1]",
       {},
       400,
       R"({"error":"json: cannot unmarshal array into Go value of type artifactcache.Request"})"},
      {"POST",
       "/caches",
       R"({"key":5})",
       {},
       400,
       R"({"error":"json: cannot unmarshal number into Go struct field Request.key of type string"})"},
      {"POST", "/clean", "", {}, 200, "{}"},
      {"DELETE", "/caches/1", "", {}, 405, "Method Not Allowed\n"},
      {"GET",
       "/cache/?keys=a",
       "",
       {},
       301,
       "<a href=\"/_apis/artifactcache/cache?keys=a\">Moved Permanently</a>.\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto resp = s.call(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.answer);
  }
  // The 405 answer lists the methods of the /caches/{id} path.
  EXPECT_EQ(s.call("DELETE", "/caches/1").header.Get("Allow"), "OPTIONS, PATCH, POST");
  // Failed requests are logged at error level with the method, path and message.
  EXPECT_NE(s.logs->str().find("level=error msg=\"POST /_apis/artifactcache/caches/99: cache 99: not reserved\""),
            std::string::npos);

  // A commit whose chunks do not add up to the announced size fails and
  // leaves the entry incomplete, without chunks.
  ASSERT_EQ(s.upload(id, "bytes 0-998/1000", std::string(999, 'x')), 200);
  // 999 bytes against the announced 1000 fails the size check at commit time.
  auto broken = s.call("POST", path);
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, R"({"error":"broken file: 999 != 1000"})");
  EXPECT_FALSE(s.record(id).Complete);
  EXPECT_FALSE(fs::exists(s.handler->storage().filename(id)));
  // The failed commit deleted the chunks, so a second commit fails on the missing chunk directory,
  // not on size.
  auto noChunks = s.call("POST", path);
  EXPECT_EQ(noChunks.status, 500);
  EXPECT_NE(noChunks.body.find("no such file or directory"), std::string::npos);
}

TEST(CacheServer, ReservationsReadTheBodyLoosely) {
  CacheServer s("reserve");
  // Field names are matched without regard to case (KEY, Version, cachesize), unknown fields are
  // ignored, and the key is lowercased, non-ASCII letters included.
  auto resp = s.call("POST", "/caches", R"({"KEY":"Ünïcode-Key","Version":"v","cachesize":0,"other":[1]})");
  ASSERT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, R"({"cacheId":1})");
  Cache c = s.record(1);
  EXPECT_EQ(c.Key, "ünïcode-key");
  EXPECT_EQ(c.Version, "v");
  // A cacheSize of 0 is stored as -1, meaning no announced size.
  EXPECT_EQ(c.Size, -1);
  EXPECT_EQ(c.CreatedAt, s.unixNow());
  EXPECT_EQ(c.UsedAt, s.unixNow());
  // The same key and version may be reserved again; a new id is issued, not the first one.
  EXPECT_EQ(s.reserve("ünïcode-key", "v"), 2u);

  // Without an announced size any total commits, an empty one too.
  EXPECT_EQ(s.upload(1, "bytes 0-2/*", "abc"), 200);
  EXPECT_EQ(s.commit(1), 200);
  // With no announced size, the stored size is what the chunks held: 3 bytes from "abc".
  EXPECT_EQ(s.record(1).Size, 3);
  // A chunk must hold the bytes of its range.
  EXPECT_EQ(s.upload(2, "bytes 0-0/*", ""), 400);
}

TEST(CacheServer, FailedChunkWriteKeepsTheTimeOfLastUse) {
  CacheServer s("chunkfail");
  std::uint64_t id = s.reserve("k", "v");
  // A plain file in the place of the chunk directory makes the chunk write fail with 500.
  testfixtures::WriteFile(s.handler->storage().tempDir(id), "in the way");
  s.advance(std::chrono::seconds(30));
  EXPECT_EQ(s.upload(id, "bytes 0-0/1", "x"), 500);
  // The failed write did not touch UsedAt, which still shows the reservation time, 30 seconds
  // before now.
  EXPECT_EQ(s.record(id).UsedAt, s.unixNow() - 30);
}

TEST(CacheServer, WritesFailWhenTheIndexStaysLockedAndLookupsGoOn) {
  // The 150 ms lock timeout keeps the blocked reservation short.
  CacheServer s("locked", nullptr, std::chrono::milliseconds(150));
  std::latch holding(1), release(1);
  std::thread writer([&] {
    auto db = s.handler->openDB();
    ASSERT_TRUE(db);
    // Batch holds a write transaction open until release is counted down. The insert's own error
    // is returned, so EXPECT_FALSE below confirms that the held record was committed.
    Error err = (*db)->Batch([&]() -> Error {
      Cache c{0, "held", "v", 1, false, 0, 0};
      Error insert = (*db)->Insert(c);
      holding.count_down();
      release.wait();
      return insert;
    });
    EXPECT_FALSE(err);
  });
  holding.wait();
  // The reservation needs the write lock, waits the 150 ms and answers 500 "timeout".
  auto resp = s.call("POST", "/caches", R"({"key":"k","version":"v"})");
  EXPECT_EQ(resp.status, 500);
  EXPECT_EQ(resp.body, R"({"error":"timeout"})");
  // The lookup still runs while the writer holds its lock, and finds nothing.
  EXPECT_EQ(s.find("keys=k&version=v").status, 204);
  release.count_down();
  writer.join();
  // The held record took id 1 once its batch committed, so this reservation gets 2.
  EXPECT_EQ(s.reserve("k", "v"), 2u);
}

TEST(CacheServer, UploadsToDifferentCachesRunSideBySide) {
  CacheServer s("parallel");
  constexpr int kChunks = 4;
  constexpr std::size_t kChunk = 1 << 20;
  // Both threads reserve before either uploads, so their chunk writes overlap in time.
  std::latch start(2);
  auto work = [&](char fill, std::uint64_t* id) {
    *id = s.reserve(std::string("key-") + fill, "v", kChunks * kChunk);
    start.arrive_and_wait();
    for (int i = 0; i < kChunks; ++i) {
      std::string range = "bytes " + std::to_string(i * kChunk) + "-" + std::to_string((i + 1) * kChunk - 1) + "/*";
      // Each chunk has its own fill: 'a' to 'd' for one entry and 'k' to 'n' for the other. Any
      // chunk landing in the wrong archive or at the wrong offset changes the byte checked below.
      EXPECT_EQ(s.upload(*id, range, std::string(kChunk, static_cast<char>(fill + i))), 200);
    }
    EXPECT_EQ(s.commit(*id), 200);
  };
  std::uint64_t a = 0, b = 0;
  std::thread ta(work, 'a', &a), tb(work, 'k', &b);
  ta.join();
  tb.join();
  for (auto [id, fill] : {std::pair{a, 'a'}, std::pair{b, 'k'}}) {
    auto resp = support::http::testing::Get(s.archive(id));
    ASSERT_TRUE(resp);
    ASSERT_EQ(resp->body.size(), kChunks * kChunk);
    for (int i = 0; i < kChunks; ++i) EXPECT_EQ(resp->body[i * kChunk + 7], static_cast<char>(fill + i));
  }
}

TEST(CacheServer, AnswersOnlyJobsWithTheirToken) {
  CacheServer s("tokens");
  std::uint64_t id = s.store("k", "v", "secret data");
  const std::pair<std::string, std::string> routes[] = {{"GET", "/cache?keys=k&version=v"},
                                                        {"POST", "/caches"},
                                                        {"PATCH", "/caches/1"},
                                                        {"POST", "/caches/1"},
                                                        {"POST", "/clean"}};
  for (const auto& [method, path] : routes) {
    // Four refusals are checked: a missing header, an unknown token, the scheme with no token, and
    // a Basic scheme. Each must answer the same 401 body, and the stored data must not leak.
    for (std::string auth : {"", "Bearer wrong", "Bearer", "Basic am9iLXRva2Vu"}) {
      SCOPED_TRACE(method + " " + path + " [" + auth + "]");
      auto resp = support::http::testing::Do({.method = method,
                                              .url = s.url(path),
                                              .headers = {{"Authorization", auth}},
                                              .body = method == "GET" ? "" : "{}",
                                              .hasBody = method != "GET"});
      ASSERT_TRUE(resp);
      EXPECT_EQ(resp->status, 401);
      EXPECT_EQ(resp->body, R"({"error":"unauthorized"})");
    }
  }
  // The archive download carries no token: its location is signed instead.
  std::string location = s.archive(id);
  std::string unsigned_ = location.substr(0, location.find('?'));
  // The forgeries are: no signature, an empty one, 64 zeros, and the genuine signature of id 1
  // placed on id 2. The last shows that a signature is bound to its id.
  for (std::string forged : {unsigned_, unsigned_ + "?sig=", unsigned_ + "?sig=" + std::string(64, '0'),
                             s.url("/artifacts/2") + location.substr(location.find('?'))}) {
    SCOPED_TRACE(forged);
    auto resp = support::http::testing::Get(forged);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 401);
    EXPECT_EQ(resp->body.find("secret"), std::string::npos);
  }
  EXPECT_EQ(support::http::testing::Get(location)->body, "secret data");
  // Strangers may send refusals as fast as they like: the log says the
  // first few in full.
  std::string logs = s.logs->str();
  // The loop above sent 20 refused requests and the forgeries 4 more, yet the throttle writes only
  // 5 of them in full.
  std::size_t said = 0;
  for (std::size_t at = 0; (at = logs.find("refused a request from", at)) != std::string::npos; ++at) ++said;
  EXPECT_EQ(said, 5u) << logs.substr(0, 3000);
  // A job's token stops working when the job ends; another job's works.
  s.handler->Tokens()->Add("second-job");
  s.handler->RemoveToken(kToken);
  EXPECT_EQ(s.find("keys=k&version=v").status, 401);
  auto other = support::http::testing::Do(
      {.url = s.url("/cache?keys=k&version=v"), .headers = {{"Authorization", "bearer second-job"}}});
  EXPECT_EQ(other->status, 200);
  EXPECT_EQ(other->body.find("attacker"), std::string::npos);
  // A foreign Host header must not appear in the archive location; the location is built from
  // ExternalURL.
  auto host =
      support::http::testing::Do({.url = s.url("/cache?keys=k&version=v"),
                                  .headers = {{"Authorization", "Bearer second-job"}, {"Host", "attacker.example"}}});
  EXPECT_EQ(host->body.find("attacker"), std::string::npos);
  EXPECT_NE(host->body.find(s.handler->ExternalURL()), std::string::npos);
}

TEST(CacheServer, ListensOnlyOnTheAdvertisedAddress) {
  CacheServer s("bind");
  std::string url = s.handler->ExternalURL();
  std::string port = url.substr(url.rfind(':') + 1);
  // 127.0.0.2 is this machine too, but not the address the server gave.
  EXPECT_FALSE(support::http::testing::Get("http://127.0.0.2:" + port + "/_apis/artifactcache/cache"));
  EXPECT_TRUE(support::http::testing::Get(url + "/_apis/artifactcache/cache"));
}

TEST(CacheServer, ListensOnAllInterfacesForAnAddressOfAnotherMachine) {
  testfixtures::TempDir dir("artifactcache-nat");
  // An address of the documentation range stands for a NAT address.
  auto h = StartHandler(dir.string(), "192.0.2.10", 0, std::nullopt);
  ASSERT_TRUE(h) << h.error().Message();
  std::string url = (*h)->ExternalURL();
  ASSERT_TRUE(url.starts_with("http://192.0.2.10:")) << url;
  std::string local =
      "http://127.0.0.1:" + url.substr(url.rfind(':') + 1) + "/_apis/artifactcache/cache?keys=k&version=v";
  // The default Access::Token with the server's own token set refuses the request until a token is
  // added.
  auto refused = support::http::testing::Get(local);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  (*h)->AddToken(kToken);
  auto answered =
      support::http::testing::Do({.url = local, .headers = {{"Authorization", std::string("Bearer ") + kToken}}});
  ASSERT_TRUE(answered);
  // Once authorized, the empty index answers the lookup with 204.
  EXPECT_EQ(answered->status, 204);
  // The handler is destroyed before the temporary directory goes away.
  h->reset();
}

TEST(CacheServer, CommitWaitsForChunksInFlightAndRefusesLaterOnes) {
  CacheServer s("inflight");
  std::uint64_t id = s.reserve("k", "v", 4);
  std::string url = s.handler->ExternalURL();
  auto conn = support::http::testing::Connect(static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1))));
  ASSERT_TRUE(conn);
  std::string head = "PATCH /_apis/artifactcache/caches/" + std::to_string(id) +
                     " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + kToken +
                     "\r\nContent-Range: bytes 0-3/4\r\nContent-Length: 4\r\n\r\n01";
  // The head announces 4 bytes but only "01" is sent, leaving the chunk write open inside the
  // server.
  ASSERT_EQ(::write(*conn, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  // Wait until the chunk's write has begun: the archive's file appears.
  for (int i = 0; i < 500 && !fs::exists(s.handler->storage().partialName(id)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The partial file appearing above shows the chunk's write has begun; the loop waits at most
  // about a second for it.
  std::atomic<int> committed{0};
  std::thread committer([&] { committed = s.commit(id); });
  // 200 ms with the counter still at 0 means the commit is waiting on the open chunk.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(committed.load(), 0) << "the commit did not wait for the chunk";
  // The rest of the body ends the chunk, after which the commit proceeds and both requests answer
  // 200.
  ASSERT_EQ(::write(*conn, "23", 2), 2);
  committer.join();
  EXPECT_EQ(committed.load(), 200);
  char answer[256] = {};
  ASSERT_GT(::read(*conn, answer, sizeof answer - 1), 0);
  EXPECT_TRUE(std::string(answer).starts_with("HTTP/1.1 200")) << answer;
  ::close(*conn);
  auto hit = s.find("keys=k&version=v");
  ASSERT_EQ(hit.status, 200);
  EXPECT_EQ(support::http::testing::Get(nlohmann::json::parse(hit.body).at("archiveLocation"))->body, "0123");
  // Once complete, the entry refuses chunks with 400, and the archive keeps its bytes.
  auto late = s.call("PATCH", "/caches/" + std::to_string(id), "xxxx", {{"Content-Range", "bytes 0-3/4"}});
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(support::http::testing::Get(nlohmann::json::parse(hit.body).at("archiveLocation"))->body, "0123");
}

TEST(CacheServer, CommitsOnlyChunksThatJoin) {
  CacheServer s("contiguous");
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> chunks;
    int status;
    std::string answer;
  };
  // The gap and late-start cases name the first missing bytes, and an overlap names the chunk that
  // runs into an earlier one. A retried range counts once, with its last bytes.
  const Case cases[] = {
      {"gap",
       {{"bytes 0-3/*", "abcd"}, {"bytes 6-7/*", "gh"}},
       400,
       R"({"error":"chunks do not join: no bytes 4 to 5 were uploaded"})"},
      {"overlap",
       {{"bytes 0-3/*", "abcd"}, {"bytes 2-5/*", "cdef"}},
       400,
       R"({"error":"chunks do not join: the chunk at 2 overlaps bytes up to 3"})"},
      {"late start", {{"bytes 2-3/*", "cd"}}, 400, R"({"error":"chunks do not join: no bytes 0 to 1 were uploaded"})"},
      {"retried", {{"bytes 0-3/*", "abcd"}, {"bytes 4-5/*", "ef"}, {"bytes 4-5/*", "EF"}}, 200, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t id = s.reserve(c.name, "v");
    // Every chunk is accepted on upload; whether the chunks join is only checked at commit.
    for (const auto& [range, data] : c.chunks) EXPECT_EQ(s.upload(id, range, data), 200);
    auto resp = s.call("POST", "/caches/" + std::to_string(id));
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.body, c.answer);
    EXPECT_EQ(s.record(id).Complete, c.status == 200);
    // Only a successful commit produces the archive file.
    EXPECT_EQ(fs::exists(s.handler->storage().filename(id)), c.status == 200);
  }
  // The retried case is the fourth reservation here, so its id is 4; its second try "EF" replaced
  // "ef".
  EXPECT_EQ(support::http::testing::Get(s.archive(4))->body, "abcdEF");

  // A chunk must hold exactly the bytes of its range.
  std::uint64_t id = s.reserve("short", "v");
  // A body shorter than its range is refused and names the range's length, here 10 bytes for 0-9.
  auto resp = s.call("PATCH", "/caches/" + std::to_string(id), "abc", {{"Content-Range", "bytes 0-9/*"}});
  EXPECT_EQ(resp.status, 400);
  EXPECT_EQ(resp.body, R"({"error":"chunk at 0: the body does not hold the 10 bytes of its range"})");
  // An end before the start, and a negative start, are refused too.
  EXPECT_EQ(s.upload(id, "bytes 5-2/*", "x"), 400);
  EXPECT_EQ(s.upload(id, "bytes -1-2/*", "xxxx"), 400);
  // None of the refused chunks left a chunk file at offset 0.
  EXPECT_FALSE(fs::exists(s.handler->storage().tempName(id, 0)));
}

// How many bytes of the file the disk holds (holes hold none).
std::int64_t allocated(const std::string& path) {
  struct stat st {};
  // st_blocks counts 512-byte units, so holes add nothing. A missing file counts as 0, which lets
  // the callers' loops wait for the file to appear.
  return ::stat(path.c_str(), &st) == 0 ? st.st_blocks * 512LL : 0;
}

// A client retries a chunk once it gave up on its first try, which the
// server may still be reading: the retry waits for that try to end, and
// what the abandoned try wrote and leaves behind does not reach the retry's
// bytes.
TEST(CacheServer, ARetryWaitsForTheCutTryOfItsRange) {
  CacheServer s("cut retry");
  const std::size_t size = 3 << 20;
  std::string first(size, 'a'), retry(size, 'b');
  std::string range = "bytes 0-" + std::to_string(size - 1) + "/*";
  std::uint64_t id = s.reserve("cut", "v", static_cast<std::int64_t>(size));
  // The cut try announces the whole 3 MiB, then sends half.
  int cut = s.beginUpload(id, range, size);
  CacheServer::sendAll(cut, std::string_view(first).substr(0, size / 2));
  // Waits, for at most 5 s, until the server has put at least 1 MiB of the first try on disk.
  for (int i = 0; i < 1000 && allocated(s.handler->storage().partialName(id)) < (1 << 20); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::atomic<int> retried{0};
  std::thread retrier([&] { retried = s.upload(id, range, retry); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // After 300 ms the retry must still be waiting for the first try of its range.
  EXPECT_EQ(retried.load(), 0) << "the retry did not wait for the try it repeats";
  ::close(cut);
  retrier.join();
  EXPECT_EQ(retried.load(), 200);
  EXPECT_EQ(s.commit(id), 200);
  std::string got = s.download(id);
  EXPECT_EQ(got.size(), size);
  // On a mismatch, the offset of the first differing byte is printed.
  EXPECT_TRUE(got == retry) << "first difference at " << std::ranges::mismatch(got, retry).in1 - got.begin();
}

// Two uploads of one range at once take turns, whole: the archive holds
// the bytes of the one that came last, none of the other's.
TEST(CacheServer, TwoUploadsOfOneRangeTakeTurns) {
  CacheServer s("one range");
  // The 77 extra bytes keep the size off any round block boundary.
  const std::size_t size = (3 << 20) + 77;
  std::string one(size, '1'), two(size, '2');
  std::string range = "bytes 0-" + std::to_string(size - 1) + "/*";
  std::uint64_t id = s.reserve("turns", "v");
  // This entry is reserved without a size, so only the joined chunks decide its length.
  int first = s.beginUpload(id, range, size);
  CacheServer::sendAll(first, std::string_view(one).substr(0, size / 2));
  for (int i = 0; i < 1000 && allocated(s.handler->storage().partialName(id)) < (1 << 20); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::atomic<int> second{0};
  // The second upload of the same range starts while the first is half sent, and has to wait.
  std::thread other([&] { second = s.upload(id, range, two); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The first upload finishes and is answered; only then does the second write, so its bytes are
  // the ones that remain.
  CacheServer::sendAll(first, std::string_view(one).substr(size / 2));
  std::string answer = CacheServer::answerHead(first);
  ::close(first);
  other.join();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_EQ(second.load(), 200);
  EXPECT_EQ(s.commit(id), 200);
  EXPECT_TRUE(s.download(id) == two);

  // One that waits past the bound is refused, and the range is whole.
  CacheServer quick("range busy", nullptr, std::chrono::milliseconds(5000), std::chrono::milliseconds(200));
  // This server's rangeWait is 200 ms, so a waiting upload is refused quickly.
  std::uint64_t busy = quick.reserve("busy", "v", 8);
  int holder = quick.beginUpload(busy, "bytes 0-7/*", 8);
  CacheServer::sendAll(holder, "abcd");
  for (int i = 0; i < 1000 && !fs::exists(quick.handler->storage().partialName(busy)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Bytes 4 to 7 share bytes with the held 0-7 range, and that overlap is enough to wait for it
  // and, after 200 ms, to answer 409.
  auto refused = quick.call("PATCH", "/caches/" + std::to_string(busy), "wxyz", {{"Content-Range", "bytes 4-7/*"}});
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, R"({"error":"cache 1 \"busy\": bytes 4 to 7 are being uploaded by another request"})");
  // The holder's range stays whole: after the refusal, its remaining bytes complete "abcdefgh".
  CacheServer::sendAll(holder, "efgh");
  EXPECT_TRUE(CacheServer::answerHead(holder).starts_with("HTTP/1.1 200"));
  ::close(holder);
  EXPECT_EQ(quick.commit(busy), 200);
  EXPECT_EQ(quick.download(busy), "abcdefgh");
}

// A chunk counts only while its bytes are its own: an upload that fails
// over part of a stored chunk takes that chunk with it, and the commit
// refuses what is left until the chunk comes again. A commit's own size
// ({"size": N}) must be covered too.
TEST(CacheServer, CommitsOnlyRangesThatAreWhole) {
  CacheServer s("whole ranges");
  const std::size_t mib = 1 << 20;
  std::string a(2 * mib, 'a'), b(2 * mib, 'b');
  std::uint64_t id = s.reserve("damaged", "v");
  EXPECT_EQ(s.upload(id, "bytes 0-" + std::to_string(2 * mib - 1) + "/*", a), 200);
  EXPECT_EQ(s.upload(id, "bytes " + std::to_string(2 * mib) + "-" + std::to_string(4 * mib - 1) + "/*", b), 200);
  // Cut after a block over the second half of the first chunk.
  int cut = s.beginUpload(id, "bytes " + std::to_string(mib) + "-" + std::to_string(3 * mib - 1) + "/*", 2 * mib);
  // The cut upload covers 1 MiB to 3 MiB and sends 1.5 MiB of X, so it overwrites bytes 1 MiB to
  // 2.5 MiB, across both stored chunks.
  CacheServer::sendAll(cut, std::string(mib + mib / 2, 'X'));
  // Waits until 2.5 MiB are on disk, so the X bytes have been written before the connection is
  // cut.
  for (int i = 0; i < 1000 && allocated(s.handler->storage().partialName(id)) < 5 * std::int64_t(mib) / 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::close(cut);
  // The cut upload has ended once the chunk it damaged is forgotten.
  for (int i = 0; i < 2000 && fs::exists(s.handler->storage().tempName(id, 0)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The chunk at 0 was dropped, so the commit names its range: 0 to 2 MiB minus one, 2097151.
  auto refused = s.call("POST", "/caches/" + std::to_string(id));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"chunks do not join: no bytes 0 to 2097151 were uploaded"})");
  // Uploading both chunks again restores whole ranges, and the commit then succeeds.
  EXPECT_EQ(s.upload(id, "bytes 0-" + std::to_string(2 * mib - 1) + "/*", a), 200);
  EXPECT_EQ(s.upload(id, "bytes " + std::to_string(2 * mib) + "-" + std::to_string(4 * mib - 1) + "/*", b), 200);
  EXPECT_EQ(s.commit(id), 200);
  EXPECT_TRUE(s.download(id) == a + b);

  // Reserved without a size, committed with one: the tail never came.
  std::uint64_t shortOne = s.reserve("short", "v");
  // Reserved without a size, then committed with {"size":8} although only 4 bytes came: the commit
  // fails with 500 and the entry stays incomplete.
  EXPECT_EQ(s.upload(shortOne, "bytes 0-3/*", "abcd"), 200);
  auto broken = s.call("POST", "/caches/" + std::to_string(shortOne), R"({"size":8})");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, R"({"error":"broken file: 4 != 8"})");
  EXPECT_FALSE(s.record(shortOne).Complete);
  std::uint64_t sized = s.reserve("sized", "v", 4);
  EXPECT_EQ(s.upload(sized, "bytes 0-3/*", "abcd"), 200);
  // A size given as a string is refused with 400, and a size differing from the reserved 4 is
  // refused with its own message. Only the matching size commits.
  EXPECT_EQ(s.call("POST", "/caches/" + std::to_string(sized), R"({"size":"4"})").status, 400);
  auto differs = s.call("POST", "/caches/" + std::to_string(sized), R"({"size":5})");
  EXPECT_EQ(differs.status, 400);
  EXPECT_EQ(differs.body, R"({"error":"cache 3 \"sized\": commit size 5 differs from the reserved 4"})");
  EXPECT_EQ(s.call("POST", "/caches/" + std::to_string(sized), R"({"size":4})").status, 200);
  EXPECT_EQ(s.download(sized), "abcd");
  // Once no write runs, the store keeps no write buffer.
  EXPECT_EQ(s.handler->storage().keptBuffers(), 0u);
}

// The archive is synced while its chunks arrive. The kernel reports a
// failed write-back only once, so a failed sync fails the commit; the
// upload may then be made again.
TEST(CacheServer, SyncFailureWhileChunksArriveFailsTheCommit) {
  CacheServer s("early sync");
  std::string data((17 << 20) + 5, 'a');
  std::string range = "bytes 0-" + std::to_string(data.size() - 1) + "/*";
  std::uint64_t id = s.reserve("synced", "v", static_cast<std::int64_t>(data.size()));
  std::atomic<int> syncs{0};
  // The hook is process-wide. It fails the first early sync with EIO and lets every later one
  // pass.
  testing::SetEarlySyncHook([&](std::uint64_t) { return ++syncs == 1 ? EIO : 0; });
  // The upload still succeeds; the failed sync only surfaces at commit.
  EXPECT_EQ(s.upload(id, range, data), 200);
  auto commit = s.call("POST", "/caches/" + std::to_string(id));
  EXPECT_GE(syncs.load(), 1);
  EXPECT_EQ(commit.status, 500);
  EXPECT_NE(commit.body.find("input/output error"), std::string::npos) << commit.body;
  EXPECT_FALSE(s.record(id).Complete);
  EXPECT_FALSE(fs::exists(s.handler->storage().filename(id)));

  // The upload and commit succeed a second time, since the hook now returns 0.
  EXPECT_EQ(s.upload(id, range, data), 200);
  EXPECT_EQ(s.commit(id), 200);
  // Cleared so that later tests in the process sync normally.
  testing::SetEarlySyncHook(nullptr);
  EXPECT_EQ(support::http::testing::Get(s.archive(id))->body.size(), data.size());
}

// Uploads and commits 8 MiB under a file size limit of 3 MiB, and prints
// what the server answered.
void uploadPastTheFileSizeLimit() {
  // Held in an optional so it can be destroyed before std::exit.
  std::optional<CacheServer> server(std::in_place, "file size limit");
  CacheServer& s = *server;
  std::string data(8 << 20, 'z');
  std::uint64_t id = s.reserve("limited", "v", static_cast<std::int64_t>(data.size()));
  ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is set, at 3 MiB. SIGXFSZ is ignored beforehand, so a write past the limit
  // fails with EFBIG instead of ending the process.
  rlimit limit{.rlim_cur = 3 << 20, .rlim_max = RLIM_INFINITY};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  auto upload = s.call("PATCH", "/caches/" + std::to_string(id), data,
                       {{"Content-Range", "bytes 0-" + std::to_string(data.size() - 1) + "/*"}});
  // What the failed chunk wrote takes no room on the disk.
  struct stat st {};
  // The blocks the partial file holds after the failed chunk, or 0 when there is no partial file.
  long long held = ::stat(s.handler->storage().partialName(id).c_str(), &st) == 0 ? st.st_blocks * 512LL : 0;
  int commit = s.commit(id);
  const int complete = static_cast<int>(s.record(id).Complete);
  server.reset();  // std::exit runs no destructors: the server and its directory go first
  // The result goes to stderr, where EXPECT_EXIT matches the regular expression.
  std::fprintf(stderr, "upload %d %s held %lld commit %d complete %d\n", upload.status, upload.body.c_str(), held,
               commit, complete);
  std::exit(0);
}

// A write that fails in the middle of a chunk's body (at the file size
// limit here) is the upload's error while the rest of the body is still
// arriving; the entry cannot be committed from what got written. Run in a
// child process of its own, which alone has the limit.
TEST(CacheServerDeathTest, AWriteFailingMidChunkIsTheUploadsError) {
  // The threadsafe style runs the child as a fresh run of the test binary, so the limit and the
  // ignored signal exist only there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The upload must fail with "file too large" and hold no disk blocks. The commit must fail with
  // any 4xx or 5xx status, and the entry must stay incomplete.
  EXPECT_EXIT(uploadPastTheFileSizeLimit(), ::testing::ExitedWithCode(0),
              "upload 500 .*file too large.* held 0 commit [45][0-9][0-9] complete 0");
}

// Chunks of several write blocks and odd pieces, at offsets on and off
// the page boundaries, in any order, retried over what an earlier try left.
TEST(CacheServer, JoinsLargeChunksAtAnyOffset) {
  CacheServer s("large chunks");
  std::string data(3 * (1 << 20) + 12345, '\0');
  // Each byte is computed from its index, so a chunk written at the wrong offset changes the
  // archive.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  // The offsets put chunk ends at a page boundary past 1 MiB, 100 bytes beyond it, and at an odd
  // offset past 2 MiB. One piece is only 100 bytes long.
  const std::size_t cuts[] = {0, (1 << 20) + 3 * 4096, (1 << 20) + 3 * 4096 + 100, 2 * (1 << 20) + 777, data.size()};
  auto range = [&](std::size_t i) {
    return "bytes " + std::to_string(cuts[i]) + "-" + std::to_string(cuts[i + 1] - 1) + "/*";
  };
  auto piece = [&](std::size_t i) { return data.substr(cuts[i], cuts[i + 1] - cuts[i]); };
  std::uint64_t id = s.reserve("large", "v", static_cast<std::int64_t>(data.size()));
  // Wrong bytes for the last range go first, and its correct piece later replaces them.
  std::string wrong(cuts[4] - cuts[3], 'x');
  EXPECT_EQ(s.upload(id, range(3), wrong), 200);
  // Pieces arrive out of order: the last, then the second, the first and the third.
  for (std::size_t i : {3, 1, 0, 2}) EXPECT_EQ(s.upload(id, range(i), piece(i)), 200);
  EXPECT_EQ(s.call("POST", "/caches/" + std::to_string(id)).status, 200);
  auto archive = support::http::testing::Get(s.archive(id));
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->body.size(), data.size());
  EXPECT_TRUE(archive->body == data);
}

TEST(CacheServer, ErrorsHoldNoServerPathsAndNameTheLimit) {
  CacheServer s("paths");
  std::uint64_t id = s.reserve("k", "v");
  // Committing with no chunks fails on the missing chunk directory.
  auto resp = s.call("POST", "/caches/" + std::to_string(id));
  EXPECT_EQ(resp.status, 500);
  // The answer names that directory relative to the store ("cache/tmp/<id>"), not under the
  // server's own directory.
  EXPECT_EQ(resp.body.find(s.dir.string()), std::string::npos) << resp.body;
  EXPECT_NE(resp.body.find("cache/tmp/" + std::to_string(id)), std::string::npos) << resp.body;
  // The full path stays in the server's own log.
  EXPECT_NE(s.logs->str().find(s.dir.string() + "/cache/tmp/"), std::string::npos);

  // 2 MiB of spaces exceeds the 64 KiB limit on reservation bodies.
  auto big = s.call("POST", "/caches", std::string(2 << 20, ' '));
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body, R"x({"error":"request body too large: the limit is 65536 bytes (64 KiB)"})x");
}

// A reservation whose header says its body is longer than a reservation
// can be is refused before any of the body is read, and its connection
// closed: a stranger's slow megabyte costs the server nothing.
TEST(CacheServer, RefusesLongReservationsUnread) {
  testfixtures::TempDir tmp("artifactcache-long");
  HandlerOptions options;
  // Open access needs no token, so a raw request reaches the body limit.
  options.access = Access::Open;
  auto h = StartHandler(tmp.path().string(), "127.0.0.1", 0, std::nullopt, options);
  ASSERT_TRUE(h) << h.error().Message();
  auto fd = support::http::testing::Connect((*h)->Port());
  ASSERT_TRUE(fd);
  // Content-Length 1,000,000 exceeds the 65536-byte limit, which can be seen from the head alone.
  std::string head =
      "POST /_apis/artifactcache/caches HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n{\"key\":";
  ASSERT_EQ(::send(*fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // Returns once the server closes the connection, which the Connection: close header announces.
  std::string answer = support::http::testing::ReadToEnd(*fd);
  ::close(*fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with(R"x({"error":"request body too large: the limit is 65536 bytes (64 KiB)"})x")) << answer;
}

// The stand-alone server checks no token, so what frees its places is the
// least rate a body must keep up: 128 bodies that trickle a byte now and
// then are cut off once they fall behind, and an upload that came while
// they held every place waits for one and is served.
TEST(CacheServer, TricklingBodiesHoldNoPlaceForLong) {
  testfixtures::TempDir tmp("artifactcache-trickle");
  HandlerOptions options;
  options.access = Access::Open;
  // A 300 ms stall limit lets the trickling bodies fall behind within seconds.
  options.readBodyTimeout = std::chrono::milliseconds(300);
  auto h = StartHandler(tmp.path().string(), "127.0.0.1", 0, std::nullopt, options);
  ASSERT_TRUE(h) << h.error().Message();
  std::string api = (*h)->ExternalURL() + "/_apis/artifactcache";
  auto port = static_cast<std::uint16_t>(std::stoi(api.substr(api.rfind(':') + 1)));
  auto call = [&](const std::string& method, const std::string& path, std::string body,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto resp = support::http::testing::Do(
        {.method = method, .url = api + path, .headers = headers, .body = std::move(body), .hasBody = true});
    // A transport failure becomes status -1 with its message, so the later EXPECT shows it.
    return resp ? *resp : ClientResponse{.status = -1, .body = resp.error().Message()};
  };
  auto reserve = [&](const std::string& key) {
    auto resp = call("POST", "/caches", R"({"key":")" + key + R"(","version":"v"})");
    return std::to_string(nlohmann::json::parse(resp.body).at("cacheId").get<int>());
  };
  std::string held = reserve("held"), legit = reserve("legit");
  // Every trickler announces a million bytes and sends one.
  std::string head = "PATCH /_apis/artifactcache/caches/" + held +
                     " HTTP/1.1\r\nHost: x\r\nContent-Range: bytes 0-999999/*\r\nContent-Length: 1000000\r\n\r\nx";
  std::vector<int> tricklers;
  for (int i = 0; i < 128; ++i) {
    auto fd = support::http::testing::Connect(port);
    ASSERT_TRUE(fd);
    tricklers.push_back(*fd);
    ASSERT_EQ(::send(*fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  }
  // A byte to each every 50 ms, until the server has ended them all.
  std::atomic<int> open{128};
  // Each round, a socket the server has answered or closed (recv returns data or 0) counts as
  // ended, and so does one where send fails. The others get one more byte. The rounds stop after
  // about 30 s, or once every socket has ended.
  std::thread trickle([&] {
    std::vector<bool> ended(tricklers.size());
    for (int round = 0; round < 600 && open > 0; ++round) {
      for (std::size_t i = 0; i < tricklers.size(); ++i) {
        char c;
        if (ended[i]) continue;
        ssize_t got = ::recv(tricklers[i], &c, 1, MSG_DONTWAIT);
        if (got >= 0 || ::send(tricklers[i], "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
          ended[i] = true;
          --open;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // Sent while the tricklers hold the server; it waits until some are cut off, and must then be
  // served.
  auto uploaded = call("PATCH", "/caches/" + legit, "data", {{"Content-Range", "bytes 0-3/*"}});
  trickle.join();
  for (int fd : tricklers) ::close(fd);
  EXPECT_EQ(uploaded.status, 200) << uploaded.body;
  EXPECT_EQ(open.load(), 0);
  EXPECT_EQ(call("POST", "/caches/" + legit, "").status, 200);
}

TEST(CacheServer, AnswersSeveralRangesWithTheFirst) {
  CacheServer s("ranges");
  std::uint64_t id = s.store("k", "v", "0123456789");
  // A request for several ranges is answered with the first range alone, as one 206 part.
  auto resp = support::http::testing::Do({.url = s.archive(id), .headers = {{"Range", "bytes=2-3,6-8"}}});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 206);
  EXPECT_EQ(resp->body, "23");
  EXPECT_EQ(resp->header.Get("Content-Range"), "bytes 2-3/10");
}

// The files in the directory whose names begin with the prefix.
std::vector<std::string> namesStarting(const fs::path& dir, const std::string& prefix) {
  // Sorted so that the first name is the same on every run.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

TEST(StartHandler, MovesADamagedIndexAsideWithAWarning) {
  struct Case {
    std::string name, damage;
    std::function<void(const fs::path& dir)> spoil;
  } cases[] = {
      {"notadb", "not a database",
       [](const fs::path& dir) { std::ofstream(dir / "bolt.db") << std::string(8192, 'x'); }},
      {"record", "is damaged: record 1:",
       [](const fs::path& dir) {
         {
           // The inner scope closes this connection before sqlite opens the file directly.
           auto db = DB::Open((dir / "bolt.db").string(), std::chrono::seconds(1));
           ASSERT_TRUE(db);
           ASSERT_FALSE((*db)->Batch([&] {
             Cache c{0, "k", "v", 1, true, 0, 0};
             return (*db)->Insert(c);
           }));
         }
         sqlite3* raw = nullptr;
         // Replaces every stored value with text that is not valid JSON, which the start-up check
         // reports as a damaged record 1.
         ASSERT_EQ(sqlite3_open((dir / "bolt.db").c_str(), &raw), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(raw, "UPDATE pairs SET value = CAST('{broken' AS BLOB)", nullptr, nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(raw);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testfixtures::TempDir tmp("artifactcache-damaged-" + c.name);
    const fs::path& dir = tmp.path();
    c.spoil(dir);
    auto logger = std::make_shared<support::log::Logger>();
    auto logs = std::make_shared<support::StringWriter>();
    logger->SetOutput(logs);
    auto h = StartHandler(dir.string(), "127.0.0.1", 0, support::log::Entry(logger));
    ASSERT_TRUE(h) << h.error().Message();
    std::string text = logs->str();
    // The warning names the damaged file, the damage found, and where the file was moved.
    EXPECT_NE(text.find("level=warning msg=\"cache index " + (dir / "bolt.db").string()), std::string::npos) << text;
    EXPECT_NE(text.find(c.damage), std::string::npos) << text;
    auto aside = namesStarting(dir, "bolt.db.damaged-");
    ASSERT_FALSE(aside.empty());
    EXPECT_NE(text.find("moved it to " + (dir / aside[0]).string()), std::string::npos) << text;
    // The fresh index works.
    (*h)->AddToken(kToken);
    auto reserved = support::http::testing::Do({.method = "POST",
                                                .url = (*h)->ExternalURL() + "/_apis/artifactcache/caches",
                                                .headers = {{"Authorization", std::string("Bearer ") + kToken}},
                                                .body = R"({"key":"k","version":"v"})"});
    ASSERT_TRUE(reserved);
    // The fresh index starts its ids again at 1.
    EXPECT_EQ(reserved->body, R"({"cacheId":1})");
    // The handler is destroyed before this case's temporary directory.
    h->reset();
  }
}

TEST(StartHandler, UsesTheHomeCacheDirectoryAndReportsFailures) {
  testfixtures::TempDir tmp("artifactcache-home");
  const fs::path& home = tmp.path();
  const char* oldHome = std::getenv("HOME");
  std::string saved = oldHome ? oldHome : "";
  ::setenv("HOME", home.c_str(), 1);
  {
    // An empty directory resolves under $HOME. Because the address is not local, the server
    // listens on all interfaces while advertising 10.1.2.3.
    auto h = StartHandler(
        "", "10.1.2.3", 0, std::nullopt,
        HandlerOptions{
            .now = nullptr, .lockTimeout = std::chrono::seconds(5), .access = Access::Open, .tokens = nullptr});
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_TRUE(fs::exists(home / ".cache/oxacache/bolt.db"));
    EXPECT_TRUE(fs::is_directory(home / ".cache/oxacache/cache"));
    EXPECT_TRUE((*h)->ExternalURL().starts_with("http://10.1.2.3:"));
  }
  ::unsetenv("HOME");
  // Without HOME, an empty directory cannot resolve, and the start fails with that message.
  auto noHome = StartHandler("", "127.0.0.1", 0, std::nullopt);
  ASSERT_FALSE(noHome);
  EXPECT_EQ(noHome.error().Message(), "$HOME is not defined");
  // HOME is restored only if it was set before; otherwise it stays unset.
  if (oldHome) ::setenv("HOME", saved.c_str(), 1);

  // A regular file given as the directory makes the start fail.
  std::ofstream(home / "file") << "x";
  EXPECT_FALSE(StartHandler((home / "file").string(), "127.0.0.1", 0, std::nullopt));

  auto first = StartHandler((home / "a").string(), "127.0.0.1", 0, std::nullopt);
  ASSERT_TRUE(first);
  std::string url = (*first)->ExternalURL();
  auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  // Asking for the port the first handler holds fails with the system's "address already in use".
  auto taken = StartHandler((home / "b").string(), "127.0.0.1", port, std::nullopt);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().Message().find("address already in use"), std::string::npos);
}

// Seeds records straight into the index before the server starts.
void seed(const std::string& dir, std::vector<Cache> records) {
  // Opened directly, with no server running yet.
  auto db = DB::Open(dir + "/bolt.db", std::chrono::seconds(1));
  ASSERT_TRUE(db) << db.error().Message();
  // Each record is written by Insert then Update. Ids come out 1 to 12 in list order, as the
  // expected survivors and log lines below show.
  for (Cache& c : records) {
    ASSERT_FALSE((*db)->Insert(c));
    ASSERT_FALSE((*db)->Update(c));
  }
}

// The keys of every record, in the index's order; it assumes the index opens.
std::vector<std::string> keysLeft(CacheServer& s) {
  auto db = s.handler->openDB();
  auto all = (*db)->Find([](const Cache&) { return true; });
  std::vector<std::string> out;
  for (const Cache& c : *all) out.push_back(c.Key);
  return out;
}

TEST(CacheGC, RemovesAbandonedIdleOldAndSupersededEntries) {
  // The records are dated against the real clock, which the fixture's clock also starts from.
  std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  constexpr std::int64_t kMin = 60, kHour = 3600, kDay = 86400;
  // Fields are ID, key, version, size, complete, time of last use, time of creation. The
  // collection at start removes ids 1 (incomplete and unused for 6 minutes), 3 (unused for 8
  // days), 4 (created 31 days ago although used a minute ago), 5 and 6 (older duplicates) and 8
  // (an older duplicate unused for 10 minutes).
  CacheServer s("gc", [&](const std::string& dir) {
    seed(dir, {
                  {0, "abandoned", "v", -1, false, now - 6 * kMin, now - 6 * kMin},
                  {0, "uploading", "v", -1, false, now - 4 * kMin, now - 10 * kMin},
                  {0, "idle", "v", 5, true, now - 8 * kDay, now - 9 * kDay},
                  {0, "ancient", "v", 5, true, now - kMin, now - 31 * kDay},
                  {0, "dup", "v", 5, true, now - 10 * kMin, now - 3 * kHour},
                  {0, "dup", "v", 5, true, now - 10 * kMin, now - 2 * kHour},
                  {0, "dup", "v", 5, true, now - 10 * kMin, now - 1 * kHour},
                  {0, "used", "v", 5, true, now - 10 * kMin, now - 3 * kHour},
                  {0, "used", "v", 5, true, now - 2 * kMin, now - 2 * kHour},
                  {0, "used", "v", 5, true, now - 10 * kMin, now - 1 * kHour},
                  {0, "lone", "v", 5, true, now - 10 * kMin, now - 3 * kHour},
                  {0, "lone", "v", -1, false, now - 1 * kMin, now - 1 * kMin},
              });
    // Archive files for two of the entries that go.
    Storage st = *Storage::NewStorage(dir + "/cache");
    // An archive for id 3 and a chunk for id 1, both entries that go, so their files must go with
    // them.
    fs::create_directories(fs::path(st.filename(3)).parent_path());
    std::ofstream(st.filename(3)) << "idle";
    fs::create_directories(st.tempDir(1));
    std::ofstream(st.tempName(1, 0)) << "chunk";
    // Files of ids that no record has (a crash, a lost index), and files
    // of the store that belong to no id, which stay.
    for (std::uint64_t orphan : {40u, 300u}) {
      // Ids 40 and 300 have no record, so every file of theirs is swept.
      fs::create_directories(fs::path(st.filename(orphan)).parent_path());
      std::ofstream(st.filename(orphan)) << "orphan";
      std::ofstream(st.partialName(orphan)) << "half";
      fs::create_directories(st.tempDir(orphan));
      std::ofstream(st.tempName(orphan, 0)) << "chunk";
    }
    // The live entry 2 keeps its archive.
    fs::create_directories(fs::path(st.filename(2)).parent_path());
    std::ofstream(st.filename(2)) << "live";
    // Files whose names belong to no id stay in place, even inside a directory of the store's
    // layout.
    std::ofstream(dir + "/cache/README") << "not ours";
    std::ofstream(dir + "/cache/2d/notes.txt") << "not ours";
  });
  // Left: the upload in progress, the newest of each group, the one used
  // two minutes ago, and the lone complete entry beside a newer
  // incomplete one.
  std::vector<std::uint64_t> left;
  {
    auto db = s.handler->openDB();
    auto all = (*db)->Find([](const Cache&) { return true; });
    ASSERT_TRUE(all);
    for (const Cache& c : *all) left.push_back(c.ID);
  }
  // The survivors are 2 (still uploading), 7 and 10 (the newest of their groups), 9 (used two
  // minutes ago), 11 (the complete lone entry) and 12 (its newer incomplete one, a minute old).
  EXPECT_EQ(left, (std::vector<std::uint64_t>{10, 11, 12, 2, 7, 9}));
  EXPECT_FALSE(fs::exists(s.handler->storage().filename(3)));
  EXPECT_FALSE(fs::exists(s.handler->storage().tempDir(1)));
  const Storage& st = s.handler->storage();
  for (std::uint64_t orphan : {40u, 300u}) {
    EXPECT_FALSE(fs::exists(st.filename(orphan))) << orphan;
    EXPECT_FALSE(fs::exists(st.partialName(orphan))) << orphan;
    EXPECT_FALSE(fs::exists(st.tempDir(orphan))) << orphan;
  }
  EXPECT_TRUE(fs::exists(st.filename(2)));
  EXPECT_TRUE(fs::exists(st.rootDir() + "/README"));
  EXPECT_TRUE(fs::exists(st.rootDir() + "/2d/notes.txt"));
  // Orphan sweeps and record deletions are both logged, the record with its fields.
  EXPECT_NE(s.logs->str().find("msg=\"deleted cache file of no entry: " + st.filename(300) + "\""), std::string::npos);
  EXPECT_NE(s.logs->str().find("msg=\"deleted cache: &{ID:1 Key:abandoned Version:v Size:-1 Complete:false"),
            std::string::npos);
}

TEST(CacheGC, RunsAtMostOnceAnHour) {
  CacheServer s("gcgate");
  // An incomplete entry, which the collection removes once it has been unused long enough.
  std::uint64_t id = s.reserve("abandoned", "v");
  s.advance(std::chrono::minutes(30));
  // A request 30 minutes after the start-up collection only logs the skip.
  EXPECT_EQ(s.find("keys=x&version=v").status, 204);
  // The request 30 minutes after the start-up collection triggers only the skip.
  EXPECT_NE(s.logs->str().find("level=debug msg=\"skip gc: "), std::string::npos);
  EXPECT_EQ(keysLeft(s), std::vector<std::string>{"abandoned"});

  // 61 minutes after the start, the gate opens again.
  s.advance(std::chrono::minutes(31));
  std::string before = s.logs->str();
  // Four threads call gcCache at the same moment, and the gate must let exactly one of them run.
  std::latch go(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      go.arrive_and_wait();
      s.handler->gcCache();
    });
  for (auto& t : threads) t.join();
  std::string during = s.logs->str().substr(before.size());
  size_t runs = 0;
  // Counts the "gc: " lines written during the four calls.
  for (size_t pos = 0; (pos = during.find("msg=\"gc: ", pos)) != std::string::npos; ++pos) ++runs;
  EXPECT_EQ(runs, 1u);
  // The one run removed the entry, which had been unused for 61 minutes.
  EXPECT_TRUE(keysLeft(s).empty());
  (void)id;
}

// A second name of a host file (a hard link) in the place of the archive
// being joined takes no chunk: the upload and the commit are refused, and
// the host file stays as it was.
TEST(CacheServer, WritesNoChunkIntoAFileOfElsewhere) {
  CacheServer s("hardlink");
  const fs::path host = s.tmp / "host.txt";
  std::ofstream(host) << "the host's";
  std::uint64_t id = s.reserve("k", "v", 4);
  // The path is built the way the store lays it out: a two-hex-digit directory of id mod 255, then
  // "<id>.partial"; id 1 gives "01/1.partial".
  const fs::path partial =
      s.dir / "cache" / support::gofmt::Sprintf("%02x", id % 255) / (std::to_string(id) + ".partial");
  fs::create_directories(partial.parent_path());
  // The hard link makes the partial name a second name of the host file.
  fs::create_hard_link(host, partial);
  // The chunk write refuses the linked file with 500, and nothing can be committed from it.
  EXPECT_EQ(s.upload(id, "bytes 0-3/*", "XXXX"), 500);
  EXPECT_NE(s.commit(id), 200);
  std::ifstream in(host);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the host's");
}

// A link to a host file, a link to a folder or a FIFO in the place of the
// index file or its log is refused at the start, naming it: the store
// writes nothing through it and does not wait on it.
TEST(StartHandler, RefusesALinkOrFifoInThePlaceOfTheIndex) {
  // Both the index file and its write-ahead log are planted in turn.
  for (const char* name : {"bolt.db", "bolt.db-wal"}) {
    for (const std::string kind : {"file-link", "dir-link", "fifo"}) {
      SCOPED_TRACE(std::string(name) + " " + kind);
      testfixtures::TempDir tmp("artifactcache-index-planted");
      // The directory given to StartHandler is tmp/cache, so the index lives at cache/bolt.db.
      const fs::path dir = tmp / "cache", host = tmp / "host.txt";
      fs::create_directories(dir);
      std::ofstream(host) << "the host's";
      fs::create_directories(tmp / "folder");
      // A symlink to a file, a symlink to a directory, or a FIFO (created below) takes the place
      // of the index file.
      if (kind == "file-link") fs::create_symlink(host, dir / name);
      if (kind == "dir-link") fs::create_symlink(tmp / "folder", dir / name);
      if (kind == "fifo") {
        ASSERT_EQ(::mkfifo((dir / name).c_str(), 0600), 0);
      }
      // The start must fail before writing through the link or blocking on the FIFO.
      auto h = StartHandler(dir.string(), "127.0.0.1", 0, std::nullopt);
      ASSERT_FALSE(h);
      // The error names the planted path and says what it is.
      EXPECT_NE(h.error().Message().find("refusing " + (dir / name).string() + ": it is "), std::string::npos)
          << h.error().Message();
      std::ifstream in(host);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the host's");
      EXPECT_TRUE(fs::is_empty(tmp / "folder"));
    }
  }
}

}  // namespace
}  // namespace vellicor::artifactcache
