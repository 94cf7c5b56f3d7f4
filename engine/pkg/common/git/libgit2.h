// libgit2 glue shared by the package's sources (never included by other
// packages): one-time library set-up, errors and owning handles.
// The set-up may be called from any thread and runs once; a handle is used
// by one thread at a time.
#pragma once

#include <git2.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/context/context.h"
#include "support/errors/errors.h"

namespace vellicor::git::detail {

// Initialises libgit2 once per process, with no owner check of
// repository directories (runners work on directories that belong to
// other users).
void ensureLibgit2();
// Points libgit2's TLS at the system's certificates, once per process;
// call it before any connection to a remote.
void ensureCertificates();

// Every connection that libgit2 opens on this thread while a scope lives
// (the clone, the fetch) waits no longer than `ctx` runs: its connect,
// reads and writes end with the context, and after a time without a byte
// whatever the context. The context must outlive the scope.
class TransferScope {
 public:
  explicit TransferScope(const support::Context& ctx);
  ~TransferScope();
  // Why a connection of the scope failed (a time-out, a reset), in the
  // words of the connection; empty when none did. Where the library wraps
  // a connection in TLS, its own error then says less.
  std::string StreamFailure() const;
  TransferScope(const TransferScope&) = delete;
  TransferScope& operator=(const TransferScope&) = delete;

 private:
  const support::Context* previous_;
};

// The last libgit2 error as an error value (addresses redacted).
support::Error lastError(int code);

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
using ObjectPtr = std::unique_ptr<git_object, Deleter<git_object, git_object_free>>;
using ReferencePtr = std::unique_ptr<git_reference, Deleter<git_reference, git_reference_free>>;
using RemotePtr = std::unique_ptr<git_remote, Deleter<git_remote, git_remote_free>>;
using CommitPtr = std::unique_ptr<git_commit, Deleter<git_commit, git_commit_free>>;
using RefIterPtr =
    std::unique_ptr<git_reference_iterator, Deleter<git_reference_iterator, git_reference_iterator_free>>;
using RepoPtr = std::unique_ptr<git_repository, Deleter<git_repository, git_repository_free>>;

std::string oidText(const git_oid& oid);

// A configured remote read straight from the repository's configuration.
// The library's own remote look-up scans every configuration entry with a
// regular expression for url.*.insteadOf and leaks PCRE2 match data on
// each (libgit2 1.5); a runner clones often enough for that to add up.
struct RemoteConfig {
  std::string url;
  std::vector<std::string> fetch;
};
// No such remote: the library's not-found error; a remote without an
// address: "remote '%s' exists but has no URL".
support::Result<RemoteConfig> readRemote(git_repository* repo, const std::string& name);
// An in-memory remote for the address, without the insteadOf scan; null
// name: anonymous (nothing written to the configuration).
support::Result<RemotePtr> newRemote(git_repository* repo, const char* name, const std::string& url);

}  // namespace vellicor::git::detail
