// End-to-end tests of `exec` with workflows and actions that nest without
// end: called workflows in a cycle or too deep, composite actions that use
// each other. Each run ends with an error naming the chain.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>

#include "exec_testing.h"

namespace {

namespace fs = std::filesystem;
using namespace e2etest;
using namespace std::chrono_literals;

// The number of threads of a running process, 0 when it is gone.
int threadsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return 0;
}

// Runs the program to its end and gives how it ended and the most threads
// it had at once.
std::pair<Repo::Ended, int> runWatchingThreads(const Repo& repo, const Args& args, const Args& wrapper = {}) {
  pid_t pid = repo.Start(args, {}, -1, VELLICOR_BINARY_DIR "/vellicor_runner", wrapper);
  int most = 0;
  for (siginfo_t info{}; ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;) {
    most = std::max(most, threadsOf(pid));
    std::this_thread::sleep_for(10ms);
  }
  return {repo.Wait(pid), most};
}

// Workflows l0.yml (on push) to l<levels - 1>.yml, each with `width` jobs
// that call the next one; the jobs of the last one run a step.
void nestedWorkflows(const Repo& repo, int levels, int width) {
  for (int level = 0; level < levels; ++level) {
    std::string yaml = level ? "on: workflow_call\njobs:\n" : "on: push\njobs:\n";
    for (int j = 0; j < width; ++j) {
      yaml += "  j" + std::to_string(j) + ":\n";
      yaml += level + 1 < levels ? "    uses: ./.tuvel/workflows/l" + std::to_string(level + 1) + ".yml\n"
                                 : "    runs-on: self-hosted\n    steps: [{run: 'true'}]\n";
    }
    repo.Workflow("l" + std::to_string(level) + ".yml", yaml);
  }
}

// Called workflows `levels` deep, one job at each level with a matrix of
// `width` combinations that all run at once: width^levels leaf jobs want
// their threads at one time whatever the processor count (the jobs of a
// stage take one thread per processor, a matrix one per combination).
void nestedMatrixWorkflows(const Repo& repo, int levels, int width) {
  std::string values;
  for (int i = 0; i < width; ++i) values += (i ? ", " : "") + std::to_string(i);
  for (int level = 0; level < levels; ++level) {
    std::string yaml = level ? "on: workflow_call\njobs:\n" : "on: push\njobs:\n";
    yaml += "  j:\n    strategy: {max-parallel: " + std::to_string(width) + ", matrix: {i: [" + values + "]}}\n";
    yaml += level + 1 < levels ? "    uses: ./.tuvel/workflows/l" + std::to_string(level + 1) + ".yml\n"
                               : "    runs-on: self-hosted\n    steps: [{run: 'sleep 1'}]\n";
    repo.Workflow("l" + std::to_string(level) + ".yml", yaml);
  }
}

std::string calledWorkflow(const std::string& on, const std::string& next) {
  return "name: " + next + "\non: [" + on + "]\njobs:\n  call:\n    uses: ./.tuvel/workflows/" + next + "\n";
}

std::string compositeUsing(const std::string& uses) {
  return "name: c\nruns:\n  using: composite\n  steps:\n    - run: echo level\n      shell: sh\n    - uses: " + uses +
         "\n";
}

struct nestingCase {
  std::string name;
  std::map<std::string, std::string> workflows;  // file name -> text
  std::map<std::string, std::string> actions;    // directory -> action.yml
  std::string error;                             // what the output must hold
};

TEST(ExecNestingTest, RunawayNestingEndsWithAnErrorNamingTheChain) {
  std::map<std::string, std::string> deep;
  for (int i = 0; i < 12; ++i) {
    deep["d" + std::to_string(i) + ".yml"] =
        calledWorkflow(i ? "workflow_call" : "push", "d" + std::to_string(i + 1) + ".yml");
  }
  deep["d12.yml"] = "on: workflow_call\njobs:\n  end:\n    runs-on: self-hosted\n    steps: [{run: 'true'}]\n";
  const std::string selfCall = "on: [push, workflow_call]\njobs:\n  call:\n    uses: ./.tuvel/workflows/self.yml\n";
  // The job's workspace on the runner machine gets the actions first.
  const std::string composite =
      "on: push\njobs:\n  j:\n    runs-on: self-hosted\n    steps:\n      - run: cp -r '@ACTIONS@/.' .\n"
      "      - uses: ./a\n";
  const nestingCase cases[] = {
      {"a workflow that calls itself",
       {{"self.yml", selfCall}},
       {},
       "the called workflows form a cycle: self.yml -> ./.tuvel/workflows/self.yml -> ./.tuvel/workflows/self.yml"},
      {"two workflows that call each other",
       {{"a.yml", calledWorkflow("push", "b.yml")},
        {"b.yml", calledWorkflow("workflow_call", "c.yml")},
        {"c.yml", calledWorkflow("workflow_call", "b.yml")}},
       {},
       "the called workflows form a cycle: a.yml -> ./.tuvel/workflows/b.yml -> ./.tuvel/workflows/c.yml -> "
       "./.tuvel/workflows/b.yml"},
      {"called workflows twelve deep",
       deep,
       {},
       "called workflows nest deeper than 10 levels: d0.yml -> ./.tuvel/workflows/d1.yml -> "},
      {"composite actions that use each other",
       {{"w.yml", composite}},
       {{"a", compositeUsing("./b")}, {"b", compositeUsing("./a")}},
       "composite actions nest deeper than 10 levels: ./a -> ./b -> ./a -> ./b -> ./a -> ./b -> ./a -> ./b -> ./a "
       "-> ./b -> ./a"},
      {"a composite action that uses itself",
       {{"w.yml", composite}},
       {{"a", compositeUsing("./a")}},
       "composite actions nest deeper than 10 levels: ./a -> ./a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Repo repo;
    const fs::path actions = repo.root() / "actions";
    for (auto [file, text] : c.workflows) {
      if (auto at = text.find("@ACTIONS@"); at != std::string::npos) text.replace(at, 9, actions.string());
      repo.Workflow(file, text);
    }
    for (const auto& [dir, text] : c.actions) {
      fs::create_directories(actions / dir);
      std::ofstream(actions / dir / "action.yml") << text;
    }
    auto [r, most] = runWatchingThreads(repo, Repo::ExecArgs("-self-hosted", {}));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out + r.err, c.error)) << r.out << r.err;
    EXPECT_FALSE(contains(r.out + r.err, "file name too long")) << r.out;
    EXPECT_LT(most, 200);
  }
}

// Called workflows four deep, four jobs at each level calling the next:
// every job runs, on the run's threads (the called jobs of a job that
// waits for them run on its own thread and the run's free ones), where
// each called workflow had threads of its own for each of its stages and
// matrices (541 at once in this run).
TEST(ExecNestingTest, NestedCalledWorkflowsRunOnTheRunsThreads) {
  Repo repo;
  nestedWorkflows(repo, 4, 4);
  auto [r, most] = runWatchingThreads(repo, Repo::ExecArgs("-self-hosted", {"-n"}));
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000) << r.err;
  auto count = [&r](const std::string& text) {
    size_t n = 0;
    for (size_t at = 0; (at = r.out.find(text, at)) != std::string::npos; at += text.size()) ++n;
    return n;
  };
  EXPECT_EQ(count("✅  Success - Main true"), 256u);
  EXPECT_EQ(count("🏁  Job succeeded"), 4u);  // the run's own jobs
  // The run's 64 and the process's own (signals, servers, the clock).
  EXPECT_LE(most, 64 + 40);
}

// A run that cannot have the threads it would use ends with that error
// rather than a crash: here its user may have 40 threads, fewer than the
// nested workflows would run at once (64 leaf jobs, on two processors as
// on sixteen).
TEST(ExecNestingTest, ARunWithoutTheThreadsItWouldUseEndsWithThatError) {
  if (::geteuid() != 0) GTEST_SKIP() << "the limit is given to a user of its own, which needs root";
  Repo repo;
  nestedMatrixWorkflows(repo, 3, 4);
  // A user with no process yet, so that the limit counts the run's alone.
  const std::string user = std::to_string(2000000000 + ::getpid() % 1000000);
  std::error_code ec;
  const uid_t uid = static_cast<uid_t>(std::stoul(user));
  ASSERT_EQ(::chown(repo.root().c_str(), uid, uid), 0);
  for (auto it = fs::recursive_directory_iterator(repo.root(), ec); !ec && it != fs::end(it); it.increment(ec)) {
    ASSERT_EQ(::lchown(it->path().c_str(), uid, uid), 0) << it->path();
  }
  ASSERT_FALSE(ec) << ec.message();
  auto [r, most] = runWatchingThreads(repo, Repo::ExecArgs("-self-hosted", {"-n"}),
                                      {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups",
                                       "/usr/bin/prlimit", "--nproc=40", "--"});
  EXPECT_EQ(r.status, 1) << r.out.substr(0, 2000) << r.err;
  EXPECT_TRUE(contains(r.err, "Error: unable to start a thread")) << r.err;
  EXPECT_TRUE(contains(r.err, "Resource temporarily unavailable")) << r.err;
  EXPECT_LE(most, 40);
}

// A termination ends a run whose called workflows still run.
TEST(ExecNestingTest, TerminationEndsNestedCalledWorkflows) {
  Repo repo;
  const fs::path started = repo.root() / "started";
  repo.Workflow("self.yml", R"(
on: [push, workflow_call]
jobs:
  hold:
    runs-on: self-hosted
    steps:
      - run: |
          touch ")" + started.string() +
                                R"("
          sleep 300
  call:
    uses: ./.tuvel/workflows/self.yml
)");
  pid_t pid = repo.Start(Repo::ExecArgs("-self-hosted", {}));
  ASSERT_TRUE(waitForFile(started));
  EXPECT_LT(threadsOf(pid), 200);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  auto r = repo.Wait(pid);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_FALSE(contains(r.out, "Job succeeded")) << r.out;
}

}  // namespace
