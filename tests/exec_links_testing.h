// Links of every kind at the names the runner removes, and what stands
// around them, for the end-to-end tests that check that nothing outside the
// runner's own folders is ever removed or written. One test thread uses
// these.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "exec_testing.h"
#include "tests/fixtures/file_tree.h"

namespace e2etest {

// Where a link of each kind points: relative to where it stands, at the
// root, at a sibling folder of the repository, at a file.
struct LinkKind {
  std::string name;
  std::string target;
};

// "/" comes last: see LinkToRootIsSafe.
inline std::vector<LinkKind> LinkKinds(const Repo& repo) {
  return {{"dot", "."},
          {"dotdot", ".."},
          {"sibling", (repo.root() / "sibling").string()},
          {"file", (repo.root() / "file.txt").string()},
          {"root", "/"}};
}

// Were a link to "/" followed, the tests, which run as the superuser, would
// empty the machine: it is tried only once every other kind was left alone.
inline bool LinkToRootIsSafe(const LinkKind& kind) { return kind.name != "root" || !::testing::Test::HasFailure(); }

// Runs `check` once for each kind of link, each in a fresh repository
// with the user's files planted (PlantUserFiles).
inline void ForEachLinkKind(const std::function<void(const Repo&, const LinkKind&)>& check);

// The user's files in the repository, beside it and in the cache home,
// named as what the runner looks for in its own folders (lock files, a
// "workflow" folder, a job's name, a chunk), so that a link followed would
// find something to remove.
inline void PlantUserFiles(const Repo& repo) {
  using vellicor::testfixtures::WriteFile;
  for (const fs::path& dir : {repo.dir(), repo.root() / "sibling", repo.root() / "cache"}) {
    WriteFile(dir / "keep/file.txt", "the user's");
    WriteFile(dir / ".lock", "");
    WriteFile(dir / "workflow/file.txt", "the user's");
    WriteFile(dir / "0123456789abcdef/.lock", "");
    WriteFile(dir / "0123456789abcdef/workflow/file.txt", "the user's");
    WriteFile(dir / "tmp/9/0000000000000000", "1");
  }
  WriteFile(repo.root() / "file.txt", "the user's");
}

inline void ForEachLinkKind(const std::function<void(const Repo&, const LinkKind&)>& check) {
  for (std::size_t i = 0;; ++i) {
    Repo repo;
    const std::vector<LinkKind> kinds = LinkKinds(repo);
    if (i >= kinds.size() || !LinkToRootIsSafe(kinds[i])) return;
    SCOPED_TRACE(kinds[i].name);
    PlantUserFiles(repo);
    check(repo, kinds[i]);
  }
}

// Everything below the test's root (links as their targets, not followed)
// except what the runner keeps for itself: the program's output, the
// folders of its caches and of its state, and whatever `own` names; the
// links planted in the runner's folders count.
inline std::map<std::string, std::string> Outside(const Repo& repo,
                                                  const std::function<bool(const std::string&)>& own = {}) {
  return vellicor::testfixtures::FileTree(repo.root(), [&own](const std::string& rel, bool link) {
    return rel == "stdout" || rel == "stderr" || rel == ".cache" || rel.starts_with(".cache/") || rel == "cache/oxa" ||
           (rel.starts_with("cache/oxa/") && !link) || rel == "state" || rel == "state/vellicor_runner" ||
           (rel.starts_with("state/vellicor_runner/") && !link) || (own && own(rel));
  });
}

// The names at the top of "/".
inline std::vector<std::string> RootNames() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator("/")) names.push_back(e.path().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace e2etest
