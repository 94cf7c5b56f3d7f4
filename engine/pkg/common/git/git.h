// Git operations: facts about the repository of a workspace (HEAD's commit,
// the tag or branch naming it, the owner/name slug of a remote) and the
// clone executor that clones or updates a remote repository into a
// directory and sets its working tree to a ref.
// The functions may be called from any thread; two operations on the same
// directory must not overlap.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/pkg/common/executor.h"
#include "support/context/context.h"
#include "support/errors/errors.h"
#include "support/log/log.h"

struct git_repository;

namespace vellicor::git {

using support::Context;
using support::Result;

// The settings of one clone.
struct NewGitCloneExecutorInput {
  std::string URL;
  // A branch, a tag, a full or shortened commit hash, or a full ref name
  // outside the branches and tags (refs/pull/1/head). Branches and tags
  // come with every fetch; a full commit hash the clone lacks, or such a
  // ref, is fetched by itself, else with every ref of the remote.
  std::string Ref;
  std::string Dir;
  // Empty for no authentication; otherwise HTTP basic authentication with
  // the user name "token" and this password, given only when git asks for
  // credentials of the host (and port) of URL, never after a redirect to
  // another one.
  std::string Token;
  // Neither fetch nor pull (a missing clone is still made).
  bool OfflineMode = false;
  // Skip TLS certificate verification on clone, fetch and pull.
  bool InsecureSkipTLS = false;
  // Only point HEAD at the ref's commit and write no files: the commit is
  // read from the objects (see Tree), and the working tree stays empty.
  bool NoCheckout = false;
};

// An error that carries a commit: the payload of the support::Error that
// the clone executor returns for a shortened commit hash. Find it with
// support::As<git::Error>(err).
class Error {
 public:
  Error(support::Error err, std::string commit) : err_(std::move(err)), commit_(std::move(commit)) {}
  // The full commit hash (40 lower-case hexadecimal digits).
  const std::string& Commit() const { return commit_; }
  // The text of the cause.
  const std::string& Message() const { return err_.Message(); }
  const support::Error& Unwrap() const { return err_; }

  // The error value that carries this record.
  support::Error AsError() const;

 private:
  support::Error err_;
  std::string commit_;
};

// "short SHA references are not supported"; one shared value, found
// through a chain of wrapped errors with support::Is(err, ErrShortRef()).
const support::Error& ErrShortRef();

// The kind of a fetch error where a branch moved on the remote in a way
// that only a forced update could follow (a rewritten history). The clone
// in that directory is stale; clone afresh.
extern const support::ErrorKind NonFastForwardUpdate;

// An open repository; copies share it.
class Repository {
 public:
  Repository() = default;
  explicit Repository(git_repository* repo);
  git_repository* get() const { return repo_.get(); }
  explicit operator bool() const { return repo_ != nullptr; }

 private:
  std::shared_ptr<git_repository> repo_;
};

// The answers of the workspace look-ups below (FindGitRevision,
// FindGitRef, FindGithubRepo, findGitRemoteURL) for one job: under a
// context made by WithRepositoryFacts, each question is put to the
// repository once and its answer, or its error, is kept for the job's
// later steps, as a job sees its repository as it was when it began.
// Any thread may use one.
class RepositoryFacts;
std::shared_ptr<RepositoryFacts> NewRepositoryFacts();
Context WithRepositoryFacts(const Context& ctx, std::shared_ptr<RepositoryFacts> facts);

// The commit that HEAD of the repository containing `file` resolves to.
Result<std::string> FindGitRevision(const Context& ctx, const std::string& file);
// The full name of the tag (preferred) or local branch that points to the
// commit of HEAD; annotated tags count by the commit they point to.
Result<std::string> FindGitRef(const Context& ctx, const std::string& file);
// The owner/name slug of the remote (empty: "origin") of the repository
// containing `file`, read from the remote's address.
Result<std::string> FindGithubRepo(const Context& ctx, const std::string& file, const std::string& githubInstance,
                                   const std::string& remoteName);

// The first address of the named remote.
Result<std::string> findGitRemoteURL(const Context& ctx, const std::string& file, const std::string& remoteName);
// The slug of a remote address; the whole address when no rule matches.
std::string findGitSlug(std::string_view url, std::string_view githubInstance);

// Refreshes the index of the repository whose working tree is exactly
// `workTree`, and those of its submodules checked out there, as
// `git update-index -q --refresh` does: each entry whose file holds what
// the entry names takes the file's stat data, so that a copy of a working
// tree reads as the checkout it is (`git diff-index --quiet HEAD`). A tree
// without a repository is left alone.
support::Error RefreshIndex(const Context& ctx, const std::string& workTree);

// Opens the repository in input.Dir, or clones input.URL there (every
// branch and tag, no working tree); `cloned` tells which happened.
Result<Repository> CloneIfRequired(const Context& ctx, std::string_view refName, const NewGitCloneExecutorInput& input,
                                   const support::log::Entry& logger, bool* cloned = nullptr);

// Clones (or updates) input.URL into input.Dir and sets the working tree
// (or, with NoCheckout, HEAD alone) to input.Ref. All clones and updates of the process run one at a time.
common::Executor NewGitCloneExecutor(NewGitCloneExecutorInput input);

// The authority of an address: "host" or "host:port" as written, and
// whether a user name (or password) stands before it. Only addresses with a
// scheme ("scheme://authority/...") have one; others give none.
struct URLAuthority {
  std::string host;
  bool userInfo = false;
};
std::optional<URLAuthority> ParseURLAuthority(std::string_view url);

// The address without user name or password, for messages.
std::string RedactURL(std::string_view url);

}  // namespace vellicor::git
