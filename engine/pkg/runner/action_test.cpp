// Local node and composite actions run by whole jobs on the runner machine,
// and the reading of action metadata.
#include "engine/pkg/runner/action.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "engine/pkg/runner/job_testing.h"
#include "tests/fixtures/temp_dir.h"

namespace vellicor::runner {
namespace {

namespace fs = std::filesystem;
using testing::HostJobRun;

using testfixtures::WriteFile;

// A job on the runner machine whose workspace is the job's working root.
struct ActionJob : HostJobRun {
  // Workdir is dir/work, so "./act" and the other local uses resolve below work(), where the tests
  // write their actions.
  explicit ActionJob(std::string_view yaml) : HostJobRun(yaml) { config->Workdir = (dir / "work").string(); }
  fs::path work() { return dir / "work"; }
  // A line counts only when it equals a whole output line exactly, so a prefix or a longer line
  // does not match.
  bool printed(const std::string& line) {
    auto out = Output();
    return std::find(out.begin(), out.end(), line) != out.end();
  }
  std::vector<std::string> outputLines() { return Output(); }
  // The error-level messages, to show why a job failed.
  std::string errors() {
    // Each call rereads the hook, so it includes every message logged up to that moment.
    std::string out;
    for (const auto& l : hook->Lines())
      if (l.level <= support::log::Level::Error) out += l.message + "\n";
    return out;
  }
};

// greeting's default is an expression that evaluates to "hi-there". post-if reads env.RUN_POST, so
// a step whose env sets it to "no" gets no post.
const char* kNodeAction = R"yaml(name: hello
inputs:
  who:
    default: world
  greeting:
    default: ${{ format('hi-{0}', 'there') }}
outputs:
  said: {}
runs:
  using: node20
  main: main.js
  post: post.js
  post-if: env.RUN_POST != 'no'
)yaml";

// STATE_pid is expected to be empty in main. The saved pid=<who>-42 reaches post.js, so who lisa
// gives "post lisa-42". fail "yes" makes main exit 3.
const char* kMainJs = R"js(const fs = require('fs');
console.log(`main ${process.env.INPUT_WHO} ${process.env.INPUT_GREETING} state=${process.env.STATE_pid || ''}`);
fs.appendFileSync(process.env.GITHUB_OUTPUT, `said=${process.env.INPUT_WHO}\n`);
fs.appendFileSync(process.env.GITHUB_STATE, `pid=${process.env.INPUT_WHO}-42\n`);
if (process.env.INPUT_FAIL === 'yes') process.exit(3);
)js";

// The job returns no error, yet its result is "failure": step b fails, so step never is not run.
TEST(LocalNodeAction, InputsOutputsStateAndPostStages) {
  ActionJob job(R"yaml(on: push
jobs:
  job:
    runs-on: self-hosted
    steps:
      - id: a
        uses: ./act
        with:
          who: mona
      - run: echo "out ${{ steps.a.outputs.said }}"
      - id: quiet
        uses: ./act
        env:
          RUN_POST: "no"
      - id: b
        uses: ./act
        with:
          who: lisa
          fail: "yes"
      - id: never
        uses: ./act
        with:
          who: never
)yaml");
  WriteFile(job.work() / "act/action.yml", kNodeAction);
  WriteFile(job.work() / "act/main.js", kMainJs);
  WriteFile(job.work() / "act/post.js", "console.log(`post ${process.env.STATE_pid}`);\n");

  Error err = job.Run();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(job.Result(), "failure");
  auto out = job.outputLines();
  // Inputs: the given one and the interpolated default; no state in main.
  EXPECT_TRUE(job.printed("main mona hi-there state=")) << ::testing::PrintToString(out);
  EXPECT_TRUE(job.printed("main world hi-there state="));
  EXPECT_TRUE(job.printed("out mona"));
  // Posts run last step first; the failed main still gets its post; post-if
  // false skips one; the step never reached has none.
  std::vector<std::string> posts;
  // Only "post " lines are kept. Quiet's post is skipped by post-if and never's by its skipped
  // main, which leaves lisa's post before mona's, in reverse step order.
  for (const auto& l : out)
    if (l.starts_with("post ")) posts.push_back(l);
  EXPECT_EQ(posts, (std::vector<std::string>{"post lisa-42", "post mona-42"}));
  EXPECT_FALSE(job.printed("main never hi-there state="));
  EXPECT_TRUE(job.hook->Contains("skipping post step for './act'; main step was skipped"));
}

// tool is left as an empty directory with no action file. Each step still runs its args in that
// directory, which is why "tramp tool" prints the directory's base name.
TEST(LocalNodeAction, SyntheticTrampolineRunsWithArgsTwice) {
  ActionJob job(R"yaml(on: push
jobs:
  job:
    runs-on: self-hosted
    steps:
      - uses: ./tool
        with:
          args: echo "tramp $(basename "$PWD")"
      - uses: ./tool
        with:
          args: echo again
)yaml");
  fs::create_directories(job.work() / "tool");
  Error err = job.Run();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(job.Result(), "success");
  EXPECT_TRUE(job.printed("tramp tool")) << ::testing::PrintToString(job.outputLines());
  // The second step replaced the read-only script of the first.
  EXPECT_TRUE(job.printed("again"));
  // The mode stays 0400 after the second step rewrites the script, so a read-only file left by the
  // first step is replaced.
  EXPECT_EQ(testing::modeOf(job.work() / "tool/trampoline.js"), 0400u);
}

// A synthetic action's script is written below the working directory,
// which a job may write into: nothing there is followed or opened.
TEST(WriteFileReplacing, FollowsNoLinkBelowTheRoot) {
  // plant puts something in the way before the write; an empty error means the write must succeed.
  struct Case {
    std::string name;
    std::function<void(const fs::path& work, const fs::path& outside)> plant;
    std::string error;  // empty: written
  };
  // Only a link in place of a directory on the way is refused. Whatever sits at the final name
  // itself, whether a link, a FIFO or a read-only file, is replaced without being followed or
  // opened.
  const std::vector<Case> cases{
      {"a link to a folder on the way",
       [](const fs::path& work, const fs::path& outside) {
         fs::remove_all(work / "tool");
         fs::create_directory_symlink(outside, work / "tool");
       },
       "tool: it is a symbolic link"},
      {"a link to a file at the name",
       [](const fs::path& work, const fs::path& outside) {
         fs::create_symlink(outside / "file", work / "tool/trampoline.js");
       },
       ""},
      {"a link to a folder at the name",
       [](const fs::path& work, const fs::path& outside) {
         fs::create_directory_symlink(outside, work / "tool/trampoline.js");
       },
       ""},
      {"a FIFO at the name",
       [](const fs::path& work, const fs::path&) {
         ASSERT_EQ(::mkfifo((work / "tool/trampoline.js").c_str(), 0600), 0);
       },
       ""},
      {"a read-only file at the name",
       [](const fs::path& work, const fs::path&) {
         WriteFile(work / "tool/trampoline.js", "old");
         fs::permissions(work / "tool/trampoline.js", fs::perms::owner_read);
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testfixtures::TempDir tmp("write-replacing");
    const fs::path work = tmp.path() / "work", outside = tmp.path() / "outside";
    fs::create_directories(work / "tool");
    fs::create_directories(outside);
    WriteFile(outside / "file", "outside");
    c.plant(work, outside);
    // work is the root the path must stay below, and 0400 is the mode the new file must get.
    Error err = writeFileReplacing(work.string(), (work / "tool/trampoline.js").string(), "script", 0400);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(testing::readFile(work / "tool/trampoline.js"), "script");
      EXPECT_EQ(testing::modeOf(work / "tool/trampoline.js"), 0400u);
      // Exactly one entry in tool means the planted object was replaced and nothing else, such as
      // a temporary file, was left beside it.
      EXPECT_EQ(std::distance(fs::directory_iterator(work / "tool"), fs::directory_iterator()), 1);
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    }
    // The outside directory still holds only its one file, unchanged, so no case wrote through a
    // link.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_EQ(testing::readFile(outside / "file"), "outside");
  }
  // A path outside the root is not written.
  testfixtures::TempDir tmp("write-replacing-outside");
  // The target sits beside work rather than below it, so the call fails and creates nothing.
  Error err = writeFileReplacing((tmp.path() / "work").string(), (tmp.path() / "x.js").string(), "script", 0400);
  ASSERT_TRUE(err);
  EXPECT_FALSE(fs::exists(tmp.path() / "x.js"));
}

TEST(LocalAction, PathsLeavingTheWorkspaceAreRefused) {
  struct Case {
    std::string uses;
    std::string message;
  };
  // Each case pairs a uses path with a piece of the error it must log.
  for (const auto& c : std::vector<Case>{
           {"./../..", "the local action './../..' lies outside the working directory"},
           {"./linkdir", "outside of"},
           {"./linkfile", "symlink tries to access file"},
           {"./badmain", "the action's script '../../outside.js' lies outside '"},
           {"./linkmain", "symlink tries to access file"},
       }) {
    ActionJob job(R"yaml(on: push
jobs:
  job:
    runs-on: self-hosted
    steps:
      - uses: )yaml" +
                  c.uses + "\n");
    // Paths that escape work: a directory link, a relative link to an action file above work, a
    // main that climbs out with "..", and a main.js linked to outside.js.
    WriteFile(job.dir / "outside/action.yml", "runs:\n  using: node20\n  main: x.js\n");
    WriteFile(job.dir / "outside.yml", "runs:\n  using: node20\n  main: x.js\n");
    fs::create_directories(job.work() / "linkfile");
    fs::create_symlink(job.dir / "outside", job.work() / "linkdir");
    fs::create_symlink("../../outside.yml", job.work() / "linkfile/action.yml");
    WriteFile(job.work() / "badmain/action.yml", "runs:\n  using: node20\n  main: ../../outside.js\n");
    WriteFile(job.work() / "linkmain/action.yml", "runs:\n  using: node20\n  main: main.js\n");
    WriteFile(job.dir / "outside.js", "console.log('escaped');\n");
    fs::create_symlink(job.dir / "outside.js", job.work() / "linkmain/main.js");
    Error err = job.Run();
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(job.Result(), "failure") << c.uses;
    EXPECT_TRUE(job.hook->Contains(c.message)) << c.uses << ": " << ::testing::PrintToString(job.hook->Messages());
    // Empty output shows nothing ran, outside.js included, whose "escaped" would otherwise print.
    EXPECT_TRUE(job.Output().empty()) << c.uses;
  }
}

// The second step has no id. The expected "mona-second" shows that steps['1'] reaches it by its
// position among the steps.
const char* kOuter = R"yaml(inputs:
  name:
    default: outer-default
outputs:
  result:
    value: ${{ steps.inner.outputs.inner-out }}-${{ steps['1'].outputs.x }}
runs:
  using: composite
  steps:
    - id: inner
      uses: ./inner
      with:
        word: ${{ inputs.name }}
    - run: |
        echo "x=second" >> "$GITHUB_OUTPUT"
        echo "::add-mask::s3cr3tvalue"
        echo "OUTER_ENV=from-outer" >> "$GITHUB_ENV"
      shell: bash
)yaml";

// The inner step writes an output, a PATH entry and an env var, each of which must reach the job
// that runs the outer composite.
const char* kInner = R"yaml(inputs:
  word:
    default: none
outputs:
  inner-out:
    value: ${{ steps.say.outputs.said }}
runs:
  using: composite
  steps:
    - id: say
      run: |
        echo "inner says $INPUT_WORD"
        echo "said=${{ inputs.word }}" >> "$GITHUB_OUTPUT"
        echo "/opt/vellicor-inner-path" >> "$GITHUB_PATH"
        echo "INNER_ENV=from-inner" >> "$GITHUB_ENV"
      shell: bash
)yaml";

// The first step sets v, and then exit 5 fails the action, so the third step never runs while o
// still holds "set".
const char* kFailing = R"yaml(outputs:
  o:
    value: ${{ steps.first.outputs.v }}
runs:
  using: composite
  steps:
    - id: first
      run: echo "v=set" >> "$GITHUB_OUTPUT"
      shell: bash
    - run: exit 5
      shell: bash
    - run: echo never-printed
      shell: bash
)yaml";

// continue-on-error lets the job succeed despite ./failing, and ./empty shows a composite with no
// steps runs without error.
TEST(CompositeAction, NestedTwoDeep) {
  ActionJob job(R"yaml(on: push
jobs:
  job:
    runs-on: self-hosted
    steps:
      - run: echo "::add-mask::parentmask"
      - id: c
        uses: ./outer
        with:
          name: mona
      - id: d
        uses: ./outer
      - run: |
          echo "result ${{ steps.c.outputs.result }} / ${{ steps.d.outputs.result }}"
          echo "env $OUTER_ENV $INNER_ENV INPUT_NAME=${INPUT_NAME:-unset}"
          echo "path ${PATH%%:*}"
          echo "masked s3cr3t$(echo value)"
      - id: f
        uses: ./failing
        continue-on-error: true
      - run: echo "f=${{ steps.f.outputs.o }} ${{ steps.f.outcome }}"
      - uses: ./empty
)yaml");
  WriteFile(job.work() / "outer/action.yml", kOuter);
  WriteFile(job.work() / "inner/action.yml", kInner);
  WriteFile(job.work() / "failing/action.yml", kFailing);
  WriteFile(job.work() / "empty/action.yml", "runs:\n  using: composite\n  steps: []\n");

  // printed collects the job's output after masking, so the masks' effect on it can be checked.
  auto printed = std::make_shared<support::StringWriter>();
  Error err = job.RunIn(job.maskedJobContext(printed));
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(job.Result(), "success") << job.errors();
  EXPECT_TRUE(job.printed("inner says mona")) << ::testing::PrintToString(job.outputLines());
  EXPECT_TRUE(job.printed("inner says outer-default"));
  EXPECT_TRUE(job.printed("result mona-second / outer-default-second"));
  // INPUT_NAME is unset because a composite's inputs do not reach the job's later steps, while env
  // written inside the nested composites does.
  EXPECT_TRUE(job.printed("env from-outer from-inner INPUT_NAME=unset"));
  // ${PATH%%:*} keeps the first PATH entry, which must be the path the inner composite added.
  EXPECT_TRUE(job.printed("path /opt/vellicor-inner-path"));
  // f still yields the output set before the failure, and its outcome is "failure".
  EXPECT_TRUE(job.printed("f=set failure"));
  EXPECT_FALSE(job.printed("never-printed"));
  // The inner step's lines carry the ids of the steps that run it.
  bool found = false;
  for (const auto& l : job.hook->With("raw_output", "true")) {
    // stepID lists the chain of step ids, job step c, then inner, then say, for lines of nested
    // steps.
    if (l.message.starts_with("inner says mona")) found = l.fields.at("stepID") == "[c inner say]";
  }
  EXPECT_TRUE(found);
  // Each mask once, however many composites ran.
  auto masks = job.rc->Masks.Values();
  // outer ran twice and added its mask each time, yet the list holds each value once.
  EXPECT_EQ(masks, (std::vector<std::string>{"parentmask", "s3cr3tvalue"}));
  EXPECT_FALSE(job.hook->Contains("missing steps in composite action"));
  // The composite's mask hides the value in its own lines and the job's.
  EXPECT_NE(printed->str().find("masked ***"), std::string::npos);
  EXPECT_EQ(printed->str().find("s3cr3tvalue"), std::string::npos) << printed->str();
}

// The reader tries action.yml, then action.yaml, then Dockerfile. A missing file moves on to the
// next, while another error stops the search at once.
TEST(ReadAction, FileChoiceAndErrors) {
  struct Case {
    std::string name;
    std::map<std::string, Error> files;  // an empty error: the file exists
    std::string want;                    // the action's name, or the error's text
  };
  // missing gives a "no such file" error for any name, and denied gives a "permission denied"
  // error for action.yml.
  auto missing = [](const std::string& f) { return support::PathError("open", f, ENOENT); };
  Error denied = support::PathError("open", "action.yml", EACCES);
  std::vector<Case> cases{
      {"yml wins", {{"action.yml", {}}, {"action.yaml", {}}}, "from action.yml"},
      {"yaml next", {{"action.yml", missing("action.yml")}, {"action.yaml", {}}}, "from action.yaml"},
      {"dockerfile", {{"action.yml", missing("a")}, {"action.yaml", missing("b")}, {"Dockerfile", {}}}, "(Synthetic)"},
      {"unreadable stops",
       {{"action.yml", denied}, {"Dockerfile", {}}},
       "failed to read 'action.yml' from action 'step' with path '' of step open action.yml: permission denied"},
      {"none",
       {{"action.yml", missing("1")}, {"action.yaml", missing("2")}, {"Dockerfile", missing("3")}},
       "failed to read 'action.yml' from action 'step' with path '' of step open 1: no such file or directory\n"
       "failed to read 'action.yaml' from action 'step' with path '' of step open 2: no such file or directory\n"
       "failed to read 'Dockerfile' from action 'step' with path '' of step open 3: no such file or directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> opened;
    // opened records each name asked for. A name not in the case's map fails as "unexpected",
    // which exposes any extra lookup.
    actionYamlReader reader = [&](const std::string& f) -> Result<std::unique_ptr<support::Reader>> {
      opened.push_back(f);
      auto it = c.files.find(f);
      if (it == c.files.end()) return support::Fail(Error::New("unexpected " + f));
      if (it->second) return support::Fail(it->second);
      return std::unique_ptr<support::Reader>(
          std::make_unique<support::StringReader>("name: from " + f + "\nruns:\n  using: node20\n  main: x.js\n"));
    };
    model::Step step;
    step.Name = "step";
    // The write callback always fails, and the Dockerfile case must still give "(Synthetic)".
    auto a = readActionImpl(Context::Background(), step, "/nowhere", "", reader,
                            [](const std::string&, const std::string&, uint32_t) { return Error::New("no write"); });
    std::string got = a ? (*a)->Name : a.error().Message();
    EXPECT_EQ(got, c.want) << c.name;
    // Though a Dockerfile exists, the permission error on action.yml ends the search after the
    // first file.
    if (c.name == "unreadable stops") {
      EXPECT_EQ(opened, std::vector<std::string>{"action.yml"});
    }
  }
}

}  // namespace
}  // namespace vellicor::runner
