// The runs of `exec` on this machine. Each run has a short id of its own,
// which the names of its containers, networks and volumes carry, so that
// two runs of one workflow at once never meet on the engine, and which
// their run label carries, so that a later start finds what a run that
// died left behind (container::RunLock tells the dead from the living).
// An execRun belongs to the command's own thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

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

// The numbers of the runs of `exec` on this machine: github.run_id, and
// the name of the folder of a run's artifacts below the artifact
// directory when it stores any. Each run takes one past the last run's,
// kept in the file kRunNumberFile under a lock (flock of kRunNumberLock)
// in the directory of the step cache that the run's jobs use, which the
// number keys (a `stamp-${{ github.run_id }}` entry is never one an
// earlier run made), so that no two runs with one step cache take one
// number, whether they store artifacts or not and however many start at
// once; the number is also past every numbered folder of the artifact
// directory, so that no run stores into a folder that an earlier run
// made, and past the count that releases before kept in the runner's
// state directory. Where the count cannot be kept (a link or another
// user's folder in its place, no home, a full disk, a lock held past
// kRunNumberWait), the run takes a random number past 10^9 instead and
// says why in `warning`: it then only likely differs from every other
// run's.
struct runNumber {
  std::string number;
  std::string warning;  // empty when the number was kept
};

// The next run's number. `countDir` is the step cache server's directory
// (made when missing), `stateDir` the runner's state directory (only
// read), `artifactDir` the artifact directory (may be empty or missing).
// Unless `take` (false for a dry run, which only looks), the number is
// kept as the last one taken. An error only when `ctx` ends first (a
// signal while another run holds the lock).
support::Result<runNumber> nextRunNumber(const support::Context& ctx, const std::string& countDir,
                                         const std::string& stateDir, const std::string& artifactDir, bool take);

// What a copy of the workspace leaves out of the artifact store when it
// lies in the working directory (unless git tracks it): the whole store
// when it is a folder below it; when it is the working directory itself,
// what the store holds of its own there: the run folders its record
// lists (artifacts::runsRecord), the record, and the server's folder of
// uploads in progress. Null when the store lies elsewhere. Both paths are
// taken with the links on their way resolved.
std::function<bool(const std::vector<std::string>& path, bool isDir)> artifactStoreLeftOut(
    const std::string& workdir, const std::string& artifactDir);

// The line that tells, when the working directory holds folders at its
// top named by decimal digits that git does not track (`tracked` answers
// for a name) and that the copy of the workspace does not leave out (run
// folders of earlier runs whose store was the working directory, with the
// store now elsewhere, or of a release that kept no record), that jobs
// get them; empty when it holds none.
std::string earlierRunFoldersNote(const std::string& workdir, const std::string& artifactDir,
                                  const std::function<bool(const std::string&)>& tracked);

inline constexpr const char* kRunNumberFile = "exec-run-number";
inline constexpr const char* kRunNumberLock = "exec-run-number.lock";
inline constexpr std::chrono::seconds kRunNumberWait{30};

// The name of the lock directory below the action cache directory.
inline constexpr const char* kExecRunsDir = "exec-runs";

}  // namespace vellicor::cmd
