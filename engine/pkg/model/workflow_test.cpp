/*
 * Checks that workflow text is read into records with values kept as written, and that the
 * accessors on those records interpret the stored nodes as expected. The read helper uses a fixed
 * file name, and job wraps a body into a one-job workflow. HookCounter and LogCapture replace the
 * decode-error hook, or the standard logger's output and level, for their lifetime and restore the
 * saved ones on destruction, so each should be scoped to the case it observes. Cases cover error
 * messages, chunked and failing readers, job and step kinds, shell templates, strategy text,
 * trigger shapes, concurrent reads and inputs built to explode in size.
 */
#include "engine/pkg/model/workflow.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "support/log/log.h"
#include "support/yaml/yaml.h"

namespace vellicor::model {
namespace {

using support::Value;
using Strings = std::vector<std::string>;

// A failed read records a test failure with its message and yields an empty Workflow, so the
// calling test can keep going without null checks.
std::shared_ptr<Workflow> read(std::string_view text) {
  auto w = ReadWorkflow(text, "test.yml");
  EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().Message());
  return w ? *w : std::make_shared<Workflow>();
}

// A job read from "jobs: {j: <body>}" with the body's lines indented.
std::shared_ptr<Job> job(std::string_view body) {
  // Each body line is put four spaces deep under jobs: and j:, so a body of 'needs: a' then
  // 'runs-on: x' becomes a job j with those two keys.
  std::string text = "jobs:\n  j:\n";
  std::string line;
  // The extra newline flushes the last line, which has no newline of its own.
  for (char c : std::string(body) + "\n") {
    if (c != '\n') {
      line += c;
      continue;
    }
    text += "    " + line + "\n";
    line.clear();
  }
  auto w = read(text);
  // A job that decoded as null comes back as an empty Job rather than a null pointer.
  return w->Jobs["j"] ? w->Jobs["j"] : std::make_shared<Job>();
}

// Counts calls of the decode hook while it lives.
struct HookCounter {
  int calls = 0;
  std::string lastType;
  DecodeNodeErrorHook previous;
  // The hook captures this, so the counter must stay in place while the hook is installed. The
  // destructor puts back the hook saved here.
  HookCounter() {
    previous = SetOnDecodeNodeError([this](const Node&, std::string_view type, const support::Error&) {
      ++calls;
      lastType = type;
    });
  }
  ~HookCounter() { SetOnDecodeNodeError(previous); }
};

// Collects the process log while it lives.
struct LogCapture {
  std::shared_ptr<support::StringWriter> out = std::make_shared<support::StringWriter>();
  std::shared_ptr<support::Writer> previous;
  support::log::Level level;
  // Output goes to an in-memory writer at Debug level so every line is kept. The destructor
  // restores the saved writer and level.
  LogCapture() {
    auto l = support::log::StandardLogger();
    previous = l->Output();
    level = l->GetLevel();
    l->SetOutput(out);
    l->SetLevel(support::log::Level::Debug);
  }
  ~LogCapture() {
    auto l = support::log::StandardLogger();
    l->SetOutput(previous);
    l->SetLevel(level);
  }
  std::string text() const { return out->str(); }
};

TEST(Workflow, ReadsRecordsWithTextAsWritten) {
  auto w = read(R"(name: CI
on: push
env: {A: 1, B: true, C: '1'}
defaults:
  run: {shell: sh, working-directory: src}
concurrency: ci-${{ github.ref }}
permissions: read-all
jobs:
  build:
    runs-on: ubuntu-latest
    timeout-minutes: 010
    outputs: {o: '${{ steps.s.outputs.x }}'}
    with: {n: 1, f: 1.5, s: '1', b: true, l: [1, 2], m: {k: v}, z: ~}
    services:
      db: {image: postgres, ports: ['5432'], reuse: true}
      none:
    steps:
      - id: s
        name: Say
        run: echo hi
        with: {a: 1}
        continue-on-error: ${{ matrix.x }}
      -
      - uses: actions/checkout@v4
  empty:
)");
  EXPECT_EQ(w->Name, "CI");
  // Workflow env is flattened to text: the plain 1 and true become "1" and "true", the same as the
  // quoted '1'.
  EXPECT_EQ(w->Env, (StringMap{{"A", "1"}, {"B", "true"}, {"C", "1"}}));
  EXPECT_EQ(w->Defaults.Run.Shell, "sh");
  EXPECT_EQ(w->Defaults.Run.WorkingDirectory, "src");
  ASSERT_NE(w->RawConcurrency, nullptr);
  EXPECT_EQ(w->RawConcurrency->RawExpression, "ci-${{ github.ref }}");
  // Permissions stay a node, and its scalar value is the text as written.
  EXPECT_EQ(w->RawPermissions.Value(), "read-all");
  // The job with no body still appears among the ids but holds a null pointer.
  EXPECT_EQ(w->GetJobIDs(), (Strings{"build", "empty"}));
  EXPECT_EQ(w->Jobs["empty"], nullptr);
  auto b = w->Jobs["build"];
  ASSERT_NE(b, nullptr);
  // The timeout text keeps its leading zero rather than becoming the number 10.
  EXPECT_EQ(b->TimeoutMinutes, "010");
  EXPECT_EQ(b->Outputs["o"], "${{ steps.s.outputs.x }}");
  // Plain scalars keep their kind, quoted ones are text.
  EXPECT_EQ(b->With["n"], Value(1));
  EXPECT_EQ(b->With["f"], Value(1.5));
  EXPECT_EQ(b->With["s"], Value("1"));
  EXPECT_EQ(b->With["b"], Value(true));
  EXPECT_EQ(b->With["l"], Value(Value::Array{1, 2}));
  EXPECT_EQ(b->With["m"], Value(Value::Object{{"k", "v"}}));
  EXPECT_EQ(b->With["z"], Value());
  ASSERT_NE(b->Services["db"], nullptr);
  EXPECT_EQ(b->Services["db"]->Image, "postgres");
  EXPECT_EQ(b->Services["db"]->Ports, Strings{"5432"});
  EXPECT_TRUE(b->Services["db"]->Reuse);
  // A service without a value is present with a null pointer, like the step item with no body
  // below.
  EXPECT_EQ(b->Services["none"], nullptr);
  ASSERT_EQ(b->Steps.size(), 3u);
  EXPECT_EQ(b->Steps[1], nullptr);
  const Step& s = *b->Steps[0];
  EXPECT_EQ(s.ID, "s");
  EXPECT_EQ(s.Run, "echo hi");
  EXPECT_EQ(s.With, (StringMap{{"a", "1"}}));
  EXPECT_EQ(s.RawContinueOnError, "${{ matrix.x }}");
  // Without a strategy key, the job's Strategy stays null.
  EXPECT_EQ(b->Strategy, nullptr);
}

TEST(Workflow, ReadErrorsNameFileAndLine) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Each message starts with the file name, line and column. The duplicate-key case points at the
  // second a and names the line of the first.
  const Case cases[] = {
      {"on: push\njobs:\n  a:\n    steps:\n    - run: x\n   bad\n", "test.yml: line 6, column 4: "},
      {"jobs:\n  a:\n    steps:\n      - with:\n          x: {y: 1}\n",
       "test.yml: line 5, column 14: cannot unmarshal !!map into string"},
      {"concurrency: [a, b]\n", "test.yml: line 1, column 14: cannot unmarshal !!seq into model.RawConcurrency"},
      {"jobs:\n  a: {}\n  a: {}\n", "test.yml: line 3, column 3: mapping key \"a\" already defined at line 2"},
      {"jobs: [a]\n", "test.yml: line 1, column 7: cannot unmarshal !!seq into map[string]*model.Job"},
      {"just text\n", "test.yml: line 1, column 1: cannot unmarshal !!str `just text` into model.Workflow"},
      {"jobs:\n  a:\n    strategy: {maxparallel: x}\n",
       "test.yml: line 3, column 29: cannot unmarshal !!str `x` into int"},
  };
  for (const auto& c : cases) {
    auto w = ReadWorkflow(std::string_view(c.text), "test.yml");
    ASSERT_FALSE(w.has_value()) << c.text;
    EXPECT_TRUE(w.error().Message().starts_with(c.want)) << w.error().Message();
  }
  // Empty input fails with the end-of-input error, whose message is just EOF, with no file prefix.
  auto empty = ReadWorkflow(std::string_view(""));
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(Is(empty.error(), support::yaml::EndOfInput));
  EXPECT_EQ(empty.error().Message(), "EOF");
}

TEST(Workflow, ReadsFromReaders) {
  struct Chunked final : support::Reader {
    std::string data;
    size_t at = 0;
    // Hands out at most three bytes per call and zero once all data is used, so the whole-input
    // read has to loop over many calls.
    support::Result<size_t> Read(char* buf, size_t size) override {
      size_t n = std::min<size_t>({size, 3, data.size() - at});
      std::copy_n(data.data() + at, n, buf);
      at += n;
      return n;
    }
  } chunked;
  chunked.data = "on: [push]\njobs: {a: {runs-on: x}}\n";
  auto w = ReadWorkflow(chunked);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ((*w)->On(), Strings{"push"});

  struct Broken final : support::Reader {
    // A reader failure reaches the caller with its message unchanged.
    support::Result<size_t> Read(char*, size_t) override { return support::Fail(support::Error::New("disk gone")); }
  } broken;
  auto bad = ReadWorkflow(broken);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "disk gone");
}

TEST(Job, NeedsAndRunsOnShapes) {
  struct Case {
    const char* body;
    Strings needs;
    Strings runsOn;
    int hookCalls;
  };
  // hookCalls counts decode failures reported through the hook. A mapping for needs gives an empty
  // list without a report, while a list holding a mapping reports once. runs-on lists labels
  // before the group.
  const Case cases[] = {
      {"needs: build\nruns-on: linux", {"build"}, {"linux"}, 0},
      {"needs: [a, b]\nruns-on: [self-hosted, linux]", {"a", "b"}, {"self-hosted", "linux"}, 0},
      {"needs: {a: 1}\nruns-on: {labels: x}", {}, {"x"}, 0},
      {"needs: [a, {b: 1}]\nruns-on: {group: g, labels: [a, b]}", {}, {"a", "b", "g"}, 1},
      {"runs-on: {group: g, labels: {a: b}}", {}, {"g"}, 0},
      {"runs-on: {group: g}", {}, {"g"}, 0},
      {"runs-on: {group: [x]}", {}, {}, 1},
      {"runs-on: [a, [b]]", {}, {}, 1},
  };
  for (const auto& c : cases) {
    auto j = job(c.body);
    // The counter is made after job() returns, so only failures raised by the accessors are
    // counted, not those from the read.
    HookCounter hook;
    EXPECT_EQ(j->Needs(), c.needs) << c.body;
    EXPECT_EQ(j->RunsOn(), c.runsOn) << c.body;
    EXPECT_EQ(hook.calls, c.hookCalls) << c.body;
  }
}

TEST(Job, ContainerEnvSecretsAndMatrix) {
  // A scalar container becomes an image with every other field empty. secrets: inherit sets the
  // inherit flag with no secret map, and an expression for env gives an empty map rather than
  // none.
  auto scalar = job("container: node:20\nsecrets: inherit\nenv: ${{ fromJSON(x) }}");
  auto c = scalar->Container();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Image, "node:20");
  EXPECT_TRUE(c->Env.empty() && c->Options.empty() && c->Ports.empty());
  EXPECT_TRUE(scalar->InheritSecrets());
  EXPECT_FALSE(scalar->Secrets().has_value());
  EXPECT_EQ(scalar->Environment(), StringMap{});
  EXPECT_EQ(job("runs-on: x")->Environment(), StringMap{});
  EXPECT_FALSE(scalar->Matrix().has_value());

  // Mapped forms turn plain scalars into text, so n: 1 becomes "1". Matrix values keep their
  // kinds, so 1, '1' and 1.5 stay distinct.
  auto mapped = job("container:\n  image: alpine\n  options: --cpus 1\n  env: {X: 1}\n  credentials: {username: u}\n"
                    "secrets: {token: abc, n: 1}\nenv: {A: 1, B: true}\n"
                    "strategy:\n  matrix:\n    os: [a, b]\n    v: [1, '1', 1.5, {k: v}]\n    include: [{os: c}]");
  c = mapped->Container();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Image, "alpine");
  EXPECT_EQ(c->Options, "--cpus 1");
  EXPECT_EQ(c->Env, (StringMap{{"X", "1"}}));
  EXPECT_EQ(c->Credentials, (StringMap{{"username", "u"}}));
  EXPECT_FALSE(mapped->InheritSecrets());
  EXPECT_EQ(mapped->Secrets(), (StringMap{{"token", "abc"}, {"n", "1"}}));
  EXPECT_EQ(mapped->Environment(), (StringMap{{"A", "1"}, {"B", "true"}}));
  auto m = mapped->Matrix();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)["os"], (std::vector<Value>{"a", "b"}));
  EXPECT_EQ((*m)["v"], (std::vector<Value>{1, "1", 1.5, Value(Value::Object{{"k", "v"}})}));
  EXPECT_EQ((*m)["include"], (std::vector<Value>{Value(Value::Object{{"os", "c"}})}));

  // A container given as a list fails without a hook report, while the next four bad shapes report
  // once each. The last report names the matrix type.
  HookCounter hook;
  EXPECT_FALSE(job("container: [a]")->Container().has_value());
  EXPECT_EQ(hook.calls, 0);
  EXPECT_FALSE(job("container: {image: [a]}")->Container().has_value());
  EXPECT_FALSE(job("env: {A: [1]}")->Environment().has_value());
  EXPECT_FALSE(job("secrets: {A: {b: 1}}")->Secrets().has_value());
  EXPECT_FALSE(job("strategy: {matrix: {os: linux}}")->Matrix().has_value());
  EXPECT_EQ(hook.calls, 4);
  EXPECT_EQ(hook.lastType, "*map[string][]interface {}");
  // A matrix given as an expression string yields none and adds no report.
  EXPECT_FALSE(job("strategy: {matrix: '${{ fromJSON(x) }}'}")->Matrix().has_value());
  EXPECT_EQ(hook.calls, 4);
}

TEST(Job, DefaultHookLogsTheNode) {
  // With the default hook in place, a decode failure is logged at error level with the node text
  // and the target type.
  LogCapture log;
  EXPECT_TRUE(job("needs: [a, {b: 1}]")->Needs().empty());
  EXPECT_NE(log.text().find("Failed to decode node [a, {b: 1}] into *[]string: "), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("level=error"), std::string::npos);
}

TEST(Job, Types) {
  struct Case {
    const char* uses;
    JobType type;
    bool err;
  };
  // Remote workflow references need an owner/repo/ prefix and an '@'. Local ones need a leading ./
  // and may carry an '@' suffix.
  const Case cases[] = {
      {"", JobTypeDefault, false},
      {"./.github/workflows/ci.yml", JobTypeReusableWorkflowLocal, false},
      {"./ci.yaml@x", JobTypeReusableWorkflowLocal, false},
      {"owner/repo/.github/workflows/ci.yml@v1", JobTypeReusableWorkflowRemote, false},
      {"owner/repo/ci.yml", JobTypeInvalid, true},
      {".github/workflows/ci.yml@v1", JobTypeInvalid, true},
      {"owner/repo@v1", JobTypeInvalid, true},
  };
  for (const auto& c : cases) {
    Job j;
    j.Uses = c.uses;
    // Type returns the kind together with an error, which is set only for the invalid cases.
    auto [type, err] = j.Type();
    EXPECT_EQ(type, c.type) << c.uses;
    EXPECT_EQ(static_cast<bool>(err), c.err) << c.uses;
  }
  Job j;
  j.Uses = "owner/repo/ci.yml";
  EXPECT_EQ(j.Type().second.Message(),
            "`uses` key references invalid workflow path 'owner/repo/ci.yml'. Must start with './' if it's a local "
            "workflow, or must start with '<org>/<repo>/' and include an '@' if it's a remote workflow");
  EXPECT_EQ(JobTypeDefault.String(), "default");
  EXPECT_EQ(JobTypeReusableWorkflowLocal.String(), "local-reusable-workflow");
  EXPECT_EQ(JobTypeReusableWorkflowRemote.String(), "remote-reusable-workflow");
  EXPECT_EQ(JobTypeInvalid.String(), "unknown");
  // Out-of-range values print as unknown.
  EXPECT_EQ(JobType{9}.String(), "unknown");
}

TEST(Step, TypesAndTexts) {
  struct Case {
    const char* run;
    const char* uses;
    StepType type;
    const char* text;
  };
  // Setting both run and uses, or neither, is invalid. The URL-style prefix is matched
  // case-sensitively, so its capitalized form counts as a remote action. A local .yaml path is a
  // reusable workflow, while a local .json path is a local action.
  const Case cases[] = {
      {"echo", "", StepTypeRun, "run"},
      {"echo", "o/r@v2", StepTypeInvalid, "invalid"},
      {"", "", StepTypeInvalid, "invalid"},
      {"", "docker://alpine", StepTypeUsesDockerURL, "docker"},
      {"", "./.github/workflows/x.yaml", StepTypeReusableWorkflowLocal, "local-reusable-workflow"},
      {"", "./.github/workflows/x.json", StepTypeUsesActionLocal, "local-action"},
      {"", "o/r/.github/workflows/x.yml@main", StepTypeReusableWorkflowRemote, "remote-reusable-workflow"},
      {"", "o/r@v2", StepTypeUsesActionRemote, "remote-action"},
      {"", "Docker://alpine", StepTypeUsesActionRemote, "remote-action"},
  };
  for (const auto& c : cases) {
    Step s;
    s.Run = c.run;
    s.Uses = c.uses;
    EXPECT_EQ(s.Type(), c.type) << c.uses;
    EXPECT_EQ(s.Type().String(), c.text) << c.uses;
  }
  EXPECT_EQ(StepType{7}.String(), "unknown");

  Step s;
  s.ID = "id";
  // String prefers Name, then Uses, then Run, and falls back to ID, as each assignment below
  // shows.
  EXPECT_EQ(s.String(), "id");
  s.Run = "echo";
  EXPECT_EQ(s.String(), "echo");
  s.Uses = "o/r@v1";
  EXPECT_EQ(s.String(), "o/r@v1");
  s.Name = "Name";
  EXPECT_EQ(s.String(), "Name");
  // UsesHash gives a fixed hex digest of Uses and still gives one when Uses is empty.
  EXPECT_EQ(s.UsesHash(), "8ffa0abd3ce4fa44f4f597e4ed48bd5fcac859cc17cf04a65a16f7f9b317c123");
  s.Uses = "";
  EXPECT_EQ(s.UsesHash(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Step, ShellCommands) {
  // Known shell names map to command templates with {0} standing for the script, and an empty name
  // uses the same template as bash. Anything else, including a differently cased name, is used as
  // given.
  const std::pair<const char*, const char*> cases[] = {
      {"", "bash --noprofile --norc -e -o pipefail {0}"},
      {"bash", "bash --noprofile --norc -e -o pipefail {0}"},
      {"pwsh", "pwsh -command . '{0}'"},
      {"python", "python {0}"},
      {"sh", "sh -e {0}"},
      {"cmd", "cmd /D /E:ON /V:OFF /S /C \"CALL \"{0}\"\""},
      {"powershell", "powershell -command . '{0}'"},
      {"Bash", "Bash"},
      {"perl {0}", "perl {0}"},
  };
  for (const auto& [shell, want] : cases) {
    Step s;
    s.Shell = shell;
    EXPECT_EQ(s.ShellCommand(), want) << shell;
  }
}

TEST(Step, GetEnvAddsInputs) {
  // Each with key becomes INPUT_ plus the upper-cased key, with dots and spaces turned into
  // underscores and hyphens kept. The expected keys also fix how names with multibyte characters
  // are rewritten.
  auto j = job("steps:\n  - uses: x/y@v1\n    env: {A: a, INPUT_NODE-VERSION: old}\n"
               "    with: {my.input: 1, node-version: '20', \"sp ace\": s, \"\xC3\xA9t\xC3\xA9\": u, "
               "\"\xC4\xB1x\": v, lower_Case: w}");
  ASSERT_EQ(j->Steps.size(), 1u);
  // The value from with replaces the env entry of the same name, so INPUT_NODE-VERSION becomes 20
  // instead of old.
  EXPECT_EQ(j->Steps[0]->GetEnv(), (StringMap{{"A", "a"},
                                              {"INPUT_MY_INPUT", "1"},
                                              {"INPUT_NODE-VERSION", "20"},
                                              {"INPUT_SP_ACE", "s"},
                                              {"INPUT__T_", "u"},
                                              {"INPUT_IX", "v"},
                                              {"INPUT_LOWER_CASE", "w"}}));
  Step bare;
  bare.With = {{"a", "b"}};
  EXPECT_EQ(bare.GetEnv(), (StringMap{{"INPUT_A", "b"}}));
}

TEST(Strategy, MaxParallelAndFailFast) {
  struct Case {
    const char* maxParallel;
    int64_t wantMax;
    const char* failFast;
    bool wantFast;
    const char* logLine;  // empty: no error line
  };
  // An empty max-parallel gives 4 and an empty fail-fast gives true. Bad text is logged:
  // max-parallel then gives 0 for a syntax error and the largest int64 on overflow, and a bad
  // fail-fast gives false. The doubled escapes match quotes that are escaped inside the logged
  // message.
  const Case cases[] = {
      {"", 4, "", true, ""},
      {"2", 2, "false", false, ""},
      {"+7", 7, "T", true, ""},
      {"-1", -1, "0", false, ""},
      {"abc", 0, "", true,
       "Failed to parse 'max-parallel' option: strconv.ParseInt: parsing \\\"abc\\\": invalid syntax"},
      {"99999999999999999999", INT64_MAX, "", true,
       "Failed to parse 'max-parallel' option: strconv.ParseInt: parsing \\\"99999999999999999999\\\": value out of "
       "range"},
      {"", 4, "yes", false,
       "Failed to parse 'fail-fast' option: strconv.ParseBool: parsing \\\"yes\\\": invalid syntax"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Strategy s;
    s.MaxParallelString = c.maxParallel;
    s.FailFastString = c.failFast;
    EXPECT_EQ(s.GetMaxParallel(), c.wantMax) << c.maxParallel;
    EXPECT_EQ(s.GetFailFast(), c.wantFast) << c.failFast;
    if (*c.logLine) {
      EXPECT_NE(log.text().find(c.logLine), std::string::npos) << log.text();
    } else {
      EXPECT_EQ(log.text().find("level=error"), std::string::npos) << log.text();
    }
  }
  // Both spellings are kept apart, and the getters read only the text fields, so 3 and false win
  // over 9 and true.
  auto j = job("strategy:\n  fail-fast: false\n  max-parallel: 3\n  failfast: true\n  maxparallel: 9");
  ASSERT_NE(j->Strategy, nullptr);
  EXPECT_EQ(j->Strategy->FailFastString, "false");
  EXPECT_EQ(j->Strategy->MaxParallelString, "3");
  EXPECT_TRUE(j->Strategy->FailFast);
  EXPECT_EQ(j->Strategy->MaxParallel, 9);
  EXPECT_EQ(j->Strategy->GetMaxParallel(), 3);
  EXPECT_FALSE(j->Strategy->GetFailFast());
}

TEST(Workflow, OnScalarGivesOneNameAndLogsNothing) {
  // Plain, quoted, tagged and aliased scalars each give one event name and log no error.
  const std::pair<const char*, const char*> cases[] = {
      {"on: push\n", "push"},
      {"on: 'pull_request'\n", "pull_request"},
      {"on: !!str schedule\n", "schedule"},
      {"x: &e release\non: *e\n", "release"},
  };
  for (auto [doc, want] : cases) {
    LogCapture log;
    auto w = read(doc);
    EXPECT_EQ(w->On(), Strings{want}) << doc;
    EXPECT_EQ(log.text().find("level=error"), std::string::npos) << log.text();
  }
}

TEST(Workflow, OnShapesAndTriggerConfigs) {
  struct Case {
    const char* on;
    Strings events;
    bool dispatch;
  };
  // The dispatch config exists whenever workflow_dispatch is named, including as a list item or as
  // a key with a null value.
  const Case cases[] = {
      {"push", {"push"}, false},
      {"workflow_dispatch", {"workflow_dispatch"}, true},
      {"[push, pull_request]", {"push", "pull_request"}, false},
      {"[push, workflow_dispatch]", {"push", "workflow_dispatch"}, true},
      {"{push: {branches: [main]}, workflow_dispatch: }", {"push", "workflow_dispatch"}, true},
      {"{push: }", {"push"}, false},
  };
  for (const auto& c : cases) {
    auto w = read(std::string("on: ") + c.on + "\n");
    EXPECT_EQ(w->On(), c.events) << c.on;
    EXPECT_EQ(w->WorkflowDispatchConfig().has_value(), c.dispatch) << c.on;
    EXPECT_TRUE(w->WorkflowCallConfig().Inputs.empty()) << c.on;
  }
  {
    LogCapture log;
    HookCounter hook;
    // A list mixing a name and a mapping gives no events, logs the decode error and reports to the
    // hook once.
    auto w = read("on: [push, {pull_request: 1}]\n");
    EXPECT_TRUE(w->On().empty());
    EXPECT_NE(log.text().find("cannot unmarshal !!map into string"), std::string::npos) << log.text();
    EXPECT_FALSE(w->WorkflowDispatchConfig().has_value());
    EXPECT_EQ(hook.calls, 1);
  }

  // Only cron entries whose value is text count, so cron: 5, the entry with another key and the
  // bare string are all skipped.
  auto w = read(R"(on:
  schedule:
    - cron: '0 1 * * *'
    - cron: 5
    - other: x
    - '* * * * *'
    - cron: "30 2 * * 1"
  workflow_dispatch:
    inputs:
      level: {description: Level, required: true, default: warning, type: choice, options: [info, warning]}
      n: {default: 3}
  workflow_call:
    inputs:
      x: {required: true, type: string, default: d}
    outputs:
      o: {description: out, value: '${{ jobs.a.outputs.o }}'}
    secrets:
      token: {required: true}
)");
  EXPECT_EQ(w->OnSchedule(), (Strings{"0 1 * * *", "30 2 * * 1"}));
  EXPECT_EQ(w->OnEvent("nope"), std::nullopt);
  ASSERT_TRUE(w->OnEvent("workflow_dispatch").has_value());
  auto d = w->WorkflowDispatchConfig();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Inputs["level"].Description, "Level");
  EXPECT_TRUE(d->Inputs["level"].Required);
  EXPECT_EQ(d->Inputs["level"].Default, "warning");
  EXPECT_EQ(d->Inputs["level"].Options, (Strings{"info", "warning"}));
  // Input defaults are read as text, so 3 becomes "3".
  EXPECT_EQ(d->Inputs["n"].Default, "3");
  auto call = w->WorkflowCallConfig();
  EXPECT_TRUE(call.Inputs["x"].Required);
  EXPECT_EQ(call.Inputs["x"].Default, "d");
  EXPECT_EQ(call.Outputs["o"].Value, "${{ jobs.a.outputs.o }}");

  HookCounter hook;
  // A list of dispatch inputs makes the config absent, and a scalar outputs leaves the call
  // outputs empty. Each reports to the hook once.
  auto bad = read("on:\n  workflow_dispatch: {inputs: [a]}\n  workflow_call: {outputs: x}\n");
  EXPECT_FALSE(bad->WorkflowDispatchConfig().has_value());
  EXPECT_TRUE(bad->WorkflowCallConfig().Outputs.empty());
  EXPECT_EQ(hook.calls, 2);
}

TEST(Workflow, GetJobFillsDefaults) {
  // Job c has no body, so GetJob returns null for it, although Jobs still counts three entries.
  auto w = read("jobs:\n  a: {name: Build, if: always()}\n  b: {runs-on: x}\n  c:\n");
  EXPECT_EQ(w->GetJob("nope"), nullptr);
  EXPECT_EQ(w->GetJob("c"), nullptr);
  EXPECT_EQ(w->Jobs.size(), 3u);
  auto a = w->GetJob("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Name, "Build");
  EXPECT_EQ(a->If.Value(), "always()");
  auto b = w->GetJob("b");
  ASSERT_NE(b, nullptr);
  // GetJob fills a missing name with the job id and a missing if with success(). The if is written
  // into the stored job, as the check on Jobs shows.
  EXPECT_EQ(b->Name, "b");
  EXPECT_EQ(b->If.Value(), "success()");
  EXPECT_EQ(w->Jobs["b"]->If.Value(), "success()");
  // Job ids are matched case-sensitively.
  EXPECT_EQ(w->GetJob("B"), nullptr);
}

TEST(Workflow, Concurrency) {
  auto m = read("concurrency: {group: g, cancel-in-progress: true}\n");
  ASSERT_NE(m->RawConcurrency, nullptr);
  EXPECT_EQ(m->RawConcurrency->Group, "g");
  EXPECT_EQ(m->RawConcurrency->CancelInProgress, "true");
  EXPECT_TRUE(m->RawConcurrency->RawExpression.empty());
  // Only non-empty fields are emitted, with cancel-in-progress as quoted text. When RawExpression
  // is set, it is emitted alone in place of the mapping.
  auto text = support::yaml::Emit(m->RawConcurrency->MarshalYAML());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "group: g\ncancel-in-progress: \"true\"\n");
  RawConcurrency onlyGroup{"g", "", ""};
  EXPECT_EQ(*support::yaml::Emit(onlyGroup.MarshalYAML()), "group: g\n");
  RawConcurrency expr{"g", "true", "${{ x }}"};
  EXPECT_EQ(*support::yaml::Emit(expr.MarshalYAML()), "${{ x }}\n");
  // A workflow without concurrency leaves the pointer null.
  EXPECT_EQ(read("name: x\n")->RawConcurrency, nullptr);
}

TEST(Workflow, ManyThreadsReadOneRecord) {
  std::string text = "on: [push]\njobs:\n";
  for (int i = 0; i < 50; ++i) {
    text += "  j" + std::to_string(i) +
            ":\n    runs-on: [a, b]\n    needs: [x]\n    env: {A: 1}\n    container: {image: i, env: {B: 2}}\n"
            "    if: ok\n    strategy: {matrix: {os: [a, b], v: [1, 2]}}\n"
            "    steps:\n      - run: echo\n        with: {k: v}\n";
  }
  auto w = read(text);
  for (const auto& id : w->GetJobIDs()) w->GetJob(id);  // the writes happen before the runs start
  auto want = w->Jobs["j0"]->Matrix();
  constexpr int kThreads = 8;
  // The latch releases all eight threads together so their reads overlap.
  std::latch start(kThreads);
  std::vector<int> good(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (const auto& id : w->GetJobIDs()) {
        auto j = w->GetJob(id);
        bool ok = j && j->RunsOn() == Strings{"a", "b"} && j->Needs() == Strings{"x"} &&
                  j->Environment() == StringMap{{"A", "1"}} && j->Container()->Env == StringMap{{"B", "2"}} &&
                  j->Matrix() == want && j->Steps[0]->GetEnv() == StringMap{{"INPUT_K", "v"}} &&
                  j->If.Value() == "ok" && w->On() == Strings{"push"};
        Node copy = j->RawContainer;  // the engine evaluates its own copy
        copy.SetChildren({});
        // Changing the copy must leave the shared record's node with its two pairs.
        good[t] += ok && j->RawContainer.PairCount() == 2;
      }
    });
  }
  for (auto& th : threads) th.join();
  // Each thread must find all 50 jobs intact.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], 50);
}

TEST(Workflow, HostileFilesGiveErrors) {
  // Each level from k1 to k8 is a list of ten aliases to the level before, starting from a
  // ten-item list, so full expansion would reach ten to the ninth items.
  std::string laughs = "jobs:\n  a:\n    env: &a0 {k: [x, x, x, x, x, x, x, x, x, x]}\n";
  // Opens 5000 nested flow sequences and never closes them.
  std::string deep = "jobs:\n  a:\n    with:\n      k: " + std::string(5000, '[') + "\n";
  for (int i = 1; i < 9; ++i) {
    std::string p = "*a" + std::to_string(i - 1);
    laughs += "    k" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + p;
    for (int j = 0; j < 9; ++j) laughs += ", " + p;
    laughs += "]\n";
  }
  // Both texts must fail with an error that names the file and a line.
  for (const std::string& text : {laughs, deep}) {
    auto w = ReadWorkflow(std::string_view(text), "evil.yml");
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(w.error().Message().starts_with("evil.yml: line ")) << w.error().Message();
  }
}

}  // namespace
}  // namespace vellicor::model
