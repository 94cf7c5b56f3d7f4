// Helpers of the end-to-end tests whose jobs meet the Docker engine: names
// of this test process and what its runs left on the engine. One test
// thread uses them.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exec_testing.h"
#include "support/docker/client.h"

namespace e2etest {

using Context = vellicor::support::Context;

// A workflow name of this test process, so that the names of its
// containers, networks and volumes are its own.
inline std::string workflowName(const std::string& test) { return "e2e" + std::to_string(::getpid()) + test; }

// The job container's name for job `job` of the push run `run` of
// `workflow`.
inline std::string jobContainer(const std::string& workflow, const std::string& job, const std::string& run) {
  return "VELLICOR-ACTIONS-TASK-push-" + run + "_WORKFLOW-" + workflow + "_JOB-" + job;
}

inline std::shared_ptr<vellicor::support::docker::Client> engine() {
  auto cli = vellicor::support::docker::Client::FromEnv();
  EXPECT_TRUE(cli);
  return cli ? *cli : nullptr;
}

// The part of a service container's name that names the workflow: its
// name is made of the job container's with every other character than
// letters and digits turned into "-".
inline std::string servicePart(const std::string& workflow) { return "WORKFLOW-" + workflow + "-JOB-"; }

// Containers (service and step containers too), networks and volumes
// whose names hold the workflow's name. A step container that the engine
// removes itself once it has exited (`--rm`) may still be on its way out
// when the run ends: one that is no longer running is looked for again for
// up to five seconds.
inline std::vector<std::string> leftovers(const std::string& workflow) {
  auto cli = engine();
  if (!cli) return {"no engine"};
  auto ctx = Context::Background();
  const std::string part = "WORKFLOW-" + workflow + "_";
  std::vector<std::string> left;
  auto containers = cli->ContainerList(ctx, {{"name", {part, servicePart(workflow)}}}, true);
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       containers && std::chrono::steady_clock::now() < until;) {
    const bool leaving = !containers->empty() && std::all_of(containers->begin(), containers->end(), [](const auto& c) {
      return c.State != "running" && c.State != "created";
    });
    if (!leaving) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    containers = cli->ContainerList(ctx, {{"name", {part, servicePart(workflow)}}}, true);
  }
  if (containers) {
    for (const auto& c : *containers) left.push_back("container " + (c.Names.empty() ? c.ID : c.Names[0]));
  } else {
    left.push_back("container list: " + containers.error().Message());
  }
  if (auto list = cli->NetworkList(ctx, {{"name", {part}}})) {
    for (const auto& n : *list) left.push_back("network " + n.Name);
  } else {
    left.push_back("network list: " + list.error().Message());
  }
  if (auto list = cli->VolumeList(ctx, {{"name", {part}}})) {
    for (const auto& v : *list) left.push_back("volume " + v.Name);
  } else {
    left.push_back("volume list: " + list.error().Message());
  }
  return left;
}

// Waits until the program's standard output holds `text`.
inline bool waitForOutput(const Repo& repo, const std::string& text,
                          std::chrono::seconds limit = std::chrono::seconds(60)) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    if (contains(slurp(repo.root() / "stdout"), text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Removes what a failed test may have left.
struct Sweep {
  std::string workflow;
  ~Sweep() {
    auto cli = engine();
    if (!cli) return;
    auto ctx = Context::Background();
    const std::string part = "WORKFLOW-" + workflow + "_";
    for (const auto& c : cli->ContainerList(ctx, {{"name", {part, servicePart(workflow)}}}, true)
                             .value_or(std::vector<vellicor::support::docker::ContainerSummary>{})) {
      (void)cli->ContainerRemove(ctx, c.ID, true, true);  // best effort after a failure
    }
    for (const auto& n :
         cli->NetworkList(ctx, {{"name", {part}}}).value_or(std::vector<vellicor::support::docker::NetworkSummary>{})) {
      (void)cli->NetworkRemove(ctx, n.ID);  // best effort after a failure
    }
    for (const auto& v :
         cli->VolumeList(ctx, {{"name", {part}}}).value_or(std::vector<vellicor::support::docker::VolumeSummary>{})) {
      (void)cli->VolumeRemove(ctx, v.Name, true);  // best effort after a failure
    }
  }
};

}  // namespace e2etest
