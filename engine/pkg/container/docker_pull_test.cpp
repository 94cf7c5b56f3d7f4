// Pull options from the workflow and config.json, image references and
// progress stream reading.
#include "engine/pkg/container/docker_pull.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "engine/pkg/container/docker_auth.h"
#include "engine/pkg/container/docker_client.h"
#include "engine/pkg/container/docker_images.h"
#include "engine/pkg/container/docker_testing.h"
#include "support/docker/config.h"
#include "support/docker/reference.h"
#include "tests/fixtures/recording_engine.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::container {
namespace {

namespace docker = support::docker;
using support::log::Level;
using testing::CapturingContext;
using testfixtures::LogRecorder;
using testing::ScopedEnv;
using testfixtures::TempDir;
using ::testing::HasSubstr;

// A ReadCloser over a fixed string. Each Read hands back at most chunk_ bytes, so a long line
// spans several reads. With the default 5000, the 70 KiB line below takes 15 reads. Close only
// records that it ran.
class StringStream : public docker::ReadCloser {
 public:
  explicit StringStream(std::string s, std::size_t chunk = 5000) : s_(std::move(s)), chunk_(chunk) {}
  support::Result<std::size_t> Read(char* buf, std::size_t size) override {
    // Once pos_ reaches the end, n is 0 on every further Read.
    std::size_t n = std::min({size, chunk_, s_.size() - pos_});
    std::memcpy(buf, s_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // closed lets the test check that the stream is closed in every case, on success and on error.
  void Close() override { closed = true; }
  bool closed = false;

 private:
  std::string s_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

TEST(LogDockerResponse, LinesAndErrors) {
  struct Case {
    std::string stream;
    std::string wantErr;  // empty: success
    std::string wantLine;
  };
  // The 71680 bytes of payload exceed the 65536-byte line limit, so this whole line must be
  // skipped.
  std::string longLine = R"({"status":")" + std::string(70 * 1024, 'x') + "\"}\n";
  // In order, the cases show: a lone errorDetail message becomes the error; "error" wins over
  // errorDetail; status, id and progress are joined by " :: "; key case and a CRLF ending do not
  // matter; a "stream" value is logged as it stands, and a later non-JSON line is no error; a
  // final line without a newline is still read, and a line of unknown fields is logged as
  // unhandled.
  for (const auto& c : std::vector<Case>{
           {R"({"errorDetail":{"message":"m"}})"
            "\n",
            "m", "m"},
           {R"({"error":"e","errorDetail":{"message":"m"}})"
            "\n",
            "e", "e"},
           {R"({"status":"Downloading","id":"abc","progress":"[==>  ]"})"
            "\n",
            "", "Downloading :: abc :: [==>  ]\n"},
           {R"({"STATUS":"Pulling fs layer","Id":"l1"})"
            "\r\n",
            "", "Pulling fs layer :: l1\n"},
           {R"({"stream":"Step 1/2\n"})"
            "\nnot json\n",
            "", "Step 1/2\n"},
           {"not json\n"
            R"({"aux":{"ID":"sha"}})",
            "", "Unable to handle line: {\"aux\":{\"ID\":\"sha\"}}"},
           // A line over the limit is skipped; the reading goes on to the
           // failed layer after it.
           {longLine + R"({"status":"after"})"
                       "\n"
                       R"({"error":"layer failed"})"
                       "\n",
            "layer failed", "after :: \n"},
       }) {
    auto capture = std::make_shared<LogRecorder>();
    auto logger = common::Logger(CapturingContext(capture));
    StringStream s(c.stream);
    // isError is false, so every expected line is at Debug level.
    support::Error err = logDockerResponse(logger, &s, false);
    // wantErr is empty for success. Only the first 80 characters are printed, which keeps the 70
    // KiB case readable.
    EXPECT_EQ(err.Message(), c.wantErr) << c.stream.substr(0, 80);
    EXPECT_TRUE(s.closed);
    EXPECT_TRUE(capture->Has(Level::Debug, c.wantLine)) << c.stream.substr(0, 80);
  }
  auto capture = std::make_shared<LogRecorder>();
  StringStream failing(R"({"error":"denied"})"
                       "\n");
  // With isError true, the reported error is logged at Error level and still returned.
  EXPECT_EQ(logDockerResponse(common::Logger(CapturingContext(capture)), &failing, true).Message(), "denied");
  EXPECT_TRUE(capture->Has(Level::Error, "denied"));
  // A null stream is success, even with isError set.
  EXPECT_FALSE(logDockerResponse(common::Logger(CapturingContext(capture)), nullptr, true));
}

TEST(PullOptions, WorkflowCredentialsOrTheConfigFile) {
  TempDir cfg("docker-config");
  // The configuration holds credentials for reg.example:5000 only.
  cfg.Write("config.json",
            R"({"auths":{"reg.example:5000":{"auth":")" + docker::Base64Encode("cfguser:cfgpass") + R"("}}})");
  ScopedEnv env("DOCKER_CONFIG", cfg.path().string());
  auto capture = std::make_shared<LogRecorder>();
  auto ctx = CapturingContext(capture);
  // Turns RegistryAuth back into its JSON text. Undecodable input gives an empty string.
  auto decoded = [](const docker::ImagePullOptions& o) { return docker::Base64Decode(o.RegistryAuth).value_or(""); };

  auto both = getImagePullOptions(
      ctx, {.Image = "reg.example:5000/a", .Platform = "linux/amd64", .Username = "wf", .Password = "pw"});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->Platform, "linux/amd64");
  // Workflow credentials carry only password and username, with no server address.
  EXPECT_EQ(decoded(*both), R"({"password":"pw","username":"wf"})");

  // A user name without a password falls back to the configuration.
  auto userOnly = getImagePullOptions(ctx, {.Image = "reg.example:5000/a", .Username = "wf"});
  ASSERT_TRUE(userOnly);
  // The configuration's entry adds serveraddress, the registry key it was found under.
  EXPECT_EQ(decoded(*userOnly), R"({"password":"cfgpass","serveraddress":"reg.example:5000","username":"cfguser"})");
  EXPECT_TRUE(capture->Has(Level::Info, "using DockerAuthConfig authentication for docker pull"));

  // A registry without an entry still gives options, just with no RegistryAuth.
  auto none = getImagePullOptions(ctx, {.Image = "other.example/a"});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->RegistryAuth, "");

  cfg.Write("config.json", "{broken");
  // An unreadable config.json fails the options and logs the load failure; the pull does not go
  // ahead without credentials.
  auto broken = getImagePullOptions(ctx, {.Image = "other.example/a"});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(capture->Contains("Could not load docker config: "));
}

// The query value of a request target, percent-decoded.
std::string queryValue(const std::string& target, const std::string& key) {
  // Requiring "?" or "&" before the key keeps a key such as "xfromImage" from matching
  // "fromImage".
  std::size_t at = target.find("?" + key + "=");
  if (at == std::string::npos) at = target.find("&" + key + "=");
  if (at == std::string::npos) return "";
  // The +2 skips the separator and the "=". For "/images/create?fromImage=a%2Fb&tag=1", raw
  // becomes "a%2Fb", which decodes to "a/b".
  std::string raw = target.substr(at + key.size() + 2);
  raw = raw.substr(0, raw.find('&'));
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A '%' too close to the end for two hex digits is copied unchanged. '+' becomes a space, as
    // in form encoding.
    if (raw[i] == '%' && i + 2 < raw.size()) {
      out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += raw[i] == '+' ? ' ' : raw[i];
    }
  }
  return out;
}

// Which registry each image reference makes the engine contact, and whose
// credentials go along: the name the engine is asked for must name the
// registry the credentials belong to.
TEST(PullCredentials, GoOnlyToTheirRegistry) {
  TempDir cfg("docker-config");
  // The configuration holds entries for two keys: the Docker Hub index and evil.example.
  cfg.Write("config.json", R"({"auths":{"https://index.docker.io/v1/":{"auth":")" +
                               docker::Base64Encode("hubuser:hubpass") + R"("},"evil.example":{"auth":")" +
                               docker::Base64Encode("eviluser:evilpass") + R"("}}})");
  ScopedEnv config("DOCKER_CONFIG", cfg.path().string());
  testfixtures::RecordingEngine engine;
  // DOCKER_HOST sends the client's requests to the RecordingEngine, so each target and header can
  // be read back.
  ScopedEnv host("DOCKER_HOST", engine.Host());

  struct Case {
    std::string image, registry, user;  // user "": no credentials
  };
  // A host-like path part after docker.io still pulls from docker.io with the hub user.
  // evil.example credentials go only to evil.example. Registries without an entry get no username.
  const std::vector<Case> cases = {
      {"index.docker.io/evil.example/x:1", "docker.io", "hubuser"},
      {"docker.io/evil.example/x", "docker.io", "hubuser"},
      {"evil.example/x:1", "evil.example", "eviluser"},
      {"alpine", "docker.io", "hubuser"},
      {"docker.io/library/alpine:3", "docker.io", "hubuser"},
      {"team/app:2", "docker.io", "hubuser"},
      {"localhost:5000/a", "localhost:5000", ""},
      {"reg.example:5000/team/a", "reg.example:5000", ""},
      {"index.docker.io/localhost/a", "docker.io", "hubuser"},
      {"docker.io/reg.example:5000/a", "", ""},  // no image reference: no credentials
  };
  for (const auto& c : cases) {
    // Docker Hub images map to the index server key. A text that is no reference maps to an empty
    // key.
    EXPECT_EQ(RegistryKeyOf(c.image), c.registry == "docker.io" ? std::string(docker::kIndexServer) : c.registry)
        << c.image;
    // A text that is no reference gets no pull, so there is nothing to inspect.
    if (c.registry.empty()) continue;
    // Only requests made after this point, by this case's pull, are searched.
    std::size_t before = engine.Requests().size();
    // ForcePull makes the request happen regardless of what is present.
    support::Error err = NewDockerPullExecutor({.Image = c.image, .ForcePull = true})(support::Context::Background());
    ASSERT_FALSE(err) << c.image << ": " << err.Message();
    auto requests = engine.Requests();
    const testfixtures::RecordingEngine::Request* pull = nullptr;
    // The last image creation request of this case is the one checked.
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (requests[i].target.find("/images/create?") != std::string::npos) pull = &requests[i];
    }
    ASSERT_NE(pull, nullptr) << c.image;
    std::string asked = queryValue(pull->target, "fromImage");
    // Reparsing the name the engine was asked for shows the registry it would contact. That
    // registry must match the one the credentials were chosen for.
    auto reparsed = docker::ParseNormalizedNamed(asked);
    ASSERT_TRUE(reparsed) << asked;
    EXPECT_EQ(reparsed->Domain, c.registry) << c.image << " asked as " << asked;
    std::string auth = pull->Header("x-registry-auth");
    // "undecodable" marks a header that is not base64, so it never matches a user.
    std::string decoded = auth.empty() ? "" : docker::Base64Decode(auth).value_or("undecodable");
    if (c.user.empty()) {
      // Without credentials, the header must hold no username field at all.
      EXPECT_EQ(decoded.find("username"), std::string::npos) << c.image << ": " << decoded;
    } else {
      EXPECT_NE(decoded.find("\"username\":\"" + c.user + "\""), std::string::npos) << c.image << ": " << decoded;
    }
  }
}

TEST(CleanImage, FullReferenceOrEmpty) {
  auto capture = std::make_shared<LogRecorder>();
  auto ctx = CapturingContext(capture);
  // A short name gains the docker.io domain and the library path.
  EXPECT_EQ(cleanImage(ctx, "node:20"), "docker.io/library/node:20");
  // A host with a port is taken as the registry and left unchanged.
  EXPECT_EQ(cleanImage(ctx, "127.0.0.1:5000/x/y"), "127.0.0.1:5000/x/y");
  // An invalid reference gives an empty string, and the parse error is logged.
  EXPECT_EQ(cleanImage(ctx, "Bad:Ref:x"), "");
  EXPECT_TRUE(capture->Contains("invalid reference format"));
}

}  // namespace
}  // namespace vellicor::container
