// The runner directory that a job container shares at
// "<engine dir>/workflow" when the engine runs on this machine: made before
// the container, checked once it runs, removed with it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/container/docker_run.h"
#include "engine/pkg/container/nodev_mount.h"
#include "engine/pkg/filecollector/tar.h"
#include "support/errors/errors.h"
#include "support/gofmt/gofmt.h"
#include "support/io/io.h"

namespace vellicor::container {

namespace fs = std::filesystem;
using support::Context;
using support::Error;

namespace {

constexpr const char* kProbeName = ".probe";

}  // namespace

Error containerReference::makeWorkflowDir(const Context& ctx) {
  const std::string& dir = input->LocalWorkflowDir;
  if (dir.empty() || madeWorkflowDir_) return {};
  const fs::path parent = fs::path(dir).parent_path();
  std::error_code ec;
  fs::create_directories(parent.parent_path(), ec);
  if (ec) return support::gofmt::Errorf("mkdir %s: %s", parent.parent_path().string(), ec.message());
  // A fresh parent of the runner's own, so that nobody else reaches the
  // open directory inside.
  if (::mkdir(parent.c_str(), 0700) != 0) return support::PathError("mkdir", parent.string(), errno);
  madeWorkflowDir_ = true;
  if (::mkdir(dir.c_str(), 0777) != 0) return support::PathError("mkdir", dir, errno);
  if (::chmod(dir.c_str(), 0777) != 0) return support::PathError("chmod", dir, errno);
  // Where the runner may not mount, a device node the job makes is still
  // never opened: step files are opened only once seen to be regular files.
  if (Error e = BindNodev(dir)) common::Logger(ctx).Debugf("%v", e);
  return {};
}

void containerReference::checkWorkflowDir(const Context& ctx) {
  if (!madeWorkflowDir_ || !sharedWorkflowDir_.empty()) return;
  auto logger = common::Logger(ctx);
  const std::string& dir = input->LocalWorkflowDir;
  const std::string probe = dir + "/" + kProbeName;
  auto random = support::RandomHex(16);
  if (!random) return;  // no probe: the copy path stays
  const std::string& text = *random;
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    logger.Debugf("%v", support::PathError("open", probe, errno));
    return;
  }
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  std::string seen;
  if (written) {
    auto archive = GetContainerArchive(ctx, GetOxaPath() + "/workflow/" + kProbeName);
    if (archive) {
      auto read = filecollector::ReadFirstEntry(**archive);
      if (read) seen = std::move(*read);
    }
  }
  (void)::unlink(probe.c_str());  // a probe left behind goes with the directory
  if (seen == text) {
    sharedWorkflowDir_ = dir;
    logger.Debugf("The container shares %s", dir);
  } else {
    logger.Debugf("The container does not share %s: its files travel through the engine", dir);
  }
}

void containerReference::removeWorkflowDir(const Context& ctx) {
  if (!madeWorkflowDir_) return;
  madeWorkflowDir_ = false;
  sharedWorkflowDir_.clear();
  std::error_code ec;
  const fs::path parent = fs::path(input->LocalWorkflowDir).parent_path();
  UnbindNodev(input->LocalWorkflowDir);
  fs::remove_all(parent, ec);
  if (ec) common::Logger(ctx).Debugf("remove %s: %s", parent.string(), ec.message());
}

}  // namespace vellicor::container
