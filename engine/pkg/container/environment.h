// The one interface over the places where a job's steps run: a Docker
// container or the runner machine itself.
// An environment belongs to one job: its executors run on the job's threads,
// one operation at a time, except that the context may be cancelled from any
// thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/pkg/common/executor.h"
#include "engine/pkg/container/container_types.h"
#include "support/context/context.h"
#include "support/errors/errors.h"
#include "support/io/io.h"
#include "support/value/value.h"

namespace vellicor::container {

using EnvMap = std::map<std::string, std::string>;

// Whether an entry of a copied tree, given by its path components below
// the source and whether it is a directory, is left out of the copy
// unless git tracks it (filecollector::FileCollector::LeaveOut).
using CopyLeaveOut = std::function<bool(const std::vector<std::string>& path, bool isDir)>;

// The operations of an environment that are not queries. Executors that an
// environment returns refer to it: it must outlive them. Maps handed in by
// pointer belong to the caller and must outlive the executor too.
class Container {
 public:
  virtual ~Container() = default;

  virtual common::Executor Close() = 0;
  virtual common::Executor ConnectToNetwork(std::string name) = 0;
  // Writes the files under destPath.
  virtual common::Executor Copy(std::string destPath, std::vector<FileEntry> files) = 0;
  // Copies a directory of the runner machine (see NewCopyDirCollector for
  // how srcPath's form decides the names), leaving out what `leaveOut`
  // names unless git tracks it.
  virtual common::Executor CopyDir(std::string destPath, std::string srcPath, bool useGitIgnore,
                                   CopyLeaveOut leaveOut = {}) = 0;
  virtual support::Error CopyTarStream(const support::Context& ctx, std::string destPath,
                                       support::Reader& tarStream) = 0;
  virtual common::Executor Create(std::vector<std::string> capAdd, std::vector<std::string> capDrop) = 0;
  virtual common::Executor Exec(std::vector<std::string> command, EnvMap env, std::string user,
                                std::string workdir) = 0;
  // A tar stream of a file, link or directory; destroying the reader closes it.
  virtual support::Result<std::unique_ptr<support::Reader>> GetContainerArchive(const support::Context& ctx,
                                                                                std::string srcPath) = 0;
  virtual common::Executor Pull(bool forcePull) = 0;
  virtual common::Executor Remove() = 0;
  // Installs new output writers; returns the previous standard output and
  // standard error.
  virtual std::pair<std::shared_ptr<support::Writer>, std::shared_ptr<support::Writer>> ReplaceLogWriter(
      std::shared_ptr<support::Writer> stdoutWriter, std::shared_ptr<support::Writer> stderrWriter) = 0;
  virtual common::Executor Start(bool attach) = 0;
  // Reads the environment file at srcPath into *env (entries are added to
  // that very map).
  virtual common::Executor UpdateFromEnv(std::string srcPath, EnvMap* env) = 0;
  virtual common::Executor UpdateFromImageEnv(EnvMap* env) = 0;
};

class ExecutionsEnvironment : public Container {
 public:
  // The path under which the environment sees a path of the runner machine.
  virtual std::string ToContainerPath(std::string path) = 0;
  // The engine's own directory inside the environment.
  virtual std::string GetOxaPath() = 0;
  virtual std::string DefaultPathVariable() = 0;
  virtual std::string JoinPathVariable(const std::vector<std::string>& paths) = 0;
  // The `runner` context of expressions: "os", "arch", "temp", "tool_cache".
  virtual support::Value::Object GetRunnerContext(const support::Context& ctx) = 0;
  virtual std::string GetPathVariableName() = 0;
  virtual bool IsEnvironmentCaseInsensitive() = 0;
};

}  // namespace vellicor::container
