// End-to-end tests of `exec` on this machine for what a job's log says
// about its steps: their names, the reasons of their failures and the
// stages they show.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "exec_testing.h"
#include "tests/fixtures/git_server.h"

namespace {

using namespace e2etest;
using vellicor::testfixtures::GitServer;
using vellicor::testfixtures::WriteFile;

// The job's lines, each without its "[w.yml/<job>] " prefix.
std::vector<std::string> jobLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("[w.yml/")) continue;
    size_t end = line.find("] ");
    lines.push_back(end == std::string::npos ? std::string() : line.substr(end + 2));
  }
  return lines;
}

// The entries of a --json run.
std::vector<nlohmann::json> entries(const std::string& out) {
  std::vector<nlohmann::json> all;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto e = nlohmann::json::parse(line, nullptr, false);
    if (!e.is_discarded()) all.push_back(std::move(e));
  }
  return all;
}

// The lines from the first that equals `first` on, as many as `want` holds.
std::vector<std::string> linesFrom(const std::vector<std::string>& lines, const std::string& first, size_t n) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == first) return {lines.begin() + i, lines.begin() + std::min(lines.size(), i + n)};
  }
  return {};
}

constexpr const char* kNamesWorkflow = R"(
on: push
jobs:
  j:
    runs-on: self-hosted
    steps:
      - id: a
        run: echo 'v={"x":"hi"}' >> "$GITHUB_OUTPUT"
      - run: echo got ${{ fromJSON(steps.a.outputs.v).x }}
      - name: named ${{ fromJSON(steps.a.outputs.v).x }}
        run: echo named-ran
      - if: false
        run: echo ${{ fromJSON(steps.never.outputs.v).x }}
)";

// A step's name that reads what an earlier step hands over is evaluated
// when the step starts: no stage before that (the pre stages at the job's
// start, a step that never starts, the post stages after the job) tries it
// and fails. Until then its entries carry the raw text.
TEST(ExecLogsTest, StepNamesAreEvaluatedWhenTheStepStarts) {
  Repo repo;
  repo.Workflow("w.yml", kNamesWorkflow);
  auto r = repo.Exec({});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_FALSE(contains(r.out + r.err, "Unable to interpolate")) << r.out << r.err;
  auto lines = jobLines(r.out);
  EXPECT_EQ(linesFrom(lines, "⭐ Run Main echo got hi", 3),
            (std::vector<std::string>{"⭐ Run Main echo got hi", "  | got hi", "  ✅  Success - Main echo got hi"}))
      << r.out;
  EXPECT_EQ(linesFrom(lines, "⭐ Run Main named hi", 3),
            (std::vector<std::string>{"⭐ Run Main named hi", "  | named-ran", "  ✅  Success - Main named hi"}))
      << r.out;

  // From its run line on, every entry of a stage, its output too, carries
  // the evaluated name; the step that never started, its raw text.
  auto v = repo.Exec({"--json", "-d"});
  ASSERT_EQ(v.status, 0) << v.out << v.err;
  EXPECT_FALSE(contains(v.out + v.err, "Unable to interpolate")) << v.out;
  const std::vector<std::string> shown = {"", "echo got hi", "named hi",
                                          "echo ${{ fromJSON(steps.never.outputs.v).x }}"};
  std::vector<bool> started(shown.size());
  bool sawOutput = false, sawSkip = false;
  for (const auto& e : entries(v.out)) {
    const int n = e.value("stepNumber", 0);
    if (n < 1 || e.value("stage", "") != "Main") continue;
    const std::string msg = e.value("msg", "");
    started[n] = started[n] || msg.starts_with("⭐ Run Main ");
    if (started[n] || n == 3) {
      EXPECT_EQ(e["step"], shown[n]) << e.dump();
    }
    sawOutput |= n == 1 && e.value("raw_output", false) && msg == "got hi\n";
    sawSkip |= n == 3 && msg == "Skipping step '" + shown[3] + "' due to 'false'";
  }
  EXPECT_TRUE(started[1] && started[2] && !started[3]) << v.out;
  EXPECT_TRUE(sawOutput) << v.out;
  EXPECT_TRUE(sawSkip) << v.out;
}

// A step whose name cannot be interpolated is shown under its raw text,
// and the error comes once, inside its stage: a step without a name shows
// its run text, which fails its stage as it is interpolated; a name that
// fails is warned of and the step runs.
TEST(ExecLogsTest, ANameThatDoesNotInterpolateShowsItsRawText) {
  struct Case {
    std::string step;    // the step's keys
    std::string shown;   // the name its entries carry
    std::string result;  // its result line, without the name
  };
  const std::vector<Case> cases = {
      {"run: echo '${{ fromJSON('{bad') }}'", "echo '${{ fromJSON('{bad') }}'", "  ❌  Failure - Main "},
      {"name: named ${{ fromJSON('{bad') }}\n        run: echo ran", "named ${{ fromJSON('{bad') }}",
       "  ✅  Success - Main "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    Repo repo;
    repo.Workflow("w.yml", R"(
on: push
jobs:
  j:
    runs-on: self-hosted
    steps:
      - )" + c.step + R"(
)");
    auto r = repo.Exec({"--json"});
    std::vector<nlohmann::json> errors;
    bool started = false, ended = false;
    for (const auto& e : entries(r.out)) {
      const std::string msg = e.value("msg", "");
      if (contains(msg, "Invalid JSON")) errors.push_back(e);
      if (e.value("stepNumber", -1) != 0) continue;
      EXPECT_EQ(e.value("step", ""), c.shown) << e.dump();
      if (msg == "⭐ Run Main " + c.shown) started = true;
      if (msg == c.result + c.shown) ended = true;
    }
    EXPECT_TRUE(started) << r.out;
    EXPECT_TRUE(ended) << r.out;
    ASSERT_EQ(errors.size(), 1u) << r.out;
    EXPECT_EQ(errors[0].value("stage", ""), "Main") << errors[0].dump();
    EXPECT_EQ(errors[0].value("step", ""), c.shown) << errors[0].dump();
  }
}

// A failing step that the job goes past prints its reason in its own
// stage, after its result line, as a failing step does.
TEST(ExecLogsTest, AFailureTheJobGoesPastPrintsItsReason) {
  struct Case {
    std::string step;    // the failing step's run
    std::string reason;  // the line after its result
  };
  const std::vector<Case> cases = {
      {"exit 3", "exit status 3"},
      {"echo no-equals-sign >> \"$GITHUB_ENV\"", "Unable to process file command 'env' successfully"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    Repo repo;
    repo.Workflow("w.yml", R"(
on: push
jobs:
  j:
    runs-on: self-hosted
    steps:
      - name: allowed
        continue-on-error: true
        run: )" + c.step + R"(
      - name: after
        run: echo after-ran
)");
    auto r = repo.Exec({"--json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    std::vector<nlohmann::json> stage;
    for (const auto& e : entries(r.out)) {
      if (e.value("stepNumber", -1) == 0) stage.push_back(e);
    }
    ASSERT_EQ(stage.size(), 4u) << r.out;
    EXPECT_EQ(stage[0]["msg"], "⭐ Run Main allowed");
    EXPECT_EQ(stage[1]["msg"], "Failed but continue next step");
    EXPECT_EQ(stage[2]["msg"], "  ❌  Failure - Main allowed");
    EXPECT_EQ(stage[2]["stepResult"], "failure");
    EXPECT_TRUE(stage[3]["msg"].get<std::string>().starts_with(c.reason)) << stage[3].dump();
    EXPECT_EQ(stage[3]["level"], "error");
    EXPECT_EQ(stage[3]["stage"], "Main");
    EXPECT_EQ(stage[3]["step"], "allowed");
    EXPECT_TRUE(contains(r.out, "after-ran")) << r.out;
    EXPECT_TRUE(contains(r.out, "🏁  Job succeeded")) << r.out;
  }
}

// A remote composite action shows a pre stage only when one of its inner
// steps has one (an inner action with runs.pre, at any depth); the inner
// pre stages still run before the job's main stages.
TEST(ExecLogsTest, ACompositeActionShowsAPreStageOnlyWhenAnInnerStepHasOne) {
  GitServer server;
  ASSERT_TRUE(server.Start().ok());
  std::string work = server.AddRepo("owner/acts");
  WriteFile(fs::path(work) / "plain/action.yml",
            "runs:\n  using: composite\n  steps:\n    - shell: bash\n      run: echo plain-ran\n");
  WriteFile(fs::path(work) / "withpre/action.yml", "runs:\n  using: node20\n  pre: pre.js\n  main: main.js\n");
  WriteFile(fs::path(work) / "withpre/pre.js", "console.log('pre of withpre');\n");
  WriteFile(fs::path(work) / "withpre/main.js", "console.log('main of withpre');\n");
  WriteFile(
      fs::path(work) / "nested/action.yml",
      "runs:\n  using: composite\n  steps:\n    - uses: owner/acts/plain@v1\n    - uses: owner/acts/withpre@v1\n");
  WriteFile(fs::path(work) / "deep/action.yml",
            "runs:\n  using: composite\n  steps:\n    - uses: owner/acts/nested@v1\n");
  server.CommitAndPublish("owner/acts", "acts", "v1");

  Repo repo;
  repo.Workflow("w.yml", R"(
on: push
jobs:
  j:
    runs-on: self-hosted
    steps:
      - name: use plain
        uses: owner/acts/plain@v1
      - name: use nested
        uses: owner/acts/nested@v1
      - name: use deep
        uses: owner/acts/deep@v1
      - run: echo first-main
)");
  auto r = repo.Exec({"--default-actions-url", server.URL()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto lines = jobLines(r.out);
  auto count = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
  EXPECT_EQ(count("⭐ Run Pre use plain"), 0) << r.out;
  EXPECT_EQ(count("  ✅  Success - Pre use plain"), 0) << r.out;
  EXPECT_EQ(count("⭐ Run Pre owner/acts/plain@v1"), 0) << r.out;
  for (const char* shown : {"use nested", "use deep", "owner/acts/nested@v1"}) {
    EXPECT_EQ(count(std::string("⭐ Run Pre ") + shown), 1) << shown << "\n" << r.out;
    EXPECT_EQ(count(std::string("  ✅  Success - Pre ") + shown), 1) << shown << "\n" << r.out;
  }
  EXPECT_EQ(count("⭐ Run Pre owner/acts/withpre@v1"), 2) << r.out;
  EXPECT_EQ(count("  | pre of withpre"), 2) << r.out;
  EXPECT_EQ(count("  | main of withpre"), 2) << r.out;
  EXPECT_EQ(count("  | plain-ran"), 3) << r.out;
  // The pre stages come before every main stage.
  auto at = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
  EXPECT_LT(at("  ✅  Success - Pre use deep"), at("⭐ Run Main use plain")) << r.out;
  EXPECT_TRUE(contains(r.out, "🏁  Job succeeded")) << r.out;
}

}  // namespace
