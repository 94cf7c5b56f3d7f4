#include "engine/pkg/artifacts/artifacts.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <fstream>
#include <thread>

#include "engine/pkg/common/context_values.h"
#include "support/http/auth.h"
#include "support/http/http.h"
#include "support/http/router.h"
#include "support/http/testclient.h"

namespace vellicor::artifacts {
namespace {

namespace fs = std::filesystem;
namespace http = support::http;
using http::testing::ClientResponse;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr const char* kToken = "run-token";

// The artifact routes on 127.0.0.1 over a temporary base directory,
// accepting one job's token, which every call carries unless told not to.
struct ArtifactServer {
  ArtifactServer() : base(fs::temp_directory_path() / ("artifacts_test_" + std::to_string(::getpid()))) {
    fs::remove_all(base);
    fs::create_directories(base);
    listener = *http::Listener::Listen("127.0.0.1", 0);
    hostPort = "127.0.0.1:" + std::to_string(listener->Port());
    auto site = std::make_shared<Site>();
    site->baseURL = "http://" + hostPort;
    site->tokens = tokens;
    tokens->Add(kToken);
    uploads(router, base.string(), fsys, site);
    downloads(router, base.string(), fsys, site);
    server = std::make_unique<http::Server>(router.AsHandler());
    thread = std::thread([this] { (void)server->Serve(listener); });
  }
  ~ArtifactServer() {
    server->Close();
    thread.join();
    server.reset();
    fs::remove_all(base);
  }
  support::Result<ClientResponse> call(const std::string& method, const std::string& path, std::string body = "",
                                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    if (std::ranges::none_of(headers, [](const auto& h) { return h.first == "Authorization"; }))
      headers.emplace_back("Authorization", std::string("Bearer ") + kToken);
    return http::testing::Do({.method = method, .url = "http://" + hostPort + path, .headers = std::move(headers),
                              .body = std::move(body), .hasBody = method == "PUT"});
  }

  fs::path base;
  std::shared_ptr<http::TokenSet> tokens = std::make_shared<http::TokenSet>();
  readWriteFSImpl fsys;
  http::Router router;
  std::unique_ptr<http::Server> server;
  std::shared_ptr<http::Listener> listener;
  std::string hostPort;
  std::thread thread;
};

TEST(ArtifactServer, UploadsListsAndDownloads) {
  ArtifactServer s;
  auto url = s.call("POST", "/_apis/pipelines/workflows/7/artifacts");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->status, 200);
  EXPECT_EQ(url->body, R"({"fileContainerResourceUrl":"http://)" + s.hostPort + R"(/upload/7"})");
  EXPECT_FALSE(url->header.Has("Content-Type"));

  // Parts land at their offsets; a part starting at 0 with a smaller
  // total makes the file that long.
  ASSERT_EQ(s.call("PUT", "/upload/7?itemPath=logs/a.txt", "hello ", {{"Content-Range", "bytes 0-5/11"}})->body,
            R"({"message":"success"})");
  ASSERT_EQ(s.call("PUT", "/upload/7?itemPath=logs/a.txt", "world", {{"Content-Range", "bytes 6-10/11"}})->status, 200);
  EXPECT_EQ(readFile(s.base / "7/logs/a.txt"), "hello world");
  ASSERT_EQ(s.call("PUT", "/upload/7?itemPath=logs/a.txt", "again", {{"Content-Range", "bytes 0-4/5"}})->status, 200);
  EXPECT_EQ(readFile(s.base / "7/logs/a.txt"), "again");
  ASSERT_EQ(s.call("PUT", "/upload/7?itemPath=logs/sub/b.txt", "bbb")->status, 200);
  ASSERT_EQ(s.call("PUT", "/upload/7?itemPath=other/c.bin", "compressed", {{"Content-Encoding", "gzip"}})->status, 200);
  EXPECT_TRUE(fs::exists(s.base / "7/other/c.bin.gz__"));
  EXPECT_EQ(s.call("PATCH", "/_apis/pipelines/workflows/7/artifacts?artifactName=x")->body, R"({"message":"success"})");

  auto list = s.call("GET", "/_apis/pipelines/workflows/7/artifacts");
  ASSERT_TRUE(list);
  std::string download = "http://" + s.hostPort + "/download/7";
  EXPECT_EQ(list->body, R"({"count":2,"value":[{"name":"logs","fileContainerResourceUrl":")" + download +
                            R"("},{"name":"other","fileContainerResourceUrl":")" + download + R"("}]})");

  auto items = s.call("GET", "/download/7?itemPath=logs");
  ASSERT_TRUE(items);
  std::string loc = "http://" + s.hostPort + "/artifact/7/logs/";
  EXPECT_EQ(items->body, R"({"value":[{"path":"logs/a.txt","itemType":"file","contentLocation":")" + loc +
                             R"(a.txt"},{"path":"logs/sub/b.txt","itemType":"file","contentLocation":")" + loc + R"(sub/b.txt"}]})");

  auto gz = s.call("GET", "/download/7?itemPath=other");
  ASSERT_TRUE(gz);
  EXPECT_EQ(gz->body, R"({"value":[{"path":"other/c.bin","itemType":"file","contentLocation":"http://)" + s.hostPort +
                          R"(/artifact/7/other/c.bin"}]})");
  auto file = s.call("GET", "/artifact/7/other/c.bin");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, "compressed");
  EXPECT_EQ(file->header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(s.call("GET", "/artifact/7/logs/a.txt")->body, "again");

  // URLs name the server's own address, whatever Host the client sent.
  auto other = s.call("POST", "/_apis/pipelines/workflows/7/artifacts", "", {{"Host", "attacker.example"}});
  EXPECT_EQ(other->body, R"({"fileContainerResourceUrl":"http://)" + s.hostPort + R"(/upload/7"})");
  auto listed = s.call("GET", "/download/7?itemPath=logs", "", {{"Host", "attacker.example"}});
  EXPECT_EQ(listed->body.find("attacker"), std::string::npos);

  fs::create_directories(s.base / "8/empty");
  EXPECT_EQ(s.call("GET", "/download/8?itemPath=empty")->body, R"({"value":null})");
  fs::remove(s.base / "8/empty");
  EXPECT_EQ(s.call("GET", "/_apis/pipelines/workflows/8/artifacts")->body, R"({"count":0,"value":null})");
}

TEST(ArtifactServer, FailedRequestsAreAborted) {
  ArtifactServer s;
  // A run that uploaded nothing lists no artifacts.
  EXPECT_EQ(s.call("GET", "/_apis/pipelines/workflows/404/artifacts")->body, R"({"count":0,"value":null})");
  EXPECT_FALSE(s.call("GET", "/download/404?itemPath=x"));
  EXPECT_FALSE(s.call("GET", "/artifact/404/x"));
  std::ofstream(s.base / "blocker") << "a file where a directory should be";
  EXPECT_FALSE(s.call("PUT", "/upload/blocker?itemPath=x", "data"));
  // The server goes on serving.
  EXPECT_EQ(s.call("PUT", "/upload/1?itemPath=x", "data")->status, 200);
  EXPECT_EQ(s.call("DELETE", "/upload/1")->status, 405);
}

TEST(ArtifactServer, RequestPathsStayInsideTheBaseDirectory) {
  EXPECT_EQ(safeResolve("/base", "../../x"), "/base/x");
  EXPECT_EQ(safeResolve("/base", "../.."), "/base");
  EXPECT_EQ(safeResolve("/base/7", "a/../../b//./c"), "/base/7/b/c");
  EXPECT_EQ(safeResolve("/base", ""), "/base");

  ArtifactServer s;
  fs::path outside = s.base.parent_path() / ("artifacts_outside_" + std::to_string(::getpid()));
  std::ofstream(outside) << "secret";
  std::string escape = "../" + outside.filename().string();
  ASSERT_EQ(s.call("PUT", "/upload/7?itemPath=../../x", "inside")->status, 200);
  EXPECT_EQ(readFile(s.base / "7/x"), "inside");
  ASSERT_EQ(s.call("PUT", "/upload/..?itemPath=" + escape, "overwrite?")->status, 200);
  EXPECT_EQ(readFile(outside), "secret");
  EXPECT_EQ(readFile(s.base / outside.filename()), "overwrite?");
  fs::remove(s.base / outside.filename());
  EXPECT_FALSE(s.call("GET", "/artifact/" + escape));
  EXPECT_FALSE(s.call("GET", "/artifact/%2E%2E/" + outside.filename().string()));
  auto listing = s.call("GET", "/download/7?itemPath=../../..");
  ASSERT_TRUE(listing);
  EXPECT_NE(listing->body.find(R"("path":"../../../7/x")"), std::string::npos) << listing->body;
  EXPECT_EQ(listing->body.find("artifacts_outside"), std::string::npos);
  fs::remove(outside);
}

TEST(ArtifactServer, AnswersOnlyRequestsWithTheTokenOfARunningJob) {
  ArtifactServer s;
  const std::pair<std::string, std::string> paths[] = {
      {"POST", "/_apis/pipelines/workflows/7/artifacts"}, {"PUT", "/upload/7?itemPath=a/x"},
      {"PATCH", "/_apis/pipelines/workflows/7/artifacts"}, {"GET", "/_apis/pipelines/workflows/7/artifacts"},
      {"GET", "/download/7?itemPath=a"},                  {"GET", "/artifact/7/a/x"}};
  for (const auto& [method, path] : paths) {
    for (std::string auth : {"", "Bearer wrong", "Basic cnVuLXRva2Vu", "Bearer"}) {
      SCOPED_TRACE(method + " " + path + " " + auth);
      auto resp = s.call(method, path, method == "GET" ? "" : "data", {{"Authorization", auth}});
      ASSERT_TRUE(resp);
      EXPECT_EQ(resp->status, 401);
    }
  }
  EXPECT_FALSE(fs::exists(s.base / "7"));
  EXPECT_EQ(s.call("PUT", "/upload/7?itemPath=a/x", "data")->status, 200);
  // A job's token stops working when the job ends.
  s.tokens->Remove(kToken);
  EXPECT_EQ(s.call("GET", "/artifact/7/a/x")->status, 401);
}

TEST(ArtifactServer, ChunksLandAtTheirOffsets) {
  ArtifactServer s;
  std::string first(10, 'a'), second(10, 'b');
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
  for (const Case& c : {Case{"bytes 0-9/20", "short"}, Case{"bytes 0-1/20", "too long"}, Case{"bytes 5-2/20", "x"},
                        Case{"bytes 0-9/5", first}, Case{"0-9/20", first}, Case{"bytes a-9/20", first}}) {
    SCOPED_TRACE(c.range);
    auto resp = s.call("PUT", "/upload/7?itemPath=a/h", c.body, {{"Content-Range", c.range}});
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 400);
    EXPECT_NE(resp->body.find("Content-Range"), std::string::npos);
  }
}

TEST(ArtifactServer, OneUploadPerArtifactAtATime) {
  ArtifactServer s;
  auto create = [&](const std::string& name) {
    auto resp = s.call("POST", "/_apis/pipelines/workflows/7/artifacts", R"({"Type":"actions_storage","Name":")" + name + "\"}");
    EXPECT_TRUE(resp);
    return *resp;
  };
  auto first = create("same");
  ASSERT_EQ(first.status, 200);
  std::string url = nlohmann::json::parse(first.body).at("fileContainerResourceUrl");
  ASSERT_TRUE(url.starts_with("http://" + s.hostPort + "/upload/7?session=")) << url;
  std::string session = url.substr(url.find("session="));
  auto second = create("same");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, R"({"message":"artifact same is being uploaded by another job"})");
  EXPECT_EQ(create("other").status, 200);

  EXPECT_EQ(s.call("PUT", "/upload/7?itemPath=same/f&" + session, "mine")->status, 200);
  EXPECT_EQ(s.call("PUT", "/upload/7?itemPath=same/f&session=forged", "theirs")->status, 409);
  EXPECT_EQ(s.call("PUT", "/upload/7?itemPath=same/f", "theirs")->status, 409);
  EXPECT_EQ(readFile(s.base / "7/same/f"), "mine");
  // Finishing the artifact frees its name.
  EXPECT_EQ(s.call("PATCH", "/_apis/pipelines/workflows/7/artifacts?artifactName=same")->status, 200);
  EXPECT_EQ(create("same").status, 200);
}

TEST(ArtifactServer, RefusesMissingAndNulNames) {
  ArtifactServer s;
  auto missing = s.call("PUT", "/upload/7", "data");
  EXPECT_EQ(missing->status, 400);
  EXPECT_EQ(missing->body, R"({"message":"itemPath is missing"})");
  EXPECT_EQ(s.call("PUT", "/upload/7?itemPath=", "data")->status, 400);
  EXPECT_FALSE(fs::exists(s.base / "7"));
  for (std::string path : {"/upload/7?itemPath=a%00b", "/upload/7%00x?itemPath=a/b"}) {
    auto resp = s.call("PUT", path, "data");
    EXPECT_EQ(resp->status, 400) << path;
    EXPECT_EQ(resp->body, R"({"message":"names may not hold a NUL byte"})");
  }
  EXPECT_EQ(s.call("GET", "/artifact/7/a%00b")->status, 400);
  EXPECT_EQ(s.call("GET", "/download/7?itemPath=a%00")->status, 400);
  EXPECT_FALSE(fs::exists(s.base / "7"));
}

TEST(ArtifactServer, EncodesNamesInDownloadLocations) {
  ArtifactServer s;
  for (std::string name : {"a#b.txt", "50%.txt", "with space.txt", "q?.txt"}) {
    SCOPED_TRACE(name);
    std::string query = "itemPath=" + http::EscapePath("my art/" + name);
    for (size_t pos; (pos = query.find('&', 9)) != std::string::npos;) query.replace(pos, 1, "%26");
    ASSERT_EQ(s.call("PUT", "/upload/7?" + query, "content of " + name)->status, 200);
    auto items = s.call("GET", "/download/7?itemPath=my%20art");
    ASSERT_TRUE(items);
    std::string location;
    auto listing = nlohmann::json::parse(items->body);
    for (const auto& item : listing.at("value")) {
      if (item.at("path").get<std::string>() == "my art/" + name) location = item.at("contentLocation").get<std::string>();
    }
    ASSERT_FALSE(location.empty()) << items->body;
    EXPECT_EQ(location, "http://" + s.hostPort + "/artifact/7/my%20art/" + http::EscapePath(name));
    auto file = http::testing::Do({.url = location, .headers = {{"Authorization", std::string("Bearer ") + kToken}}});
    ASSERT_TRUE(file);
    EXPECT_EQ(file->body, "content of " + name);
  }
}

TEST(JoinHostPort, BracketsIPv6Addresses) {
  EXPECT_EQ(http::JoinHostPort("127.0.0.1", "80"), "127.0.0.1:80");
  EXPECT_EQ(http::JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(http::JoinHostPort("fe80::1%eth0", "1"), "[fe80::1%eth0]:1");
  EXPECT_EQ(http::JoinHostPort("[::1]", "80"), "[::1]:80");
}

uint16_t freePort() {
  auto l = http::Listener::Listen("127.0.0.1", 0);
  return (*l)->Port();
}

bool answers(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    auto resp = http::testing::Get("http://127.0.0.1:" + std::to_string(port) + "/_apis/pipelines/workflows/1/artifacts");
    if (resp) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Serve, StartsAndStopsWithItsCancelFunction) {
  support::CancelFunc none = Serve(support::Context::Background(), "", "127.0.0.1", "1", {});
  none();

  fs::path base = fs::temp_directory_path() / ("artifacts_serve_" + std::to_string(::getpid()));
  fs::create_directories(base / "1");
  uint16_t port = freePort();
  auto logger = std::make_shared<support::log::Logger>();
  auto logs = std::make_shared<support::StringWriter>();
  logger->SetOutput(logs);
  logger->SetLevel(support::log::Level::Debug);
  auto ctx = common::WithLogger(support::Context::Background(), support::log::Entry(logger));
  support::CancelFunc stop = Serve(ctx, base.string(), "", std::to_string(port), {});
  ASSERT_TRUE(answers(port));
  EXPECT_NE(logs->str().find("Artifacts base path '" + base.string() + "'"), std::string::npos);
  EXPECT_NE(logs->str().find("Start server on http://:" + std::to_string(port)), std::string::npos);
  stop();
  bool refused = false;
  for (int i = 0; i < 200 && !refused; ++i) {
    refused = !http::testing::Get("http://127.0.0.1:" + std::to_string(port) + "/x");
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(refused);
  fs::remove_all(base);
}

TEST(ServeDeathTest, PortInUseEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto taken = http::Listener::Listen("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  std::string port = std::to_string((*taken)->Port());
  EXPECT_EXIT(
      {
        (void)Serve(support::Context::Background(), "/tmp", "127.0.0.1", port, {});
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "level=fatal msg=\"listen tcp 127.0.0.1:[0-9]+: bind: address already in use\"");
}

}  // namespace
}  // namespace vellicor::artifacts
