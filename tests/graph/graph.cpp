/*
 * Builds a package-to-package include graph from library sources and checks it against layering
 * rules. ReadGraph walks four top directories and filters files through isLibrarySource. For each
 * file, readFile adds one edge per distinct (from, to) package pair, keeping the first include
 * seen. Violations takes each package and each rule whose `from` covers it, then runs a
 * breadth-first search (pathTo) that treats allow-listed edges as absent and reports the shortest
 * include chain into the forbidden prefix. ReadAllowed parses the allow-list that Violations
 * takes.
 */
#include "tests/graph/graph.h"

#include <deque>
#include <fstream>
#include <system_error>

#include "re2/re2.h"

namespace vellicor::graph {

namespace fs = std::filesystem;
using support::Error;
using support::Result;

namespace {

// Only .h and .cpp names count, and any name containing one of the markers is dropped, so
// log_test.cpp and log_testing.h are excluded while log.cpp stays.
bool isLibrarySource(const fs::path& p) {
  std::string name = p.filename().string();
  if (!name.ends_with(".h") && !name.ends_with(".cpp")) return false;
  for (const char* skip : {"_test.", "_bench.", "_fuzz.", "_testing.h", "testing.h"})
    if (name.find(skip) != std::string::npos) return false;
  return true;
}

// Whether `pkg` is `prefix` or lies below it.
bool under(const std::string& pkg, const std::string& prefix) {
  // The slash check keeps siblings with a shared prefix apart: "engine/pkg/modelx" is not under
  // "engine/pkg/model", but "engine/pkg/model/sub" is. The index is read only when pkg starts with
  // prefix and differs from it, so pkg is strictly longer and the index is in range.
  return pkg == prefix || (pkg.starts_with(prefix) && pkg[prefix.size()] == '/');
}

// Strips spaces, tabs and carriage returns from both ends, so CRLF line endings do not leak into
// package names. An all-blank string comes back empty.
std::string trim(std::string s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && sp(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && sp(s[i])) i++;
  return s.substr(i);
}

Error readFile(const fs::path& root, const fs::path& file, Graph& g) {
  // Matches only quoted includes and allows spaces before and after '#', so angle-bracket headers
  // never match; the capture is the path as written. As a function-local static, the pattern is
  // compiled once.
  static const RE2 include(R"re(^\s*#\s*include\s*"([^"]+)")re");
  std::ifstream in(file);
  if (!in) return Error::New("open " + file.string());
  // The includer's package is its directory relative to root, with forward slashes:
  // root/engine/pkg/model/m.h gives rel "engine/pkg/model/m.h" and from "engine/pkg/model".
  std::string rel = file.lexically_relative(root).generic_string();
  std::string from = fs::path(rel).parent_path().generic_string();
  std::string line, target;
  while (std::getline(in, line)) {
    if (!RE2::PartialMatch(line, include, &target)) continue;
    std::string to = fs::path(target).parent_path().generic_string();
    // A file beside the includer, or a generated one at the root of the
    // build tree ("embedded/x.h"), is no edge between packages.
    if (to.empty() || to == from) continue;
    // try_emplace keeps the first Edge for a from/to pair and later includes do not replace it, so
    // reports name whichever file the directory iteration reached first.
    g[from].try_emplace(to, Edge{from, to, rel, target});
  }
  return {};
}

}  // namespace

// A missing top directory is skipped, so a tree holding only some of the four still reads. Any
// other open error, or an error while advancing, aborts the whole read.
Result<Graph> ReadGraph(const fs::path& root) {
  Graph g;
  for (const char* top : {"engine", "internal", "protocol", "support"}) {
    std::error_code ec;
    // The error_code overload is used so a failure is reported through ec instead of thrown.
    fs::recursive_directory_iterator it(root / top, fs::directory_options::skip_permission_denied, ec), end;
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) continue;
      return std::unexpected(Error::New("read " + (root / top).string() + ": " + ec.message()));
    }
    for (; it != end; it.increment(ec)) {
      if (ec) return std::unexpected(Error::New("read " + (root / top).string() + ": " + ec.message()));
      std::string name = it->path().filename().string();
      if (it->is_directory() && (name == "testdata" || name == "node_modules")) {
        // Stops descent into testdata and node_modules, so sources below them are never read.
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file() || !isLibrarySource(it->path())) continue;
      if (Error e = readFile(root, it->path(), g)) return std::unexpected(e);
    }
  }
  return g;
}

// Violations emits rules in this order for each package, so a package breaking two rules gives two
// lines in this sequence.
const std::vector<Rule>& Layering() {
  static const std::vector<Rule> rules = {
      {"support", "engine", "support knows nothing of the system"},
      {"support", "internal", "support knows nothing of the system"},
      {"support", "protocol", "support knows nothing of the system"},
      {"engine/pkg/model", "engine/pkg/exprparser", "the model never includes the expression package"},
      {"engine/pkg/model", "engine/pkg/runner", "the model knows nothing of the engine"},
      {"engine/pkg/exprparser", "engine/pkg/runner", "the expression package knows nothing of the engine"},
      {"engine/pkg/container", "engine/pkg/runner", "environments know nothing of the engine"},
      {"engine/pkg/artifactcache", "engine/pkg/runner", "the servers know nothing of the engine"},
      {"engine/pkg/artifactcache", "engine/pkg/exprparser", "the servers know nothing of the expression language"},
      {"engine/pkg/artifactcache", "internal", "the servers know nothing of the service"},
      {"engine/pkg/artifacts", "engine/pkg/runner", "the servers know nothing of the engine"},
      {"engine/pkg/artifacts", "engine/pkg/exprparser", "the servers know nothing of the expression language"},
      {"engine/pkg/artifacts", "internal", "the servers know nothing of the service"},
      {"engine", "internal", "the engine knows nothing of the service"},
      {"engine", "protocol", "the engine knows nothing of the protocol"},
  };
  return rules;
}

// The comment is cut before trimming, and then the text on each side of the first "->" is trimmed:
// "  a/b -> c/d   # until x" yields ("a/b", "c/d"). n counts every physical line, blank and
// comment lines included. Duplicate pairs collapse in the set.
Result<std::set<std::pair<std::string, std::string>>> ReadAllowed(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::unexpected(Error::New("open " + file.string()));
  std::set<std::pair<std::string, std::string>> out;
  std::string line;
  for (int n = 1; std::getline(in, line); n++) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    line = trim(line);
    if (line.empty()) continue;
    auto arrow = line.find("->");
    if (arrow == std::string::npos)
      return std::unexpected(Error::New(file.string() + ":" + std::to_string(n) + ": want \"from -> to\""));
    out.emplace(trim(line.substr(0, arrow)), trim(line.substr(arrow + 2)));
  }
  return out;
}

namespace {

// The include path from `start` to the first package under `target`, or
// empty when none is reachable.
std::vector<const Edge*> pathTo(const Graph& g, const std::string& start, const std::string& target,
                                const std::set<std::pair<std::string, std::string>>& allowed) {
  // via maps each reached package to the edge that first reached it, with start mapped to null; it
  // doubles as the visited set. Breadth-first order makes the returned chain the one with the
  // fewest edges.
  std::map<std::string, const Edge*> via{{start, nullptr}};
  std::deque<std::string> queue{start};
  while (!queue.empty()) {
    std::string at = queue.front();
    queue.pop_front();
    // Start itself is tested too, which would give an empty path; Violations skips packages
    // already under the target, so an empty result there means unreachable.
    if (under(at, target)) {
      std::vector<const Edge*> path;
      // Walks back from the found package through via, prepending each edge, until it reaches the
      // null entry at start.
      for (const Edge* e = via[at]; e; e = via[e->from]) path.insert(path.begin(), e);
      return path;
    }
    auto out = g.find(at);
    if (out == g.end()) continue;
    for (const auto& [to, edge] : out->second) {
      // An allowed edge is treated as absent, but the target can still be reached through other
      // packages.
      if (allowed.contains({at, to}) || via.contains(to)) continue;
      via[to] = &edge;
      queue.push_back(to);
    }
  }
  return {};
}

}  // namespace

// Only packages with outgoing edges are keys of g, so only includers are checked.
std::vector<std::string> Violations(const Graph& g, const std::vector<Rule>& rules,
                                    const std::set<std::pair<std::string, std::string>>& allowed) {
  std::vector<std::string> out;
  for (const auto& [pkg, _] : g) {
    for (const Rule& r : rules) {
      if (!under(pkg, r.from) || under(pkg, r.to)) continue;
      auto path = pathTo(g, pkg, r.to, allowed);
      if (path.empty()) continue;
      // The reported end is the first package found under r.to, which can be deeper than the
      // rule's prefix, e.g. internal/pkg/config for target "internal".
      std::string text = pkg + " reaches " + path.back()->to + " (" + r.why + "):";
      for (const Edge* e : path) text += " " + e->file + " includes \"" + e->include + "\";";
      // Drops the trailing ';' of the last link.
      text.pop_back();
      out.push_back(text);
    }
  }
  return out;
}

}  // namespace vellicor::graph
