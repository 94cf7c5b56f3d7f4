// End-to-end tests of `exec` on this machine for the files the engine
// writes and reads in a host job's engine directory (the step files, the
// hashFiles script): whatever a step plants at their names (a link to a
// file or a folder of the machine, a FIFO, a socket) is refused with a line
// that names it, nothing outside the runner's folders changes, and the run
// ends, by itself or on SIGINT; the same holds for the repository's copy
// into a host job's workspace. A finished stage's files give their room
// back while the job goes on.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "exec_testing.h"
#include "tests/fixtures/file_tree.h"

namespace {

using namespace e2etest;
using vellicor::testfixtures::FileTree;
using vellicor::testfixtures::WriteFile;

// What a first step runs to put each kind of thing at "$target".
struct Planted {
  const char* kind;
  std::string make;
  const char* asFile;    // how a file in its place is refused
  const char* asFolder;  // how a folder in its place is refused
};

std::vector<Planted> plantedKinds(const Repo& repo) {
  const std::string file = (repo.root() / "host.txt").string();
  const std::string folder = (repo.root() / "host").string();
  return {
      {"filelink", "ln -s " + file + " \"$target\"", "it is a symbolic link", "it is a symbolic link"},
      {"folderlink", "ln -s " + folder + " \"$target\"", "it is a symbolic link", "it is a symbolic link"},
      {"fifo", "mkfifo \"$target\"", "it is a FIFO", "it is not a directory"},
      {"socket", "node -e \"require('net').createServer().listen(process.argv[1], () => process.exit(0))\" \"$target\"",
       "it is a socket", "it is not a directory"},
  };
}

// The names below the engine directory's "workflow" folder that a later
// step makes the engine write: the hashFiles script and its folder, and the
// next stage's environment file.
struct Name {
  const char* id;
  const char* rel;
  bool folder;
  bool hashFiles;  // reached by the second step's hashFiles
};
const Name kNames[] = {
    {"script", "hashfiles/index.js", false, true},
    {"scripts", "hashfiles", true, true},
    {"stagefile", "stage2-envs.txt", false, false},
    {"folder", "", true, false},  // the "workflow" folder itself
};

std::string jobOf(const std::string& id, const Name& name, const Planted& kind) {
  std::string job = "  " + id + ":\n    runs-on: self-hosted\n    steps:\n";
  job += "      - run: |\n";
  job += "          w=\"$(dirname \"$GITHUB_OUTPUT\")\"; mkdir -p \"$w/hashfiles\"\n";
  job += "          target=\"$w" + (*name.rel ? "/" + std::string(name.rel) : "") + "\"; rm -rf \"$target\"\n";
  job += "          " + kind.make + "\n";
  job += name.hashFiles ? "      - run: echo \"hash of " + id + " ${{ hashFiles('f.txt') }}\"\n"
                        : "      - run: echo \"step two of " + id + " ran\"\n";
  job += "      - if: always()\n        run: echo \"step three of " + id + " ran\"\n";
  return job;
}

TEST(ExecStepFilesTest, NothingPlantedAtANameTheEngineWritesIsFollowedOrOpened) {
  Repo repo;
  WriteFile(repo.root() / "host.txt", "the user's");
  WriteFile(repo.root() / "host/keep.txt", "the user's");
  WriteFile(repo.dir() / "f.txt", "hashed");
  const auto before = FileTree(repo.root() / "host");
  std::string yaml = "on: push\njobs:\n";
  const auto kinds = plantedKinds(repo);
  for (const Name& name : kNames)
    for (const Planted& kind : kinds) yaml += jobOf(std::string(name.id) + "-" + kind.kind, name, kind);
  repo.Workflow("w.yml", yaml);
  auto r = repo.Exec({});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  for (const Name& name : kNames) {
    for (const Planted& kind : kinds) {
      const std::string id = std::string(name.id) + "-" + kind.kind;
      SCOPED_TRACE(id);
      const std::string path = *name.rel ? std::string("/workflow/") + name.rel : std::string("/oxa/workflow");
      const std::string kindName = std::string(kind.asFile).substr(std::string("it is ").size());
      const std::string said = name.folder      ? path + ": " + kind.asFolder
                               : name.hashFiles ? path + ": " + kind.asFile + ", not a regular file"
                                                : path + ": " + kindName + " stands in its place";
      EXPECT_TRUE(printedBy(r.out, "w.yml/" + id, said)) << said << "\n" << r.out;
      EXPECT_FALSE(printedBy(r.out, "w.yml/" + id, "| hash of " + id));
      EXPECT_FALSE(printedBy(r.out, "w.yml/" + id, "| step two of " + id + " ran"));
      // Without its folder no later stage gets its files, and none runs.
      const bool ran = printedBy(r.out, "w.yml/" + id, "| step three of " + id + " ran");
      EXPECT_EQ(ran, *name.rel != 0) << r.out;
    }
  }
  EXPECT_EQ(slurp(repo.root() / "host.txt"), "the user's");
  EXPECT_EQ(FileTree(repo.root() / "host"), before);
}

// A FIFO at the hashFiles script's name holds no thread: the run goes on to
// its next step, and SIGINT ends it within seconds.
TEST(ExecStepFilesTest, AFifoAtTheScriptsNameLetsARunEndOnSigint) {
  Repo repo;
  WriteFile(repo.dir() / "f.txt", "hashed");
  repo.Workflow("w.yml", OneJobWorkflow("w", "j", "self-hosted", R"Y(    steps:
      - run: |
          w="$(dirname "$GITHUB_OUTPUT")"; mkdir -p "$w/hashfiles"; mkfifo "$w/hashfiles/index.js"
      - run: echo "hash ${{ hashFiles('f.txt') }}"
      - if: always()
        run: echo "sleeping"; sleep 600
)Y"));
  pid_t pid = repo.Start({"exec", "-i", "-self-hosted", "--artifact-server-path="});
  const bool slept = waitForFile(repo.root() / "stdout", 60s) && [&] {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (contains(slurp(repo.root() / "stdout"), "| sleeping")) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }();
  EXPECT_TRUE(slept) << slurp(repo.root() / "stdout");
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int status = 0;
  pid_t got = 0;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if ((got = ::waitpid(pid, &status, WNOHANG)) == pid) break;
    std::this_thread::sleep_for(20ms);
  }
  if (got != pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_EQ(got, pid) << "the run did not end on SIGINT";
  const std::string out = slurp(repo.root() / "stdout");
  EXPECT_TRUE(contains(out, "/workflow/hashfiles/index.js: it is a FIFO, not a regular file")) << out;
}

// Once a stage's step files were read back, what the stage wrote there
// takes no room while the job goes on; the values arrived.
TEST(ExecStepFilesTest, AFinishedStagesStepFilesAreEmptiedWhileTheJobGoesOn) {
  Repo repo;
  repo.Workflow("w.yml", OneJobWorkflow("w", "j", "self-hosted", R"Y(    defaults: {run: {shell: sh}}
    steps:
      - id: big
        run: |
          v=$(head -c 1000000 /dev/zero | tr '\0' v)
          for i in $(seq 20); do echo "o$i=$v"; done >> "$GITHUB_OUTPUT"
          for i in $(seq 5); do echo "E$i=$(printf '%s' "$v" | head -c 100000)"; done >> "$GITHUB_ENV"
          head -c 500000 /dev/zero | tr '\0' s >> "$GITHUB_STEP_SUMMARY"
          echo "first=$(dirname "$GITHUB_OUTPUT")/stage1" > "$RUNNER_TEMP/first"
      - run: |
          . "$RUNNER_TEMP/first"
          echo "sizes $(cat "$first"-* | wc -c)"
          echo "blocks $(du -k -c "$first"-* | tail -n 1 | cut -f 1)"
          echo "lengths $(printf '%s' "$E5" | wc -c) ${{ steps.big.outputs.o20 != '' }}"
)Y"));
  auto r = repo.Exec({});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "| sizes 0\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "| blocks 0\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "| lengths 100000 true")) << r.out;
}

// actions/checkout copies the repository into a host job's workspace over
// whatever a step left there: a link to a file of the machine, a FIFO, a
// socket or a second name of a file elsewhere at a file's name is replaced
// by the repository's file; a link at a folder's name stops the copy with
// a line that names it. Nothing outside changes, and the run ends.
TEST(ExecStepFilesTest, TheWorkspaceCopyReplacesWhatAStepPlantedAndWritesNothingOutside) {
  Repo repo;
  WriteFile(repo.root() / "host.txt", "the user's");
  WriteFile(repo.root() / "host/keep.txt", "the user's");
  for (const char* f : {"a.txt", "c.txt", "d.txt", "e.txt", "sub/b.txt"}) WriteFile(repo.dir() / f, "repo's");
  const auto before = FileTree(repo.root() / "host");
  const std::string file = (repo.root() / "host.txt").string();
  const std::string folder = (repo.root() / "host").string();
  std::string yaml = "on: push\njobs:\n";
  yaml += "  files:\n    runs-on: self-hosted\n    steps:\n      - run: |\n";
  yaml += "          ln -s " + file + " a.txt; mkfifo c.txt; ln " + file + " e.txt\n";
  yaml += "          node -e \"require('net').createServer().listen('d.txt', () => process.exit(0))\"\n";
  yaml += "      - uses: actions/checkout@v4\n";
  yaml += "      - run: for f in a c d e; do printf '%s ' \"$f=$(cat $f.txt)\"; done; echo; ls -l\n";
  yaml += "  folder:\n    runs-on: self-hosted\n    steps:\n      - run: ln -s " + folder + " sub\n";
  yaml += "      - uses: actions/checkout@v4\n      - if: always()\n        run: echo \"folder job goes on\"\n";
  repo.Workflow("w.yml", yaml);
  auto r = repo.Exec({});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(printedBy(r.out, "w.yml/files", "| a=repo's c=repo's d=repo's e=repo's")) << r.out;
  EXPECT_TRUE(printedBy(r.out, "w.yml/files", "🏁  Job succeeded")) << r.out;
  EXPECT_TRUE(printedBy(r.out, "w.yml/folder", "/hostexecutor/sub: it is a symbolic link")) << r.out;
  EXPECT_TRUE(printedBy(r.out, "w.yml/folder", "| folder job goes on")) << r.out;
  EXPECT_EQ(slurp(repo.root() / "host.txt"), "the user's");
  EXPECT_EQ(FileTree(repo.root() / "host"), before);
}

}  // namespace
