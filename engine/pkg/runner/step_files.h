// The files of the engine directory that a stage hands to its processes:
// the five step files and the scripts of run steps. On the runner machine
// they are written without following symbolic links, owner-only, and read
// only from a regular file that is no link (a path that shows an empty
// regular file reads as empty without being opened, whatever it leads
// through: there is nothing to read); elsewhere they go through the
// environment's Copy, UpdateFromEnv and GetContainerArchive. Reading is a
// stream with the bounds of container::kStepFileBounds.
// Plain functions and objects on the job's own thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/pkg/container/environment.h"
#include "support/context/context.h"
#include "support/errors/errors.h"

namespace vellicor::runner {

struct stepFile {
  const char* variable;  // GITHUB_OUTPUT and so on; the mirror is TUVEL_ and the rest
  const char* name;      // the file's name in the directory "workflow"
};
// In the order they are created: output, state, path, environment, summary.
const std::vector<stepFile>& stepFiles();

// "<engine dir>/<name>" for a name relative to the engine directory,
// cleaned, with forward slashes.
std::string stepFilePath(container::ExecutionsEnvironment& env, const std::string& name);

// The step files of one job's stages. Every stage that runs gets the five
// files under names of its own ("workflow/stage<n>-outputcmd.txt" and so
// on below the engine directory, n counting the job's stages), each a new
// empty file: a process that an earlier stage left running, whether it
// holds that stage's files open (in any mode: a descriptor that only
// reads, or an O_PATH one, reopens its file for writing through
// /proc/self/fd) or opens them by their names, reaches no file that a
// later stage reads. Once a stage's files were read back they are emptied
// (`finish`), so that what finished stages wrote takes no disk space while
// the job goes on; their names stay until the job's engine directory goes.
// Where a stage's file is to be made, a regular
// file is replaced; anything else there (a directory, a FIFO, a link)
// leaves the stage without files, with an error. One per job, in its
// outermost run context; the stages of a composite action's steps nest
// inside the stage of the step that runs it.
class stepFileStages {
 public:
  // A stage's step file relative to the engine directory.
  static std::string name(uint64_t stage, const char* file);
  // Gives a starting stage its number and its five files; the number is
  // given even when the files could not be made (then with the error).
  uint64_t start(const support::Context& ctx, container::ExecutionsEnvironment& env, support::Error* err);
  // After the stage's files were read back: empties those of them that
  // hold data on the runner machine (in the host's engine directory or the
  // one a container shares), through their names in the engine directory,
  // never through a link, and only regular files of one name. Empty files
  // cost nothing here; files only the engine reaches are left. What cannot
  // be emptied is logged at debug level.
  void finish(const support::Context& ctx, container::ExecutionsEnvironment& env, uint64_t stage);

 private:
  uint64_t stages_ = 0;
};

// Writes a file below the engine directory (name relative to it, such as
// "workflow/3.sh"); `containerMode` is its mode inside a container, on the
// runner machine it is 0700.
support::Error writeEngineFile(const support::Context& ctx, container::ExecutionsEnvironment& env,
                               const std::string& name, uint32_t containerMode, const std::string& body);

// Reads an environment-format file below the engine directory into *out,
// as a stream within container::kStepFileBounds; a missing file reads as
// empty.
support::Error readEnvStepFile(const support::Context& ctx, container::ExecutionsEnvironment& env,
                               const std::string& name, container::EnvMap* out);

// The content of a step file below the engine directory, given by its full
// path, as a stream; none when it does not exist (or, in a container, in a
// dry run). On the runner machine only a regular file is opened.
support::Result<std::unique_ptr<support::Reader>> openStepFile(const support::Context& ctx,
                                                               container::ExecutionsEnvironment& env,
                                                               const std::string& fullPath);

// Fails when the step summary at the full path holds more than
// container::kMaxStepSummary bytes; a missing one passes.
support::Error checkStepSummary(const support::Context& ctx, container::ExecutionsEnvironment& env,
                                const std::string& fullPath);

}  // namespace vellicor::runner
