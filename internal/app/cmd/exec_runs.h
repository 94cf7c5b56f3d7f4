// The runs of `exec` on this machine. Each run has a short id of its own,
// which the names of its containers, networks and volumes carry, so that
// two runs of one workflow at once never meet on the engine, and which
// their run label carries, so that a later start finds what a run that
// died left behind (container::RunLock tells the dead from the living).
// An execRun belongs to the command's own thread.
#pragma once

#include <string>

#include "engine/pkg/container/run_lock.h"
#include "support/context/context.h"
#include "support/errors/errors.h"
#include "support/safefs/safefs.h"

namespace vellicor::cmd {

class execRun {
 public:
  // A new run with a fresh id, its lock taken under `cacheDir`.
  static support::Result<execRun> Claim(const std::string& cacheDir);

  // Eight lower-case hexadecimal digits.
  const std::string& ID() const { return lock_.ID(); }

 private:
  explicit execRun(container::RunLock lock) : lock_(std::move(lock)) {}
  container::RunLock lock_;
};

// Removes what runs of `exec` under `cacheDir` that are no longer alive
// left: their containers, networks and volumes on the Docker engine
// (container::RemoveLeftoversOfDeadRuns), and the directories their job
// containers shared with the runner.
void removeLeftoversOfDeadRuns(const support::Context& ctx, const std::string& cacheDir);

// The folder of a run's artifacts, <artifact directory>/<number>: one past
// the greatest number a folder there has, so that no run stores its
// artifacts into an earlier run's. Unless it only looks (a dry run), it
// makes the folder, so that runs at once take different numbers, and
// removes it again when it goes if the run stored nothing there. An artifactRun
// belongs to the command's own thread.
class artifactRun {
 public:
  // The next number under `artifactDir`; with `reserve`, its folder made.
  // A directory that is not there yet has none: the number is 1.
  static support::Result<artifactRun> Next(const std::string& artifactDir, bool reserve);

  artifactRun(artifactRun&& o) noexcept;
  artifactRun& operator=(artifactRun&&) = delete;
  // Removes the reserved folder when it is empty: the run stored nothing.
  ~artifactRun();

  const std::string& Number() const { return number_; }

 private:
  artifactRun() = default;
  support::safefs::Dir root_;
  std::string number_;
  bool reserved_ = false;
};

// The name of the lock directory below the action cache directory.
inline constexpr const char* kExecRunsDir = "exec-runs";

}  // namespace vellicor::cmd
