// End-to-end tests of what the built program removes: a link of any kind
// (to ".", "..", "/", a sibling folder, a file) at a name the runner removes
// or writes below its own folders is never followed, and everything outside
// stays as it was; each run keeps its own artifacts.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "exec_links_testing.h"

namespace {

namespace fs = std::filesystem;
using namespace e2etest;
using namespace std::chrono_literals;

const Args kExec = {"exec", "-i", "-self-hosted", "--artifact-server-addr", "127.0.0.1", "--artifact-server-port", "0"};

Args execWith(Args extra) {
  Args args = kExec;
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// A job that uploads keep/file.txt to each run id of $RUNS (by default the
// run's own) and prints each answer.
const std::string kUploads = OneJobWorkflow("w", "j", "self-hosted", R"W(    steps:
      - run: |
          for run in ${RUNS-$GITHUB_RUN_ID}; do
            answer=$(curl -s -w ' %{http_code}' -X PUT -H "Authorization: Bearer $ACTIONS_RUNTIME_TOKEN" \
              --data-binary "from run $GITHUB_RUN_ID" "${ACTIONS_RUNTIME_URL}upload/$run?itemPath=keep/file.txt")
            echo "upload to $run answered $answer"
          done
)W");

// Whether a path below the test's root is a folder of the run's artifacts
// in the repository ("repo/<number>").
bool runFolder(const std::string& rel) {
  if (!rel.starts_with("repo/")) return false;
  const std::string first =
      rel.substr(5, rel.find('/', 5) == std::string::npos ? std::string::npos : rel.find('/', 5) - 5);
  return !first.empty() && std::all_of(first.begin(), first.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The names the runner removes at the start of a run and below which it
// makes its own files: the artifact server's upload folder, a dead host
// job's directory and a half-made one (whose names the directories that
// job containers share also have), and the folder of the runs' locks. A
// link at any of them is refused with a line that names it, for a dry run
// too, and nothing is removed or written through it.
TEST(ExecLinksTest, ALinkAtANameARunRemovesIsNeverFollowed) {
  const std::string hex = "0123456789abcdef";
  ForEachLinkKind([&](const Repo& repo, const LinkKind& kind) {
    const fs::path oxa = repo.root() / "cache/oxa";
    fs::create_directories(oxa);
    for (const fs::path& name : {repo.dir() / ".vellicor-uploads", oxa / hex, oxa / (".new-" + hex), oxa / "exec-runs"})
      fs::create_symlink(kind.target, name);
    repo.Workflow("w.yml", kUploads);
    const auto before = Outside(repo, runFolder);
    const auto slash = RootNames();

    auto r = repo.Wait(repo.Start(kExec));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "cannot be stored: refusing .vellicor-uploads: it is a symbolic link\"} 409")) << r.out;
    for (const std::string& line :
         {"The upload folders of servers that ended are left as they are: refusing " +
              (repo.dir() / ".vellicor-uploads").string() + ": it is a symbolic link",
          "Not removing " + (oxa / hex).string() + " as a dead host job's directory: refusing " + (oxa / hex).string() +
              ": it is a symbolic link",
          "Not removing " + (oxa / (".new-" + hex)).string() + " as a dead host job's directory: refusing " +
              (oxa / (".new-" + hex)).string() + ": it is a symbolic link",
          "No lock for this run under " + (oxa / "exec-runs").string() + " (refusing " + (oxa / "exec-runs").string() +
              ": it is a symbolic link)",
          "What ended runs left is not looked for: refusing " + (oxa / "exec-runs").string()})
      EXPECT_TRUE(contains(r.err, line)) << line << "\n" << r.err;
    EXPECT_EQ(Outside(repo, runFolder), before);

    r = repo.Wait(repo.Start(execWith({"-n"})));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "refusing " + (repo.dir() / ".vellicor-uploads").string())) << r.err;
    EXPECT_EQ(Outside(repo, runFolder), before);
    EXPECT_EQ(RootNames(), slash);
  });
}

// Below the artifact directory no link is followed when a file takes its
// place: an upload through a link in the place of the run's folder or of
// one of its artifacts is refused, naming it, and the run's own uploads
// are stored.
TEST(ExecLinksTest, TheArtifactStoreFollowsNoLink) {
  ForEachLinkKind([](const Repo& repo, const LinkKind& kind) {
    fs::create_symlink(kind.target, repo.dir() / "5");
    fs::create_directories(repo.dir() / "3");
    fs::create_symlink(kind.target, repo.dir() / "3/keep");
    repo.Workflow("w.yml", kUploads);
    const auto own = [](const std::string& rel) {
      return rel == "repo/6" || rel.starts_with("repo/6/") || rel == "repo/.vellicor-runs";
    };
    const auto before = Outside(repo, own);
    struct Case {
      std::string run, answer, refused;
    };
    for (const Case& c :
         {Case{"5", "{\"message\":\"keep/file.txt cannot be stored: refusing 5: it is a symbolic link\"} 409", "5"},
          Case{"3", "{\"message\":\"keep/file.txt cannot be stored: refusing 3/keep: it is a symbolic link\"} 409",
               "3/keep"},
          Case{"6", "{\"message\":\"success\"} 200", ""}}) {
      SCOPED_TRACE(c.run);
      auto r = repo.Wait(repo.Start(execWith({"--env", "GITHUB_RUN_ID=" + c.run})));
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(contains(r.out, "upload to " + c.run + " answered " + c.answer)) << r.out;
      // Clients show no answer's text: the run's log tells why.
      if (!c.refused.empty())
        EXPECT_TRUE(contains(
            r.err, "An upload was refused: refusing " + (repo.dir() / c.refused).string() + ": it is a symbolic link"))
            << r.err;
      else EXPECT_TRUE(contains(r.err, "The artifacts of this run are in " + (repo.dir() / c.run).string())) << r.err;
    }
    EXPECT_EQ(slurp(repo.dir() / "6/keep/file.txt"), "from run 6");
    EXPECT_EQ(Outside(repo, own), before);
  });
}

// Each run stores its artifacts in a folder of its own, one past the
// greatest number there, and says where they are; one that stores none
// leaves no folder, nor does a dry run. A run given the id of an earlier one
// cannot replace that run's artifacts: its upload is refused, with a line.
TEST(ExecLinksTest, EachRunKeepsItsOwnArtifacts) {
  Repo repo;
  repo.Workflow("w.yml", kUploads);
  for (const std::string number : {"1", "2"}) {
    auto r = repo.Wait(repo.Start(kExec));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "upload to " + number + " answered {\"message\":\"success\"} 200")) << r.out;
    EXPECT_TRUE(contains(r.err, "The artifacts of this run are in " + (repo.dir() / number).string())) << r.err;
  }
  EXPECT_EQ(slurp(repo.dir() / "1/keep/file.txt"), "from run 1");
  EXPECT_EQ(slurp(repo.dir() / "2/keep/file.txt"), "from run 2");

  auto again = repo.Wait(repo.Start(execWith({"--env", "GITHUB_RUN_ID=1"})));
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_TRUE(contains(again.out, "upload to 1 answered {\"message\":\"keep/file.txt is not stored: 1/keep was stored "
                                  "by an earlier run and is kept as it is; upload under a run id of its own\"} 409"))
      << again.out;
  EXPECT_TRUE(contains(again.err, "An upload into " + (repo.dir() / "1/keep").string() + " was refused")) << again.err;
  EXPECT_FALSE(contains(again.err, "The artifacts of this run are in")) << again.err;
  EXPECT_EQ(slurp(repo.dir() / "1/keep/file.txt"), "from run 1");

  for (const Args& extra : {Args{"--env", "RUNS="}, Args{"-n"}}) {
    auto r = repo.Wait(repo.Start(execWith(extra)));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(contains(r.err, "The artifacts of this run are in")) << r.err;
    EXPECT_FALSE(fs::exists(repo.dir() / "3"));
  }
  EXPECT_EQ(slurp(repo.dir() / "2/keep/file.txt"), "from run 2");
}

// A job that puts a link in the place of its own directory loses the link
// when it ends, not what it points at.
TEST(ExecLinksTest, AJobsOwnDirectoryReplacedByALinkGoesAsALink) {
  ForEachLinkKind([](const Repo& repo, const LinkKind& kind) {
    repo.Workflow("w.yml", OneJobWorkflow("w", "j", "self-hosted", R"W(    steps:
      - run: |
          dir=$(dirname "$RUNNER_TEMP")
          mv "$dir" "$dir.moved" && ln -s "$TARGET" "$dir" && echo "replaced $dir"
)W"));
    const auto before = Outside(repo);
    auto r = repo.Wait(repo.Start(execWith({"--env", "TARGET=" + kind.target})));
    const std::string marker = "replaced ";
    const std::size_t at = r.out.find(marker);
    ASSERT_NE(at, std::string::npos) << r.out << r.err;
    const fs::path dir = r.out.substr(at + marker.size(), r.out.find('\n', at) - at - marker.size());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir))) << dir << "\n" << r.err;
    EXPECT_EQ(Outside(repo), before);
  });
}

// Starts the step cache server on `dir`; gives what it printed once it
// listens and was stopped, or once it ended by itself.
Repo::Ended cacheServer(const Repo& repo, const fs::path& dir) {
  pid_t pid = repo.Start({"cache-server", "-d", dir.string(), "-s", "127.0.0.1", "-p", "0"});
  for (int i = 0; i < 1500; ++i) {
    if (contains(slurp(repo.root() / "stderr"), "cache server is listening on ")) {
      ::kill(pid, SIGTERM);
      break;
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) break;
    std::this_thread::sleep_for(20ms);
  }
  return repo.Wait(pid);
}

// The step cache server's store: a link in the place of its folder is
// refused at the start; a link in the place of a file of no entry is
// removed as a link by the collection at the start, and links in the
// place of its folders are refused, each naming the path.
TEST(ExecLinksTest, TheCacheStoreFollowsNoLink) {
  ForEachLinkKind([](const Repo& repo, const LinkKind& kind) {
    const fs::path dir = repo.root() / "cache/server";
    const auto own = [](const std::string& rel) { return rel == "cache/server" || rel.starts_with("cache/server/"); };
    const auto before = Outside(repo, own);

    fs::create_directories(dir);
    fs::create_symlink(kind.target, dir / "cache");
    auto r = cacheServer(repo, dir);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "refusing " + (dir / "cache").string() + ": it is a symbolic link")) << r.err;
    EXPECT_EQ(Outside(repo, own), before);
    fs::remove(dir / "cache");

    fs::create_directories(dir / "cache/tmp");
    fs::create_directories(dir / "cache/0a");
    for (const char* name : {"tmp/9", "0a/10", "0a/10.partial"}) fs::create_symlink(kind.target, dir / "cache" / name);
    r = cacheServer(repo, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* name : {"tmp/9", "0a/10", "0a/10.partial"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "cache" / name))) << name;
      EXPECT_TRUE(contains(r.err, "deleted cache file of no entry: " + (dir / "cache" / name).string())) << r.err;
    }
    EXPECT_EQ(Outside(repo, own), before);

    fs::remove_all(dir / "cache");
    fs::create_directories(dir / "cache");
    fs::create_symlink(kind.target, dir / "cache/tmp");
    fs::create_symlink(kind.target, dir / "cache/0b");
    r = cacheServer(repo, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "list cache files: refusing " + dir.string() + "/cache/")) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir / "cache/tmp"));
    EXPECT_TRUE(fs::is_symlink(dir / "cache/0b"));
    EXPECT_EQ(Outside(repo, own), before);
  });
}

}  // namespace
