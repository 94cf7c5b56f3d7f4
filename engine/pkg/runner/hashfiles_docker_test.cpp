// hashFiles of a job that runs in a Docker container: the script runs with
// the container's node over the container's workspace and gives the digest
// that an independent SHA-256 and the expression package's own hashFiles
// give for the same files on the host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/pkg/container/docker_run.h"
#include "engine/pkg/runner/expression_impl.h"
#include "engine/pkg/runner/runner_testing.h"
#include "support/docker/client.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::runner {
namespace {

using support::Value;

constexpr const char* kImage = "vellicor-test/node:latest";

std::string engineProblem(const support::Context& ctx) {
  auto client = support::docker::Client::FromEnv();
  if (!client) return client.error().Message();
  if (auto ping = (*client)->Ping(ctx); !ping) return ping.error().Message();
  if (auto image = (*client)->ImageInspectWithRaw(ctx, kImage); !image) return image.error().Message();
  return {};
}

TEST(HashFilesDockerTest, InAContainerMatchesTheHost) {
  support::Context ctx = support::Context::Background();
  if (std::string why = engineProblem(ctx); !why.empty()) {
    const char* require = std::getenv("VELLICOR_REQUIRE_DOCKER");
    if (require && std::string(require) == "1") FAIL() << "no Docker engine: " << why;
    GTEST_SKIP() << "no Docker engine with " << kImage << ": " << why;
  }
  const std::vector<container::FileEntry> files = {
      {"package-lock.json", 0644, "{\"lock\": 1}\n"},
      {"src/a.txt", 0644, "alpha\n"},
      {"src/deep/b.txt", 0644, "beta\n"},
      {"src/deep/c.log", 0644, "gamma\n"},
  };

  auto input = std::make_shared<container::NewContainerInput>();
  input->Image = kImage;
  input->Name = "vellicor-hashfiles-" + std::to_string(::getpid());
  input->Entrypoint = {"/usr/local/bin/node", "-e", "setInterval(() => {}, 1000)"};
  input->WorkingDir = "/work";
  std::shared_ptr<container::ExecutionsEnvironment> c = container::NewContainer(input);
  ASSERT_FALSE(c->Create({}, {})(ctx));
  struct Cleanup {
    std::shared_ptr<container::ExecutionsEnvironment> c;
    ~Cleanup() {
      // A container left behind only costs space; the next run removes it
      // under the same name.
      (void)c->Remove()(support::Context::Background());
    }
  } cleanup{c};
  ASSERT_FALSE(c->Start(false)(ctx));
  ASSERT_FALSE(c->Copy("/work", files)(ctx));
  // The engine's directory, a volume in a real job.
  ASSERT_FALSE(c->Copy("/", {{"var/run/oxa/.keep", 0644, ""}})(ctx));

  testfixtures::TempDir host("vellicor-hashfiles-host");
  for (const auto& f : files) host.Write(f.Name, f.Body);

  auto w = model::ReadWorkflow("name: w\non: push\njobs:\n  j:\n    runs-on: ubuntu-latest\n    services: {db: {image: "
                               "x}}\n    steps: [{run: x}]\n");
  ASSERT_TRUE(w.has_value());
  auto config = std::make_shared<Config>();
  config->Env = {{"GITHUB_REPOSITORY", "o/r"}, {"SHA_REF", "s"}};
  auto rc = std::make_shared<RunContext>();
  rc->Config = config;
  rc->Run = std::make_shared<model::Run>(model::Run{*w, "j"});
  rc->JobContainer = c;
  rc->GetEnv()["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  rc->Name = "j";
  auto ee = rc->NewExpressionEvaluator(ctx);
  // The job context names the job's containers and network.
  const std::string name = rc->jobContainerName();
  auto id = ee->evaluate(ctx, "job.container.id", exprparser::DefaultStatusCheckNone);
  auto network = ee->evaluate(ctx, "job.container.network", exprparser::DefaultStatusCheckNone);
  auto service = ee->evaluate(ctx, "job.services.db.id", exprparser::DefaultStatusCheckNone);
  ASSERT_TRUE(id && network && service);
  EXPECT_EQ(id->AsString(), name);
  EXPECT_EQ(network->AsString(), name + "-j-network");
  EXPECT_EQ(service->AsString(), createContainerName({name, "db"}));
  auto os = ee->evaluate(ctx, "runner.os", exprparser::DefaultStatusCheckNone);
  ASSERT_TRUE(os.has_value());
  EXPECT_EQ(os->AsString(), "Linux");

  exprparser::EvaluationEnvironment plain;
  auto builtIn = exprparser::NewInterpeter(
      plain, exprparser::Config{.Run = nullptr, .WorkingDir = host.string(), .Context = "job"});
  // GitHub's globs take back what a later exclusion matches; the built-in
  // one, as a gitignore file does, nothing below a selected directory.
  struct Case {
    std::string expr, want;
    bool builtInAgrees = true;
  } cases[] = {
      {"hashFiles('**/*.txt')", testing::filesDigest({"alpha\n", "beta\n"})},
      {"hashFiles('src', '!**/*.log')", testing::filesDigest({"alpha\n", "beta\n"}), false},
      {"hashFiles('**/*.json', 'src/**/*.log')", testing::filesDigest({"{\"lock\": 1}\n", "gamma\n"})},
      {"hashFiles('nothing/**')", ""},
  };
  for (const auto& tc : cases) {
    auto got = ee->evaluate(ctx, tc.expr, exprparser::DefaultStatusCheckNone);
    ASSERT_TRUE(got.has_value()) << tc.expr << ": " << got.error().Message();
    EXPECT_EQ(got->AsString(), tc.want) << tc.expr;
    if (!tc.builtInAgrees) continue;
    auto own = builtIn->Evaluate(tc.expr, exprparser::DefaultStatusCheckNone);
    ASSERT_TRUE(own.has_value()) << own.error().Message();
    EXPECT_EQ(own->AsString(), tc.want) << tc.expr;
  }
}

}  // namespace
}  // namespace vellicor::runner
