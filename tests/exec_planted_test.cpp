// End-to-end tests of what the built program's servers read and write
// below their folders when a host job plants something there: a link to a
// host file, a link to a host folder, a FIFO or a socket at a name the
// artifact server or the step cache server reads or writes is neither
// followed, opened nor served, nothing outside changes, and the run and
// the server still end at once on SIGINT. A job's token reaches its own
// run's artifacts only.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "exec_testing.h"
#include "support/context/context.h"
#include "support/process/process.h"
#include "tests/fixtures/file_tree.h"

namespace {

namespace fs = std::filesystem;
using namespace e2etest;
using namespace std::chrono_literals;

const Args kExec = {"exec", "-i", "-self-hosted", "--artifact-server-addr", "127.0.0.1", "--artifact-server-port", "0"};

// The kinds of thing planted, by the name the jobs' `plant` takes.
const std::vector<std::string> kKinds = {"file-link", "dir-link", "fifo", "socket"};

// Shell functions of the jobs: `plant KIND PATH` puts a thing of the kind
// at the path (in the place of what is there), pointing into $HOST_DIR.
const char* kPlant = R"SH(
          plant() {
            rm -rf "$2"
            case "$1" in
              file-link) ln -s "$HOST_DIR/secret.txt" "$2" ;;
              dir-link) ln -s "$HOST_DIR/dir" "$2" ;;
              fifo) mkfifo "$2" ;;
              socket) perl -MIO::Socket::UNIX -e 'IO::Socket::UNIX->new(Local => $ARGV[0], Listen => 1) or die "$!"' "$2" ;;
            esac
          }
)SH";

// The host's files that a followed link would reach.
void plantHost(const fs::path& host) {
  vellicor::testfixtures::WriteFile(host / "secret.txt", "the host's secret");
  vellicor::testfixtures::WriteFile(host / "dir/inner.txt", "the host's inner file");
}

// The run id that a job printed as "run-id=<id>".
std::string runOf(const std::string& out) {
  for (std::size_t at = out.find("run-id="); at != std::string::npos; at = out.find("run-id=", at + 1)) {
    const std::size_t from = at + 7;
    const std::string id = out.substr(from, out.find_first_not_of("0123456789", from) - from);
    if (!id.empty()) return id;
  }
  return {};
}

// Sends SIGINT once `ready` exists and gives how the program ended, failing
// when it takes longer than `limit` to end after the signal.
Repo::Ended interruptWhenReady(const Repo& repo, pid_t pid, const fs::path& ready, std::chrono::seconds limit) {
  bool isReady = waitForFile(ready, 90s);
  EXPECT_TRUE(isReady) << slurp(repo.root() / "stdout") << slurp(repo.root() / "stderr");
  ::kill(pid, SIGINT);
  const auto sent = std::chrono::steady_clock::now();
  bool ended = false;
  while (std::chrono::steady_clock::now() - sent < limit) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ended) << "no end " << limit.count() << " s after SIGINT\n" << slurp(repo.root() / "stderr");
  if (!ended) ::kill(pid, SIGKILL);
  return repo.Wait(pid);
}

// A host job plants each kind of thing in its run's artifact folder and
// asks the artifact server for it, and plants each in the place of an
// upload's temporary file before its last part: every download is 404 at
// once and serves nothing of the host's, the listing shows the regular
// file alone, no upload is written through the thing or stored as it, and
// the run ends on SIGINT within seconds.
TEST(ExecPlantedTest, TheArtifactServerFollowsNoLinkAndOpensNoFifo) {
  Repo repo;
  const fs::path host = repo.root() / "host";
  plantHost(host);
  const fs::path ready = repo.root() / "ready";
  repo.Workflow("w.yml", OneJobWorkflow("w", "j", "self-hosted", std::string(R"W(    steps:
      - shell: bash
        run: |
          set -u)W") + kPlant + R"W(
          auth="Authorization: Bearer $ACTIONS_RUNTIME_TOKEN"
          url="${ACTIONS_RUNTIME_URL}"
          run=$GITHUB_RUN_ID
          echo "run-id=$run"
          ask() { curl -s -m 20 -H "$auth" -w ' %{http_code}' "$@"; }
          echo "real upload: $(ask -X PUT --data-binary stored "${url}upload/$run?itemPath=art/real.txt")"
          for kind in file-link dir-link fifo socket; do
            plant $kind "$ART_DIR/$run/art/$kind"
            echo "download $kind: $(ask "${url}artifact/$run/art/$kind")"
            echo "download below $kind: $(ask "${url}artifact/$run/art/$kind/inner.txt")"
          done
          echo "listing: $(ask "${url}download/$run?itemPath=art")"
          for kind in file-link dir-link fifo socket; do
            first=$(ask -X PUT -H "Content-Range: bytes 0-4/10" --data-binary 01234 "${url}upload/$run?itemPath=up/$kind")
            temp=$(find "$ART_DIR/.vellicor-uploads" -type f | head -n 1)
            plant $kind "$temp"
            rest=$(ask -X PUT -H "Content-Range: bytes 5-9/10" --data-binary 56789 "${url}upload/$run?itemPath=up/$kind")
            echo "upload through $kind: ${first##* } ${rest##* }"
          done
          echo ready > "$READY"
          sleep 60
)W"));
  const auto hostBefore = vellicor::testfixtures::FileTree(host);
  Args args = kExec;
  args.insert(args.end(), {"--env", "HOST_DIR=" + host.string(), "--env", "ART_DIR=" + repo.dir().string(), "--env",
                           "READY=" + ready.string()});
  const auto started = std::chrono::steady_clock::now();
  auto r = interruptWhenReady(repo, repo.Start(args), ready, 15s);
  // Every answer came at once: no request waited for its time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  EXPECT_TRUE(contains(r.out, "real upload: {\"message\":\"success\"} 200")) << r.out << r.err;
  const std::string run = runOf(r.out);
  ASSERT_FALSE(run.empty()) << r.out;
  for (const std::string& kind : kKinds) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(contains(r.out, "download " + kind + ": {\"message\":\"" + run + "/art/" + kind + ": not found"))
        << r.out;
    EXPECT_TRUE(contains(
        r.out, "download below " + kind + ": {\"message\":\"" + run + "/art/" + kind + "/inner.txt: not found"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "upload through " + kind + ": 200 500")) << r.out;
    EXPECT_FALSE(fs::exists(fs::symlink_status(repo.dir() / run / "up" / kind)));
  }
  EXPECT_FALSE(contains(r.out, "the host's")) << r.out;
  // The listing holds the regular file alone.
  EXPECT_TRUE(contains(r.out, R"(listing: {"value":[{"path":"art/real.txt","itemType":"file",)")) << r.out;
  EXPECT_TRUE(contains(r.out, "/artifact/" + run + "/art/real.txt\"}]} 200")) << r.out;
  EXPECT_EQ(vellicor::testfixtures::FileTree(host), hostBefore);
}

// A job's token reaches only its own run: uploads and downloads that name
// an earlier run, a folder of the repository or the artifact directory
// itself are refused with 403, and nothing of the repository is read or
// written; the run's own folder appears once it stores a file.
TEST(ExecPlantedTest, AJobReachesOnlyItsOwnRunsArtifacts) {
  Repo repo;
  vellicor::testfixtures::WriteFile(repo.dir() / ".env", "TOKEN=the user's");
  vellicor::testfixtures::WriteFile(repo.dir() / "1/keep/file.txt", "run 1's");
  fs::create_directories(repo.dir() / "tests");
  repo.Workflow("w.yml", OneJobWorkflow("w", "j", "self-hosted", R"W(    steps:
      - run: |
          auth="Authorization: Bearer $ACTIONS_RUNTIME_TOKEN"
          ask() { echo "$1 $2: $(curl -s -m 20 -H "$auth" -w ' %{http_code}' -X $1 --data-binary planted "${ACTIONS_RUNTIME_URL}$2")"; }
          echo "run-id=$GITHUB_RUN_ID"
          ask PUT "upload/1?itemPath=keep/new.txt"
          ask PUT "upload/tests?itemPath=conftest.py"
          ask PUT "upload/.tuvel?itemPath=workflows/x.yml"
          ask GET "artifact/1/keep/file.txt"
          ask GET "artifact/.env"
          ask GET "artifact/$GITHUB_RUN_ID/../.env"
          ask GET "download/1?itemPath=keep"
          ask GET "_apis/pipelines/workflows/1/artifacts"
          ask PUT "upload/$GITHUB_RUN_ID?itemPath=own/file.txt"
          ask GET "artifact/$GITHUB_RUN_ID/own/file.txt"
)W"));
  const auto before = vellicor::testfixtures::FileTree(repo.dir());
  auto r = repo.Wait(repo.Start(kExec));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string run = runOf(r.out);
  ASSERT_FALSE(run.empty()) << r.out;
  EXPECT_NE(run, "1");
  for (const auto& [request, named] :
       std::vector<std::pair<std::string, std::string>>{{"PUT upload/1?itemPath=keep/new.txt", "1"},
                                                        {"PUT upload/tests?itemPath=conftest.py", "tests"},
                                                        {"PUT upload/.tuvel?itemPath=workflows/x.yml", ".tuvel"},
                                                        {"GET artifact/1/keep/file.txt", "1"},
                                                        {"GET artifact/.env", ".env"},
                                                        {"GET artifact/" + run + "/../.env", ".env"},
                                                        {"GET download/1?itemPath=keep", "1"},
                                                        {"GET _apis/pipelines/workflows/1/artifacts", "1"}})
    EXPECT_TRUE(contains(
        r.out, request + ": {\"message\":\"run " + named + ": this job's token reaches run " + run + " only\"} 403"))
        << request << "\n"
        << r.out;
  EXPECT_TRUE(contains(r.out, "GET artifact/" + run + "/own/file.txt: planted 200")) << r.out;
  EXPECT_FALSE(contains(r.out, "the user's")) << r.out;
  EXPECT_FALSE(contains(r.out, "run 1's")) << r.out;
  auto after = vellicor::testfixtures::FileTree(repo.dir());
  // The run's folder, and the store's record of it.
  std::erase_if(after, [&](const auto& e) {
    return e.first == run || e.first.starts_with(run + "/") || e.first == ".vellicor-runs";
  });
  EXPECT_EQ(after, before);
  EXPECT_EQ(slurp(repo.dir() / ".vellicor-runs"), run + "\n");
  EXPECT_EQ(slurp(repo.dir() / run / "own/file.txt"), "planted");
}

// Starts the step cache server on `dir` and gives its pid and port.
std::pair<pid_t, int> startCacheServer(const Repo& repo, const fs::path& dir) {
  pid_t pid = repo.Start({"cache-server", "-d", dir.string(), "-s", "127.0.0.1", "-p", "0"});
  const std::string marker = "cache server is listening on http://127.0.0.1:";
  for (int i = 0; i < 1500 && !contains(slurp(repo.root() / "stderr"), marker); ++i) std::this_thread::sleep_for(20ms);
  const std::string err = slurp(repo.root() / "stderr");
  EXPECT_TRUE(contains(err, marker)) << err;
  return {pid, contains(err, marker) ? std::atoi(err.c_str() + err.find(marker) + marker.size()) : 0};
}

// Runs a bash script with the environment given; gives what it printed.
std::string bash(const std::string& script, std::vector<std::string> env) {
  vellicor::support::process::Command cmd{.Path = "/bin/bash"};
  cmd.Args = {"bash", "-c", script};
  env.push_back("PATH=" + std::string(::getenv("PATH")));
  cmd.Env = env;
  auto run = vellicor::support::process::Capture(vellicor::support::Context::Background(), cmd);
  return run.Stdout + run.Stderr;
}

// The step cache server with each kind of thing planted in the place of a
// committed entry's archive, and of the archive and a chunk of an entry
// being uploaded: the download is 404 at once and serves nothing of the
// host's, the lookup finds no entry, nothing is written through the
// thing, and the server ends on SIGINT within seconds.
TEST(ExecPlantedTest, TheCacheServerFollowsNoLinkAndOpensNoFifo) {
  for (const std::string& kind : kKinds) {
    SCOPED_TRACE(kind);
    Repo repo;
    const fs::path host = repo.root() / "host";
    plantHost(host);
    const fs::path dir = repo.root() / "cache-server";
    auto [pid, port] = startCacheServer(repo, dir);
    ASSERT_NE(port, 0);
    const auto hostBefore = vellicor::testfixtures::FileTree(host);
    const std::string out = bash(
        std::string("set -u") + kPlant + R"SH(
      api="http://127.0.0.1:$PORT/_apis/artifactcache"
      ask() { curl -s -m 20 -w ' %{http_code}' "$@"; }
      reserve() { ask -X POST -H 'Content-Type: application/json' --data "{\"key\":\"$1\",\"version\":\"v\",\"cacheSize\":5}" "$api/caches"; }
      reserve done >/dev/null
      ask -X PATCH -H 'Content-Range: bytes 0-4/*' --data-binary 01234 "$api/caches/1" >/dev/null
      ask -X POST "$api/caches/1" >/dev/null
      echo "archive there: $(cat "$CACHE_DIR/cache/01/1")"
      plant $KIND "$CACHE_DIR/cache/01/1"
      echo "download: $(ask "$api/artifacts/1")"
      echo "lookup: $(ask "$api/cache?keys=done&version=v")"
      # An entry under way: its archive being joined and its chunk record.
      reserve under-way >/dev/null
      mkdir -p "$CACHE_DIR/cache/02"
      plant $KIND "$CACHE_DIR/cache/02/2.partial"
      echo "chunk through partial: $(ask -X PATCH -H 'Content-Range: bytes 0-4/*' --data-binary 56789 "$api/caches/2")"
      rm -rf "$CACHE_DIR/cache/02/2.partial"
      echo "chunk: $(ask -X PATCH -H 'Content-Range: bytes 0-4/*' --data-binary 56789 "$api/caches/2")"
      plant $KIND "$CACHE_DIR/cache/tmp/2/0000000000000000"
      echo "commit: $(ask -X POST "$api/caches/2")"
      echo "download under way: $(ask "$api/artifacts/2")"
    )SH",
        {"PORT=" + std::to_string(port), "KIND=" + kind, "HOST_DIR=" + host.string(), "CACHE_DIR=" + dir.string()});
    EXPECT_TRUE(contains(out, "archive there: 01234")) << out;
    EXPECT_TRUE(contains(out, "download: 404 page not found\n 404")) << out;
    EXPECT_TRUE(contains(out, "lookup:  204")) << out;
    EXPECT_TRUE(contains(out, "chunk through partial: ")) << out;
    EXPECT_FALSE(contains(out, "chunk through partial: {} 200")) << out;
    EXPECT_TRUE(contains(out, "chunk: {} 200")) << out;
    EXPECT_FALSE(contains(out, "commit: {} 200")) << out;
    EXPECT_TRUE(contains(out, "download under way: 404 page not found\n 404")) << out;
    EXPECT_FALSE(contains(out, "the host's")) << out;
    EXPECT_EQ(vellicor::testfixtures::FileTree(host), hostBefore);
    // The server listens already: it is interrupted at once.
    auto r = interruptWhenReady(repo, pid, repo.root() / "stderr", 10s);
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

}  // namespace
