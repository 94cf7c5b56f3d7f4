// Pull options from the workflow and config.json, image references and
// progress stream reading.
#include "engine/pkg/container/docker_pull.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "engine/pkg/container/docker_client.h"
#include "engine/pkg/container/docker_images.h"
#include "engine/pkg/container/docker_testing.h"
#include "support/docker/config.h"

namespace vellicor::container {
namespace {

namespace docker = support::docker;
using support::log::Level;
using testing::CapturingContext;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;
using ::testing::HasSubstr;

class StringStream : public docker::ReadCloser {
 public:
  explicit StringStream(std::string s, std::size_t chunk = 5000) : s_(std::move(s)), chunk_(chunk) {}
  support::Result<std::size_t> Read(char* buf, std::size_t size) override {
    std::size_t n = std::min({size, chunk_, s_.size() - pos_});
    std::memcpy(buf, s_.data() + pos_, n);
    pos_ += n;
    return n;
  }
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
  std::string longLine = R"({"status":")" + std::string(70 * 1024, 'x') + "\"}\n";
  for (const auto& c : std::vector<Case>{
           {R"({"errorDetail":{"message":"m"}})" "\n", "m", "m"},
           {R"({"error":"e","errorDetail":{"message":"m"}})" "\n", "e", "e"},
           {R"({"status":"Downloading","id":"abc","progress":"[==>  ]"})" "\n", "", "Downloading :: abc :: [==>  ]\n"},
           {R"({"STATUS":"Pulling fs layer","Id":"l1"})" "\r\n", "", "Pulling fs layer :: l1\n"},
           {R"({"stream":"Step 1/2\n"})" "\nnot json\n", "", "Step 1/2\n"},
           {"not json\n" R"({"aux":{"ID":"sha"}})", "", "Unable to handle line: {\"aux\":{\"ID\":\"sha\"}}"},
           // A line over the limit is skipped; the reading goes on to the
           // failed layer after it.
           {longLine + R"({"status":"after"})" "\n" R"({"error":"layer failed"})" "\n", "layer failed",
            "after :: \n"},
       }) {
    auto capture = std::make_shared<LogCapture>();
    auto logger = common::Logger(CapturingContext(capture));
    StringStream s(c.stream);
    support::Error err = logDockerResponse(logger, &s, false);
    EXPECT_EQ(err.Message(), c.wantErr) << c.stream.substr(0, 80);
    EXPECT_TRUE(s.closed);
    EXPECT_TRUE(capture->Has(Level::Debug, c.wantLine)) << c.stream.substr(0, 80);
  }
  auto capture = std::make_shared<LogCapture>();
  StringStream failing(R"({"error":"denied"})" "\n");
  EXPECT_EQ(logDockerResponse(common::Logger(CapturingContext(capture)), &failing, true).Message(), "denied");
  EXPECT_TRUE(capture->Has(Level::Error, "denied"));
  EXPECT_FALSE(logDockerResponse(common::Logger(CapturingContext(capture)), nullptr, true));
}

TEST(PullOptions, WorkflowCredentialsOrTheConfigFile) {
  TempDir cfg("docker-config");
  cfg.Write("config.json", R"({"auths":{"reg.example:5000":{"auth":")" + docker::Base64Encode("cfguser:cfgpass") +
                               R"("}}})");
  ScopedEnv env("DOCKER_CONFIG", cfg.path.string());
  auto capture = std::make_shared<LogCapture>();
  auto ctx = CapturingContext(capture);
  auto decoded = [](const docker::ImagePullOptions& o) { return docker::Base64Decode(o.RegistryAuth).value_or(""); };

  auto both = getImagePullOptions(ctx, {.Image = "reg.example:5000/a", .Platform = "linux/amd64",
                                        .Username = "wf", .Password = "pw"});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->Platform, "linux/amd64");
  EXPECT_EQ(decoded(*both), R"({"password":"pw","username":"wf"})");

  // A user name without a password falls back to the configuration.
  auto userOnly = getImagePullOptions(ctx, {.Image = "reg.example:5000/a", .Username = "wf"});
  ASSERT_TRUE(userOnly);
  EXPECT_EQ(decoded(*userOnly), R"({"password":"cfgpass","serveraddress":"reg.example:5000","username":"cfguser"})");
  EXPECT_TRUE(capture->Has(Level::Info, "using DockerAuthConfig authentication for docker pull"));

  auto none = getImagePullOptions(ctx, {.Image = "other.example/a"});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->RegistryAuth, "");

  cfg.Write("config.json", "{broken");
  auto broken = getImagePullOptions(ctx, {.Image = "other.example/a"});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(capture->Contains("Could not load docker config: "));
}

TEST(CleanImage, FullReferenceOrEmpty) {
  auto capture = std::make_shared<LogCapture>();
  auto ctx = CapturingContext(capture);
  EXPECT_EQ(cleanImage(ctx, "node:20"), "docker.io/library/node:20");
  EXPECT_EQ(cleanImage(ctx, "127.0.0.1:5000/x/y"), "127.0.0.1:5000/x/y");
  EXPECT_EQ(cleanImage(ctx, "Bad:Ref:x"), "");
  EXPECT_TRUE(capture->Contains("invalid reference format"));
}

}  // namespace
}  // namespace vellicor::container
