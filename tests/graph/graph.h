// The package graph of the source tree: which package includes which,
// derived from the `#include "..."` lines of the library sources, and the
// layering rules it must keep. Plain functions on values; any thread may
// call them.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/errors/errors.h"

namespace vellicor::graph {

// One include of a package by another: the first file seen with it.
struct Edge {
  std::string from;  // package directory, e.g. "engine/pkg/model"
  std::string to;    // the included file's directory
  std::string file;  // the including file, relative to the root
  std::string include;
};

// from -> to -> the first include that makes the edge.
using Graph = std::map<std::string, std::map<std::string, Edge>>;

// Reads every library source (*.h, *.cpp; tests, benchmarks and fuzz
// drivers left out) under the root's engine/, internal/, protocol/ and
// support/. An include names a package by the directory of the file it
// includes, relative to the root; system headers (<...>) are not edges.
support::Result<Graph> ReadGraph(const std::filesystem::path& root);

// A package set (`from`) that must not reach another (`to`), directly or
// through other packages. A prefix names the package and those below it.
struct Rule {
  std::string from;
  std::string to;
  std::string why;
};

// The layering of this tree.
const std::vector<Rule>& Layering();

// Reads an allow-list: one "from -> to" package pair a line; '#' starts a
// comment.
support::Result<std::set<std::pair<std::string, std::string>>> ReadAllowed(const std::filesystem::path& file);

// Every rule broken in `g`, once per package and rule, with the include
// path that breaks it. Edges in `allowed` are left out of the graph.
std::vector<std::string> Violations(const Graph& g, const std::vector<Rule>& rules,
                                    const std::set<std::pair<std::string, std::string>>& allowed);

}  // namespace vellicor::graph
