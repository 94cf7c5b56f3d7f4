/*
 * Tests LoadDefault end to end. Each test writes YAML or dotenv text into a temporary directory
 * and loads it. It then compares the whole Config with defaults() plus only the expected changes,
 * and compares the exact log text written during the load. The fixture points HOME at a temporary
 * directory, so the home-based defaults are predictable. It also clears the TUVEL_* variables
 * around every test, so no value leaks from the shell or from an earlier test. A CapturedLog must
 * exist before LoadDefault is called, because it only collects lines written while it is alive.
 */
#include "internal/pkg/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <tuple>

#include "internal/pkg/config/config_testing.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::config {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testfixtures::TempDir;

// These are the deprecated variables the loader reads. SetUp and TearDown unset all of them, so
// the calling shell or a failed case never changes a later load.
const char* const kOldEnvs[] = {"TUVEL_DEBUG",       "TUVEL_TRACE",          "TUVEL_RUNNER_CAPACITY",
                                "TUVEL_RUNNER_FILE", "TUVEL_RUNNER_ENVIRON", "TUVEL_RUNNER_ENV_FILE"};

class LoadDefaultTest : public ::testing::Test {
 protected:
  // HOME is replaced because the defaults of Cache.Dir and Host.WorkdirParent are built from it,
  // as defaults() shows.
  void SetUp() override {
    for (const char* name : kOldEnvs) ::unsetenv(name);
    if (const char* home = std::getenv("HOME")) oldHome_ = home;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : kOldEnvs) ::unsetenv(name);
    ::setenv("HOME", oldHome_.c_str(), 1);
  }

  // The record LoadDefault gives without any file or variable.
  Config defaults() const {
    // Fields not set below stay at their zero values. For example, ShutdownTimeout is 0,
    // Cache.Port is 0 and Container.Network is empty, so each comparison with defaults() also
    // checks that the loader fills none of them.
    Config c;
    c.Log.Level = "info";
    c.Runner.File = ".runner";
    c.Runner.Capacity = 1;
    c.Runner.Timeout = 3h;
    c.Runner.FetchTimeout = 5s;
    c.Runner.FetchInterval = 2s;
    // 1 << 30 bytes, the same value as DefaultLogSpoolSize.
    c.Runner.LogSpoolSize = int64_t{1} << 30;
    // The cache is on by default, and its directory lies under the fake HOME.
    c.Cache.Enabled = true;
    c.Cache.Dir = home_.string() + "/.cache/oxacache";
    c.Container.WorkdirParent = "workspace";
    c.Host.WorkdirParent = home_.string() + "/.cache/oxa";
    return c;
  }

  // home_ stands in for HOME. dir_ holds the files the tests write.
  TempDir home_{"config-test"};
  TempDir dir_{"config-test"};
  std::string oldHome_;
};

// With no file and no variable, the load succeeds, gives exactly the defaults and logs nothing, so
// the defaults raise no warning.
TEST_F(LoadDefaultTest, NoFileGivesTheDefaults) {
  CapturedLog log;
  auto cfg = LoadDefault("");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(*cfg, defaults());
  EXPECT_EQ(log.Text(), "");
}

// Each case's text overwrites the same config.yaml, and want lists only how the result differs
// from defaults().
TEST_F(LoadDefaultTest, FilesToRecords) {
  struct Case {
    std::string name;
    std::string text;
    std::function<void(Config&)> want;  // changes from the defaults
    std::string log;
  };
  // A null section, an unknown key or an empty file is not an error and changes nothing. A
  // non-positive capacity, timeout or fetch value, or a spool size of 0, falls back to its
  // default, while a bare 0 is read as a zero duration. An empty cache dir with the cache enabled
  // also takes the default dir.
  const Case cases[] = {
      {"empty file", "", [](Config&) {}, ""},
      {"only comments", "# nothing here\n", [](Config&) {}, ""},
      {"null sections and unknown keys", "log:\nrunner: ~\nextra: {a: 1}\ncache:\n  nope: 1\n", [](Config&) {}, ""},
      {"every key",
       "log: {level: debug}\n"
       "runner:\n  file: /r/.runner\n  capacity: 4\n  envs: {A: x, B: 2, C: }\n  timeout: 1h30m\n"
       "  shutdown_timeout: 10s\n  insecure: true\n  fetch_timeout: 300ms\n  fetch_interval: 1m\n"
       "  labels: [a:host, 'b:docker://img']\n  github_mirror: https://mirror.example\n"
       "  log_spool_dir: /var/lib/r\n  log_spool_size: 256MiB\n"
       "cache:\n  enabled: true\n  dir: /c\n  host: 10.0.0.1\n  port: 65535\n  external_server: http://c/\n"
       "container:\n  network: host\n  privileged: true\n  options: --add-host=a:b\n  workdir_parent: w/p\n"
       "  valid_volumes: ['**', data]\n  allowed_host_options: [--device, pid]\n  docker_host: '-'\n"
       "  force_pull: true\n  force_rebuild: true\n"
       "  require_docker: true\n  docker_timeout: 2m30s\n"
       "host:\n  workdir_parent: /h\n",
       [](Config& c) {
         // In "every key", 1h30m becomes 90min, 256MiB becomes 256 << 20, and the map values B: 2
         // and C: (no value) become "2" and "".
         c.Log.Level = "debug";
         // Aggregate initialization follows the member order of Runner in config.h. Reordering
         // those members changes which value lands in which field here, and still compiles when
         // the types match.
         c.Runner = {"/r/.runner",
                     4,
                     {{"A", "x"}, {"B", "2"}, {"C", ""}},
                     "",
                     90min,
                     10s,
                     true,
                     300ms,
                     1min,
                     {"a:host", "b:docker://img"},
                     "https://mirror.example",
                     "/var/lib/r",
                     256 << 20};
         // The order is Enabled, Dir, Host, Port, ExternalServer. 65535, the top of uint16, is
         // accepted.
         c.Cache = {true, "/c", "10.0.0.1", 65535, "http://c/"};
         // The order runs from Network (host) and NetworkMode (empty) through DockerHost ("-"),
         // then ForcePull, ForceRebuild and RequireDocker, then DockerTimeout. 2m30s is 150s.
         // allowed_host_options are kept exactly as written, so "pid" without dashes stays "pid".
         c.Container = {"host", "",   true, "--add-host=a:b", "w/p", {"**", "data"}, {"--device", "pid"}, "-", true,
                        true,   true, 150s};
         c.Host.WorkdirParent = "/h";
       },
       ""},
      {"cache disabled keeps its dir empty", "cache:\n  enabled: false\n",
       [](Config& c) {
         // A disabled cache does not get the default directory, so Dir stays empty.
         c.Cache.Enabled = false;
         c.Cache.Dir = "";
       },
       ""},
      {"cache enabled with an empty dir", "cache:\n  enabled: true\n  dir: ''\n", [](Config&) {}, ""},
      {"non-positive values take defaults",
       "runner:\n  capacity: -3\n  timeout: 0s\n  fetch_timeout: -5s\n  fetch_interval: -1s\n", [](Config&) {}, ""},
      {"a bare zero is the zero duration", "runner:\n  shutdown_timeout: 0\n  fetch_interval: 0\n", [](Config&) {}, ""},
      {"a spool size in bytes", "runner:\n  log_spool_size: 1048576\n",
       [](Config& c) { c.Runner.LogSpoolSize = 1 << 20; }, ""},
      {"a spool size with a unit", "runner:\n  log_spool_size: 1.5 GiB\n",
       [](Config& c) { c.Runner.LogSpoolSize = int64_t{3} << 29; }, ""},
      {"a spool size of zero takes the default", "runner:\n  log_spool_size: 0\n", [](Config&) {}, ""},
      {"network_mode bridge", "container:\n  network_mode: bridge\n",
       [](Config& c) { c.Container.NetworkMode = "bridge"; },
       "level=warning msg=\"You are trying to use deprecated configuration item of `container.network_mode`, "
       "please use `container.network` instead.\"\n"},
      {"network_mode of a network", "container:\n  network_mode: mynet\n",
       [](Config& c) { c.Container.NetworkMode = c.Container.Network = "mynet"; },
       "level=warning msg=\"You are trying to use deprecated configuration item of `container.network_mode`, "
       "please use `container.network` instead.\"\n"},
      {"network wins over network_mode", "container:\n  network: a\n  network_mode: b\n",
       [](Config& c) {
         // When both keys are given, Network keeps its own value and NetworkMode is kept as read,
         // and no deprecation warning is logged. In the cases above, network_mode bridge leaves
         // Network empty, while any other name is copied into Network; both of those log the
         // warning.
         c.Container.Network = "a";
         c.Container.NetworkMode = "b";
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.Write("config.yaml", c.text);
    // A new capture for each case keeps one case's warnings out of the next case's expected text.
    CapturedLog log;
    auto cfg = LoadDefault(path);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    // The expected record is built fresh from defaults() and then changed by the case, so the
    // cases never affect one another.
    Config want = defaults();
    c.want(want);
    EXPECT_EQ(*cfg, want);
    EXPECT_EQ(log.Text(), c.log);
  }
}

// A bare number is not a count of nanoseconds: it is a duration text
// without a unit, refused with the key and an example.
TEST_F(LoadDefaultTest, BareNumberDurationsAreErrors) {
  struct Case {
    std::string text;
    std::string cause;
  };
  // Each message carries the YAML line and column, the dotted key and the duration parser's text,
  // and the loader appends a hint. The quoted '10' fails just like an unquoted number, so the rule
  // applies to text without a unit, whatever its YAML type.
  const Case cases[] = {
      {"runner:\n  fetch_timeout: 5\n",
       "yaml: line 2, column 18: runner.fetch_timeout: time: missing unit in duration \"5\""},
      {"runner:\n  timeout: 3600\n",
       "yaml: line 2, column 12: runner.timeout: time: missing unit in duration \"3600\""},
      {"runner:\n  shutdown_timeout: -30\n",
       "yaml: line 2, column 21: runner.shutdown_timeout: time: missing unit in duration \"-30\""},
      {"runner:\n  fetch_interval: 1.5\n",
       "yaml: line 2, column 19: runner.fetch_interval: time: missing unit in duration \"1.5\""},
      {"container:\n  docker_timeout: '10'\n",
       "yaml: line 2, column 19: container.docker_timeout: time: missing unit in duration \"10\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = dir_.Write("bad.yaml", c.text);
    auto cfg = LoadDefault(path);
    ASSERT_FALSE(cfg.has_value());
    // The hint "; write a duration text such as \"5s\"" comes after the cause, and the file path
    // is quoted inside the prefix.
    EXPECT_EQ(cfg.error().Message(),
              "parse config file \"" + path + "\": " + c.cause + "; write a duration text such as \"5s\"");
  }
}

// Type mismatches report the YAML tag and the target type, with no hint. Bad duration texts and
// sizes get a hint. Port values 70000 and -1 fall outside uint16. A spool size of -1 is refused,
// while 0 takes the default.
TEST_F(LoadDefaultTest, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"runner: [1]\n", "yaml: line 1, column 9: cannot unmarshal !!seq into config.Runner"},
      {"log:\n  level: [a]\n", "yaml: line 2, column 10: cannot unmarshal !!seq into string"},
      {"cache:\n  port: 70000\n", "yaml: line 2, column 9: cannot unmarshal !!int `70000` into uint16"},
      {"cache:\n  port: -1\n", "yaml: line 2, column 9: cannot unmarshal !!int `-1` into uint16"},
      {"cache:\n  enabled: maybe\n", "yaml: line 2, column 12: cannot unmarshal !!str `maybe` into bool"},
      {"runner:\n  capacity: many\n", "yaml: line 2, column 13: cannot unmarshal !!str `many` into int"},
      {"runner:\n  timeout: 3x\n",
       "yaml: line 2, column 12: runner.timeout: time: unknown unit \"x\" in duration \"3x\"; write a duration text "
       "such as \"5s\""},
      {"runner:\n  fetch_interval: soon\n",
       "yaml: line 2, column 19: runner.fetch_interval: time: invalid duration \"soon\"; write a duration text such "
       "as \"5s\""},
      {"container:\n  docker_timeout: [1s]\n", "yaml: line 2, column 19: cannot unmarshal !!seq into time.Duration"},
      {"runner:\n  log_spool_size: -1\n",
       "yaml: line 2, column 19: runner.log_spool_size: invalid size: '-1'; write a size such as \"512MiB\""},
      {"runner:\n  log_spool_size: lots\n",
       "yaml: line 2, column 19: runner.log_spool_size: invalid size: 'lots'; write a size such as \"512MiB\""},
      {"runner:\n  log_spool_size: [1]\n", "yaml: line 2, column 19: cannot unmarshal !!seq into size"},
      {"just text\n", "yaml: line 1, column 1: cannot unmarshal !!str `just text` into config.Config"},
  };
  for (const auto& [text, cause] : cases) {
    std::string path = dir_.Write("bad.yaml", text);
    auto cfg = LoadDefault(path);
    ASSERT_FALSE(cfg.has_value()) << text;
    EXPECT_EQ(cfg.error().Message(), "parse config file \"" + path + "\": " + cause) << text;
  }

  // A YAML syntax error's text is left to the parser, so only the prefix is checked.
  auto syntax = LoadDefault(dir_.Write("bad.yaml", "runner: [\n"));
  ASSERT_FALSE(syntax.has_value());
  EXPECT_TRUE(
      syntax.error().Message().starts_with("parse config file \"" + (dir_ / "bad.yaml").string() + "\": yaml: "))
      << syntax.error().Message();

  // A capacity past the bound is refused, from the file or the old
  // environment variable alike; the bound itself is taken.
  for (const auto& [text, env, error] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"runner:\n  capacity: 1024\n", "", ""},
           {"runner:\n  capacity: 1025\n", "", "runner.capacity of 1025 is over the limit of 1024"},
           {"runner:\n  capacity: 1000000000\n", "", "runner.capacity of 1000000000 is over the limit of 1024"},
           {"", "1000000000", "runner.capacity of 1000000000 is over the limit of 1024"},
       }) {
    if (!env.empty()) ::setenv("TUVEL_RUNNER_CAPACITY", env.c_str(), 1);
    CapturedLog log;  // the variable's deprecation warning
    auto cfg = LoadDefault(text.empty() ? std::string() : dir_.Write("cap.yaml", text).string());
    ::unsetenv("TUVEL_RUNNER_CAPACITY");
    // The capacity error has no "parse config file" prefix, so it is raised after parsing. It
    // applies the same way to a value read from TUVEL_RUNNER_CAPACITY, and the bound itself (1024)
    // loads unchanged.
    if (error.empty()) {
      ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
      EXPECT_EQ(cfg->Runner.Capacity, 1024);
    } else {
      ASSERT_FALSE(cfg.has_value()) << text << env;
      EXPECT_EQ(cfg.error().Message(), error);
    }
  }

  // A missing file fails with the reason "no such file or directory" in lower case, as readFile
  // reports it, wrapped in "open config file".
  std::string missing = (dir_ / "missing.yaml").string();
  auto open = LoadDefault(missing);
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().Message(),
            "open config file \"" + missing + "\": open " + missing + ": no such file or directory");

  // Opening a directory read-only succeeds, and the first read fails with EISDIR. That is why this
  // message says "read", not "open".
  auto dir = LoadDefault(dir_.string());
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Message(),
            "open config file \"" + dir_.string() + "\": read " + dir_.string() + ": is a directory");
}

// Values from env_file replace envs with the same name (A becomes y). Names found only in envs are
// kept (K).
TEST_F(LoadDefaultTest, EnvFile) {
  std::string envFile = dir_.Write("vars.env", "A=y\nB=z\n");
  auto cfg = LoadDefault(dir_.Write("c.yaml", "runner:\n  envs: {A: x, K: k}\n  env_file: " + envFile + "\n"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(cfg->Runner.Envs, (std::map<std::string, std::string>{{"A", "y"}, {"B", "z"}, {"K", "k"}}));

  // A missing file and a directory are passed over.
  for (const std::string& name : {(dir_ / "none.env").string(), dir_.string()}) {
    auto passed = LoadDefault(dir_.Write("c.yaml", "runner:\n  envs: {A: x}\n  env_file: " + name + "\n"));
    ASSERT_TRUE(passed.has_value()) << passed.error().Message();
    EXPECT_EQ(passed->Runner.Envs, (std::map<std::string, std::string>{{"A", "x"}}));
  }

  // "not a line" reads the name "not" and then meets 'a' where '=' or ':' must follow. The
  // parser's line number is wrapped in "read env file".
  std::string bad = dir_.Write("bad.env", "A=1\nnot a line\n");
  auto failed = LoadDefault(dir_.Write("c.yaml", "runner:\n  env_file: " + bad + "\n"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(),
            "read env file \"" + bad + "\": line 2: unexpected character \"a\" in variable name");
}

TEST_F(LoadDefaultTest, DeprecatedVariables) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    bool withFile;
    std::function<void(Config&)> want;
  };
  std::string envFile = dir_.Write("old.env", "FROM_FILE=1\n");
  // Each set variable logs one warning, even the empty TUVEL_TRACE. With a file, every variable is
  // ignored, so capacity stays 2 from the file. Values that are not numbers or are non-positive,
  // and a TUVEL_DEBUG other than "1" or "true", change nothing. TUVEL_TRACE wins over TUVEL_DEBUG.
  const Case cases[] = {
      {{{"TUVEL_RUNNER_CAPACITY", "4"}}, false, [](Config& c) { c.Runner.Capacity = 4; }},
      {{{"TUVEL_RUNNER_CAPACITY", "4"}}, true, [](Config& c) { c.Runner.Capacity = 2; }},
      {{{"TUVEL_RUNNER_CAPACITY", "four"}}, false, [](Config&) {}},
      {{{"TUVEL_RUNNER_CAPACITY", "-2"}}, false, [](Config&) {}},
      {{{"TUVEL_DEBUG", "yes"}}, false, [](Config&) {}},
      {{{"TUVEL_DEBUG", "1"}}, false, [](Config& c) { c.Log.Level = "debug"; }},
      {{{"TUVEL_DEBUG", "true"}, {"TUVEL_TRACE", "T"}}, false, [](Config& c) { c.Log.Level = "trace"; }},
      {{{"TUVEL_TRACE", ""}}, false, [](Config&) {}},
      {{{"TUVEL_RUNNER_FILE", "/x/.reg"}}, false, [](Config& c) { c.Runner.File = "/x/.reg"; }},
      {{{"TUVEL_RUNNER_ENVIRON", "a:1,b,:2,c:3:4"}},
       false,
       [](Config& c) {
         // Entries without a colon or with an empty name are dropped, and the value runs from the
         // first colon on, so "c:3:4" gives "3:4".
         c.Runner.Envs = {{"a", "1"}, {"c", "3:4"}};
       }},
      {{{"TUVEL_RUNNER_ENV_FILE", envFile}},
       false,
       [&](Config& c) {
         // The variable sets EnvFile, and that file's variables are merged into Envs just as
         // runner.env_file would be.
         c.Runner.EnvFile = envFile;
         c.Runner.Envs = {{"FROM_FILE", "1"}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.env) + (c.withFile ? " with a file" : ""));
    std::string expectedLog;
    // The expected warnings follow the order in which the case lists its variables, so with two
    // variables the log must name them in that order.
    for (const auto& [k, v] : c.env) {
      ::setenv(k.c_str(), v.c_str(), 1);
      expectedLog += c.withFile
                         ? "level=warning msg=\"env " + k + " has been ignored because config file is used\"\n"
                         : "level=warning msg=\"env " + k + " will be deprecated, please use config file instead\"\n";
    }
    CapturedLog log;
    auto cfg = LoadDefault(c.withFile ? dir_.Write("c.yaml", "runner:\n  capacity: 2\n") : "");
    // The variables are unset before the assertions so they cannot reach later cases. TearDown
    // clears them as well if an ASSERT returns early.
    for (const auto& kv : c.env) ::unsetenv(kv.first.c_str());
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    Config want = defaults();
    c.want(want);
    EXPECT_EQ(*cfg, want);
    EXPECT_EQ(log.Text(), expectedLog);
  }
}

TEST_F(LoadDefaultTest, ExampleLoadsWithItsValues) {
  std::string_view example = Example();
  ASSERT_FALSE(example.empty());
  EXPECT_EQ(example.back(), '\n');
  // The exact line count is pinned, so any edit to the example text must also update this number.
  EXPECT_EQ(std::count(example.begin(), example.end(), '\n'), 136);
  // So are the binds refused where the engine runs on another machine.
  EXPECT_NE(example.find("every bind of a host path of a workflow (--volume, --mount, `volumes`) is refused unless\n"
                         "  # --volume is listed here"),
            std::string_view::npos);
  // The default that hands the host's engine to every job is said plainly.
  EXPECT_NE(example.find("hands full control of the host's Docker engine"), std::string_view::npos);

  // Run where no .env exists, so the sample env_file merges nothing.
  std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir_.string());
  auto cfg = LoadDefault(dir_.Write("example.yaml", std::string(example)));
  // The old directory is restored before any ASSERT, so a failure does not leave the process
  // inside dir_ when the temporary directories are removed.
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_TRUE(cfg->Container.ForcePull);
  EXPECT_EQ(cfg->Container.AllowedHostOptions, std::vector<std::string>{}) << "a job gets no more of the host";
  EXPECT_EQ(cfg->Runner.EnvFile, ".env");
  EXPECT_EQ(cfg->Runner.Labels, (std::vector<std::string>{
                                    "ubuntu-latest:docker://pondweld/runner-images:ubuntu-latest",
                                    "ubuntu-24.04:docker://pondweld/runner-images:ubuntu-24.04",
                                    "ubuntu-22.04:docker://pondweld/runner-images:ubuntu-22.04",
                                }));
  EXPECT_EQ(cfg->Runner.Envs, (std::map<std::string, std::string>{{"A_TEST_ENV_NAME_1", "a_test_env_value_1"},
                                                                  {"A_TEST_ENV_NAME_2", "a_test_env_value_2"}}));
  // Everything else is what an absent key gives.
  Config rest = *cfg;
  rest.Container.ForcePull = false;
  rest.Runner.EnvFile.clear();
  rest.Runner.Labels.clear();
  rest.Runner.Envs.clear();
  EXPECT_EQ(rest, defaults());
}

}  // namespace
}  // namespace vellicor::config
