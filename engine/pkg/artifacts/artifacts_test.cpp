/*
 * Tests the artifact HTTP routes and the Serve entry point end to end over loopback: creating
 * upload URLs, uploading files whole or in Content-Range parts, finishing an artifact, listing
 * artifacts and their items, and downloading files. ArtifactServer builds the upload and download
 * routes over a fresh temporary base directory with one accepted token and one run id, and serves
 * them on its own thread. Its call() adds that token to every request unless the test passes its
 * own Authorization header. The Serve tests start the real entry point instead, with options for
 * connection places, body timeouts and port fallback, and stop it before checking the disk.
 * Helpers count the temporary files in the uploads folder (partials), map a tree so it can be
 * compared before and after (snapshot), and inject a full disk by wrapping the write file system
 * (FullDisk). The token set is shared between the fixture and the served site, and the upload idle
 * time is a setting that one test changes and restores.
 */
#include "engine/pkg/artifacts/artifacts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/pkg/artifacts/testing.h"
#include "engine/pkg/common/context_values.h"
#include "support/gofmt/gofmt.h"
#include "support/http/auth.h"
#include "support/http/http.h"
#include "support/http/router.h"
#include "support/http/testclient.h"
#include "support/text/hex.h"
#include "tests/fixtures/file_tree.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::artifacts {
namespace {

namespace fs = std::filesystem;
namespace http = support::http;
using http::testing::ClientResponse;

// Reads the whole file as raw bytes, so gzip bodies and line ends compare exactly with what the
// uploads sent.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The one token the fixture's token set holds; call() sends it as a bearer token unless the test
// supplies its own Authorization header.
constexpr const char* kToken = "run-token";

// The temporary files of the uploads in progress under a base directory.
int partials(const fs::path& base) {
  int n = 0;
  std::error_code ec;
  // The error_code overloads make a missing uploads folder count as 0 instead of throwing, and
  // they end the walk at the first error. Only regular files are counted, so the per-server
  // folders themselves add nothing.
  for (auto it = fs::recursive_directory_iterator(base / uploadsFolder, ec); !ec && it != fs::end(it); it.increment(ec))
    if (it->is_regular_file()) ++n;
  return n;
}

// The artifact routes on 127.0.0.1 over a temporary base directory,
// accepting one job's token, issued for the run `runID`, which every call
// carries unless told not to.
struct ArtifactServer {
  // `prepare`, when given, readies the base directory before the server
  // opens it.
  explicit ArtifactServer(WriteFS* writer = nullptr, const std::string& runID = "7",
                          const std::function<void(const fs::path& base)>& prepare = {})
      : tmp("artifacts_test"), prepared(((prepare ? prepare(tmp.path()) : void()), true)) {
    // Port 0 lets the kernel pick a free port; hostPort, read back from it, is the address the
    // tests expect in every URL the server hands out.
    listener = *http::Listener::Listen("127.0.0.1", 0);
    hostPort = "127.0.0.1:" + std::to_string(listener->Port());
    auto site = std::make_shared<Site>();
    site->baseURL = "http://" + hostPort;
    // The site holds the same TokenSet as the fixture, so a token added or removed through
    // `tokens` later, as the token test does, takes effect on the running server.
    site->tokens = tokens;
    site->runID = runID;
    tokens->Add(kToken);
    // Only uploads go through the injected writer, so a FullDisk sees every write while downloads
    // keep reading through fsys over the same base.
    uploads(router, base.string(), writer ? *writer : fsys, site);
    downloads(router, base.string(), fsys, site);
    server = std::make_unique<http::Server>(router.AsHandler());
    // Serve runs on its own thread until Close. Its result is dropped because the tests check
    // answers, not the serve loop's error.
    thread = std::thread([this] { (void)server->Serve(listener); });
  }
  // Close first so that Serve returns, then join before resetting: the thread uses `server` until
  // it has returned.
  ~ArtifactServer() {
    server->Close();
    thread.join();
    server.reset();
  }
  support::Result<ClientResponse> call(const std::string& method, const std::string& path, std::string body = "",
                                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Any Authorization header the test passes, even one with an empty value, replaces the default
    // token; this is how the token test sends none, a wrong one and other schemes.
    if (std::ranges::none_of(headers, [](const auto& h) { return h.first == "Authorization"; }))
      headers.emplace_back("Authorization", std::string("Bearer ") + kToken);
    // hasBody is set only for PUT, including a PUT with an empty body as in the empty-file test.
    return http::testing::Do({.method = method,
                              .url = "http://" + hostPort + path,
                              .headers = std::move(headers),
                              .body = std::move(body),
                              .hasBody = method == "PUT"});
  }

  testfixtures::TempDir tmp;
  // base is taken from tmp.path() before prepare runs. When prepare swaps that path for a link,
  // base keeps the same path and so reaches the server's directory through the link.
  fs::path base = tmp.path();
  std::shared_ptr<http::TokenSet> tokens = std::make_shared<http::TokenSet>();
  // Fields initialise in declaration order. `prepared` comes after tmp, base and tokens and before
  // fsys, so the comma expression in the constructor runs prepare on the fresh directory before
  // fsys is built over base. Moving this field would let fsys see the directory before it is
  // readied.
  bool prepared;
  readWriteFSImpl fsys{base.string()};
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::shared_ptr<http::Listener> listener;
  std::string hostPort;
  std::thread thread;
};

TEST(ArtifactServer, UploadsListsAndDownloads) {
  ArtifactServer s;
  // With no session body, the POST returns the run's bare upload URL, with no query and no
  // Content-Type header.
  auto url = s.call("POST", "/_apis/pipelines/workflows/7/artifacts");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->status, 200);
  EXPECT_EQ(url->body, R"({"fileContainerResourceUrl":"http://)" + s.hostPort + R"(/upload/7"})");
  EXPECT_FALSE(url->header.Has("Content-Type"));

  // Parts land at their offsets; a part starting at 0 with a smaller
  // total makes the file that long.
  ASSERT_EQ(s.call("PUT", "/upload/7?itemPath=logs/a.txt", "hello ", {{"Content-Range", "bytes 0-5/11"}})->body,
            R"({"message":"success"})");
  // Worked range: bytes 6-10/11 is the 5 bytes of "world" at offset 6. Together with the first 6
  // bytes this reaches the total of 11, so the file becomes visible under 7/logs.
  ASSERT_EQ(s.call("PUT", "/upload/7?itemPath=logs/a.txt", "world", {{"Content-Range", "bytes 6-10/11"}})->status, 200);
  EXPECT_EQ(readFile(s.base / "7/logs/a.txt"), "hello world");
  ASSERT_EQ(s.call("PUT", "/upload/7?itemPath=logs/a.txt", "again", {{"Content-Range", "bytes 0-4/5"}})->status, 200);
  EXPECT_EQ(readFile(s.base / "7/logs/a.txt"), "again");
  // Without Content-Range the body is the whole file, and the missing sub folder is made on the
  // way.
  ASSERT_EQ(s.call("PUT", "/upload/7?itemPath=logs/sub/b.txt", "bbb")->status, 200);
  // A gzip upload is stored as sent, under its name plus the .gz__ suffix. The body need not be
  // real gzip data, because nothing decodes it when the suffix fits.
  ASSERT_EQ(s.call("PUT", "/upload/7?itemPath=other/c.bin", "compressed", {{"Content-Encoding", "gzip"}})->status, 200);
  EXPECT_TRUE(fs::exists(s.base / "7/other/c.bin.gz__"));
  // The finishing PATCH finds nothing unfinished for x and answers success.
  EXPECT_EQ(s.call("PATCH", "/_apis/pipelines/workflows/7/artifacts?artifactName=x")->body, R"({"message":"success"})");

  auto list = s.call("GET", "/_apis/pipelines/workflows/7/artifacts");
  ASSERT_TRUE(list);
  std::string download = "http://" + s.hostPort + "/download/7";
  // Each top-level folder in the run's folder is one artifact, and both artifacts share the run's
  // download URL.
  EXPECT_EQ(list->body, R"({"count":2,"value":[{"name":"logs","fileContainerResourceUrl":")" + download +
                            R"("},{"name":"other","fileContainerResourceUrl":")" + download + R"("}]})");

  auto items = s.call("GET", "/download/7?itemPath=logs");
  ASSERT_TRUE(items);
  std::string loc = "http://" + s.hostPort + "/artifact/7/logs/";
  // The item listing walks the artifact's folders recursively and lists files only. Each file has
  // a path relative to the run and a URL under /artifact.
  EXPECT_EQ(items->body, R"({"value":[{"path":"logs/a.txt","itemType":"file","contentLocation":")" + loc +
                             R"(a.txt"},{"path":"logs/sub/b.txt","itemType":"file","contentLocation":")" + loc +
                             R"(sub/b.txt"}]})");

  auto gz = s.call("GET", "/download/7?itemPath=other");
  ASSERT_TRUE(gz);
  // The stored c.bin.gz__ is listed under the name the client gave, without the suffix.
  EXPECT_EQ(gz->body, R"({"value":[{"path":"other/c.bin","itemType":"file","contentLocation":"http://)" + s.hostPort +
                          R"(/artifact/7/other/c.bin"}]})");
  auto file = s.call("GET", "/artifact/7/other/c.bin");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, "compressed");
  // The compressed file is served as stored, with the encoding given back in the header.
  EXPECT_EQ(file->header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(s.call("GET", "/artifact/7/logs/a.txt")->body, "again");

  // URLs name the server's own address, whatever Host the client sent.
  auto other = s.call("POST", "/_apis/pipelines/workflows/7/artifacts", "", {{"Host", "attacker.example"}});
  EXPECT_EQ(other->body, R"({"fileContainerResourceUrl":"http://)" + s.hostPort + R"(/upload/7"})");
  // The item listing also leaves the foreign Host out of every location.
  auto listed = s.call("GET", "/download/7?itemPath=logs", "", {{"Host", "attacker.example"}});
  EXPECT_EQ(listed->body.find("attacker"), std::string::npos);

  fs::create_directories(s.base / "7/empty");
  // An artifact folder with no files lists as JSON null, not as an empty array.
  EXPECT_EQ(s.call("GET", "/download/7?itemPath=empty")->body, R"({"value":null})");
  // A second server, for run 8, whose run folder exists but is empty, counts 0 artifacts with
  // value null.
  ArtifactServer e(nullptr, "8");
  fs::create_directories(e.base / "8");
  EXPECT_EQ(e.call("GET", "/_apis/pipelines/workflows/8/artifacts")->body, R"({"count":0,"value":null})");
}

// Failures are answered, naming the paths as the client gave them and
// none of the server's own.
TEST(ArtifactServer, FailedRequestsAreAnsweredWithTheClientsPaths) {
  ArtifactServer s;
  // A run that uploaded nothing lists no artifacts.
  EXPECT_EQ(s.call("GET", "/_apis/pipelines/workflows/7/artifacts")->body, R"({"count":0,"value":null})");
  // Listing the run's artifacts does not create the run's folder.
  EXPECT_FALSE(fs::exists(s.base / "7"));
  // Messages name the path relative to the base directory, run first, never the server's absolute
  // path.
  EXPECT_EQ(s.call("GET", "/download/7?itemPath=x")->body, R"({"message":"7/x: not found"})");
  ASSERT_EQ(s.call("PUT", "/upload/7?itemPath=art/f.txt", "data")->status, 200);
  struct Case {
    std::string path, body;
  };
  // A folder requested as a file and a path below a file are both 404, like a missing name.
  for (const Case& c : {Case{"/download/7?itemPath=x", R"({"message":"7/x: not found"})"},
                        Case{"/artifact/7/x", R"({"message":"7/x: not found"})"},
                        Case{"/artifact/7/art", R"({"message":"7/art: not found"})"},
                        Case{"/artifact/7/art/f.txt/below", R"({"message":"7/art/f.txt/below: not found"})"}}) {
    SCOPED_TRACE(c.path);
    auto resp = s.call("GET", c.path);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 404);
    EXPECT_EQ(resp->body, c.body);
  }
  // Run 9's place in the base directory is a regular file, so the run folder cannot be made. The
  // answer is 409 and names the client's item path and the run relative to the base.
  ArtifactServer b(nullptr, "9");
  std::ofstream(b.base / "9") << "a file where a directory should be";
  auto blocked = b.call("PUT", "/upload/9?itemPath=x", "data");
  EXPECT_EQ(blocked->status, 409);
  EXPECT_EQ(blocked->body, R"({"message":"x cannot be stored: refusing 9: it is not a directory"})");
  fs::create_directories(s.base / "7/locked/sub");
  // A folder with no permissions makes a listing below it fail. That is a server error (500), and
  // the answer must not name the absolute base path.
  fs::permissions(s.base / "7/locked", fs::perms::none);
  if (::access((s.base / "7/locked/sub").c_str(), F_OK) != 0) {  // root reads it anyway
    auto locked = s.call("GET", "/download/7?itemPath=locked/sub");
    EXPECT_EQ(locked->status, 500);
    EXPECT_EQ(locked->body.find(s.base.string()), std::string::npos) << locked->body;
  }
  // Permissions are restored so the temporary directory can be removed and later uploads into run
  // 7 can proceed.
  fs::permissions(s.base / "7/locked", fs::perms::owner_all);
  // The server goes on serving.
  EXPECT_EQ(s.call("PUT", "/upload/7?itemPath=x", "data")->status, 200);
  // A method the route does not take is answered 405, not 404.
  EXPECT_EQ(s.call("DELETE", "/upload/1")->status, 405);
}

TEST(ArtifactServer, RequestPathsStayInsideTheBaseDirectory) {
  // safeResolve joins and clamps: each .. at the top of the base is dropped, so ../../x under
  // /base gives /base/x and ../.. gives /base itself.
  EXPECT_EQ(safeResolve("/base", "../../x"), "/base/x");
  EXPECT_EQ(safeResolve("/base", "../.."), "/base");
  // Traced: a is added, the first .. pops it, the second .. has nothing to pop below /base/7 and
  // is dropped, and the empty and . parts vanish, leaving b/c.
  EXPECT_EQ(safeResolve("/base/7", "a/../../b//./c"), "/base/7/b/c");
  EXPECT_EQ(safeResolve("/base", ""), "/base");

  ArtifactServer s;
  // A file next to the temporary directory, named with the process id so that parallel test
  // processes do not share it. escape is ../ plus its name, one level above wherever it is
  // resolved.
  fs::path outside = s.base.parent_path() / ("artifacts_outside_" + std::to_string(::getpid()));
  std::ofstream(outside) << "secret";
  std::string escape = "../" + outside.filename().string();
  // Item paths are resolved below the run's folder and clamped, so both climbing paths land inside
  // 7.
  ASSERT_EQ(s.call("PUT", "/upload/7?itemPath=../../x", "inside")->status, 200);
  EXPECT_EQ(readFile(s.base / "7/x"), "inside");
  ASSERT_EQ(s.call("PUT", "/upload/7?itemPath=" + escape, "inside too")->status, 200);
  EXPECT_EQ(readFile(s.base / "7" / outside.filename()), "inside too");
  // What climbs to the base directory or beside it is no run's.
  EXPECT_EQ(s.call("PUT", "/upload/..?itemPath=" + escape, "overwrite?")->status, 403);
  EXPECT_EQ(readFile(outside), "secret");
  EXPECT_FALSE(fs::exists(s.base / outside.filename()));
  EXPECT_EQ(s.call("GET", "/artifact/" + escape)->status, 403);
  // The percent-encoded form of .. is refused as well.
  EXPECT_EQ(s.call("GET", "/artifact/%2E%2E/" + outside.filename().string())->status, 403);
  // A run path that climbs out through .. after the run name is also refused.
  EXPECT_EQ(s.call("GET", "/artifact/7/../../" + outside.filename().string())->status, 403);
  // A listing whose item path climbs above the run is refused and names nothing outside, while
  // a/.. stays within the run and lists the run's folder, where x lies.
  auto listing = s.call("GET", "/download/7?itemPath=../../..");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 403);
  EXPECT_EQ(listing->body.find("artifacts_outside"), std::string::npos);
  auto within = s.call("GET", "/download/7?itemPath=a/..");
  ASSERT_TRUE(within);
  EXPECT_NE(within->body.find(R"("path":"x")"), std::string::npos) << within->body;
  fs::remove(outside);
}

TEST(ArtifactServer, AnswersOnlyRequestsWithTheTokenOfARunningJob) {
  ArtifactServer s;
  // Every route is checked, both the writing routes and the reading routes.
  const std::pair<std::string, std::string> paths[] = {{"POST", "/_apis/pipelines/workflows/7/artifacts"},
                                                       {"PUT", "/upload/7?itemPath=a/x"},
                                                       {"PATCH", "/_apis/pipelines/workflows/7/artifacts"},
                                                       {"GET", "/_apis/pipelines/workflows/7/artifacts"},
                                                       {"GET", "/download/7?itemPath=a"},
                                                       {"GET", "/artifact/7/a/x"}};
  for (const auto& [method, path] : paths) {
    // Four bad Authorization values: an empty one, a wrong bearer token, another scheme, and
    // Bearer with no token. Six routes times four values make 24 requests, all of which must be
    // 401.
    for (std::string auth : {"", "Bearer wrong", "Basic cnVuLXRva2Vu", "Bearer"}) {
      SCOPED_TRACE(method + " " + path + " " + auth);
      auto resp = s.call(method, path, method == "GET" ? "" : "data", {{"Authorization", auth}});
      ASSERT_TRUE(resp);
      EXPECT_EQ(resp->status, 401);
    }
  }
  // None of the refused uploads created the run folder.
  EXPECT_FALSE(fs::exists(s.base / "7"));
  // The same upload with the token succeeds, which shows the 401s were caused only by the token.
  EXPECT_EQ(s.call("PUT", "/upload/7?itemPath=a/x", "data")->status, 200);
  // A job's token stops working when the job ends.
  s.tokens->Remove(kToken);
  EXPECT_EQ(s.call("GET", "/artifact/7/a/x")->status, 401);
}

TEST(ArtifactServer, ChunksLandAtTheirOffsets) {
  ArtifactServer s;
  std::string first(10, 'a'), second(10, 'b');
  // Two 10-byte parts, 0-9 and 10-19 of 20, fill the file. Resending the second part is accepted
  // and leaves the same bytes.
  ASSERT_EQ(s.call("PUT", "/upload/7?itemPath=a/f", first, {{"Content-Range", "bytes 0-9/20"}})->status, 200);
  ASSERT_EQ(s.call("PUT", "/upload/7?itemPath=a/f", second, {{"Content-Range", "bytes 10-19/20"}})->status, 200);
  ASSERT_EQ(s.call("PUT", "/upload/7?itemPath=a/f", second, {{"Content-Range", "bytes 10-19/20"}})->status, 200);
  EXPECT_EQ(readFile(s.base / "7/a/f"), first + second);
  // Out of order too.
  ASSERT_EQ(s.call("PUT", "/upload/7?itemPath=a/g", second, {{"Content-Range", "bytes 10-19/20"}})->status, 200);
  ASSERT_EQ(s.call("PUT", "/upload/7?itemPath=a/g", first, {{"Content-Range", "bytes 0-9/20"}})->status, 200);
  EXPECT_EQ(readFile(s.base / "7/a/g"), first + second);

  struct Case {
    std::string range, body;
  };
  // Each case is refused with 400 naming Content-Range: a 5-byte body for a 10-byte range, an
  // 8-byte body for a 2-byte range, an end before its start, an end past the total of 5, a range
  // without the bytes unit, and a non-numeric start.
  for (const Case& c : {Case{"bytes 0-9/20", "short"}, Case{"bytes 0-1/20", "too long"}, Case{"bytes 5-2/20", "x"},
                        Case{"bytes 0-9/5", first}, Case{"0-9/20", first}, Case{"bytes a-9/20", first}}) {
    SCOPED_TRACE(c.range);
    auto resp = s.call("PUT", "/upload/7?itemPath=a/h", c.body, {{"Content-Range", c.range}});
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 400);
    EXPECT_NE(resp->body.find("Content-Range"), std::string::npos);
  }
}

// The upload URL of a new session for the artifact, from the path on.
std::string session(ArtifactServer& s, const std::string& name) {
  // Posting a JSON body with a Name opens a session, whose returned URL carries a session query.
  auto resp =
      s.call("POST", "/_apis/pipelines/workflows/7/artifacts", R"({"Type":"actions_storage","Name":")" + name + "\"}");
  EXPECT_TRUE(resp && resp->status == 200);
  std::string url = nlohmann::json::parse(resp->body).at("fileContainerResourceUrl");
  EXPECT_TRUE(url.starts_with("http://" + s.hostPort + "/upload/7?session=")) << url;
  // Everything from /upload/ on is kept, so the caller can append &itemPath=... to the session's
  // query and send it through call().
  return url.substr(url.find("/upload/"));
}

TEST(ArtifactServer, SessionsShareAnArtifactWithOneWriterPerFile) {
  ArtifactServer s;
  // Two sessions under the same name upload into one artifact side by side.
  std::string legA = session(s, "same"), legB = session(s, "same");
  auto put = [&](const std::string& url, const std::string& file, const std::string& range, const std::string& body) {
    return s.call("PUT", url + "&itemPath=same/" + file, body, {{"Content-Range", range}})->status;
  };
  // Each leg adds its own file; both are under way at once.
  EXPECT_EQ(put(legA, "a.txt", "bytes 0-3/8", "aaaa"), 200);
  EXPECT_EQ(put(legB, "b.txt", "bytes 0-3/4", "bbbb"), 200);
  // A file being written by one leg is not the other's to write.
  auto taken = s.call("PUT", legB + "&itemPath=same/a.txt", "BBBB", {{"Content-Range", "bytes 4-7/8"}});
  EXPECT_EQ(taken->status, 409);
  EXPECT_EQ(taken->body, R"({"message":"same/a.txt is being uploaded by another job"})");
  EXPECT_EQ(s.call("PUT", "/upload/7?itemPath=same/a.txt", "CCCC", {{"Content-Range", "bytes 4-7/8"}})->status, 409);
  // Leg A's own bytes 4-7 complete the 8 bytes.
  EXPECT_EQ(put(legA, "a.txt", "bytes 4-7/8", "AAAA"), 200);
  EXPECT_EQ(readFile(s.base / "7/same/a.txt"), "aaaaAAAA");
  EXPECT_EQ(readFile(s.base / "7/same/b.txt"), "bbbb");
  // Once whole, the file is the one kept: another leg's upload of it is
  // refused, compressed or not, also one that was under way beside it; its
  // own leg may upload it again.
  const std::string kept =
      R"({"message":"same/a.txt is not stored: another upload of this artifact stored this file first, and its )"
      R"(file is the one kept"})";
  auto again = s.call("PUT", legB + "&itemPath=same/a.txt", "bb", {{"Content-Range", "bytes 0-1/2"}});
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(again->body, kept);
  EXPECT_EQ(s.call("PUT", "/upload/7?itemPath=same/a.txt", "cc")->status, 409);
  EXPECT_EQ(s.call("PUT", legB + "&itemPath=same/a.txt", "x", {{"Content-Encoding", "gzip"}})->status, 409);
  // Leg A's own re-upload from offset 0 with total 2 replaces the kept file.
  EXPECT_EQ(put(legA, "a.txt", "bytes 0-1/2", "aa"), 200);
  EXPECT_EQ(readFile(s.base / "7/same/a.txt"), "aa");
  // Under way beside each other under its two names, the first made whole
  // is kept.
  const std::string gz = "compressed";
  // gz.size() is 10, so the ranges are bytes 0-3/10 and bytes 4-9/10. The compressed name
  // c.txt.gz__ and the plain c.txt count as one file.
  EXPECT_EQ(s.call("PUT", legA + "&itemPath=same/c.txt", gz.substr(0, 4),
                   {{"Content-Encoding", "gzip"}, {"Content-Range", "bytes 0-3/" + std::to_string(gz.size())}})
                ->status,
            200);
  // Leg B's plain upload is whole in one part, so its file is the first one finished and is kept.
  EXPECT_EQ(put(legB, "c.txt", "bytes 0-4/5", "plain"), 200);
  auto beside =
      s.call("PUT", legA + "&itemPath=same/c.txt", gz.substr(4),
             {{"Content-Encoding", "gzip"},
              {"Content-Range", "bytes 4-" + std::to_string(gz.size() - 1) + "/" + std::to_string(gz.size())}});
  // Leg A's last part would have finished its compressed copy. It is refused, and its temporary
  // .gz__ is not left beside the plain file.
  EXPECT_EQ(beside->status, 409);
  EXPECT_EQ(beside->body, R"({"message":"same/c.txt is not stored: another upload of this artifact stored this file )"
                          R"(first, and its file is the one kept"})");
  EXPECT_EQ(readFile(s.base / "7/same/c.txt"), "plain");
  EXPECT_FALSE(fs::exists(s.base / "7/same/c.txt.gz__"));
}

TEST(ArtifactServer, UnfinishedFilesAreNeitherListedNorServed) {
  ArtifactServer s;
  auto listing = [&] { return s.call("GET", "/_apis/pipelines/workflows/7/artifacts")->body; };
  auto items = [&] { return s.call("GET", "/download/7?itemPath=art")->body; };
  ASSERT_EQ(s.call("PUT", "/upload/7?itemPath=art/f.bin", "0123456789", {{"Content-Range", "bytes 0-9/20"}})->status,
            200);
  // Only 10 of the 20 bytes are written, so nothing of the file is visible yet.
  EXPECT_FALSE(fs::exists(s.base / "7/art/f.bin"));
  EXPECT_EQ(listing(), R"({"count":0,"value":null})");
  EXPECT_EQ(items(), R"({"message":"7/art: not found"})");
  EXPECT_EQ(s.call("GET", "/artifact/7/art/f.bin")->status, 404);
  // Nothing of it shows in the tree: it is written in the server's own
  // folder, which requests can neither write nor read.
  EXPECT_FALSE(fs::exists(s.base / "7"));
  ASSERT_EQ(partials(s.base), 1);
  // Every way of reaching the temporary file through request paths is tried: directly, through
  // 7/.., listing the uploads folder as a run or from its parent, and uploading into it as a run.
  for (const auto& e : fs::recursive_directory_iterator(s.base / uploadsFolder)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), s.base).string();
    SCOPED_TRACE(rel);
    EXPECT_EQ(s.call("GET", "/artifact/" + rel)->status, 403);
    EXPECT_EQ(s.call("GET", "/artifact/7/../" + rel)->status, 403);
    EXPECT_EQ(s.call("GET", "/download/" + std::string(uploadsFolder) + "?itemPath=")->status, 403);
    EXPECT_EQ(s.call("GET", "/download/..?itemPath=" + std::string(uploadsFolder))->status, 403);
    EXPECT_EQ(s.call("GET", "/_apis/pipelines/workflows/" + std::string(uploadsFolder) + "/artifacts")->status, 403);
    auto put =
        s.call("PUT", "/upload/" + std::string(uploadsFolder) + "?itemPath=" + e.path().filename().string(), "x");
    EXPECT_EQ(put->status, 403);
    EXPECT_EQ(put->body, R"({"message":"run .vellicor-uploads: this job's token reaches run 7 only"})");
    // The refused PUT did not start a new temporary file.
    EXPECT_EQ(partials(s.base), 1);
  }

  // A connection cut in the middle of the last part leaves the file unfinished.
  {
    // The raw request announces a 10-byte body but sends only the 3 bytes abc before closing, so
    // the server sees a body that ends early.
    auto conn = http::testing::Connect(s.listener->Port());
    ASSERT_TRUE(conn);
    std::string head = "PUT /upload/7?itemPath=art/f.bin HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                       std::string(kToken) + "\r\nContent-Range: bytes 10-19/20\r\nContent-Length: 10\r\n\r\nabc";
    ASSERT_EQ(::write(*conn, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    ::close(*conn);
  }
  // The last byte makes it visible; the retry may come while the server
  // still ends the cut request, and is refused until it has.
  int retried = 409;
  // Up to 200 tries 5 ms apart, about a second in all, while the answer stays 409. On each try the
  // file must still be hidden.
  for (int i = 0; i < 200 && retried == 409; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(fs::exists(s.base / "7/art/f.bin"));
    EXPECT_EQ(items().find("f.bin"), std::string::npos) << items();
    retried =
        s.call("PUT", "/upload/7?itemPath=art/f.bin", "abcdefghij", {{"Content-Range", "bytes 10-19/20"}})->status;
  }
  ASSERT_EQ(retried, 200);
  // The first 10 bytes survived the cut request, and the retried second part completes all 20.
  EXPECT_EQ(readFile(s.base / "7/art/f.bin"), "0123456789abcdefghij");
  EXPECT_NE(items().find("art/f.bin"), std::string::npos) << items();
  EXPECT_EQ(s.call("GET", "/artifact/7/art/f.bin")->body, "0123456789abcdefghij");
}

TEST(ArtifactServer, StoresAnEmptyFile) {
  ArtifactServer s;
  // A zero-length file is sent as bytes 0--1/0: an end of -1, one before the start, together with
  // a total of 0, describes no bytes.
  auto resp = s.call("PUT", "/upload/7?itemPath=art/.gitkeep", "", {{"Content-Range", "bytes 0--1/0"}});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200) << resp->body;
  EXPECT_TRUE(fs::is_regular_file(s.base / "7/art/.gitkeep"));
  EXPECT_EQ(fs::file_size(s.base / "7/art/.gitkeep"), 0u);
  EXPECT_NE(s.call("GET", "/download/7?itemPath=art")->body.find("art/.gitkeep"), std::string::npos);
  EXPECT_EQ(s.call("GET", "/artifact/7/art/.gitkeep")->body, "");
}

// The real file system, whose writes fail with a full disk after `room`
// bytes.
class FullDisk final : public WriteFS {
 public:
  // room_ is a byte budget shared by every file this opens, not a per-file limit.
  explicit FullDisk(std::size_t room) : room_(room) {}
  Result<std::unique_ptr<WritableFile>> OpenWritable(const std::string& path) override {
    return wrap(real->OpenWritable(path));
  }
  // OpenAt receives the part's offset and the file's total size and passes them to the real
  // WriteFS unchanged.
  Result<std::unique_ptr<WritableFile>> OpenAt(const std::string& path, std::int64_t offset,
                                               std::int64_t size) override {
    return wrap(real->OpenAt(path, offset, size));
  }
  // The real one, set before the first request.
  WriteFS* real = nullptr;

 private:
  // Forwards each write to the real file unless the write would go past the remaining room.
  class File final : public WritableFile {
   public:
    File(std::unique_ptr<WritableFile> f, std::size_t& room) : f_(std::move(f)), room_(room) {}
    Result<std::size_t> Write(std::string_view data) override {
      // A write larger than what is left fails as a whole with ENOSPC and writes nothing. With 10
      // bytes of room, the first 10-byte part fits and the next one fails.
      if (data.size() > room_) return support::Fail(support::PathError("write", "f", ENOSPC));
      room_ -= data.size();
      return f_->Write(data);
    }
    Error Close() override { return f_->Close(); }

   private:
    std::unique_ptr<WritableFile> f_;
    // A reference to FullDisk's room_, so the FullDisk must outlive every File it hands out.
    std::size_t& room_;
  };
  // A failed open is passed on unchanged; a successful one is wrapped and converted to the base
  // pointer the Result holds.
  Result<std::unique_ptr<WritableFile>> wrap(Result<std::unique_ptr<WritableFile>> f) {
    if (!f) return f;
    return std::unique_ptr<WritableFile>(std::make_unique<File>(std::move(*f), room_));
  }
  std::size_t room_;
};

TEST(ArtifactServer, AFailedWriteIsTheRequestsErrorAndShowsNothing) {
  FullDisk disk(10);
  ArtifactServer s(&disk);
  // real can be set only now, since s.fsys exists only once the server is built; no request has
  // run yet.
  disk.real = &s.fsys;
  ASSERT_EQ(s.call("PUT", "/upload/7?itemPath=art/f.bin", "0123456789", {{"Content-Range", "bytes 0-9/20"}})->status,
            200);
  // Both ways of writing run out of room: the last part of f.bin, and g.bin sent in one piece with
  // no range. Each is answered 507 with the ENOSPC text.
  for (std::string range : {"bytes 10-19/20", ""}) {
    SCOPED_TRACE(range);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!range.empty()) headers.emplace_back("Content-Range", range);
    auto full = s.call("PUT", "/upload/7?itemPath=art/" + std::string(range.empty() ? "g.bin" : "f.bin"), "abcdefghij",
                       headers);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->status, 507);
    EXPECT_NE(full->body.find("no space left on device"), std::string::npos) << full->body;
  }
  EXPECT_FALSE(fs::exists(s.base / "7/art/f.bin"));
  EXPECT_FALSE(fs::exists(s.base / "7/art/g.bin"));
  EXPECT_EQ(s.call("GET", "/_apis/pipelines/workflows/7/artifacts")->body, R"({"count":0,"value":null})");
  // Nothing of the failed files stays; the rest of one is not taken, and
  // the finishing call names both.
  EXPECT_EQ(partials(s.base), 0);
  // The rest of f.bin is refused with 409 because its first part was dropped along with the failed
  // upload, and no temporary file is started.
  auto rest = s.call("PUT", "/upload/7?itemPath=art/f.bin", "abcdefghij", {{"Content-Range", "bytes 10-19/20"}});
  EXPECT_EQ(rest->status, 409);
  EXPECT_EQ(partials(s.base), 0);
  auto finished = s.call("PATCH", "/_apis/pipelines/workflows/7/artifacts?artifactName=art");
  // Finishing art names both dropped files in one message.
  EXPECT_EQ(finished->status, 409);
  EXPECT_EQ(finished->body,
            R"({"message":"artifact art is not whole: the server dropped the unfinished upload of art/f.bin, )"
            R"(art/g.bin; upload the artifact again"})");
}

// An upload that sent nothing for a while is dropped with its file; its
// later parts are refused rather than begin a file that can never be
// whole, and the finishing call of its artifact says so.
TEST(ArtifactServer, ADroppedUploadIsRefusedAndNamedByTheFinishingCall) {
  ArtifactServer s;
  // The idle time is a setting that outlives this test. The guard sets it back to one minute on
  // every way out, including fatal assertions.
  struct RestoreIdle {
    ~RestoreIdle() { testing::SetUploadIdle(std::chrono::minutes(1)); }
  } restore;
  auto put = [&](const std::string& item, const std::string& range, const std::string& body) {
    return *s.call("PUT", "/upload/7?itemPath=" + item, body, {{"Content-Range", range}});
  };
  auto finish = [&](const std::string& name) {
    return *s.call("PATCH", "/_apis/pipelines/workflows/7/artifacts?artifactName=" + name);
  };
  ASSERT_EQ(put("art/f.bin", "bytes 0-9/20", "0123456789").status, 200);
  ASSERT_EQ(put("art/whole.txt", "bytes 0-3/4", "abcd").status, 200);
  // With 1 ms of idle time, the 20 ms sleep leaves f.bin's upload idle long enough to be dropped.
  // whole.txt was already whole at 4 of 4 bytes and is not affected.
  testing::SetUploadIdle(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto later = put("art/f.bin", "bytes 10-19/20", "abcdefghij");
  EXPECT_EQ(later.status, 409);
  EXPECT_EQ(later.body,
            R"({"message":"art/f.bin is no longer being uploaded: the server dropped the parts it had (the upload )"
            R"(sent nothing for a while, or a write failed); upload the file again from its start"})");
  // Dropping removed the temporary file, and the refused part started none.
  EXPECT_EQ(partials(s.base), 0);
  EXPECT_FALSE(fs::exists(s.base / "7/art/f.bin"));
  auto finished = finish("art");
  EXPECT_EQ(finished.status, 409);
  EXPECT_EQ(finished.body,
            R"({"message":"artifact art is not whole: the server dropped the unfinished upload of art/f.bin; )"
            R"(upload the artifact again"})");
  // An artifact with nothing dropped finishes with success, even one that has no files.
  EXPECT_EQ(finish("other").body, R"({"message":"success"})");

  // Uploaded again from its start, the file is whole and its artifact done.
  testing::SetUploadIdle(std::chrono::minutes(1));
  ASSERT_EQ(put("art/f.bin", "bytes 0-9/20", "0123456789").status, 200);
  ASSERT_EQ(put("art/f.bin", "bytes 10-19/20", "abcdefghij").status, 200);
  EXPECT_EQ(readFile(s.base / "7/art/f.bin"), "0123456789abcdefghij");
  EXPECT_EQ(readFile(s.base / "7/art/whole.txt"), "abcd");
  EXPECT_EQ(finish("art").body, R"({"message":"success"})");
}

// Nothing under the base directory is deleted that the server did not
// write: files of any name stay, however old. The temporary files of
// unfinished uploads go when the server stops, and the folders that dead
// servers left (their lock is free) when the next one starts; the folder
// of a server still running stays.
TEST(Serve, RemovesOnlyTheTemporaryFilesOfItsOwnAndOfDeadServers) {
  testfixtures::TempDir base("artifacts_parts");
  // User files whose names look like temporary files, set an hour old. They must outlast every
  // start and stop below.
  std::vector<fs::path> planted = {base / "notes.partial__", base / "7/art/old.bin.0123456789abcdef.partial__",
                                   base / "7/art/f.bin"};
  for (const fs::path& p : planted) {
    testfixtures::WriteFile(p, "the user's");
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  fs::path folders = base / uploadsFolder;
  // dead1 and dead2 stand for the folders of killed servers: nothing holds their lock.
  testfixtures::WriteFile(folders / "dead1/1", "left by a killed server");
  fs::create_directories(folders / "dead2");
  testfixtures::WriteFile(folders / "live/1", "a running server's");
  // An exclusive non-blocking flock on the live folder's descriptor marks that server as running,
  // so the sweep must find the lock taken and keep the folder.
  int live = ::open((folders / "live").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX | LOCK_NB), 0);
  auto tokens = std::make_shared<http::TokenSet>();
  tokens->Add(kToken);
  auto serve = [&] {
    auto served =
        Serve(support::Context::Background(), base.string(), "127.0.0.1", "0", {.tokens = tokens, .runID = "7"});
    EXPECT_TRUE(served) << served.error().Message();
    return *served;
  };
  {
    // This start sweeps dead1 and dead2 but leaves live alone.
    Served served = serve();
    EXPECT_FALSE(fs::exists(folders / "dead1"));
    EXPECT_FALSE(fs::exists(folders / "dead2"));
    EXPECT_TRUE(fs::exists(folders / "live/1"));
    auto part = http::testing::Do(
        {.method = "PUT",
         .url = "http://127.0.0.1:" + std::to_string(served.port) + "/upload/7?itemPath=fresh/held.bin",
         .headers = {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Range", "bytes 0-4/10"}},
         .body = "01234",
         .hasBody = true});
    ASSERT_TRUE(part && part->status == 200);
    // Two temporary files now exist: live/1 and the new upload of 5 of 10 bytes.
    EXPECT_EQ(partials(base.path()), 2);
    EXPECT_FALSE(fs::exists(base / "7/fresh/held.bin"));
    // Stopping removes the server's own temporary file, so only live/1 remains.
    served.stop();
  }
  EXPECT_EQ(partials(base.path()), 1);
  EXPECT_TRUE(fs::exists(folders / "live/1"));
  // Once its server is gone, the next start removes its folder, and the
  // folder of folders with it.
  ::close(live);
  serve().stop();
  EXPECT_FALSE(fs::exists(folders));
  // None of the user's files was taken for a temporary file by any sweep.
  for (const fs::path& p : planted) EXPECT_TRUE(fs::exists(p)) << p;

  // A base directory that is not there yet is made by the first upload.
  fs::path fresh = base / "not/yet";
  auto served =
      Serve(support::Context::Background(), fresh.string(), "127.0.0.1", "0", {.tokens = tokens, .runID = "7"});
  ASSERT_TRUE(served);
  auto put = http::testing::Do({.method = "PUT",
                                .url = "http://127.0.0.1:" + std::to_string(served->port) + "/upload/7?itemPath=a/f",
                                .headers = {{"Authorization", std::string("Bearer ") + kToken}},
                                .body = "made",
                                .hasBody = true});
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200) << put->body;
  served->stop();
  EXPECT_EQ(readFile(fresh / "7/a/f"), "made");
}

// A map from each path under dir, relative to it, to its content, used to show that a run changed
// nothing. A folder has an entry of its own, which the erase of the dead folder below relies on.
std::map<std::string, std::string> snapshot(const fs::path& dir) { return testfixtures::FileTree(dir); }

// A link in the place of the folder of the uploads, whatever it points at,
// is refused: neither the sweep of dead servers' folders nor an upload
// makes, locks or removes anything through it, and the answer names it.
// The names below the base directory that a file takes are followed
// neither: a link on the way is refused, a link in the file's own place is
// replaced.
TEST(Serve, FollowsNoLinkBelowTheBaseDirectory) {
  testfixtures::TempDir tmp("artifacts_links");
  const fs::path base = tmp / "repo";
  testfixtures::WriteFile(base / "src/main.c", "the user's");
  testfixtures::WriteFile(tmp / "sibling/project/file.txt", "the user's");
  testfixtures::WriteFile(tmp / "file.txt", "the user's");
  auto tokens = std::make_shared<http::TokenSet>();
  tokens->Add(kToken);
  // Targets for the link: the base itself, its parent, a sibling project, a file, and the root.
  const std::vector<std::pair<std::string, std::string>> targets = {{"dot", "."},
                                                                    {"dotdot", ".."},
                                                                    {"sibling", (tmp / "sibling").string()},
                                                                    {"file", (tmp / "file.txt").string()},
                                                                    {"root", "/"}};
  for (const auto& [kind, target] : targets) {
    SCOPED_TRACE(kind);
    // Were a link followed, the superuser running the tests would empty
    // the machine: "/" is tried only once the others were left alone.
    if (kind == "root" && HasFailure()) break;
    // The uploads folder's own name is made a link to the target before the server starts.
    fs::create_symlink(target, base / uploadsFolder);
    const auto before = snapshot(tmp.path());
    auto logger = std::make_shared<support::log::Logger>();
    auto logs = std::make_shared<support::StringWriter>();
    logger->SetOutput(logs);
    auto ctx = common::WithLogger(support::Context::Background(), support::log::Entry(logger));
    // Serve still starts; the refusal shows only when an upload needs the folder.
    auto served = Serve(ctx, base.string(), "127.0.0.1", "0", {.tokens = tokens, .runID = "1"});
    ASSERT_TRUE(served) << served.error().Message();
    auto put = http::testing::Do({.method = "PUT",
                                  .url = "http://127.0.0.1:" + std::to_string(served->port) + "/upload/1?itemPath=a/f",
                                  .headers = {{"Authorization", std::string("Bearer ") + kToken}},
                                  .body = "stored",
                                  .hasBody = true});
    served->stop();
    ASSERT_TRUE(put);
    // The answer names the folder relative to the base, while the log checked below names its
    // absolute path.
    EXPECT_EQ(put->status, 409);
    EXPECT_EQ(put->body, R"({"message":"a/f cannot be stored: refusing .vellicor-uploads: it is a symbolic link"})");
    EXPECT_NE(logs->str().find("refusing " + (base / uploadsFolder).string() + ": it is a symbolic link"),
              std::string::npos)
        << logs->str();
    // Nothing in the whole temporary tree changed, including the link's target.
    EXPECT_EQ(snapshot(tmp.path()), before);
    fs::remove(base / uploadsFolder);
  }
  // Links in the folder, where dead servers' folders are, are left too.
  fs::create_directories(base / uploadsFolder / "dead");
  for (const auto& [kind, target] : targets) {
    if (kind == "root" && HasFailure()) break;
    fs::create_symlink(target, base / uploadsFolder / kind);
  }
  const auto linked = snapshot(tmp.path());
  auto served =
      Serve(support::Context::Background(), base.string(), "127.0.0.1", "0", {.tokens = tokens, .runID = "1"});
  ASSERT_TRUE(served);
  served->stop();
  // The sweep removes only the real folder dead; each link in the uploads folder, and what it
  // points at, stays.
  auto swept = linked;
  swept.erase("repo/" + std::string(uploadsFolder) + "/dead");
  EXPECT_EQ(snapshot(tmp.path()), swept);
  for (const auto& [kind, target] : targets) fs::remove(base / uploadsFolder / kind);
  fs::remove(base / uploadsFolder);

  // Links on the way to a file, and in its place.
  fs::create_symlink(tmp / "sibling", base / "2");
  fs::create_directories(base / "3");
  fs::create_symlink(tmp / "sibling/project", base / "3/art");
  const auto before = snapshot(tmp.path());
  // The base directory itself may be reached through a link.
  auto through = [&](const std::string& run) {
    // prepare swaps the fresh temporary directory for a link to base. fs::remove succeeds because
    // the directory is still empty, and the server's base path then reaches base through the link.
    return std::make_unique<ArtifactServer>(nullptr, run, [&](const fs::path& at) {
      fs::remove(at);
      fs::create_symlink(base, at);
    });
  };
  for (const auto& [run, path] :
       {std::pair{"2", "/upload/2?itemPath=project/file.txt"}, std::pair{"3", "/upload/3?itemPath=art/file.txt"}}) {
    // Both uploads would land in the sibling's project through a link on the way, so each is
    // refused with 409 naming the link.
    auto refused = through(run)->call("PUT", path, "replaced");
    EXPECT_EQ(refused->status, 409) << path;
    EXPECT_TRUE(refused->body.find("cannot be stored: refusing ") != std::string::npos &&
                refused->body.find(": it is a symbolic link") != std::string::npos)
        << refused->body;
  }
  auto after = snapshot(tmp.path());
  // Entries of the uploads folder made by these servers are left out; everything else must be as
  // before.
  std::erase_if(after, [](const auto& e) { return e.first.starts_with("repo/" + std::string(uploadsFolder)); });
  EXPECT_EQ(after, before);
  auto linkedBase = through("4");
  ArtifactServer& s = *linkedBase;
  ASSERT_EQ(s.call("PUT", "/upload/4?itemPath=art/first.txt", "first")->status, 200);
  // After a real upload creates 4/art, a link to a host file takes the place of file.txt and a
  // link to the sibling appears as dir.
  fs::create_symlink(tmp / "file.txt", base / "4/art/file.txt");
  fs::create_symlink(tmp / "sibling", base / "4/art/dir");
  // A link in the file's own place is replaced by the new regular file rather than written
  // through, so the host file keeps its content.
  EXPECT_EQ(s.call("PUT", "/upload/4?itemPath=art/file.txt", "replaced")->status, 200);
  // A link on the way to the file is refused with 409.
  auto deeper = s.call("PUT", "/upload/4?itemPath=art/dir/project/file.txt", "replaced");
  EXPECT_EQ(deeper->status, 409);
  EXPECT_EQ(deeper->body,
            R"({"message":"art/dir/project/file.txt cannot be stored: refusing 4/art/dir: it is a symbolic link"})");
  EXPECT_EQ(readFile(base / "4/art/file.txt"), "replaced");
  EXPECT_FALSE(fs::is_symlink(base / "4/art/file.txt"));
  EXPECT_EQ(readFile(tmp / "file.txt"), "the user's");
  EXPECT_EQ(readFile(tmp / "sibling/project/file.txt"), "the user's");
}

// An artifact that a server finds stored already is an earlier run's: a
// later server refuses to write into it, while the artifacts it stored
// itself take more files, from any of its jobs. The server tells which
// runs' folders it stored files in.
TEST(Serve, NoRunReplacesTheArtifactsOfAnother) {
  testfixtures::TempDir base("artifacts_runs");
  auto tokens = std::make_shared<http::TokenSet>();
  tokens->Add(kToken);
  auto logger = std::make_shared<support::log::Logger>();
  auto logs = std::make_shared<support::StringWriter>();
  logger->SetOutput(logs);
  auto ctx = common::WithLogger(support::Context::Background(), support::log::Entry(logger));
  // Each call starts a server for runID, uploads each item under its run and path, and stops the
  // server. It returns the answers together with the run folders the server reports it stored
  // files in.
  auto run = [&](const std::string& runID, const std::vector<std::string>& items) {
    auto served = Serve(ctx, base.string(), "127.0.0.1", "0", {.tokens = tokens, .runID = runID});
    EXPECT_TRUE(served);
    std::vector<std::string> answers;
    for (const std::string& item : items) {
      auto put = http::testing::Do({.method = "PUT",
                                    .url = "http://127.0.0.1:" + std::to_string(served->port) + "/upload/" + item,
                                    .headers = {{"Authorization", std::string("Bearer ") + kToken}},
                                    .body = "from " + item,
                                    .hasBody = true});
      answers.push_back(put ? std::to_string(put->status) + " " + put->body : put.error().Message());
    }
    served->stop();
    return std::make_pair(answers, served->storedRuns());
  };
  const std::string ok = R"(200 {"message":"success"})";
  // The first server creates the artifacts art and other in run 1.
  auto [first, firstRuns] = run("1", {"1?itemPath=art/a.txt", "1?itemPath=art/b.txt", "1?itemPath=other/c.txt"});
  EXPECT_EQ(first, std::vector<std::string>(3, ok));
  EXPECT_EQ(firstRuns, std::vector<std::string>{(base / "1").string()});
  EXPECT_EQ(logs->str().find("refused"), std::string::npos) << logs->str();

  // A second server for run 1 finds art already stored by the first, so a.txt and new.txt are
  // refused. The new artifact new is accepted and d.txt is stored.
  auto [second, secondRuns] = run("1", {"1?itemPath=art/a.txt", "1?itemPath=art/new.txt", "1?itemPath=new/d.txt"});
  const std::string refused =
      R"(409 {"message":"art/%s is not stored: 1/art was stored by an earlier run and is kept as it is; upload )"
      R"(under a run id of its own"})";
  EXPECT_EQ(second, (std::vector<std::string>{support::gofmt::Sprintf(refused, "a.txt"),
                                              support::gofmt::Sprintf(refused, "new.txt"), ok}));
  // Run 1 is reported again, since d.txt was stored there.
  EXPECT_EQ(secondRuns, std::vector<std::string>{(base / "1").string()});
  // Run 2 has its own folder, so its art is a new artifact.
  auto [third, thirdRuns] = run("2", {"2?itemPath=art/a.txt"});
  EXPECT_EQ(third, std::vector<std::string>{ok});
  EXPECT_EQ(thirdRuns, std::vector<std::string>{(base / "2").string()});
  EXPECT_EQ(readFile(base / "1/art/a.txt"), "from 1?itemPath=art/a.txt");
  EXPECT_FALSE(fs::exists(base / "1/art/new.txt"));
  EXPECT_EQ(readFile(base / "1/new/d.txt"), "from 1?itemPath=new/d.txt");
  // Told once per artifact.
  const std::string told = "An upload into " + (base / "1/art").string() + " was refused";
  EXPECT_NE(logs->str().find(told), std::string::npos) << logs->str();
  // The first and last positions of the message are equal: two refusals into 1/art logged it only
  // once.
  EXPECT_EQ(logs->str().find(told), logs->str().rfind(told)) << logs->str();
  // A server that stored nothing reports no runs.
  auto [none, noRuns] = run("3", {});
  EXPECT_TRUE(noRuns.empty());
}

// The final file has the name the client gave, of up to 255 bytes (the
// longest a file system takes), a compressed one too: where the gzip suffix
// does not fit, it is stored decoded. Longer names are refused.
TEST(ArtifactServer, StoresNamesUpToTheFileSystemsLongest) {
  ArtifactServer s;
  // "hello artifact", gzip-compressed.
  const std::string hex = "1f8b0800000000000203cb48cdc9c957482c2ac94c4b4c2e0100f8c6af850e000000";
  std::string gz;
  // Each pair of hex digits makes one byte: the high digit times 16 plus the low digit.
  for (std::size_t i = 0; i < hex.size(); i += 2)
    gz += static_cast<char>(support::text::HexValue(hex[i]) * 16 + support::text::HexValue(hex[i + 1]));
  struct Case {
    std::size_t length;
    bool gzip;
    std::string stored;  // the suffix of the stored file
    bool decoded;
  };
  // A name of length L is L-4 letters plus .txt. A gzip name of 250 takes the 5-byte .gz__ suffix
  // to 255 and is stored compressed; at 251 the suffix would make 256, so the body is decoded and
  // stored under the bare name.
  for (const Case& c : {Case{228, false, "", false}, Case{229, false, "", false}, Case{254, false, "", false},
                        Case{255, false, "", false}, Case{250, true, ".gz__", false}, Case{251, true, "", true},
                        Case{255, true, "", true}}) {
    std::string name(c.length - 4, c.gzip ? 'g' : 'n');
    name += ".txt";
    SCOPED_TRACE(std::to_string(c.length) + (c.gzip ? " gzip" : ""));
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Range",
         "bytes 0-" + std::to_string((c.gzip ? gz.size() : 5) - 1) + "/" + std::to_string(c.gzip ? gz.size() : 5)}};
    if (c.gzip) headers.emplace_back("Content-Encoding", "gzip");
    auto put = s.call("PUT", "/upload/7?itemPath=art/" + name, c.gzip ? gz : "plain", headers);
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 200) << put->body;
    EXPECT_EQ(readFile(s.base / "7/art" / (name + c.stored)), c.decoded ? "hello artifact" : c.gzip ? gz : "plain");
    auto items = s.call("GET", "/download/7?itemPath=art");
    // The listing shows the client's name, without any suffix.
    EXPECT_NE(items->body.find("\"art/" + name + "\""), std::string::npos);
    auto got = s.call("GET", "/artifact/7/art/" + name);
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, c.gzip && !c.decoded ? gz : c.decoded ? "hello artifact" : "plain");
    // Content-Encoding is sent only while the stored file is still compressed.
    EXPECT_EQ(got->header.Has("Content-Encoding"), c.gzip && !c.decoded);
  }
  // No case left a temporary file behind, the decoded ones included.
  EXPECT_EQ(partials(s.base), 0);

  // 256 bytes, one past the limit, tried both in the file's name and in a folder's name.
  std::string tooLong(256, 'x');
  for (const std::string& item : {"art/" + tooLong, tooLong + "/f.txt"}) {
    auto put = s.call("PUT", "/upload/7?itemPath=" + item, "plain");
    EXPECT_EQ(put->status, 400);
    EXPECT_EQ(put->body, R"({"message":")" + item + R"(: a name in the path is longer than 255 bytes"})");
  }
  // A 256-byte run name is not run 7, so it is answered 403 as another run's, not 400.
  EXPECT_EQ(s.call("PUT", "/upload/" + tooLong + "?itemPath=f.txt", "plain")->status, 403);  // no run's
  // A compressed upload that is no gzip data, where it must be decoded.
  auto bad = s.call("PUT", "/upload/7?itemPath=art/" + std::string(255, 'b'), "plain", {{"Content-Encoding", "gzip"}});
  EXPECT_EQ(bad->status, 400);
  EXPECT_NE(bad->body.find("the body is not gzip data"), std::string::npos) << bad->body;
  EXPECT_FALSE(fs::exists(s.base / "7/art" / std::string(255, 'b')));
  EXPECT_EQ(partials(s.base), 0);
}

// Strangers hold nothing: 128 connections that announce a large body with
// a wrong token and go on sending it are refused at their header and let
// go, and the run's own uploads are served meanwhile and later.
TEST(Serve, StrangersTricklingBodiesHoldNoPlace) {
  testfixtures::TempDir base("artifacts_strangers");
  auto tokens = std::make_shared<http::TokenSet>();
  tokens->Add(kToken);
  // readBodyTimeout, 200 ms, is the time a request body may take.
  auto served = Serve(support::Context::Background(), base.string(), "127.0.0.1", "0",
                      {.tokens = tokens, .runID = "7", .readBodyTimeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(served) << served.error().Message();
  std::uint16_t port = served->port;
  auto upload = [&](const std::string& item) {
    auto resp = http::testing::Do({.method = "PUT",
                                   .url = "http://127.0.0.1:" + std::to_string(port) + "/upload/7?itemPath=" + item,
                                   .headers = {{"Authorization", std::string("Bearer ") + kToken}},
                                   .body = "kept",
                                   .hasBody = true});
    return resp ? resp->status : -1;
  };
  // Each stranger announces 1,000,000 bytes with a wrong token and sends only one of them.
  std::string head = "PUT /upload/7?itemPath=stranger/x HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer wrong\r\n"
                     "Content-Length: 1000000\r\n\r\nx";
  std::vector<int> strangers;
  // All 128 strangers are open before the job's upload is sent.
  for (int i = 0; i < 128; ++i) {
    auto fd = http::testing::Connect(port);
    ASSERT_TRUE(fd);
    strangers.push_back(*fd);
    ASSERT_EQ(::send(*fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  }
  EXPECT_EQ(upload("art/first.txt"), 200);
  // Each was answered 401 and its connection ended, its body unread.
  for (int fd : strangers) {
    // Each answer is read until the server closes that connection.
    std::string answer = http::testing::ReadToEnd(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
  }
  // Trickling on, past the time a body may take, changes nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int fd : strangers) {
    (void)::send(fd, "x", 1, MSG_NOSIGNAL);
    ::close(fd);
  }
  EXPECT_EQ(upload("art/later.txt"), 200);
  EXPECT_EQ(readFile(base / "7/art/first.txt"), "kept");
  EXPECT_EQ(readFile(base / "7/art/later.txt"), "kept");
  EXPECT_FALSE(fs::exists(base / "7/stranger"));
}

// Downloads that are never read, then strangers that trickle their
// headers, each more than the server has places: they hold them only a
// while, and a job's upload and download get through.
TEST(Serve, StalledReadersAndSlowHeadersKeepNoJobOut) {
  testfixtures::TempDir base("artifacts_places");
  auto tokens = std::make_shared<http::TokenSet>();
  tokens->Add(kToken);
  auto served =
      Serve(support::Context::Background(), base.string(), "127.0.0.1", "0",
            {.tokens = tokens, .runID = "7", .maxConnections = 8, .readBodyTimeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(served) << served.error().Message();
  const std::uint16_t port = served->port;
  const std::string auth = std::string("Bearer ") + kToken;
  auto call = [&](const std::string& method, const std::string& path, std::string body = "") {
    auto resp = http::testing::Do({.method = method,
                                   .url = "http://127.0.0.1:" + std::to_string(port) + path,
                                   .headers = {{"Authorization", auth}},
                                   .body = std::move(body),
                                   .hasBody = method == "PUT"});
    return resp ? std::to_string(resp->status) + " " + resp->body.substr(0, 100) : resp.error().Message();
  };
  auto roundTrip = [&](const std::string& name) {
    EXPECT_EQ(call("PUT", "/upload/7?itemPath=art/" + name, name), R"(200 {"message":"success"})");
    EXPECT_EQ(call("GET", "/artifact/7/art/" + name), "200 " + name);
  };
  // 16 << 20 is 16 MiB, large enough that a download nobody reads cannot be sent in full, so it
  // holds its connection.
  ASSERT_EQ(call("PUT", "/upload/7?itemPath=art/big.bin", std::string(16 << 20, 'b')), R"(200 {"message":"success"})");

  std::vector<int> readers;
  const std::string download = "GET /artifact/7/art/big.bin HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth + "\r\n\r\n";
  // 12 stalled downloads, 4 more than the 8 places.
  for (int i = 0; i < 12; ++i) {
    auto fd = http::testing::Connect(port);
    ASSERT_TRUE(fd);
    readers.push_back(*fd);
    ASSERT_EQ(::send(*fd, download.data(), download.size(), MSG_NOSIGNAL), static_cast<ssize_t>(download.size()));
  }
  // The job's round trip must succeed while all 12 are still open.
  roundTrip("after-readers.txt");
  for (int fd : readers) ::close(fd);

  // Strangers that send a header line now and then, and come again when
  // they are closed.
  std::atomic<bool> stop{false};
  std::thread strangers([&] {
    // 40 strangers, five times the number of places.
    std::vector<int> fds(40, -1);
    while (!stop) {
      for (int& fd : fds) {
        char c;
        // recv returning 0 means the server closed that connection; it is closed here as well and
        // opened again.
        if (fd >= 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 0) fd = (::close(fd), -1);
        if (fd < 0) {
          auto conn = http::testing::Connect(port);
          if (!conn) continue;
          fd = *conn;
          (void)::send(fd, "PUT /upload/7?itemPath=x HTTP/1.1\r\n", 35, MSG_NOSIGNAL);
        }
        // A failed send is also treated as a closed connection.
        if (::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) fd = (::close(fd), -1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  });
  // After half a second of this, the job's round trip must get through.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  roundTrip("after-strangers.txt");
  stop = true;
  strangers.join();
  served->stop();
}

TEST(ArtifactServer, RefusesMissingAndNulNames) {
  ArtifactServer s;
  // An absent itemPath and an empty one are both answered 400.
  auto missing = s.call("PUT", "/upload/7", "data");
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(missing->body, R"({"message":"itemPath is missing"})");
  EXPECT_EQ(s.call("PUT", "/upload/7?itemPath=", "data")->status, 400);
  EXPECT_FALSE(fs::exists(s.base / "7"));
  // %00 decodes to a NUL byte, whether in the item path or in the run, and both are refused with
  // the same message.
  for (std::string path : {"/upload/7?itemPath=a%00b", "/upload/7%00x?itemPath=a/b"}) {
    auto resp = s.call("PUT", path, "data");
    EXPECT_EQ(resp->status, 400) << path;
    EXPECT_EQ(resp->body, R"({"message":"names may not hold a NUL byte"})");
  }
  EXPECT_EQ(s.call("GET", "/artifact/7/a%00b")->status, 400);
  EXPECT_EQ(s.call("GET", "/download/7?itemPath=a%00")->status, 400);
  // None of the refused requests created the run folder.
  EXPECT_FALSE(fs::exists(s.base / "7"));
}

// HEAD answers as GET does, without a body; on a route without GET it is
// not allowed, and the token and the names are checked as for GET.
TEST(ArtifactServer, HeadAnswersAsGetWithoutTheBody) {
  ArtifactServer s;
  ASSERT_EQ(s.call("PUT", "/upload/7?itemPath=logs/a.txt", "hello")->status, 200);
  ASSERT_EQ(s.call("PUT", "/upload/7?itemPath=other/c.bin", "compressed", {{"Content-Encoding", "gzip"}})->status, 200);
  // For the artifact list, the item listing and both files, plain and gzip-stored, HEAD gives
  // GET's status, length and encoding without the body.
  for (const char* path : {"/_apis/pipelines/workflows/7/artifacts", "/download/7?itemPath=logs",
                           "/artifact/7/logs/a.txt", "/artifact/7/other/c.bin"}) {
    auto get = s.call("GET", path);
    auto head = s.call("HEAD", path);
    ASSERT_TRUE(get && head) << path;
    EXPECT_EQ(head->status, 200) << path;
    EXPECT_EQ(head->body, "") << path;
    EXPECT_EQ(head->header.Get("Content-Length"), std::to_string(get->body.size())) << path;
    EXPECT_EQ(head->header.Get("Content-Encoding"), get->header.Get("Content-Encoding")) << path;
  }
  // For a missing file, both methods answer with the same status.
  EXPECT_EQ(s.call("HEAD", "/artifact/7/logs/missing.txt")->status,
            s.call("GET", "/artifact/7/logs/missing.txt")->status);
  EXPECT_EQ(s.call("HEAD", "/artifact/7/a%00b")->status, 400);
  EXPECT_EQ(s.call("HEAD", "/artifact/7/logs/a.txt", "", {{"Authorization", "Bearer other"}})->status, 401);
  // The upload route has no GET, so HEAD is 405, with the methods the route takes listed in Allow.
  auto upload = s.call("HEAD", "/upload/7?itemPath=logs/a.txt");
  EXPECT_EQ(upload->status, 405);
  EXPECT_EQ(upload->header.Get("Allow"), "OPTIONS, PUT");
}

TEST(ArtifactServer, EncodesNamesInDownloadLocations) {
  ArtifactServer s;
  for (std::string name : {"a#b.txt", "50%.txt", "with space.txt", "q?.txt"}) {
    SCOPED_TRACE(name);
    // EscapePath escapes the item path for a URL. The loop then replaces each & after the 9
    // characters of itemPath= with %26, so that an & in a name cannot split the query.
    std::string query = "itemPath=" + http::EscapePath("my art/" + name);
    for (size_t pos; (pos = query.find('&', 9)) != std::string::npos;) query.replace(pos, 1, "%26");
    ASSERT_EQ(s.call("PUT", "/upload/7?" + query, "content of " + name)->status, 200);
    auto items = s.call("GET", "/download/7?itemPath=my%20art");
    ASSERT_TRUE(items);
    std::string location;
    auto listing = nlohmann::json::parse(items->body);
    // The file's location is found by its path in the listing.
    for (const auto& item : listing.at("value")) {
      if (item.at("path").get<std::string>() == "my art/" + name)
        location = item.at("contentLocation").get<std::string>();
    }
    ASSERT_FALSE(location.empty()) << items->body;
    // The location escapes the folder's space as %20 and the name as EscapePath does, and fetching
    // it gives the content back.
    EXPECT_EQ(location, "http://" + s.hostPort + "/artifact/7/my%20art/" + http::EscapePath(name));
    auto file = http::testing::Do({.url = location, .headers = {{"Authorization", std::string("Bearer ") + kToken}}});
    ASSERT_TRUE(file);
    EXPECT_EQ(file->body, "content of " + name);
  }
}

// A job's token reaches its own run's folder and nothing else of the base
// directory (a repository's own files, another run's artifacts, the
// server's uploads): every route that names another run, or climbs to the
// base directory, is refused before anything is read or made.
TEST(ArtifactServer, AJobsTokenReachesItsOwnRunOnly) {
  ArtifactServer s;
  // Files outside run 7: a dotfile, a source file, and the artifacts of runs 8 and 70, where 70
  // shares 7's leading digit.
  testfixtures::WriteFile(s.base / ".env", "SECRET=outside");
  testfixtures::WriteFile(s.base / "src/main.c", "int main;");
  testfixtures::WriteFile(s.base / "8/art/f.txt", "run 8's");
  testfixtures::WriteFile(s.base / "70/art/f.txt", "run 70's");
  const auto before = snapshot(s.base);
  struct Case {
    std::string method, path, run;
  };
  // run is the run each request reaches once its path is resolved: ../8 from run 7 is run 8, ..
  // alone climbs to the base and names the empty run, and %2E is the run named by a single dot.
  const std::vector<Case> cases = {
      {"POST", "/_apis/pipelines/workflows/8/artifacts", "8"},
      {"PUT", "/upload/8?itemPath=art/new.txt", "8"},
      {"PUT", "/upload/70?itemPath=new/f.txt", "70"},
      {"PUT", "/upload/src?itemPath=new.c", "src"},
      {"PUT", "/upload/tests?itemPath=conftest.py", "tests"},
      {"PUT", "/upload/.tuvel?itemPath=workflows/x.yml", ".tuvel"},
      {"PUT", "/upload/..?itemPath=7/x", ".."},
      {"PUT", "/upload/%2E?itemPath=x", "."},
      {"PATCH", "/_apis/pipelines/workflows/8/artifacts?artifactName=art", "8"},
      {"GET", "/_apis/pipelines/workflows/8/artifacts", "8"},
      {"GET", "/_apis/pipelines/workflows/src/artifacts", "src"},
      {"GET", "/download/8?itemPath=art", "8"},
      {"GET", "/download/7?itemPath=../8/art", "8"},
      {"GET", "/download/7?itemPath=..", ""},
      {"GET", "/download/src?itemPath=", "src"},
      {"GET", "/artifact/8/art/f.txt", "8"},
      {"GET", "/artifact/.env", ".env"},
      {"GET", "/artifact/7/../.env", ".env"},
      {"GET", "/artifact/7/%2E%2E/src/main.c", "src"},
      {"GET", "/artifact/src/main.c", "src"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto resp = s.call(c.method, c.path, c.method == "PUT" ? "planted" : "");
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 403);
    // Every refusal names the run the request reached, along with run 7.
    EXPECT_EQ(resp->body, R"({"message":"run )" + c.run + R"(: this job's token reaches run 7 only"})");
  }
  // Nothing was made or changed, and run 7's folder does not exist yet.
  EXPECT_EQ(snapshot(s.base), before);
  EXPECT_FALSE(fs::exists(s.base / "7"));
  // The run's own folder is made with its first file.
  ASSERT_EQ(s.call("PUT", "/upload/7?itemPath=art/f.txt", "run 7's")->status, 200);
  EXPECT_EQ(s.call("GET", "/artifact/7/art/f.txt")->body, "run 7's");
  EXPECT_EQ(readFile(s.base / "8/art/f.txt"), "run 8's");
}

// Below the run's folder only folders and regular files are listed and
// served: a link to a file or a folder of the host's, a FIFO and a socket
// are left out of the listings and answered 404 at once, and none of them
// holds the server.
TEST(ArtifactServer, ServesNoLinkFifoOrSocket) {
  ArtifactServer s;
  testfixtures::TempDir host("artifacts_host");
  testfixtures::WriteFile(host / "secret.txt", "the host's");
  testfixtures::WriteFile(host / "dir/inner.txt", "the host's");
  testfixtures::WriteFile(s.base / "7/art/real.txt", "stored");
  // Links to a host file and a host folder inside the artifact, and a link in the place of a whole
  // artifact.
  fs::create_symlink(host / "secret.txt", s.base / "7/art/file-link");
  fs::create_symlink(host / "dir", s.base / "7/art/dir-link");
  fs::create_symlink(host / "dir", s.base / "7/linked");
  ASSERT_EQ(::mkfifo((s.base / "7/art/fifo").c_str(), 0600), 0);
  // A FIFO with the gzip suffix, which a request for art/fifo2 would find.
  ASSERT_EQ(::mkfifo((s.base / "7/art/fifo2.gz__").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = (s.base / "7/art/sock").string();
  // The socket path, with room for its ending NUL, must fit in sun_path; addr is zeroed, so the
  // copy leaves the path terminated.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // Only art counts as an artifact; the linked folder is not listed.
  EXPECT_EQ(
      s.call("GET", "/_apis/pipelines/workflows/7/artifacts")->body,
      R"({"count":1,"value":[{"name":"art","fileContainerResourceUrl":"http://)" + s.hostPort + R"(/download/7"}]})");
  // Only real.txt is listed among art's items.
  EXPECT_EQ(s.call("GET", "/download/7?itemPath=art")->body,
            R"({"value":[{"path":"art/real.txt","itemType":"file","contentLocation":"http://)" + s.hostPort +
                R"(/artifact/7/art/real.txt"}]})");
  // Each name is answered 404 on both routes without the server waiting on the FIFO, and nothing
  // of the host's content appears.
  for (const char* name : {"art/file-link", "art/dir-link", "art/dir-link/inner.txt", "art/fifo", "art/fifo2",
                           "art/sock", "linked", "linked/inner.txt"}) {
    SCOPED_TRACE(name);
    for (const std::string& path : {"/artifact/7/" + std::string(name), "/download/7?itemPath=" + std::string(name)}) {
      auto resp = s.call("GET", path);
      ASSERT_TRUE(resp);
      EXPECT_EQ(resp->status, 404) << resp->body;
      EXPECT_EQ(resp->body.find("the host's"), std::string::npos);
      EXPECT_EQ(resp->body, R"({"message":"7/)" + std::string(name) + R"(: not found"})");
    }
  }
  ::close(sock);
  // The run's real file is still served afterwards.
  EXPECT_EQ(s.call("GET", "/artifact/7/art/real.txt")->body, "stored");
}

// The temporary file of an upload in progress is written only as the
// regular file the server made: a link to a host file or folder, a FIFO, a
// socket or a second name of a host file put in its place, or at the next
// temporary name, is neither written through nor stored, and the host's
// files stay as they were.
TEST(ArtifactServer, WritesNoUploadThroughWhatIsPlantedAtItsTemporaryName) {
  testfixtures::TempDir host("artifacts_host");
  testfixtures::WriteFile(host / "secret.txt", "the host's");
  fs::create_directories(host / "dir");
  // Five kinds of thing that are planted in place of the temporary file.
  enum class Kind { FileLink, DirLink, Fifo, Socket, HardLink };
  for (Kind kind : {Kind::FileLink, Kind::DirLink, Kind::Fifo, Kind::Socket, Kind::HardLink}) {
    SCOPED_TRACE(static_cast<int>(kind));
    ArtifactServer s;
    const auto hostBefore = snapshot(host.path());
    // plant removes whatever is at the name first. An ASSERT inside the lambda returns only from
    // the lambda.
    auto plant = [&](const fs::path& at) {
      fs::remove(at);
      switch (kind) {
        case Kind::FileLink: fs::create_symlink(host / "secret.txt", at); break;
        case Kind::DirLink: fs::create_symlink(host / "dir", at); break;
        case Kind::Fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
        case Kind::Socket: {
          int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_un addr{};
          addr.sun_family = AF_UNIX;
          const std::string path = at.string();
          ASSERT_LT(path.size(), sizeof addr.sun_path);
          std::copy(path.begin(), path.end(), addr.sun_path);
          ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
          ::close(sock);
          break;
        }
        case Kind::HardLink: fs::create_hard_link(host / "secret.txt", at); break;
      }
    };
    ASSERT_EQ(s.call("PUT", "/upload/7?itemPath=art/f.bin", "0123456789", {{"Content-Range", "bytes 0-9/20"}})->status,
              200);
    fs::path temp;
    // The only regular file in the uploads folder belongs to the half-written f.bin.
    for (const auto& e : fs::recursive_directory_iterator(s.base / uploadsFolder))
      if (e.is_regular_file()) temp = e.path();
    ASSERT_FALSE(temp.empty());
    // In the place of the file being written, and at the next name.
    plant(temp);
    plant(temp.parent_path() / "2");
    // The rest of f.bin must not be written through what was planted, so it fails with 500.
    auto rest = s.call("PUT", "/upload/7?itemPath=art/f.bin", "abcdefghij", {{"Content-Range", "bytes 10-19/20"}});
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->status, 500) << rest->body;
    // A whole new upload, which needs a new temporary name, fails as well.
    auto fresh = s.call("PUT", "/upload/7?itemPath=art/g.bin", "whole");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status, 500) << fresh->body;
    EXPECT_EQ(snapshot(host.path()), hostBefore);
    // symlink_status looks at a link itself, so neither final name exists even as a dangling link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.base / "7/art/f.bin")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.base / "7/art/g.bin")));
    // The next names are the server's own again.
    EXPECT_EQ(s.call("PUT", "/upload/7?itemPath=art/h.bin", "whole")->status, 200);
    EXPECT_EQ(readFile(s.base / "7/art/h.bin"), "whole");
  }
}

TEST(JoinHostPort, BracketsIPv6Addresses) {
  EXPECT_EQ(http::JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  // An address with a colon is put in brackets, including a zone suffix; an address already in
  // brackets is not bracketed again.
  EXPECT_EQ(http::JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(http::JoinHostPort("fe80::1%eth0", "1"), "[fe80::1%eth0]:1");
  EXPECT_EQ(http::JoinHostPort("[::1]", "80"), "[::1]:80");
}

TEST(Serve, StartsAndStopsWithItsCancelFunction) {
  // An empty base directory starts no server: the port is 0, and stop can still be called.
  auto none = Serve(support::Context::Background(), "", "127.0.0.1", "1", {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->port, 0);
  none->stop();

  testfixtures::TempDir base("artifacts_serve");
  // A run's folder is named by its number: nothing else is taken for a run.
  for (const std::string& bad :
       std::vector<std::string>{"", "abc", "1/2", "..", ".vellicor-uploads", "-1", std::string(21, '9')}) {
    auto refused = Serve(support::Context::Background(), base.string(), "127.0.0.1", "0", {.runID = bad});
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().Message(), "the run id \"" + bad +
                                             "\" is no number: the artifacts of a run are stored in a folder named "
                                             "by its number");
  }
  fs::create_directories(base / "1");
  auto logger = std::make_shared<support::log::Logger>();
  auto logs = std::make_shared<support::StringWriter>();
  logger->SetOutput(logs);
  logger->SetLevel(support::log::Level::Debug);
  auto ctx = common::WithLogger(support::Context::Background(), support::log::Entry(logger));
  // An empty host listens on all addresses, and the start message shows the URL with an empty
  // host.
  auto served = Serve(ctx, base.string(), "", "0", {.runID = "1"});
  ASSERT_TRUE(served) << served.error().Message();
  ASSERT_NE(served->port, 0);
  std::string port = std::to_string(served->port);
  EXPECT_TRUE(http::testing::Get("http://127.0.0.1:" + port + "/_apis/pipelines/workflows/1/artifacts"));
  EXPECT_NE(logs->str().find("Artifacts base path '" + base.string() + "'"), std::string::npos);
  EXPECT_NE(logs->str().find("Start server on http://:" + port + "\""), std::string::npos) << logs->str();
  // Stopping waits for the server's threads: it is gone when stop returns.
  served->stop();
  EXPECT_FALSE(http::testing::Get("http://127.0.0.1:" + port + "/x"));
  // Calling stop a second time is allowed.
  served->stop();
}

TEST(Serve, ATakenPortIsAnErrorUnlessAFreeOneMayBeTaken) {
  // Holding this listener keeps the port taken for the rest of the test.
  auto taken = http::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  std::string port = std::to_string((*taken)->Port());
  testfixtures::TempDir base("artifacts_taken");
  auto refused = Serve(support::Context::Background(), base.string(), "127.0.0.1", port, {.runID = "1"});
  ASSERT_FALSE(refused);
  // The error keeps the listen error's wording, with the address and the bind failure.
  EXPECT_NE(refused.error().Message().find("listen tcp 127.0.0.1:" + port + ": bind: address already in use"),
            std::string::npos)
      << refused.error().Message();

  auto logger = std::make_shared<support::log::Logger>();
  auto logs = std::make_shared<support::StringWriter>();
  logger->SetOutput(logs);
  auto ctx = common::WithLogger(support::Context::Background(), support::log::Entry(logger));
  // With freePortWhenTaken set, the server takes another port and logs both the taken port and the
  // new one.
  auto other = Serve(ctx, base.string(), "127.0.0.1", port, {.runID = "1", .freePortWhenTaken = true});
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_NE(std::to_string(other->port), port);
  EXPECT_NE(logs->str().find("Port " + port + " is taken, the artifact server listens on port " +
                             std::to_string(other->port) + " instead"),
            std::string::npos)
      << logs->str();
  EXPECT_NE(logs->str().find("Start server on http://127.0.0.1:" + std::to_string(other->port)), std::string::npos);
  // The server also stops with its context; stop then only joins.
  auto [short_, cancel] = support::WithCancel(ctx);
  auto scoped = Serve(short_, base.string(), "127.0.0.1", "0", {.runID = "1"});
  ASSERT_TRUE(scoped);
  cancel();
  scoped->stop();
  // Once the context is cancelled and stop has returned, nothing answers on the port.
  EXPECT_FALSE(http::testing::Get("http://127.0.0.1:" + std::to_string(scoped->port) + "/x"));
}

}  // namespace
}  // namespace vellicor::artifacts
