// Clones of remote repositories in the action cache directory, shared by
// remote action steps and called workflows: who may send the instance
// token where, the clone (or update) of one directory, and a reader/writer
// lock per clone directory so that nobody reads a clone while another job
// fetches into it or replaces it, whether that job is of this process or
// of another one that shares the action cache (another run of `exec`, a
// daemon): the lock of a clone is the process's own, then a flock of the
// file "<clone>.lock" beside it, shared by readers.
// Everything here may be used from any thread.
//
// A remote action step prepares with
//   newActionCloneExecutor({url, ref, ActionCacheDir()/UsesHash, getGitCloneToken(config, url),
//                           ActionOfflineMode, cloneSkipTLS, /*Update=*/true})
// (url being the clone address of the expanded `uses`), then reads its
// metadata and copies the action out inside withCloneReadLock of the same
// directory. A clone has no working tree: its files are read from its
// objects at the commit its HEAD names (openCloneTree). A shortened commit hash comes back as the git layer's error
// (support::As<git::Error>) with the full hash.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/pkg/common/executor.h"
#include "engine/pkg/common/git/tree.h"
#include "engine/pkg/runner/runner.h"
#include "support/context/context.h"
#include "support/errors/errors.h"
#include "support/io/io.h"

namespace vellicor::runner {

// True when the clone address names the same host and port (compared as
// written) as the instance address, and carries no user name of its own.
// Addresses without a scheme have no host and never match.
bool shouldCloneURLUseToken(const std::string& instanceURL, const std::string& cloneURL);
// The instance token (Config::GetToken) for a clone address on the
// instance's own host (GitHubInstance), else no token. Decide it for the
// address after its expressions are expanded.
std::string getGitCloneToken(const Config& config, const std::string& cloneURL);

// One clone of a repository into the action cache.
struct actionCloneInput {
  std::string URL;  // expanded
  std::string Ref;
  std::string Dir;  // the clone directory
  std::string Token;
  bool OfflineMode = false;
  bool InsecureSkipTLS = false;
  // True: an existing clone is fetched and set to Ref again (moved branches
  // and tags followed); a clone whose history was rewritten upstream, whose
  // address changed or that is no repository at all is replaced by a fresh
  // one. False: an existing directory is used as it is.
  bool Update = false;
};

// Makes input.Dir a clone of input.URL at input.Ref (its HEAD; no files are
// written). A missing clone is made in a temporary sibling directory and
// renamed into place only once the ref is resolved, so a failed clone
// leaves nothing behind but its lock file. Holds the directory's writer
// lock throughout (and the git clone lock while git works).
common::Executor newActionCloneExecutor(actionCloneInput input);

// Runs `reader` (a copy out of the clone, the reading of a workflow file)
// under the reader lock of the clone directory `dir`.
common::Executor withCloneReadLock(std::string dir, common::Executor reader);

// The directory below the action cache directory for a repository at a
// ref: one name per clone address (user name and password left out) and
// ref, so that two different repositories, servers or refs never share
// one.
std::string cloneDirName(const std::string& cloneURL, const std::string& ref);

// The files of the clone in `dir` at its commit. Read them under the
// clone's reader lock.
Result<git::Tree> openCloneTree(const std::string& dir);
// Where `path` (relative to the top of the clone in `dir`) leads, its links
// followed; an error when that leaves `within` (a directory relative to the
// top, "" for the whole clone), in the words of hostPathInside.
Result<git::TreeResolved> resolveInClone(const git::Tree& tree, const std::string& dir, const std::string& path,
                                         const std::string& within);
// The file at `path` (as resolveInClone); a missing one is an error of the
// kind support::NotExist naming dir/path.
Result<std::string> readCloneFile(const git::Tree& tree, const std::string& dir, const std::string& path,
                                  const std::string& within);
// A tar stream of every file and link below the directory `sub` of the tree
// (relative to the top, "" for all), named relative to `sub`, read from the
// objects as the stream is read. `keep`, when given, decides which names
// go in.
Result<std::unique_ptr<support::Reader>> cloneTarStream(const git::Tree& tree, const std::string& sub,
                                                        const std::function<bool(const std::string& name)>& keep = {});
// Replaces the directory `dest` of the runner machine with every file and
// link of the tree, written straight from the objects. A tree never holds a
// link and a directory of one name, so no entry is written through a link.
Error writeCloneFiles(const Context& ctx, const git::Tree& tree, const std::string& dest);

}  // namespace vellicor::runner
