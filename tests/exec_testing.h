// The built program run as a child process in a temporary repository
// directory, for the end-to-end tests. One test thread uses a Repo.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/temp_dir.h"

extern char** environ;

namespace e2etest {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using namespace std::chrono_literals;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A push workflow named `name` of one job `job` that runs on `runsOn`; `rest`
// is the rest of the job, its keys indented by four blanks.
inline std::string OneJobWorkflow(const std::string& name, const std::string& job, const std::string& runsOn,
                                  const std::string& rest) {
  return "name: " + name + "\non: push\njobs:\n  " + job + ":\n    runs-on: " + runsOn + "\n" + rest;
}

// A repository directory with workflows, and the program run in it. The
// program's standard output and standard error go to files of the
// directory's parent.
class Repo {
 public:
  Repo() {
    fs::create_directories(dir_ / ".tuvel/workflows");
    fs::create_directories(root_ / "cache");
  }
  const fs::path& dir() const { return dir_; }
  const fs::path& root() const { return root_; }

  void Workflow(const std::string& name, const std::string& yaml) const {
    std::ofstream(dir_ / ".tuvel/workflows" / name) << yaml;
  }

  struct Ended {
    int status = -1;  // exit status, or -1 after a signal
    std::string out;
    std::string err;
  };

  // Starts the program (or another build of it, `program`); standard
  // input is `stdinFd` (none: /dev/null). `launcher`, when given, is a
  // program and its arguments that run the program, named by its
  // arguments after them, in the end.
  pid_t Start(const Args& args, const std::vector<std::string>& extraEnv = {}, int stdinFd = -1,
              const std::string& program = VELLICOR_BINARY_DIR "/vellicor_runner", const Args& launcher = {}) const {
    std::vector<std::string> argv = launcher;
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // The action cache, the step cache server's default directory and the
    // runner's state lie in the test's own directory, unless `extraEnv`
    // names others.
    std::vector<std::string> env = extraEnv;
    auto given = [&extraEnv](const std::string& entry) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      for (const auto& e : extraEnv)
        if (e.starts_with(name)) return true;
      return false;
    };
    for (const std::string& own : {"XDG_CACHE_HOME=" + (root_ / "cache").string(), "HOME=" + root_.string(),
                                   "XDG_STATE_HOME=" + (root_ / "state").string()}) {
      if (!given(own)) env.push_back(own);
    }
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (!entry.starts_with("XDG_CACHE_HOME=") && !entry.starts_with("HOME=") &&
          !entry.starts_with("XDG_STATE_HOME=") && !given(entry))
        env.push_back(entry);
    }
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdinFd >= 0) {
      posix_spawn_file_actions_adddup2(&fa, stdinFd, 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    const std::string out = (root_ / "stdout").string(), err = (root_ / "stderr").string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  // Waits for the program (killing it after two minutes).
  Ended Wait(pid_t pid) const {
    int status = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 120s;;) {
      pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the program did not end";
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    Ended e;
    e.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    e.out = slurp(root_ / "stdout");
    e.err = slurp(root_ / "stderr");
    return e;
  }

  Ended Exec(Args args, const std::vector<std::string>& extraEnv = {}) const {
    return Wait(Start(ExecArgs("-self-hosted", std::move(args)), extraEnv));
  }

  // `exec` with every job in a container of `image`, the artifact server
  // on a port the kernel picks, so that runs at once never share one.
  static Args ExecArgs(const std::string& image, Args args) {
    args.insert(args.begin(), {"exec", "-i", image, "--artifact-server-path=", "--artifact-server-port", "0"});
    return args;
  }

 private:
  vellicor::testfixtures::TempDir tmp_{"exec-e2e"};
  fs::path root_ = tmp_.path();
  fs::path dir_ = root_ / "repo";
};

// Whether a line that the job logged under `logName` (its log name
// without the padding, such as "w.yml/build") holds `text`.
inline bool printedBy(const std::string& out, const std::string& logName, const std::string& text) {
  size_t from = 0;
  for (size_t end; from < out.size(); from = end + 1) {
    end = out.find('\n', from);
    if (end == std::string::npos) end = out.size();
    const std::string_view line(out.data() + from, end - from);
    const std::string head = "[" + logName;
    if (!line.starts_with(head) || line.size() == head.size() || (line[head.size()] != ' ' && line[head.size()] != ']'))
      continue;
    if (line.substr(line.find(']') + 1).find(text) != std::string_view::npos) return true;
  }
  return false;
}

// A workflow `workflow` of the job `job` with the body `body`, and of four
// others: `after` needs it and always runs, `later` needs it and runs only
// on its success, `alone` needs nothing and `next` needs `alone`. Steps
// run in sh, which every test image has.
inline std::string jobAmongOthers(const std::string& job, const std::string& body, const std::string& workflow = "w") {
  return "name: " + workflow + "\non: push\ndefaults:\n  run:\n    shell: sh\njobs:\n  " + job + ":\n" + body +
         "\n  after:\n    needs: " + job +
         "\n    if: always()\n    runs-on: self-hosted\n    steps:\n      - run: echo \"after saw ${{ needs." + job +
         ".result }}\"\n  later:\n    needs: " + job +
         "\n    runs-on: self-hosted\n    steps:\n      - run: echo later-ran\n"
         "  alone:\n    runs-on: self-hosted\n    steps:\n      - run: echo alone-ran\n"
         "  next:\n    needs: alone\n    runs-on: self-hosted\n    steps:\n      - run: echo next-ran\n";
}

// What a run of jobAmongOthers shows when `job` failed alone: the jobs that
// need it follow their `if`, the others run, and the end of the run names
// the job, with `cause` after its name ("": none, "*": any).
inline void expectFailedAlone(const std::string& out, const std::string& err, const std::string& cause,
                              const std::string& job = "bad", const std::string& workflow = "w") {
  EXPECT_TRUE(printedBy(out, workflow + "/" + job, "🏁  Job failed")) << out;
  EXPECT_FALSE(printedBy(out, workflow + "/" + job, "🏁  Job succeeded")) << out;
  EXPECT_TRUE(printedBy(out, workflow + "/after", "| after saw failure")) << out;
  EXPECT_TRUE(printedBy(out, workflow + "/alone", "🏁  Job succeeded")) << out;
  EXPECT_TRUE(printedBy(out, workflow + "/next", "| next-ran")) << out;
  EXPECT_FALSE(contains(out, "later-ran")) << out;
  const std::string end = "Error: Job '" + workflow + "/" + job + "' failed";
  ASSERT_TRUE(contains(err, end)) << err;
  const size_t at = err.find(end);
  const std::string line = err.substr(at, err.find('\n', at) - at);
  if (cause.empty()) {
    EXPECT_EQ(line, end);
  } else if (cause == "*") {
    EXPECT_GT(line.size(), end.size() + 2) << line;
  } else {
    EXPECT_TRUE(line.starts_with(end + ": ") && contains(line, cause)) << line;
  }
  EXPECT_FALSE(contains(err, "Error occurred running finally")) << err;
}

inline bool waitForFile(const fs::path& p, std::chrono::seconds limit = 60s) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

inline bool processGone(pid_t pid) {
  for (int i = 0; i < 250; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The jobs of a workflow (after its "on:" and "jobs:" lines) whose first
// step leaves processes running that write to its step files late: by
// their names, through descriptors they hold open for writing, and through
// descriptors that only read or are O_PATH ones, reopened for writing
// through /proc/self/fd (O_PATH where node is there to open one). The
// second step lets them write and waits for them; the third prints what
// reached the steps: "outputs [] []", "variables []" and "the path has
// neither" when nothing did, and the second prints "the late writes came".
inline std::string lateWritesJob(const std::string& runsOn) {
  return "  j:\n    runs-on: " + runsOn + R"Y(
    defaults: {run: {shell: sh}}
    steps:
      - id: one
        run: |
          exec 3>>"$GITHUB_OUTPUT" 4>>"$GITHUB_ENV" 5<"$GITHUB_OUTPUT" 6<"$GITHUB_ENV" 7<"$GITHUB_PATH"
          (
            n=0; while [ ! -e two-runs ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n+1)); done
            echo late=from-step-1 >> "$GITHUB_OUTPUT"; echo LATE=x >> "$GITHUB_ENV"
            echo held=from-step-1 >&3; echo HELD=x >&4
            echo ro=from-step-1 >> /proc/self/fd/5; echo RO=x >> /proc/self/fd/6; echo /ro-path >> /proc/self/fd/7
            touch late-written
          ) > /dev/null 2>&1 &
          if command -v node > /dev/null; then
            node -e '
              const fs = require("fs");
              const fds = ["GITHUB_OUTPUT", "GITHUB_ENV", "GITHUB_PATH"].map((v) => fs.openSync(process.env[v], 0o10000000));
              fs.writeFileSync("op-opened", "");
              let n = 0;
              const wait = () => {
                if (!fs.existsSync("two-runs") && ++n < 300) return setTimeout(wait, 100);
                fs.appendFileSync("/proc/self/fd/" + fds[0], "op=from-step-1\n");
                fs.appendFileSync("/proc/self/fd/" + fds[1], "OP=x\n");
                fs.appendFileSync("/proc/self/fd/" + fds[2], "/op-path\n");
                fs.writeFileSync("op-written", "");
              };
              wait();' > /dev/null 2>&1 &
            n=0; while [ ! -e op-opened ] && [ $n -lt 300 ]; do sleep 0.1; n=$((n+1)); done
          else
            touch op-written
          fi
      - id: two
        run: |
          touch two-runs
          n=0; while { [ ! -e late-written ] || [ ! -e op-written ]; } && [ $n -lt 300 ]; do sleep 0.1; n=$((n+1)); done
          if [ -e late-written ] && [ -e op-written ]; then echo "the late writes came"; fi
      - run: |
          echo "outputs [${{ steps.one.outputs.late }}${{ steps.one.outputs.held }}${{ steps.one.outputs.ro }}${{ steps.one.outputs.op }}] [${{ steps.two.outputs.late }}${{ steps.two.outputs.held }}${{ steps.two.outputs.ro }}${{ steps.two.outputs.op }}]"
          echo "variables [${LATE-}${HELD-}${RO-}${OP-}]"
          case ":$PATH:" in *:/ro-path:*|*:/op-path:*) echo "the path has them";; *) echo "the path has neither";; esac
)Y";
}

// What a run of lateWritesJob prints when no late write reached a step.
inline const std::vector<std::string> kNoLateWrites = {"the late writes came", "outputs [] []", "variables []",
                                                       "the path has neither"};

// A job whose step adds masks whatever their values hold: a carriage
// return that no line feed follows (raw, and as %0D), a line feed (%0A), a
// percent sign (%25), a line ended by CR LF, a value that begins with a
// return, the bracket form; an empty value; an add-mask line while
// commands are stopped, and one that no line end closes (neither taken).
// Then it prints each value inside a line.
inline std::string addMaskValuesJob(const std::string& runsOn) {
  return "  j:\n    runs-on: " + runsOn + R"Y(
    defaults: {run: {shell: sh}}
    steps:
      - name: masks
        run: |
          printf '::add-mask::crX7\rMx5\n'
          printf '::add-mask::pcA1%%0DpcB2\n'
          printf '::add-mask::lfA1%%0AlfB2\n'
          printf '::add-mask::ptA1%%25ptB2\n'
          printf '::add-mask::crlfV1\r\n'
          printf '::add-mask::\rlead7Q\n'
          printf '##[add-mask]brC1\rbrC2\n'
          echo "::add-mask::"
          printf 'a crX7\rMx5 b\n'
          printf 'c pcA1\rpcB2 d\n'
          echo "e lfA1 f lfB2"
          echo "g ptA1%ptB2 h"
          echo "i crlfV1 j"
          printf 'k \rlead7Q l\n'
          printf 'm brC1\rbrC2 n\n'
          echo "::stop-commands::tokQ9"
          echo "::add-mask::stopV8"
          echo "::tokQ9::"
          echo "after the masks"
          printf '::add-mask::tailV6'
)Y";
}

// What of addMaskValuesJob's values may never show, and the lines it shows.
inline const std::vector<std::string> kAddMaskValues = {"crX7", "Mx5",    "pcA1",   "pcB2", "lfA1", "lfB2",   "ptA1",
                                                        "ptB2", "crlfV1", "lead7Q", "brC1", "brC2", "stopV8", "tailV6"};
inline const std::vector<std::string> kAddMaskShown = {"| ::add-mask::***\n", "| ##[add-mask]***\n", "| ::add-mask::\n",
                                                       "| a *** b\n",         "| c *** d\n",         "| e *** f ***\n",
                                                       "| g *** h\n",         "| i *** j\n",         "| k *** l\n",
                                                       "| m *** n\n",         "| after the masks\n"};

// A token, its scoped form (the token with more after it) and another
// secret, as `-s` arguments, and a one-job workflow on `runsOn` whose step
// prints the token at a fixed column of a line (with `sh`, which a busybox
// image has too).
inline const Args kTokenSecrets = {"-s", "TOKEN=f1le6c3gj6XePA9vk", "-s",
                                   "TOKEN_SCOPED=f1le6c3gj6XePA9vkH85JpGgiyUuFgxwpCsq", "-s",
                                   "OTHER=yzqkB3IBmRrTPkq2Ow9cet"};
inline std::string TokenLineWorkflow(const std::string& name, const std::string& runsOn) {
  return OneJobWorkflow(name, "j", runsOn, R"Y(    steps:
      - run: printf '%-58s%s (ok)\n' "Using the deploy token for the staging environment:" "$TOKEN"
        shell: sh
        env:
          TOKEN: ${{ secrets.TOKEN }}
)Y");
}

// Runs `exec` with the token's secrets in `count` repositories of
// TokenLineWorkflow, `atOnce` at a time, each run made by `start`; checks
// that every run succeeds, prints the line with the token masked, and
// shows the token nowhere.
template <class Start>
void ExpectTheTokenNeverShows(int count, int atOnce, Start&& start) {
  for (int first = 0; first < count; first += atOnce) {
    std::vector<std::unique_ptr<Repo>> repos;
    std::vector<pid_t> pids;
    for (int k = first; k < std::min(count, first + atOnce); ++k) {
      repos.push_back(std::make_unique<Repo>());
      pids.push_back(start(*repos.back(), k));
    }
    for (std::size_t k = 0; k < repos.size(); ++k) {
      const auto r = repos[k]->Wait(pids[k]);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_TRUE(contains(r.out, "Using the deploy token for the staging environment:       *** (ok)")) << r.out;
      EXPECT_FALSE(contains(r.out + r.err, "f1le6c3gj6XePA9vk")) << "run " << first + k << ":\n" << r.out << r.err;
    }
  }
}

}  // namespace e2etest
