// Steps run on the runner machine as real child processes.
#include "engine/pkg/runner/step.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/pkg/runner/job_testing.h"
#include "engine/pkg/runner/step_run.h"

namespace vellicor::runner {
namespace {

using testing::HostJobRun;
namespace fs = std::filesystem;

// Wraps step YAML, indented six spaces, into a push workflow with the single job "job" on runs-on
// self.
std::string job(std::string_view steps) {
  return "on: push\njobs:\n  job:\n    runs-on: self\n    steps:\n" + std::string(steps);
}

// One step writes every step file, including a multi-line value through the TUVEL_ mirror of
// GITHUB_ENV. The next step sees the variable, the output through an expression and /opt/extra
// first on PATH, and its own GITHUB_ENV starts empty.
TEST(RunStepTest, StepFilesCarryEnvOutputsAndPath) {
  HostJobRun run(job(R"(      - id: first
        name: First ${{ 'step' }}
        run: |
          echo "GREETING=hello" >> "$GITHUB_ENV"
          printf 'multi<<EOF\nline1\nline2\nEOF\n' >> "$TUVEL_ENV"
          echo "answer=42" >> "$GITHUB_OUTPUT"
          echo /opt/extra >> "$GITHUB_PATH"
          echo "# summary" >> "$GITHUB_STEP_SUMMARY"
      - id: second
        run: |
          echo "greeting=$GREETING"
          echo "multi=$multi" | tr '\n' ' '; echo
          echo "answer=${{ steps.first.outputs.answer }}"
          echo "path=$PATH"
          test ! -s "$GITHUB_ENV" && echo "files start empty"
)"));
  // Run returns an error only when the job could not run; a failed step shows in Result() instead.
  ASSERT_FALSE(run.Run());
  auto out = run.Output();
  EXPECT_NE(std::find(out.begin(), out.end(), "greeting=hello"), out.end());
  EXPECT_NE(std::find(out.begin(), out.end(), "multi=line1 line2 "), out.end());
  EXPECT_NE(std::find(out.begin(), out.end(), "answer=42"), out.end());
  EXPECT_NE(std::find(out.begin(), out.end(), "files start empty"), out.end());
  bool pathFront = false;
  for (const auto& l : out) pathFront |= l.starts_with("path=/opt/extra:");
  EXPECT_TRUE(pathFront);
  EXPECT_EQ(run.rc->StepResults["first"]->Outputs["answer"], "42");
  EXPECT_EQ(run.rc->StepResults["second"]->Outcome, model::StepStatusSuccess);
  EXPECT_EQ(run.Result(), "success");
  // The step name's expression is interpolated for the log: "First ${{ 'step' }}" becomes "First
  // step".
  EXPECT_TRUE(run.hook->Has("⭐ Run Main First step"));
  EXPECT_TRUE(run.hook->Has("  ✅  Success - Main First step"));
  // Exactly one job result is reported.
  EXPECT_EQ(run.hook->With("jobResult", "success").size(), 1u);
}

// On the runner machine the directory and the script are 0700 and the step files 0600, whatever
// containerMode the script was written with.
TEST(RunStepTest, StepFilesAndScriptsAreOwnerOnly) {
  HostJobRun run(job("      - id: s\n        run: stat -c %a \"$GITHUB_ENV\" \"$GITHUB_OUTPUT\"\n"));
  ASSERT_FALSE(run.Run());
  fs::path dir = fs::path(run.info->env->OxaPath) / "workflow";
  EXPECT_EQ(testing::modeOf(dir), 0700u);
  EXPECT_EQ(run.Output(), (std::vector<std::string>{"600", "600"}));
  EXPECT_EQ(testing::modeOf(dir / "s.sh"), 0700u);
}

// Step a renames a link over its GITHUB_ENV, pointing outside the engine directory. Reading the
// link back fails step a. Step b still runs through if: always(), gets a regular file of its own,
// and the linked file keeps its content.
TEST(RunStepTest, StepFilesDoNotFollowLinks) {
  HostJobRun run(job(R"(      - id: a
        run: |
          ln -sf "$VICTIM" "$GITHUB_ENV.tmp" && mv -f "$GITHUB_ENV.tmp" "$GITHUB_ENV"
      - id: b
        if: always()
        run: test -f "$GITHUB_ENV" && test ! -L "$GITHUB_ENV" && echo "a file of its own"
)"));
  fs::path victim = run.dir / "victim.txt";
  { std::ofstream(victim) << "keep me\n"; }
  run.config->Env["VICTIM"] = victim.string();
  Error err = run.Run();
  // The job fails, yet the run itself returns no error.
  EXPECT_FALSE(err) << err.Message();
  // Reading the link back is refused, and the next step's fresh files do
  // not truncate what it pointed at.
  EXPECT_TRUE(run.hook->Contains("is a symbolic link"));
  EXPECT_EQ(testing::readFile(victim), "keep me\n");
  EXPECT_EQ(run.Result(), "failure");
  auto out = run.Output();
  EXPECT_NE(std::find(out.begin(), out.end(), "a file of its own"), out.end());
}

// Each stage's step files have names of their own and are new files,
// whatever the stage before did with its own: wrote them, linked them
// elsewhere, gave them another mode or holds them open (so that their
// inodes live on). A file of the earlier stage that has another name
// elsewhere stays as it was left.
TEST(RunStepTest, EveryStageGetsNewStepFiles) {
  // Step a records its state file's name and three inodes, gives its output a second name and
  // makes its summary 644. It also leaves a background process holding three files open until b
  // creates b-done, or after 600 waits of 0.1 s. Step b finds no inode shared (uniq -d prints
  // duplicates), an empty output with one link, and its summary at 600.
  HostJobRun run(job(R"yaml(      - id: a
        run: |
          echo "$GITHUB_STATE" > "$DIR/state-name"
          echo "x=1" >> "$GITHUB_OUTPUT"
          ln "$GITHUB_OUTPUT" "$DIR/held-output"
          chmod 644 "$GITHUB_STEP_SUMMARY"
          for f in "$GITHUB_ENV" "$GITHUB_PATH" "$GITHUB_STATE"; do stat -c %i "$f"; done > "$DIR/inodes"
          (
            exec 3<"$GITHUB_ENV" 4<"$GITHUB_PATH" 5<"$GITHUB_STATE"
            n=0; while [ ! -e "$DIR/b-done" ] && [ $n -lt 600 ]; do sleep 0.1; n=$((n+1)); done
          ) > /dev/null 2>&1 &
      - id: b
        run: |
          test "$GITHUB_STATE" != "$(cat "$DIR/state-name")" && echo "names of its own"
          for f in "$GITHUB_ENV" "$GITHUB_PATH" "$GITHUB_STATE"; do stat -c %i "$f"; done > "$DIR/inodes-b"
          test -z "$(sort "$DIR/inodes" "$DIR/inodes-b" | uniq -d)" && echo "all files new"
          test ! -s "$GITHUB_OUTPUT" && test "$(stat -c %h "$GITHUB_OUTPUT")" = 1 && echo "output file empty"
          test "$(cat "$DIR/held-output")" = x=1 && echo "old output file untouched"
          test "$(stat -c %a "$GITHUB_STEP_SUMMARY")" = 600 && echo "summary owner-only"
          touch "$DIR/b-done"
)yaml"));
  // DIR reaches both steps through the configuration's variables.
  run.config->Env["DIR"] = run.dir.string();
  ASSERT_FALSE(run.Run());
  auto out = run.Output();
  for (const char* want :
       {"names of its own", "all files new", "output file empty", "old output file untouched", "summary owner-only"})
    EXPECT_NE(std::find(out.begin(), out.end(), want), out.end()) << want;
  EXPECT_EQ(run.Result(), "success");
}

// The dots, the slash and the blank are percent-encoded, so the id cannot climb out of the
// directory. Letters, digits, "_" and "-" stay, and "%" itself becomes "%25", so two ids never
// share a name.
TEST(RunStepTest, StepIDIsEncodedInTheScriptName) {
  HostJobRun run(job("      - id: ../x y\n        run: 'true'\n"));
  ASSERT_FALSE(run.Run());
  EXPECT_TRUE(fs::exists(fs::path(run.info->env->OxaPath) / "workflow" / "%2E%2E%2Fx%20y.sh"));
  EXPECT_EQ(encodeStepIDForFileName("a_b-C9"), "a_b-C9");
  EXPECT_EQ(encodeStepIDForFileName("a%b"), "a%25b");
}

// A skipped step is skipped in both outcome and conclusion. With continue-on-error true, exit 3
// gives a failed outcome but a successful conclusion, and a blank value does not fail a passing
// step. The largest int64 and 1.5 minutes are accepted, while timeout-minutes 0 fails sleep 5 and
// with it the job.
TEST(RunStepTest, IfContinueOnErrorAndTimeouts) {
  HostJobRun run(job(R"(      - id: skipped
        if: "false"
        run: echo never
      - id: allowed
        continue-on-error: true
        run: exit 3
      - id: blank
        continue-on-error: "  "
        run: 'true'
      - id: huge
        timeout-minutes: 9223372036854775807
        run: echo big
      - id: fraction
        timeout-minutes: 1.5
        run: echo fraction
      - id: expired
        timeout-minutes: 0
        run: sleep 5
)"));
  ASSERT_FALSE(run.Run());
  auto& r = run.rc->StepResults;
  EXPECT_EQ(r["skipped"]->Outcome, model::StepStatusSkipped);
  EXPECT_EQ(r["skipped"]->Conclusion, model::StepStatusSkipped);
  EXPECT_TRUE(run.hook->Has("Skipping step 'echo never' due to 'false'"));
  EXPECT_FALSE(run.hook->Has("⭐ Run Main echo never"));
  EXPECT_EQ(r["allowed"]->Outcome, model::StepStatusFailure);
  EXPECT_EQ(r["allowed"]->Conclusion, model::StepStatusSuccess);
  EXPECT_TRUE(run.hook->Has("Failed but continue next step"));
  EXPECT_EQ(r["blank"]->Conclusion, model::StepStatusSuccess);
  EXPECT_EQ(r["expired"]->Outcome, model::StepStatusFailure);
  EXPECT_EQ(r["huge"]->Outcome, model::StepStatusSuccess);
  EXPECT_EQ(r["fraction"]->Outcome, model::StepStatusSuccess);
  EXPECT_EQ(run.Result(), "failure");  // the expired step
  EXPECT_TRUE(run.hook->Has("  ❌  Failure - Main sleep 5"));
  EXPECT_EQ(run.hook->With("jobResult", "failure").size(), 1u);
}

// An if that cannot be evaluated fails the step, and with it the job, instead of skipping it.
TEST(RunStepTest, BadIfFailsTheStep) {
  HostJobRun run(job("      - id: s\n        if: \"fromJSON('{')\"\n        run: 'true'\n"));
  ASSERT_FALSE(run.Run());
  EXPECT_TRUE(run.hook->Contains("  ❌  Error in if-expression: \"if: fromJSON('{')\""));
  EXPECT_EQ(run.rc->StepResults["s"]->Outcome, model::StepStatusFailure);
  EXPECT_EQ(run.Result(), "failure");
}

// $0 of the script is its own path, so the default shell got the script file. setupShell is then
// called directly: a PATH without bash gives sh, and /usr/bin:/bin gives bash.
TEST(RunStepTest, DefaultShellOnTheHost) {
  HostJobRun run(job("      - id: s\n        run: echo \"$0\"\n"));
  ASSERT_FALSE(run.Run());
  auto out = run.Output();
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out[0].ends_with("/workflow/s.sh")) << out[0];
  auto stepObj = std::make_shared<stepRun>(run.rc->Run->Job()->Steps[0], run.rc);
  stepObj->env["PATH"] = (run.dir / "nothing-here").string();
  ASSERT_FALSE(stepObj->setupShell(Context::Background()));
  EXPECT_EQ(stepObj->Shell, "sh");
  stepObj->env["PATH"] = "/usr/bin:/bin";
  ASSERT_FALSE(stepObj->setupShell(Context::Background()));
  EXPECT_EQ(stepObj->Shell, "bash");
}

// <S> stands for the script's full path. "perl {0}" gets no file ending, "noargs" has no
// placeholder so no path is added, and in "two {0} {0}" only the first is replaced. For each of
// these shells the script is the first line, the run text and an empty last line.
TEST(RunStepTest, ShellTemplates) {
  struct Case {
    std::string shell;
    std::string cmdline;  // with <S> for the script's path
    std::string ending;
    std::string first;
  } cases[] = {
      {"bash", "bash --noprofile --norc -e -o pipefail <S>", ".sh", ""},
      {"sh", "sh -e <S>", ".sh", ""},
      {"python", "python <S>", ".py", ""},
      {"cmd", "cmd /D /E:ON /V:OFF /S /C \"CALL \"<S>\"\"", ".cmd", "@echo off"},
      {"perl {0}", "perl <S>", "", ""},
      {"noargs", "noargs", "", ""},
      {"two {0} {0}", "two <S> {0}", "", ""},
  };
  for (const auto& c : cases) {
    HostJobRun run(job("      - id: 3\n        shell: " + c.shell + "\n        run: echo hi\n"));
    // Gives the run context the host environment, so setupShellCommand has a job container whose
    // engine directory is OxaPath.
    run.rc->useHostEnvironment(run.info->env);
    auto s = std::make_shared<stepRun>(run.rc->Run->Job()->Steps[0], run.rc);
    auto script = s->setupShellCommand(Context::Background());
    ASSERT_TRUE(script.has_value()) << c.shell;
    std::string path = run.info->env->OxaPath + "/workflow/3" + c.ending;
    std::string want = c.cmdline;
    if (auto at = want.find("<S>"); at != std::string::npos) want.replace(at, 3, path);
    EXPECT_EQ(s->cmdline, want) << c.shell;
    EXPECT_EQ(script->first, "workflow/3" + c.ending);
    EXPECT_EQ(script->second, c.first + "\necho hi\n");
  }
}

// The engine directory's path holds a blank and single quotes; bash still gets the script as one
// argument and runs it.
TEST(RunStepTest, ScriptPathWithBlanksStaysOneArgument) {
  HostJobRun run(job("      - id: s\n        shell: bash\n        run: echo ok\n"));
  run.info->env->OxaPath = (run.dir / "with blank 'quote'").string();
  ASSERT_FALSE(run.Run());
  auto out = run.Output();
  EXPECT_NE(std::find(out.begin(), out.end(), "ok"), out.end());
}

// The second GITHUB_PATH line is 1,100,000 bytes, above the 1,048,576-byte bound. It is reported
// by its number, /first before it is kept, /last after it is not added, and the step fails.
TEST(RunStepTest, LongPathFileLineIsReported) {
  HostJobRun run(job(R"(      - id: s
        run: |
          echo /first >> "$GITHUB_PATH"
          head -c 1100000 /dev/zero | tr '\0' a >> "$GITHUB_PATH"; echo >> "$GITHUB_PATH"
          echo /last >> "$GITHUB_PATH"
)"));
  ASSERT_FALSE(run.Run());
  EXPECT_TRUE(run.hook->Contains("line 2 is longer than 1 MiB (1048576 bytes)"));
  EXPECT_EQ(run.rc->ExtraPath, std::vector<std::string>{"/first"});
  EXPECT_EQ(run.Result(), "failure");
}

// A relative target resolves from the link's directory, so a/b/l to ../x gives a/x. The absolute
// /c from a/b/l is expected as a/b/c. With root "." the result ../../x comes back as it is.
TEST(RunStepTest, SymlinkJoin) {
  EXPECT_EQ(symlinkJoin("a/b/l", "../x", "a").value(), "a/x");
  EXPECT_EQ(symlinkJoin("a/b/l", "/c", "a").value(), "a/b/c");
  EXPECT_EQ(symlinkJoin("l", "../../x", ".").value(), "../../x");
  // a/l pointing at ../x leaves the root a and fails; the next check shows a single quote doubled
  // in the root's name.
  auto bad = symlinkJoin("a/l", "../x", "a");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "symlink tries to access file 'x' outside of 'a'");
  EXPECT_EQ(symlinkJoin("it's/l", "../y", "it's").error().Message(),
            "symlink tries to access file 'y' outside of 'it''s'");
}

// The case-insensitive merge keeps the target's spelling "Path" but takes /b. Of x and X, "X"
// merges first and x then overwrites its value under the key "X". The case-sensitive merge puts
// PATH beside Path, and stage 7 prints "Unknown".
TEST(RunStepTest, MergeIntoMap) {
  StringMap target{{"Path", "/a"}};
  mergeIntoMapCaseInsensitive(target, {{{"PATH", "/b"}}, {{"x", "1"}, {"X", "2"}}});
  EXPECT_EQ(target, (StringMap{{"Path", "/b"}, {"X", "1"}}));  // "X" comes first in the map
  StringMap plain{{"Path", "/a"}};
  mergeIntoMapCaseSensitive(plain, {{{"PATH", "/b"}}});
  EXPECT_EQ(plain.size(), 2u);
  EXPECT_EQ(stepStage{7}.String(), "Unknown");
}

// The add-mask command and the later value each reach the output in two writes 0.2 s apart. The
// mask is still registered whole as topsecret, and the printed log masks the joined line.
TEST(RunStepTest, MaskedValueSplitAcrossWrites) {
  HostJobRun run(job(R"(      - id: s
        run: |
          printf '::add-mask::top'; sleep 0.2; printf 'secret\n'
          printf 'the value is top'; sleep 0.2; printf 'secret!\n'
)"));
  auto printed = std::make_shared<support::StringWriter>();
  ASSERT_FALSE(run.RunIn(run.maskedJobContext(printed)));
  EXPECT_EQ(run.rc->Masks.Values(), std::vector<std::string>{"topsecret"});
  // The hook sees the line whole and unmasked; the printed log masks it.
  auto out = run.Output();
  EXPECT_NE(std::find(out.begin(), out.end(), "the value is topsecret!"), out.end());
  EXPECT_NE(printed->str().find("the value is ***!"), std::string::npos) << printed->str();
  EXPECT_EQ(printed->str().find("topsecret"), std::string::npos) << printed->str();
}

// A workflow file in a step's uses fails the run. The factory refuses a step with both run and
// uses, and one whose uses names a workflow file.
TEST(RunStepTest, FactoryErrors) {
  HostJobRun run(job("      - uses: ./.github/workflows/x.yml\n"));
  ASSERT_FALSE(run.Run().Message().empty());
  stepFactoryImpl f;
  auto s = std::make_shared<model::Step>();
  s->Run = "x";
  s->Uses = "y";
  auto made = f.newStep(s, run.rc);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().Message(), "Invalid run/uses syntax for job:job step:y");
  s->Run.clear();
  s->Uses = "./.github/workflows/x.yml";
  EXPECT_EQ(f.newStep(s, run.rc).error().Message(),
            "Unable to determine how to run job:job step:./.github/workflows/x.yml");
}

}  // namespace
}  // namespace vellicor::runner
