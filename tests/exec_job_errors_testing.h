// Actions and jobs whose stages fail, for the tests of a job's own errors
// on the runner machine and in containers.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/exec_testing.h"
#include "tests/fixtures/git_server.h"

namespace e2etest {

// owner/acts at v1 on the server: node actions whose post stage (post/)
// or pre stage (pre/) exits 1, a folder without an action.yml (nothing/),
// an action.yml that is no YAML (broken/) and one of an unknown
// runs.using (odd/).
inline void PublishFailingActions(vellicor::testfixtures::GitServer& server) {
  namespace fs = std::filesystem;
  const fs::path work = server.AddRepo("owner/acts");
  auto write = [&work](const std::string& name, const std::string& text) {
    fs::create_directories((work / name).parent_path());
    std::ofstream(work / name) << text;
  };
  write("post/action.yml", "name: post\nruns:\n  using: node20\n  main: main.js\n  post: post.js\n");
  write("post/main.js", "console.log('main of post');\n");
  write("post/post.js", "console.log('post of post'); process.exit(1);\n");
  write("pre/action.yml", "name: pre\nruns:\n  using: node20\n  pre: pre.js\n  main: main.js\n");
  write("pre/pre.js", "console.log('pre of pre'); process.exit(1);\n");
  write("pre/main.js", "console.log('never from the main of pre');\n");
  write("nothing/README", "no action here\n");
  write("broken/action.yml", "name: broken\nruns: [using: node20\n  main: {\n");
  write("odd/action.yml", "name: odd\nruns:\n  using: node8\n  main: main.js\n");
  write("odd/main.js", "console.log('never from odd');\n");
  server.CommitAndPublish("owner/acts", "acts", "v1");
}

// A step that writes the local node action ./act into the workspace, its
// post stage the script `post` (by default one that exits 1), and the step
// that uses it.
inline std::string LocalPostAction(const std::string& post = "process.exit(1)") {
  return "      - run: |\n          mkdir -p act\n"
         "          printf 'runs:\\n  using: node20\\n  main: main.js\\n  post: post.js\\n' > act/action.yml\n"
         "          echo 'console.log(\"main of act\")' > act/main.js\n"
         "          echo 'console.log(\"post of act\"); " +
         post +
         "' > act/post.js\n"
         "      - uses: ./act\n";
}

// A job of the action whose pre stage fails: its main stage does not run,
// nor the next step; a step whose `if` is always() does.
inline std::string FailingPreJob(const std::string& runsOn) {
  return "    runs-on: " + runsOn +
         "\n    steps:\n      - uses: owner/acts/pre@v1\n      - run: echo never\n      - if: always()\n"
         "        run: echo always-ran\n";
}

// A job whose first step uses `uses`; the step after it never runs.
inline std::string UsesJob(const std::string& runsOn, const std::string& uses) {
  return "    runs-on: " + runsOn + "\n    steps:\n      - uses: " + uses + "\n      - run: echo never\n";
}

// A job of jobAmongOthers that fails alone, and how.
struct JobErrorCase {
  std::string kind;
  std::string bad;                     // the bad job's body
  std::string cause;                   // in the end line after the job's name ("": none, "*": any)
  std::vector<std::string> printed{};  // lines of the bad job
  std::vector<std::string> env{};      // of the run
  std::string more{};                  // more jobs of the workflow
  bool root = false;                   // needs to mount
};

// The run of the case's workflow `workflow` ended as the case says: its
// bad job failed alone, showed its lines and the cause (after the stage's
// name), and never ran a step that echoes "never".
inline void expectJobErrorCase(const Repo::Ended& r, const JobErrorCase& c, const std::string& workflow = "w") {
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_FALSE(contains(r.out, "| never")) << r.out;
  for (const auto& line : c.printed) EXPECT_TRUE(printedBy(r.out, workflow + "/bad", line)) << line << "\n" << r.out;
  const size_t named = c.cause.find(": ");
  const std::string said = named == std::string::npos ? c.cause : c.cause.substr(named + 2);
  if (c.cause != "*" && !said.empty()) {
    EXPECT_TRUE(printedBy(r.out, workflow + "/bad", said)) << r.out;
  }
  expectFailedAlone(r.out, r.err, c.cause, "bad", workflow);
}

}  // namespace e2etest
