// End-to-end tests of `exec` on this machine for what a job's steps hand
// back to the runner (step files, workflow commands, masks, outputs) and
// for the job-level settings that decide how a job ends.
#include <gtest/gtest.h>

#include <string>

#include "exec_testing.h"

namespace {

using namespace e2etest;

// The lines of the output that hold the part.
std::string linesWith(const std::string& out, const std::string& part) {
  std::string found;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (contains(line, part)) found += line + "\n";
    start = end + 1;
  }
  return found;
}

TEST(ExecFaultsTest, StepNameAndTimeoutSeeWhatEarlierStepsSet) {
  Repo repo;
  repo.Workflow("w.yml", R"(
name: w
on: push
jobs:
  j:
    runs-on: self-hosted
    steps:
      - id: a
        run: |
          echo "x=from-a" >> "$GITHUB_OUTPUT"
          echo "T=1" >> "$GITHUB_ENV"
      - name: show ${{ steps.a.outputs.x }} ${{ env.T }}
        timeout-minutes: ${{ fromJSON(env.T) }}
        run: echo ran-b
)");
  auto r = repo.Exec({});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "⭐ Run Main show from-a 1")) << r.out;
  EXPECT_TRUE(contains(r.out, "✅  Success - Main show from-a 1")) << r.out;
  EXPECT_TRUE(contains(r.out, "ran-b")) << r.out;
  EXPECT_TRUE(contains(r.out, "🏁  Job succeeded")) << r.out;
}

}  // namespace
