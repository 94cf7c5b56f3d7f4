/*
 * Tests how a run context derives the binds and named mounts of job and service containers,
 * container registry credentials, and the job's extra search path. BindsFixture builds a one-job
 * workflow from a job tail and a Config the test supplies, then a RunContext with an expression
 * evaluator over a recording logger. PathFixture adds a host environment in a temporary directory,
 * so UpdateExtraPath reads a path file written there. The tests check the returned values, and
 * also that the job's own copies of the daemon socket and valid volume list change while the
 * shared Config stays as given.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/pkg/container/host_environment.h"
#include "engine/pkg/container/parse_env_file.h"
#include "engine/pkg/runner/job_parts.h"
#include "engine/pkg/runner/run_context.h"
#include "engine/pkg/runner/runner_testing.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::runner {
namespace {

namespace fs = std::filesystem;
using Binds = std::vector<std::string>;
using Creds = std::pair<std::string, std::string>;

struct BindsFixture {
  std::shared_ptr<testfixtures::LogRecorder> hook = std::make_shared<testfixtures::LogRecorder>();
  support::Context ctx = common::WithLogger(support::Context::Background(), testfixtures::RecordingLogger(hook));
  // Holds the last Config passed to rc, so a test can confirm that the job's own copies left it
  // unchanged.
  std::shared_ptr<const Config> config;

  std::shared_ptr<RunContext> rc(std::string_view jobYaml, Config c = {}) {
    // The fixed head ends inside job j's mapping, so jobYaml must be indented four spaces to add
    // keys to j, as the container blocks below are.
    std::string yaml = "name: w\non: push\njobs:\n  j:\n    runs-on: ubuntu-latest\n    steps: [{run: \"true\"}]\n";
    yaml += jobYaml;
    auto w = model::ReadWorkflow(yaml);
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().Message());
    // An empty prefix becomes "pre", which is why the tests expect names that begin with
    // pre_WORKFLOW-w_JOB-j.
    if (c.ContainerNamePrefix.empty()) c.ContainerNamePrefix = "pre";
    config = std::make_shared<const Config>(std::move(c));
    auto r = std::make_shared<RunContext>();
    r->Config = config;
    r->Name = "j";
    r->Run = std::make_shared<model::Run>(model::Run{*w, "j"});
    // The evaluator is built last, once Config and Run are in place, so expressions such as
    // env.USER_NAME resolve against them.
    r->ExprEval = r->NewExpressionEvaluator(ctx);
    return r;
  }
};

TEST(JobBindsTest, DaemonSocketMountPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"/run/docker.sock", "/run/docker.sock"},
      {"unix:///run/user/1000/docker.sock", "/run/user/1000/docker.sock"},
      {"UNIX:///x.sock", "/x.sock"},
      {"npipe:////./pipe/docker_engine", "/var/run/docker.sock"},
      {"tcp://127.0.0.1:2375", "/var/run/docker.sock"},
      {"ssh://me@host", "/var/run/docker.sock"},
      {"://nothing", "/var/run/docker.sock"},
      {"h2c+x://host", "h2c+x://host"},
      {"-", "-"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(getDockerDaemonSocketMountPath(in), want) << in;
}

TEST(JobBindsTest, JobContainerBindsAndMounts) {
  BindsFixture f;
  Config c;
  c.Workdir = "/src/repo";
  c.ValidVolumes = {"keep"};
  // Named volumes go into mounts and path volumes into binds. cache is given twice, and mounts is
  // keyed by name, so only its later target /other:ro remains.
  auto rc = f.rc(R"(    container:
      image: alpine
      volumes: [cache:/cache, /data, /srv/data:/data, "cache:/other:ro"]
)",
                 c);
  auto [binds, mounts] = rc->GetBindsAndMounts();
  const std::string name = "pre_WORKFLOW-w_JOB-j";
  // With no ContainerDaemonSocket the default socket is bound at its own path, ahead of the job's
  // path volumes. BindWorkdir is off, so the workdir is the named volume in mounts rather than a
  // bind.
  EXPECT_EQ(binds, (Binds{"/var/run/docker.sock:/var/run/docker.sock", "/data", "/srv/data:/data"}));
  EXPECT_EQ(mounts, (StringMap{{"oxa-toolcache", "/opt/hostedtoolcache"},
                               {name + "-env", "/var/run/oxa"},
                               {"cache", "/other:ro"},
                               {name, "/src/repo"}}));
  // The job's own copies change; the shared Config does not.
  EXPECT_EQ(rc->jobContainerDaemonSocket(), "/var/run/docker.sock");
  // The configured keep is followed by the tool cache, both job volumes and the socket, in that
  // order.
  EXPECT_EQ(rc->jobValidVolumes(), (Binds{"keep", "oxa-toolcache", name, name + "-env", "/var/run/docker.sock"}));
  EXPECT_EQ(f.config->ContainerDaemonSocket, "");
  EXPECT_EQ(f.config->ValidVolumes, Binds{"keep"});
}

TEST(JobBindsTest, BoundWorkdirAndNoSocket) {
  BindsFixture f;
  Config c;
  c.Workdir = "/src/repo";
  c.BindWorkdir = true;
  // "-" means no socket: nothing is bound for it, yet "-" still ends the valid volume list.
  c.ContainerDaemonSocket = "-";
  auto rc = f.rc("", c);
  auto [binds, mounts] = rc->GetBindsAndMounts();
  // BindWorkdir turns the workdir into a same-path bind, and its named volume drops out of mounts,
  // which keeps two entries.
  EXPECT_EQ(binds, Binds{"/src/repo:/src/repo"});
  EXPECT_EQ(mounts.size(), 2u);
  EXPECT_EQ(rc->jobValidVolumes().back(), "-");
  // Service volumes split the same way: the named db goes into mounts and /logs into binds. With
  // the socket set to "-", no socket bind is added.
  auto [svcBinds, svcMounts] = rc->GetServiceBindsAndMounts({"db:/var/lib/db", "/logs"});
  EXPECT_EQ(svcBinds, Binds{"/logs"});
  EXPECT_EQ(svcMounts, (StringMap{{"db", "/var/lib/db"}}));
  // The tool cache, the two job volumes and "-": the same four entries as before the service call.
  EXPECT_EQ(rc->jobValidVolumes().size(), 4u);  // services add nothing
}

// The shared step-file directory goes into the job's containers and those
// of a composite run below it, never into services.
TEST(JobBindsTest, SharedWorkflowDirectoryIsBoundForTheJobAndItsCompositeRuns) {
  BindsFixture f;
  Config c;
  c.ContainerDaemonSocket = "-";
  auto rc = f.rc("", c);
  // Only the outer context has localWorkflowDir; composite reaches it through Parent.
  rc->localWorkflowDir = "/cache/oxa/0123/workflow";
  auto composite = f.rc("", c);
  composite->Parent = rc;
  for (const auto& r : {rc, composite}) {
    auto [binds, mounts] = r->GetBindsAndMounts();
    // With the socket off, the step-file directory is the only bind, mounted at
    // /var/run/oxa/workflow.
    EXPECT_EQ(binds, Binds{"/cache/oxa/0123/workflow:/var/run/oxa/workflow"});
    EXPECT_EQ(r->jobValidVolumes().back(), "/cache/oxa/0123/workflow");
  }
  // Services get no bind of it, and with the socket set to "-" their bind list is empty.
  EXPECT_EQ(rc->GetServiceBindsAndMounts({}).first, Binds{});
}

TEST(JobBindsTest, ServiceBindsGetTheSocketDefault) {
  BindsFixture f;
  Config c;
  c.ContainerDaemonSocket = "unix:///run/d.sock";
  auto rc = f.rc("", c);
  auto [binds, mounts] = rc->GetServiceBindsAndMounts({});
  EXPECT_EQ(binds, Binds{"/run/d.sock:/var/run/docker.sock"});
  EXPECT_TRUE(mounts.empty());
}

TEST(JobBindsTest, Credentials) {
  BindsFixture f;
  Config c;
  // With no container credentials, handleCredentials takes DOCKER_USERNAME and DOCKER_PASSWORD
  // from the secrets.
  c.Secrets = {{"DOCKER_USERNAME", "su"}, {"DOCKER_PASSWORD", "sp"}, {"PW", "secret"}};
  c.Env = {{"USER_NAME", "me"}};
  {
    auto rc = f.rc("", c);
    auto got = rc->handleCredentials(f.ctx);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, Creds("su", "sp"));
    // A null service credential map yields an empty pair, not an error.
    auto none = rc->handleServiceCredentials(f.ctx, nullptr);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, Creds());
    // Service values are interpolated, so env.USER_NAME resolves from Config Env.
    StringMap svc{{"username", "${{ env.USER_NAME }}"}, {"password", "p"}};
    auto svcGot = rc->handleServiceCredentials(f.ctx, &svc);
    ASSERT_TRUE(svcGot.has_value());
    EXPECT_EQ(*svcGot, Creds("me", "p"));
  }
  {
    auto rc = f.rc(
        "    container:\n      image: a\n      credentials: {username: \"${{ env.USER_NAME }}\", password: pw}\n", c);
    auto got = rc->handleCredentials(f.ctx);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, Creds("me", "pw"));
  }
  // An empty Config has no secrets or env, so each failure below comes from the credentials block
  // alone.
  Config empty;
  // Exactly two keys are required. An unknown env name or an empty password fails interpolation.
  // An expression error is reported with the format('{0}', ...) wrapping the evaluator puts around
  // it.
  const std::pair<const char*, const char*> failures[] = {
      {"{username: a}", "invalid property count for key 'credentials:'"},
      {"{username: a, password: b, x: c}", "invalid property count for key 'credentials:'"},
      {"{username: \"${{ env.NOPE }}\", password: b}", "failed to interpolate container.credentials.username"},
      {"{username: a, password: \"\"}", "failed to interpolate container.credentials.password"},
      {"{username: a, password: \"${{ fromJSON('[') }}\"}",
       "failed to interpolate container.credentials.password: Unable to interpolate expression "
       "'format('{0}', fromJSON('['))': Invalid JSON: parse error at line 1, column 2: syntax error while parsing "
       "value - unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const auto& [creds, want] : failures) {
    auto rc = f.rc(std::string("    container:\n      image: a\n      credentials: ") + creds + "\n", empty);
    auto got = rc->handleCredentials(f.ctx);
    ASSERT_FALSE(got.has_value()) << creds;
    EXPECT_EQ(got.error().Message(), want) << creds;
  }
  auto rc = f.rc("", empty);
  StringMap svc{{"username", "u"}, {"password", "${{ env.NOPE }}"}};
  // Service errors name the key without the container. prefix.
  EXPECT_EQ(rc->handleServiceCredentials(f.ctx, &svc).error().Message(), "failed to interpolate credentials.password");
}

// A host environment over a temporary directory, for the search path.
struct PathFixture : BindsFixture {
  testfixtures::TempDir tmp{"extrapath"};
  fs::path dir = tmp.path();
  std::shared_ptr<RunContext> r;
  // Path and OxaPath both point at the temporary directory, where update writes path.txt.
  PathFixture() {
    r = rc("");
    auto env = std::make_shared<container::HostEnvironment>();
    env->Path = dir.string();
    env->OxaPath = dir.string();
    // useHostEnvironment sets JobContainer; without it, ApplyExtraPath and UpdateExtraPath return
    // at once.
    r->useHostEnvironment(env);
  }
  // Rewrites path.txt with content and reads it; each call builds on the ExtraPath left by earlier
  // calls.
  Error update(const std::string& content) {
    testfixtures::WriteFile(dir / "path.txt", content);
    return r->UpdateExtraPath(ctx, (dir / "path.txt").string());
  }
};

TEST(JobBindsTest, ApplyExtraPath) {
  PathFixture f;
  StringMap env{{"PATH", "/usr/bin"}};
  f.r->ApplyExtraPath(f.ctx, &env);
  // ExtraPath is empty, so the map is left as it was.
  EXPECT_EQ(env, (StringMap{{"PATH", "/usr/bin"}}));  // nothing to add
  f.r->ExtraPath = {"/a", "/b"};
  f.r->ApplyExtraPath(f.ctx, &env);
  // Extra entries go before the existing value, joined with ':'.
  EXPECT_EQ(env.at("PATH"), "/a:/b:/usr/bin");
  StringMap fresh;
  // The map has no PATH, and the fallback for a host environment yields the runner process's PATH,
  // as this expectation shows.
  f.r->ApplyExtraPath(f.ctx, &fresh);
  ASSERT_NE(std::getenv("PATH"), nullptr);
  EXPECT_EQ(fresh.at("PATH"), std::string("/a:/b:") + std::getenv("PATH"));
}

TEST(JobBindsTest, UpdateExtraPathReadsThePathFile) {
  PathFixture f;
  // An empty file adds nothing and gives a false Error.
  ASSERT_FALSE(f.update(""));
  EXPECT_TRUE(f.r->ExtraPath.empty());
  // Blank lines are skipped and \r\n is trimmed. The last line comes first, so /b precedes /a.
  ASSERT_FALSE(f.update("/a\n\n/b\r\n"));
  EXPECT_EQ(f.r->ExtraPath, (Binds{"/b", "/a"}));
  const std::size_t bound = container::kStepFileBounds.Line;
  Error tooLong = f.update("/c\n" + std::string(bound + 1, 'x') + "\n/d\n");
  ASSERT_TRUE(tooLong);
  EXPECT_NE(tooLong.Message().find("line 2 is longer than 1 MiB (1048576 bytes)"), std::string::npos)
      << tooLong.Message();
  // The new /c comes first, then the earlier /b and /a.
  EXPECT_EQ(f.r->ExtraPath, (Binds{"/c", "/b", "/a"}));
  // A line of exactly the bound (line end aside) still counts.
  ASSERT_FALSE(f.update(std::string(bound, 'y') + "\r\n"));
  // The y line is the newest entry, so it stands at the front.
  EXPECT_EQ(f.r->ExtraPath.front().size(), bound);
  // Empty lines are no entries; one past the entry bound fails, the lines
  // before it count.
  std::string many;
  // Entries+1 non-empty lines with blank lines between them. Blank lines are not counted, so only
  // the last line, /p10000, breaks the bound.
  for (std::size_t i = 0; i <= container::kStepFileBounds.Entries; ++i) many += "/p" + std::to_string(i) + "\n\n";
  Error tooMany = f.update(many);
  ASSERT_TRUE(tooMany);
  EXPECT_NE(tooMany.Message().find("the file holds more than 10000 entries"), std::string::npos) << tooMany.Message();
  // The last accepted line, /p9999, comes first.
  EXPECT_EQ(f.r->ExtraPath.front(), "/p9999");
}

TEST(JobBindsTest, UpdateExtraPathErrorsAndDryRun) {
  PathFixture f;
  // A missing file is an error outside dry run.
  EXPECT_TRUE(f.r->UpdateExtraPath(f.ctx, (f.dir / "missing").string()));
  // In dry run, UpdateExtraPath returns before opening anything.
  EXPECT_FALSE(f.r->UpdateExtraPath(common::WithDryrun(f.ctx, true), (f.dir / "missing").string()));
}

}  // namespace
}  // namespace vellicor::runner
