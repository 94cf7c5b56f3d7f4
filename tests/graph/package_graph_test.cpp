/*
 * Checks the real source tree against the layering and its allow-list, then exercises ReadGraph,
 * Violations and ReadAllowed on small trees written to temporary directories. The first two tests
 * read the tree at VELLICOR_SOURCE_DIR and share one allow-list file, so each line there both
 * hides a violation and must match an edge that still exists. PlantedIncludes compares the joined
 * violation text exactly, which makes message wording, link order and rule order part of what is
 * tested.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/fixtures/temp_dir.h"
#include "tests/graph/graph.h"

namespace vellicor::graph {
namespace {

namespace fs = std::filesystem;

const fs::path kAllowed = fs::path(VELLICOR_SOURCE_DIR) / "tests/graph/allowed_edges.txt";

// Puts a newline after each entry, so a failed comparison prints one violation per line and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(PackageGraph, TheTreeKeepsTheLayering) {
  auto g = ReadGraph(VELLICOR_SOURCE_DIR);
  ASSERT_TRUE(g) << g.error().Message();
  // Guards against a wrong root: a graph read from no sources has no violations and would pass
  // this test vacuously.
  ASSERT_TRUE(g->contains("engine/pkg/runner")) << "the graph read no sources";
  auto allowed = ReadAllowed(kAllowed);
  ASSERT_TRUE(allowed) << allowed.error().Message();
  auto bad = Violations(*g, Layering(), *allowed);
  EXPECT_TRUE(bad.empty()) << joined(bad);
}

// An allowed edge that has gone must leave the list, so that it cannot
// come back unnoticed.
TEST(PackageGraph, EveryAllowedEdgeStillExists) {
  auto g = ReadGraph(VELLICOR_SOURCE_DIR);
  ASSERT_TRUE(g) << g.error().Message();
  auto allowed = ReadAllowed(kAllowed);
  ASSERT_TRUE(allowed) << allowed.error().Message();
  // Only a direct edge counts here: the pair must be a from/to key pair in the graph, and reaching
  // `to` indirectly is not enough.
  for (const auto& [from, to] : *allowed) {
    auto out = g->find(from);
    EXPECT_TRUE(out != g->end() && out->second.contains(to))
        << from << " no longer includes " << to << ": remove the line from " << kAllowed.string();
  }
}

TEST(PackageGraph, PlantedIncludes) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> want;  // the violations, in order
  };
  const std::string inc = "#include ";
  // Each case relies on a specific path. The clean tree holds only includes no rule forbids. The
  // support case uses leading and inner spaces around '#', which the regex still matches. The
  // container case is found two links deep through engine/pkg/common. The server case yields two
  // lines because the artifacts and engine rules both cover it, in Layering order. The test-files
  // case is excluded by file name, except testdata, which is skipped as a directory.
  const Case cases[] = {
      {"a clean tree",
       {{"engine/pkg/exprparser/p.cpp", inc + "\"engine/pkg/model/m.h\"\n#include <vector>\n"},
        {"engine/pkg/model/m.h", inc + "\"support/value/value.h\"\n"},
        {"engine/pkg/model/m.cpp", inc + "\"engine/pkg/model/m.h\"\n" + inc + "\"embedded/x.h\"\n"},
        {"internal/app/run/r.cpp", inc + "\"engine/pkg/runner/runner.h\"\n"}},
       {}},
      {"support includes the system",
       {{"support/log/log.cpp", "  #  include \"internal/pkg/config/config.h\"\n"}},
       {"support/log reaches internal/pkg/config (support knows nothing of the system): support/log/log.cpp includes "
        "\"internal/pkg/config/config.h\""}},
      {"the model includes the expression package",
       {{"engine/pkg/model/planner.cpp", inc + "\"engine/pkg/exprparser/interpreter.h\"\n"}},
       {"engine/pkg/model reaches engine/pkg/exprparser (the model never includes the expression package): "
        "engine/pkg/model/planner.cpp includes \"engine/pkg/exprparser/interpreter.h\""}},
      {"an environment reaches the engine through another package",
       {{"engine/pkg/container/host.cpp", inc + "\"engine/pkg/common/executor.h\"\n"},
        {"engine/pkg/common/executor.h", inc + "\"engine/pkg/runner/runner.h\"\n"}},
       {"engine/pkg/container reaches engine/pkg/runner (environments know nothing of the engine): "
        "engine/pkg/container/host.cpp includes \"engine/pkg/common/executor.h\"; engine/pkg/common/executor.h "
        "includes \"engine/pkg/runner/runner.h\""}},
      {"a server includes the service",
       {{"engine/pkg/artifacts/server.cpp", inc + "\"internal/pkg/ver/ver.h\"\n"}},
       {"engine/pkg/artifacts reaches internal/pkg/ver (the servers know nothing of the service): "
        "engine/pkg/artifacts/server.cpp includes \"internal/pkg/ver/ver.h\"",
        "engine/pkg/artifacts reaches internal/pkg/ver (the engine knows nothing of the service): "
        "engine/pkg/artifacts/server.cpp includes \"internal/pkg/ver/ver.h\""}},
      {"the engine includes the protocol",
       {{"engine/pkg/runner/job.h", inc + "\"protocol/runner/v1/messages.pb.h\"\n"}},
       {"engine/pkg/runner reaches protocol/runner/v1 (the engine knows nothing of the protocol): "
        "engine/pkg/runner/job.h includes \"protocol/runner/v1/messages.pb.h\""}},
      {"tests, benchmarks and testing headers are no edges",
       {{"support/log/log_test.cpp", inc + "\"engine/pkg/runner/runner.h\"\n"},
        {"support/log/log_bench.cpp", inc + "\"engine/pkg/runner/runner.h\"\n"},
        {"support/log/log_testing.h", inc + "\"engine/pkg/runner/runner.h\"\n"},
        {"support/log/testdata/x.h", inc + "\"engine/pkg/runner/runner.h\"\n"}},
       {}},
      {"an allowed edge is passed over",
       {{"engine/pkg/artifactcache/handler.cpp", inc + "\"engine/pkg/exprparser/functions.h\"\n"}},
       {}},
  };
  // This pair makes the last case clean: the only edge out of artifactcache is allowed, so pathTo
  // finds nothing.
  const std::set<std::pair<std::string, std::string>> allowed = {{"engine/pkg/artifactcache", "engine/pkg/exprparser"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes its files into a TempDir created for that iteration, and the graph is read
    // from that tree alone.
    testfixtures::TempDir tree("package-graph");
    for (const auto& [path, text] : c.files) tree.Write(path, text);
    auto g = ReadGraph(tree.path());
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(joined(Violations(*g, Layering(), allowed)), joined(c.want));
  }
}

TEST(PackageGraph, AllowList) {
  testfixtures::TempDir tree("package-graph");
  // Covers a comment line, a blank line, surrounding spaces, a trailing comment and an arrow with
  // no spaces around it.
  tree.Write("allowed.txt", "# why\n\n  a/b -> c/d   # until x\nengine/x->engine/y\n");
  auto allowed = ReadAllowed(tree.path() / "allowed.txt");
  ASSERT_TRUE(allowed) << allowed.error().Message();
  EXPECT_EQ(*allowed, (std::set<std::pair<std::string, std::string>>{{"a/b", "c/d"}, {"engine/x", "engine/y"}}));

  tree.Write("bad.txt", "a/b -> c/d\na/b c/d\n");
  auto bad = ReadAllowed(tree.path() / "bad.txt");
  ASSERT_FALSE(bad);
  // The second physical line has no arrow, so the error names the file and position 2.
  EXPECT_EQ(bad.error().Message(), (tree.path() / "bad.txt").string() + ":2: want \"from -> to\"");
  // A file that cannot be opened fails before any parsing.
  EXPECT_FALSE(ReadAllowed(tree.path() / "missing.txt"));
}

}  // namespace
}  // namespace vellicor::graph
