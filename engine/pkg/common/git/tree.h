// The files of one commit of a repository, read straight from its objects:
// an action's files, its metadata and a called workflow come from here, so
// a clone in the action cache needs no working tree.
// A Tree (and its copies, which share the open repository) is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/errors/errors.h"

namespace vellicor::git {

// A file or symbolic link of a tree.
struct TreeEntry {
  std::string Path;   // "/"-separated, relative to the top of the tree
  uint32_t Mode = 0;  // 0100644, 0100755 or 0120000 (a link)
  std::string Blob;   // the raw object id of its content

  bool IsLink() const { return Mode == 0120000; }
};

// Where a path of the tree leads once the links on its way are followed.
struct TreeResolved {
  // Relative to the top; "../..." when a link climbs above it; the target
  // itself when a link is absolute.
  std::string Path;
  // What lies there: a file (Entry set), a directory (IsDir), or nothing.
  std::optional<TreeEntry> Entry;
  bool IsDir = false;
};

class Tree {
 public:
  // The tree of the commit that HEAD of the repository in `dir` names.
  static support::Result<Tree> AtHead(const std::string& dir);

  // The commit's full hash.
  const std::string& Commit() const { return commit_; }
  // The commit's time, in seconds since the epoch.
  int64_t CommitTime() const { return time_; }

  // Follows `path` ("/"-separated, relative to the top) through the links
  // of the tree, at most 40 of them.
  support::Result<TreeResolved> Resolve(std::string_view path) const;
  // Every file and link below the directory `dir` ("" for the top), in
  // name order, directories depth first. Submodules are left out.
  support::Result<std::vector<TreeEntry>> Files(std::string_view dir) const;
  // The content of a file, or the target of a link.
  support::Result<std::string> Read(const TreeEntry& entry) const;

 private:
  struct State;
  std::shared_ptr<const State> state_;
  std::string commit_;
  int64_t time_ = 0;
};

}  // namespace vellicor::git
