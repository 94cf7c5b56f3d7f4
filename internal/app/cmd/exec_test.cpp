/*
 * Tests executeArgs: how relative paths resolve against the working directory, and how
 * environment, variable and secret lists from flags, an env file and the process environment merge
 * into maps.
 */
#include "internal/app/cmd/exec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/pkg/ver/ver.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::cmd {
namespace {

namespace fs = std::filesystem;

TEST(ExecArgs, PathsResolveAgainstTheWorkingDirectory) {
  executeArgs a;
  a.workdir = "/srv/repo";
  a.workflowsPath = "./.tuvel/workflows/";
  a.envfile = ".env";
  EXPECT_EQ(a.Workdir(), "/srv/repo");
  EXPECT_EQ(a.WorkflowsPath(), "/srv/repo/.tuvel/workflows");
  EXPECT_EQ(a.Envfile(), "/srv/repo/.env");
  // Absolute paths pass through unchanged, and an empty path stays empty instead of becoming the
  // working directory.
  EXPECT_EQ(a.resolve("/abs/x"), "/abs/x");
  EXPECT_EQ(a.resolve(""), "");
  a.workdir = "rel";
  // A relative working directory is itself resolved against the process's current directory.
  EXPECT_EQ(a.Workdir(), (fs::current_path() / "rel").string());
}

TEST(ExecArgs, EnvsAndVars) {
  testfixtures::TempDir dir("execargs");
  dir.Write(".env", "A=2\nexport C='x y'\n");
  executeArgs a;
  a.workdir = dir.string();
  a.envfile = ".env";
  a.envs = {"A=1", "B", "D=p=q", "VELLICOR_ACTIONS=no"};
  StringMap env = a.LoadEnvs();
  // The env file's A=2 wins over the flag's A=1. A bare B maps to an empty value, and only the
  // first = splits D=p=q. VELLICOR_ACTIONS becomes true and the runner version is added, whatever
  // the flags give.
  EXPECT_EQ(env, (StringMap{{"A", "2"},
                            {"B", ""},
                            {"C", "x y"},
                            {"D", "p=q"},
                            {"VELLICOR_ACTIONS", "true"},
                            {"VELLICOR_ACTIONS_RUNNER_VERSION", ver::Version()}}));
  a.envfile = "missing.env";
  // A missing env file is not an error; the flag's A=1 stands.
  EXPECT_EQ(a.LoadEnvs().at("A"), "1");
  a.vars = {"V=1", "W", "V=2"};
  // A later V=2 replaces the earlier V=1.
  EXPECT_EQ(a.LoadVars(), (StringMap{{"V", "2"}, {"W", ""}}));
}

TEST(ExecArgs, SecretsWithValuesAndFromTheEnvironment) {
  ::setenv("EXECARGS_FROM_ENV", "env-value", 1);
  executeArgs a;
  a.secrets = {"lower=1", "execargs_from_env", "Mixed=a=b"};
  support::StringWriter out;
  StringMap got = a.LoadSecrets(support::Context::Background(), out);
  ::unsetenv("EXECARGS_FROM_ENV");
  // Secret names come back upper-cased. The bare name is filled from the environment variable of
  // its upper-cased name, and nothing is written to out.
  EXPECT_EQ(got, (StringMap{{"LOWER", "1"}, {"EXECARGS_FROM_ENV", "env-value"}, {"MIXED", "a=b"}}));
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace vellicor::cmd
