// End-to-end tests of `exec` with workflows and actions that nest without
// end: called workflows in a cycle or too deep, composite actions that use
// each other. Each run ends with an error naming the chain.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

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
    pid_t pid = repo.Start(Repo::ExecArgs("-self-hosted", {}));
    int most = 0;
    for (siginfo_t info{}; ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;) {
      most = std::max(most, threadsOf(pid));
      std::this_thread::sleep_for(10ms);
    }
    auto r = repo.Wait(pid);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(contains(r.out + r.err, c.error)) << r.out << r.err;
    EXPECT_FALSE(contains(r.out + r.err, "file name too long")) << r.out;
    EXPECT_LT(most, 200);
  }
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
