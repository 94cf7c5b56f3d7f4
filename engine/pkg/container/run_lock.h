// The runs of this machine on the Docker engine. Every container, network
// and volume that a run makes carries the label kRunLabel with the run's
// id: names are cut to the engine's length and may hold anything a
// workflow chose, a label is exact. A run holds a lock file named after
// its id in a directory of its kind for as long as it lives, so that a
// later start can tell what a run that died (was killed) left behind from
// what a live run uses, and remove it. The directory is a folder of the
// runner's own: a link in its place, or another user's folder, is refused.
//
// Threads: a RunLock belongs to one thread at a time; the sweep may run on
// any thread, and runs of several processes may claim and sweep one
// directory at once.
#pragma once

#include <map>
#include <string>

#include "support/context/context.h"
#include "support/errors/errors.h"
#include "support/safefs/safefs.h"

namespace vellicor::container {

// The label key of a run's objects; its value is the run's id.
inline constexpr const char* kRunLabel = "vellicor.run";

// The labels that mark an object as made by the run `id`.
std::map<std::string, std::string> RunLabels(const std::string& id);

class RunLock {
 public:
  // A new run with a fresh id, `prefix` followed by eight lower-case
  // hexadecimal digits, its lock taken in `dir` (made when missing). When
  // the lock cannot be made the run still gets its id (and a warning is
  // logged): only a later sweep of its leftovers is lost.
  static support::Result<RunLock> Claim(const std::string& dir, const std::string& prefix);
  RunLock(RunLock&& o) noexcept;
  RunLock& operator=(RunLock&&) = delete;
  ~RunLock();  // gives up the lock and removes the lock file

  const std::string& ID() const { return id_; }

 private:
  RunLock() = default;
  std::string id_;
  support::safefs::Dir parent_;  // the folder that holds dir_, named name_ there
  std::string name_;
  support::safefs::Dir dir_;  // the folder of the lock files
  support::safefs::Fd fd_;    // the lock
};

// Opens the lock file `name` of the directory `dir` and
// takes it without waiting: its descriptor, or none when there is none (or a
// link, a FIFO, a socket or a device node in its place, which is never
// opened), a live holder has it, or another start removed it meanwhile
// (unlinked) or put something else there.
support::safefs::Fd TakeFreeLockFileAt(const support::safefs::Dir& dir, const std::string& name);

// Removes what the runs of `dir` with ids of `prefix` that are no longer
// alive left on the Docker engine: the containers (with their anonymous
// volumes), networks and volumes labelled with their ids. A dead run's
// lock file goes only once each of its objects was removed or found gone,
// so that a later start tries again what failed. A run whose lock is still
// held is left alone; so is everything when the engine cannot be reached.
// Problems are logged, never returned: they must not stop a run.
void RemoveLeftoversOfDeadRuns(const support::Context& ctx, const std::string& dir, const std::string& prefix);

}  // namespace vellicor::container
