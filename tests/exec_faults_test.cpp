// End-to-end tests of `exec` on this machine for what a job's steps hand
// back to the runner (step files, workflow commands, masks, outputs) and
// for the job-level settings that decide how a job ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "exec_testing.h"

namespace {

using namespace e2etest;

// The lines of the output that hold the part.
std::string linesWith(const std::string& out, const std::string& part) {
  // Walks `out` one line at a time and appends every line that holds `part`, each ending in "\n",
  // so an empty result means no line matched. Callers nest it, as in linesWith(linesWith(out,
  // label), text), to demand that two parts stand on one line.
  std::string found;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // A last line with no newline after it still counts: when find gives npos, the piece runs to
    // the end of `out`. For "a\nb" the pieces are "a" and "b".
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (contains(line, part)) found += line + "\n";
    // Steps past the newline. When `out` ends in "\n", start reaches out.size() and the loop
    // stops, so no empty last line is checked.
    start = end + 1;
  }
  return found;
}

TEST(ExecFaultsTest, StepNameAndTimeoutSeeWhatEarlierStepsSet) {
  Repo repo;
  // Step b's name and timeout-minutes both read what step a wrote to $GITHUB_OUTPUT and
  // $GITHUB_ENV. fromJSON turns the env string "1" into the number that timeout-minutes takes.
  repo.Workflow("w.yml", OneJobWorkflow("w", "j", "self-hosted", R"(    steps:
      - id: a
        run: |
          echo "x=from-a" >> "$GITHUB_OUTPUT"
          echo "T=1" >> "$GITHUB_ENV"
      - name: show ${{ steps.a.outputs.x }} ${{ env.T }}
        timeout-minutes: ${{ fromJSON(env.T) }}
        run: echo ran-b
)"));
  auto r = repo.Exec({});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The printed name "show from-a 1" can only come about if the name is evaluated after step a's
  // files have been read, not when the job starts.
  EXPECT_TRUE(contains(r.out, "⭐ Run Main show from-a 1")) << r.out;
  EXPECT_TRUE(contains(r.out, "✅  Success - Main show from-a 1")) << r.out;
  EXPECT_TRUE(contains(r.out, "ran-b")) << r.out;
  EXPECT_TRUE(contains(r.out, "🏁  Job succeeded")) << r.out;
}

// Each job writes one malformed step file next to good ones.
TEST(ExecFaultsTest, AMalformedStepFileFailsItsStepAndTheOtherFilesCount) {
  Repo repo;
  // Three jobs, each with one fault. heredoc writes BEFORE=kept and then opens an X<<EOF block
  // that is never closed. noequals writes a bare line after first=1. long writes one env line of
  // 1100000 bytes, which is past 1 MiB.
  repo.Workflow("w.yml", OneJobWorkflow("w", "heredoc", "self-hosted", R"(    steps:
      - id: bad
        name: bad
        run: |
          echo "ok=yes" >> "$GITHUB_OUTPUT"
          printf 'BEFORE=kept\nX<<EOF\nnever closed\n' >> "$GITHUB_ENV"
      - if: always()
        run: echo "after-heredoc ${{ steps.bad.outputs.ok }} $BEFORE"
  noequals:
    runs-on: self-hosted
    steps:
      - id: bad
        name: bad
        run: |
          echo "GOOD=yes" >> "$GITHUB_ENV"
          printf 'first=1\nhidden-piece\n' >> "$GITHUB_OUTPUT"
      - if: always()
        run: echo "after-noequals $GOOD ${{ steps.bad.outputs.first }}"
  long:
    runs-on: self-hosted
    steps:
      - id: bad
        name: bad
        run: |
          echo "ok=yes" >> "$GITHUB_OUTPUT"
          { printf 'L='; head -c 1100000 /dev/zero | tr '\0' v; echo; } >> "$GITHUB_ENV"
      - if: always()
        run: echo "after-long ${{ steps.bad.outputs.ok }}"
)"));
  auto r = repo.Exec({});
  // Status 1 because each of the three jobs fails its bad step.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // Each pair is the start and end of one expected error line. The step file's path between them
  // differs from run to run, so only the two ends are checked.
  const std::pair<const char*, const char*> want[] = {
      {"Unable to process file command 'env' successfully: read env file ",
       "envs.txt: line 2: invalid format delimiter 'EOF' not found before end of file"},
      {"Unable to process file command 'output' successfully: read env file ",
       "outputcmd.txt: line 2: invalid format, expected a line with '=' or '<<'"},
      {"Unable to process file command 'env' successfully: read env file ",
       "envs.txt: line 1 is longer than 1 MiB (1048576 bytes)"},
  };
  for (const auto& [head, tail] : want) {
    EXPECT_TRUE(contains(linesWith(r.out, head), tail)) << head << tail << "\n" << r.out;
  }
  // The line with no '=' or '<<' is neither set nor echoed anywhere.
  EXPECT_FALSE(contains(r.out, "hidden-piece")) << r.out;
  // The always() steps show that the entries written before each fault still count: ok=yes,
  // BEFORE=kept, GOOD=yes and first=1.
  EXPECT_TRUE(contains(r.out, "after-heredoc yes kept")) << r.out;
  EXPECT_TRUE(contains(r.out, "after-noequals yes 1")) << r.out;
  EXPECT_TRUE(contains(r.out, "after-long yes")) << r.out;
  for (const char* job : {"heredoc", "noequals", "long"}) {
    std::string label = std::string("[w/") + job;
    // For each job, its own label and both the failure of "bad" and the failed job end must appear
    // together on lines of that job.
    EXPECT_TRUE(contains(linesWith(linesWith(r.out, label), "❌  Failure - Main bad"), label)) << job << r.out;
    EXPECT_TRUE(contains(linesWith(linesWith(r.out, label), "🏁  Job failed"), label)) << job << r.out;
  }
}

// Values of a few hundred KiB pass in either form; a sparse 2 GB file and
// more entries than the bound each fail their step with the bound, the
// entries before the fault counting. An oversized summary is dropped with
// an error and leaves its step's result alone.
TEST(ExecFaultsTest, StepFilesHoldLongValuesAndEndAtTheirBounds) {
  Repo repo;
  // Step a writes a 300000-character value twice: as one line and as a two-line heredoc block. It
  // also writes an env value of 100000 characters and a summary of exactly 1048576 bytes, which is
  // the bound itself and must pass.
  repo.Workflow("w.yml", OneJobWorkflow("w", "long", "self-hosted", R"(    steps:
      - id: a
        run: |
          v=$(head -c 300000 /dev/zero | tr '\0' a)
          echo "line=$v" >> "$GITHUB_OUTPUT"
          { echo "block<<EOF"; echo "$v"; echo "$v"; echo EOF; } >> "$GITHUB_OUTPUT"
          echo "after=yes" >> "$GITHUB_OUTPUT"
          echo "LONGENV=${v:0:100000}" >> "$GITHUB_ENV"
          head -c 1048576 /dev/zero > "$GITHUB_STEP_SUMMARY"
      - run: |
          echo "lengths $(printf '%s' '${{ steps.a.outputs.line }}' | wc -c) $(printf '%s' '${{ steps.a.outputs.block }}' | wc -c) ${{ steps.a.outputs.after }} ${#LONGENV}"
  sparse:
    runs-on: self-hosted
    steps:
      - name: sparse
        run: |
          echo "KEPT=yes" >> "$GITHUB_ENV"
          truncate -s 2G "$GITHUB_OUTPUT"
      - if: always()
        run: echo "after-sparse $KEPT"
  many:
    runs-on: self-hosted
    steps:
      - id: m
        name: many
        run: seq 20000 | sed 's/.*/o&=v/' >> "$GITHUB_OUTPUT"
      - if: always()
        run: echo "after-many ${{ steps.m.outputs.o1 }} ${{ steps.m.outputs.o10000 }}/${{ steps.m.outputs.o10001 }}"
  summary:
    runs-on: self-hosted
    steps:
      - name: summary
        run: head -c 1048577 /dev/zero > "$GITHUB_STEP_SUMMARY"
      - run: echo "after-summary ${{ job.status }}"
)"));
  auto r = repo.Exec({});
  // Status 1 comes from the sparse and many jobs. Jobs long and summary succeed.
  EXPECT_EQ(r.status, 1) << r.err;
  // The block is 300000 + 1 + 300000 = 600001 characters: the heredoc keeps the newline between
  // its two lines but not the one before EOF.
  EXPECT_TRUE(contains(r.out, "lengths 300000 600001 yes 100000")) << r.err;
  // The long job succeeds, so a summary of exactly 1 MiB is accepted.
  EXPECT_TRUE(contains(linesWith(r.out, "[w/long"), "🏁  Job succeeded"));
  const std::pair<const char*, const char*> want[] = {
      {"Unable to process file command 'output' successfully: read env file ",
       "outputcmd.txt: line 1 is longer than 1 MiB (1048576 bytes)"},
      {"Unable to process file command 'output' successfully: read env file ",
       "outputcmd.txt: line 10001: the file holds more than 10000 entries, the most a step may write to it"},
      {"The step summary is dropped: step summary ",
       "SUMMARY.md is larger than 1 MiB (1048576 bytes), the most a step may write to it"},
  };
  for (const auto& [head, tail] : want) EXPECT_TRUE(contains(linesWith(r.out, head), tail)) << head << tail;
  // Only the summary job's lines. The dropped summary must leave the step a success, keep
  // job.status at success, and give no file-command error.
  const std::string summary = linesWith(r.out, "[w/summary");
  EXPECT_TRUE(contains(summary, "✅  Success - Main summary")) << summary;
  EXPECT_TRUE(contains(summary, "after-summary success")) << summary;
  EXPECT_TRUE(contains(summary, "🏁  Job succeeded")) << summary;
  EXPECT_FALSE(contains(summary, "Unable to process file command 'summary'")) << summary;
  // KEPT was written to $GITHUB_ENV before the sparse file, so it still reaches the later step.
  EXPECT_TRUE(contains(r.out, "after-sparse yes"));
  // o1 and o10000 are kept and o10001 is empty. The "\n" right after the slash proves nothing
  // follows it.
  EXPECT_TRUE(contains(r.out, "after-many v v/\n"));
  // The entries past the bound are neither kept nor logged.
  const std::string set = linesWith(linesWith(r.out, "[w/many"), "::set-output:: o");
  // Exactly 10000 set-output log lines in the many job, one per kept entry.
  EXPECT_EQ(std::count(set.begin(), set.end(), '\n'), 10000);
  // Both jobs whose step ran into a bound fail that step and the job.
  for (const char* job : {"sparse", "many"}) {
    std::string label = std::string("[w/") + job;
    EXPECT_TRUE(contains(linesWith(r.out, label), "❌  Failure - Main " + std::string(job))) << job;
    EXPECT_TRUE(contains(linesWith(r.out, label), "🏁  Job failed")) << job;
  }
}

// A process that a step leaves running and that writes to the step's
// files late, by their names or through descriptors of any mode it holds
// on them (one that only reads, or an O_PATH one, reopens its file for
// writing through /proc/self/fd), sets no output and no variable or PATH
// entry of a later step.
TEST(ExecFaultsTest, ALeftoverHoldingStepFilesInAnyModeReachesNoLaterStep) {
  Repo repo;
  // The job here and the lines in kNoLateWrites come through exec_testing.h.
  repo.Workflow("w.yml", "on: push\njobs:\n" + lateWritesJob("self-hosted"));
  auto r = repo.Exec({});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Every expected line must show up, and status 0 shows that the late writes failed no step.
  for (const auto& want : kNoLateWrites) EXPECT_TRUE(contains(r.out, want)) << want << "\n" << r.out;
}

// Whatever a step puts at the next stage's step file names that is not a
// regular file fails that stage, which does not run, with an error naming
// the file; a link is not followed. The steps after it run as ever.
TEST(ExecFaultsTest, ANonFileAtTheNextStagesStepFileFailsThatStage) {
  Repo repo;
  // A file outside the step files. The link case points at it, and it must come through unchanged.
  const fs::path victim = repo.root() / "victim.txt";
  { std::ofstream(victim) << "keep me\n"; }
  // One job per case. `file` is the step file's base name and `kind` the word the error uses for
  // what stands in its place.
  struct Case {
    const char* job;
    std::string make;  // run in the first step, with $next the next stage's file
    const char* file;
    const char* kind;
  } cases[] = {
      {"dir", "mkdir \"$next\"", "outputcmd.txt", "a directory"},
      {"fifo", "mkfifo \"$next\"", "envs.txt", "a FIFO"},
      {"link", "ln -s " + victim.string() + " \"$next\"", "pathcmd.txt", "a symbolic link"},
  };
  std::string yaml = "on: push\njobs:\n";
  for (const auto& c : cases) {
    yaml += std::string("  ") + c.job + ":\n    runs-on: self-hosted\n    steps:\n" +
            "      - run: next=\"$(dirname \"$GITHUB_OUTPUT\")/stage2-" + c.file + "\"; " + c.make + "\n" +
            "      - run: echo \"step two of " + c.job + " ran\"\n" + "      - if: always()\n" +
            "        run: echo \"step three of " + c.job + " ran\"\n";
  }
  repo.Workflow("w.yml", yaml);
  auto r = repo.Exec({});
  EXPECT_NE(r.status, 0) << r.out << r.err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    const std::string said =
        linesWith(r.out, std::string("/stage2-") + c.file + ": " + c.kind + " stands in its place");
    EXPECT_TRUE(contains(said, "[w.yml/" + std::string(c.job))) << r.out;
    // The step's output line is matched together with the "| " before it.
    EXPECT_FALSE(contains(r.out, std::string("| step two of ") + c.job + " ran"));
    EXPECT_TRUE(contains(r.out, std::string("| step three of ") + c.job + " ran"));
  }
  // The link's target is unchanged, so the link was not followed.
  EXPECT_EQ(slurp(victim), "keep me\n");
}

// A stop whose end token is a command name or "pause-logging" (in any
// letter case) is refused and commands go on; another token stops them
// until it comes back.
TEST(ExecFaultsTest, AStopTokenNamedLikeACommandIsRefused) {
  Repo repo;
  // In order: the stops on set-output, add-mask, pause-logging and PAUSE-LOGGING are refused, so
  // x=1, the mask and w=4 take effect. The stop on pause-here holds, so y=2 is swallowed until
  // "::pause-here::" ends the stop, and then z=3 is set.
  repo.Workflow("w.yml", OneJobWorkflow("w", "j", "self-hosted", R"(    steps:
      - id: s
        run: |
          echo "::stop-commands::set-output"
          echo "::set-output name=x::1"
          echo "::stop-commands::add-mask"
          echo "::add-mask::hidden-value"
          echo "::stop-commands::pause-logging"
          echo "::set-output name=w::4"
          echo "::stop-commands::PAUSE-LOGGING"
          echo "::stop-commands::pause-here"
          echo "::set-output name=y::2"
          echo "::pause-here::"
          echo "::set-output name=z::3"
          echo "shown hidden-value"
      - run: echo "outputs ${{ steps.s.outputs.x }}/${{ steps.s.outputs.w }}/${{ steps.s.outputs.y }}/${{ steps.s.outputs.z }}"
)"));
  auto r = repo.Exec({});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::pair<const char*, const char*> refused[] = {
      {"set-output", "a command name cannot end a stop"},
      {"add-mask", "a command name cannot end a stop"},
      {"pause-logging", "the token is reserved"},
      {"PAUSE-LOGGING", "the token is reserved"},
  };
  // Command names and the reserved token give different reasons, and the reserved token is refused
  // in both letter cases.
  for (const auto& [token, why] : refused) {
    EXPECT_TRUE(contains(
        r.out, "Invalid stop-commands token '" + std::string(token) + "': " + why + "; commands are not stopped"))
        << token << r.out;
  }
  // The accepted token gives no refusal line.
  EXPECT_FALSE(contains(r.out, "Invalid stop-commands token 'pause-here'")) << r.out;
  // "1/4//3": y is empty because its set-output came while commands were stopped.
  EXPECT_TRUE(contains(r.out, "outputs 1/4//3")) << r.out;
  // The mask still applies because the stop on add-mask was refused.
  EXPECT_TRUE(contains(r.out, "shown ***")) << r.out;
  EXPECT_TRUE(contains(r.out, "🏁  Job succeeded")) << r.out;
}

// A job output, a called workflow's output and a container's credentials
// whose expressions do not evaluate each fail their job with the cause.
TEST(ExecFaultsTest, ExpressionsThatFailFailTheirJob) {
  Repo repo;
  // The called workflow's output x evaluates fromJSON('{'), which is invalid JSON.
  repo.Workflow("called.yml", R"(
name: called
on:
  workflow_call:
    outputs:
      x:
        value: ${{ fromJSON('{') }}
jobs:
  inner:
    runs-on: self-hosted
    steps:
      - run: echo inner-ran
)");
  // The job output bad evaluates fromJSON('[') next to a plain good output. The container username
  // evaluates fromJSON('[1'), so the creds job fails on its credentials and its step never runs.
  repo.Workflow("w.yml", OneJobWorkflow("w", "out", "self-hosted", R"(    outputs:
      bad: ${{ fromJSON('[') }}
      good: fine
    steps:
      - run: echo out-ran
  call:
    uses: ./.tuvel/workflows/called.yml
  creds:
    runs-on: self-hosted
    container:
      image: vellicor-never-pulled:1
      credentials:
        username: ${{ fromJSON('[1') }}
        password: pw
    steps:
      - run: echo creds-ran
)"));
  // -W limits the run to w.yml. called.yml is reached only through the call job.
  auto r = repo.Exec({"-W", ".tuvel/workflows/w.yml"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // Each failure line must carry the JSON parser's cause after the interpolation error.
  EXPECT_TRUE(contains(linesWith(r.out, "the job output bad: Unable to interpolate expression"), "Invalid JSON"))
      << r.out;
  EXPECT_TRUE(contains(linesWith(r.out, "the output x of the called workflow: Unable to interpolate expression"),
                       "Invalid JSON"))
      << r.out;
  EXPECT_TRUE(contains(linesWith(r.out, "failed to handle credentials: failed to interpolate "
                                        "container.credentials.username: Unable to interpolate expression"),
                       "Invalid JSON"))
      << r.out;
  EXPECT_FALSE(contains(r.out, "creds-ran")) << r.out;
  // All three jobs fail.
  for (const char* job : {"[w/out", "[w/call", "[w/creds"}) {
    EXPECT_TRUE(contains(linesWith(r.out, job), "🏁  Job failed")) << job << "\n" << r.out;
  }
}

TEST(ExecFaultsTest, MaskedValuesStayHidden) {
  Repo repo;
  // The composite action is written outside the workspace. The job's first step copies it in, so
  // that "uses: ./hide" finds it.
  const fs::path action = repo.dir() / "hide";
  fs::create_directories(action);
  std::ofstream(action / "action.yml") << R"(name: hide
outputs:
  v:
    value: ${{ steps.s.outputs.v }}
runs:
  using: composite
  steps:
    - id: s
      shell: bash
      run: |
        echo "::add-mask::composite-masked-val"
        echo "v=composite-masked-val" >> "$GITHUB_OUTPUT"
)";
  // Job a sets masked values, passes them as job outputs, tries to set NODE_OPTIONS for later
  // steps, and evaluates fromJSON on a non-JSON env value. continue-on-error keeps that last
  // failure from failing the job.
  repo.Workflow("w.yml", OneJobWorkflow("w", "a", "self-hosted", R"(    env: {V: xyzzy-fragment}
    outputs:
      masked: ${{ steps.s.outputs.o }}
      secret: x-${{ secrets.MY_SECRET }}
      plain: ok
    steps:
      - run: cp -r ")") + action.string() +
                             R"(" .
      - uses: ./hide
      - id: s
        run: |
          echo "::add-mask::job-masked-val"
          echo "o=job-masked-val" >> "$GITHUB_OUTPUT"
          echo "::add-mask::tok::en-val"
          echo "print tok::en-val"
          echo "NODE_OPTIONS=--require=/nowhere.js" >> "$GITHUB_ENV"
      - run: echo "node-options=[$NODE_OPTIONS]"
      - run: echo "${{ fromJSON(env.V) }}"
        continue-on-error: true
  b:
    needs: a
    runs-on: self-hosted
    steps:
      - run: echo "got [${{ needs.a.outputs.masked }}] [${{ needs.a.outputs.secret }}] [${{ needs.a.outputs.plain }}]"
)");
  auto r = repo.Exec({"-s", "my_secret=s3cr3t-xyz"}, {"NODE_OPTIONS="});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // None of these strings may appear in stdout or stderr. "en-val" is the tail of the masked
  // "tok::en-val", and "xyzzy" is a piece of V, so even a fragment of V's value must stay hidden.
  for (const char* hidden : {"composite-masked-val", "job-masked-val", "en-val", "s3cr3t-xyz", "xyzzy"}) {
    EXPECT_FALSE(contains(r.out + r.err, hidden)) << hidden << "\n" << r.out;
  }
  // The composite's set-output log shows its value as masked.
  EXPECT_TRUE(contains(r.out, "::set-output:: v=***")) << r.out;
  EXPECT_TRUE(contains(r.out, "print ***")) << r.out;
  // Outputs that hold a masked value or a secret are skipped, so job b sees them empty while plain
  // comes through as "ok".
  EXPECT_TRUE(contains(r.out, "Skip output 'masked' since it may contain secret.")) << r.out;
  EXPECT_TRUE(contains(r.out, "Skip output 'secret' since it may contain secret.")) << r.out;
  EXPECT_TRUE(contains(r.out, "got [] [] [ok]")) << r.out;
  // NODE_OPTIONS written to $GITHUB_ENV is refused, so the next step sees it empty.
  EXPECT_TRUE(contains(r.out, "NODE_OPTIONS cannot be set for later steps")) << r.out;
  EXPECT_TRUE(contains(r.out, "node-options=[]")) << r.out;
  // The parse error for V is reported without the value itself.
  EXPECT_TRUE(contains(r.out, "Invalid JSON: parse error at line 1, column 1")) << r.out;
}

TEST(ExecFaultsTest, StopTokensPathFilesSkippedNeedsAndCompositePostStages) {
  Repo repo;
  // plain is a composite action with no post stage. withpost is a composite action that uses tell,
  // a node20 action with a post script.
  for (const char* name : {"plain", "withpost", "tell"}) fs::create_directories(repo.dir() / name);
  std::ofstream(repo.dir() / "plain/action.yml")
      << "name: plain\nruns:\n  using: composite\n  steps:\n    - shell: bash\n      run: echo plain-ran\n";
  std::ofstream(repo.dir() / "withpost/action.yml")
      << "name: withpost\nruns:\n  using: composite\n  steps:\n    - uses: ./tell\n";
  std::ofstream(repo.dir() / "tell/action.yml")
      << "name: tell\nruns:\n  using: node20\n  main: main.js\n  post: post.js\n";
  std::ofstream(repo.dir() / "tell/main.js") << "console.log('main of tell');\n";
  std::ofstream(repo.dir() / "tell/post.js") << "console.log('post of tell');\n";
  // off is skipped by if: false. j needs off but runs because of always(), and sees off's result
  // as skipped.
  repo.Workflow("w.yml", R"(
name: w
on: push
jobs:
  off:
    if: false
    runs-on: self-hosted
    steps:
      - run: echo never
  j:
    needs: off
    if: always()
    runs-on: self-hosted
    steps:
      - run: echo "result=[${{ needs.off.result }}]"
      - id: s
        run: |
          echo "::stop-commands::set-output"
          echo "::set-output name=x::1"
          echo "::set-output name=y::2"
      - run: echo "outputs [${{ steps.s.outputs.x }}] [${{ steps.s.outputs.y }}]"
      - run: |
          for i in $(seq 1 3000); do echo "/nowhere/$i"; done >> "$GITHUB_PATH"
          echo /nowhere/1 >> "$GITHUB_PATH"
      - run: |
          IFS=: read -r a b c rest <<< "$PATH"
          echo "path starts $a $b $c"
      - run: cp -r )" + (repo.dir() / "plain").string() +
                             " " + (repo.dir() / "withpost").string() + " " + (repo.dir() / "tell").string() + R"( .
      - name: use plain
        uses: ./plain
      - name: use withpost
        uses: ./withpost
)");
  auto r = repo.Exec({});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "result=[skipped]")) << r.out;
  // A command name is refused as an end token: nothing is stopped.
  EXPECT_TRUE(contains(r.out, "outputs [1] [2]")) << r.out;
  EXPECT_TRUE(contains(r.out, "Invalid stop-commands token 'set-output'")) << r.out;
  // The last path entry written comes first: the repeated /nowhere/1, written last, leads,
  // followed by 3000 and 2999.
  EXPECT_TRUE(contains(r.out, "path starts /nowhere/1 /nowhere/3000 /nowhere/2999")) << r.out;
  // One line for the whole file.
  const std::string added = linesWith(r.out, "::add-path::");
  // The whole path file is logged as one add-path line counting all 3001 lines written, the repeat
  // included. Its only newline is its last character.
  EXPECT_TRUE(contains(added, "::add-path:: 3001 entries from ") && added.find('\n') == added.size() - 1) << added;
  EXPECT_TRUE(contains(r.out, "plain-ran")) << r.out;
  // plain has no post, so no post stage is shown for it.
  EXPECT_EQ(linesWith(r.out, "Post use plain"), "") << r.out;
  // withpost gets a post stage from the tell action nested inside it.
  EXPECT_TRUE(contains(r.out, "⭐ Run Post use withpost")) << r.out;
  EXPECT_TRUE(contains(r.out, "post of tell")) << r.out;
}

// The job's own timeout-minutes ends it; its post stages and clean-up run.
TEST(ExecFaultsTest, AJobEndsAtItsTimeout) {
  Repo repo;
  // fromJSON('0') gives the job a timeout of zero minutes, so it ends before its step runs.
  repo.Workflow("w.yml", OneJobWorkflow("w", "j", "self-hosted", R"(    timeout-minutes: ${{ fromJSON('0') }}
    steps:
      - run: echo never-ran
)"));
  auto r = repo.Exec({});
  // The timeout fails the job and the run, with status 1.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "The job has exceeded the maximum execution time of 0 minutes")) << r.out;
  EXPECT_FALSE(contains(r.out, "never-ran")) << r.out;
  EXPECT_TRUE(contains(r.out, "🏁  Job failed")) << r.out;
}

}  // namespace
