// The runs of `exec` on this machine. Each run has a short id of its own,
// which the names of its containers, networks and volumes carry, so that
// two runs of one workflow at once never meet on the engine; and a lock
// file under the action cache directory, held while the run lives, so that
// a later start can tell what a run that died (was killed) left behind
// from what a live run uses.
// An execRun belongs to the command's own thread.
#pragma once

#include <string>

#include "support/context/context.h"
#include "support/errors/errors.h"

namespace vellicor::cmd {

class execRun {
 public:
  // A new run with a fresh id, its lock taken under `cacheDir`. When the
  // lock cannot be made the run still gets its id (and a warning is
  // logged): only a later sweep of its leftovers is lost.
  static support::Result<execRun> Claim(const std::string& cacheDir);
  execRun(execRun&& o) noexcept;
  execRun& operator=(execRun&&) = delete;
  ~execRun();  // gives up the lock and removes the lock file

  // Eight lower-case hexadecimal digits.
  const std::string& ID() const { return id_; }

 private:
  execRun() = default;
  std::string id_;
  std::string lockPath_;
  int fd_ = -1;
};

// Removes what runs of `exec` under `cacheDir` that are no longer alive
// left on the Docker engine (their containers with their anonymous
// volumes, their networks, their named volumes), and then their lock
// files. A run whose lock is still held is left alone; so is everything
// when the engine cannot be reached (the lock files then stay for a later
// start). Problems are logged, never returned: they must not stop a run.
void removeLeftoversOfDeadRuns(const support::Context& ctx, const std::string& cacheDir);

// The name of the lock directory below the action cache directory.
inline constexpr const char* kExecRunsDir = "exec-runs";

}  // namespace vellicor::cmd
