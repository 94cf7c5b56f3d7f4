#include "engine/pkg/runner/step_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/container/docker_run.h"
#include "engine/pkg/container/host_environment.h"
#include "engine/pkg/container/parse_env_file.h"
#include "engine/pkg/filecollector/paths.h"
#include "engine/pkg/filecollector/tar.h"
#include "support/errors/errors.h"
#include "support/io/io.h"
#include "support/safefs/safefs.h"

namespace vellicor::runner {

using support::Error;

namespace {

namespace fc = filecollector;

namespace safefs = support::safefs;

Error sysError(const std::string& op, const std::string& path, int err) {
  return Error::New(op + " " + path + ": " + support::ErrnoText(err));
}

std::vector<std::string> splitName(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Where a file below the engine directory is on the runner machine: the
// host's engine directory, or the directory a container shares as its
// "workflow". Files made for a container are open to its users and given
// to the container user when the runner can.
struct localFile {
  std::string root;  // the runner-machine directory
  std::string name;  // relative to root
  bool container = false;
  int64_t uid = 0, gid = 0;
  mode_t dirMode() const { return container ? 0777 : 0700; }
};

// The engine directory itself (or the directory a container shares), its
// last element no link; with `create` it is made when missing.
support::Result<safefs::Dir> openRoot(const localFile& file, bool create) {
  const std::string root = fc::CleanPath(file.root);
  const std::string base = fc::BasePath(root);
  if (base.empty() || base == "/" || base == "." || base == "..")
    return create ? safefs::MakeRoot(root, file.dirMode()) : safefs::OpenRoot(root);
  auto parent = create ? safefs::MakeRoot(fc::DirPath(root), file.dirMode()) : safefs::OpenRoot(fc::DirPath(root));
  if (!parent) return support::Fail(parent.error());
  return create ? safefs::MakeBelow(*parent, base, file.dirMode()) : safefs::OpenBelow(*parent, base);
}

// The directory that holds `name` (relative to the engine directory) and
// the file's own last part. No link is followed on the way; with `create`
// missing folders are made (a container's open to its users).
support::Result<std::pair<safefs::Dir, std::string>> openParent(const localFile& file, bool create) {
  std::vector<std::string> parts = splitName(file.name);
  if (parts.empty()) return support::Fail(Error::New("empty step file name"));
  if (std::ranges::find(parts, "..") != parts.end())
    return support::Fail(Error::New("step file path " + file.name + " leaves the engine directory"));
  auto dir = openRoot(file, create);
  if (!dir) return support::Fail(dir.error());
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = create ? safefs::MakeBelow(*dir, parts[i], file.dirMode()) : safefs::OpenBelow(*dir, parts[i]);
    if (!next) return support::Fail(next.error());
    if (create && file.container && ::fchmod(next->fd(), file.dirMode()) != 0)
      return support::Fail(sysError("chmod", next->path(), errno));
    dir = std::move(next);
  }
  return std::make_pair(std::move(*dir), parts.back());
}

// Whether the error is the system's EEXIST.
bool exists(const Error& err) {
  const auto* code = support::As<support::Errno>(err);
  return code && code->value == EEXIST;
}

// The runner's effective user, which it never changes.
uid_t runnerUid() {
  static const uid_t uid = ::geteuid();
  return uid;
}

// The process's file creation mask, which it never changes, as the kernel
// tells it; all bits when it does not, so that modes are always set.
mode_t creationMask() {
  static const mode_t mask = [] {
    auto status = support::ReadFile("/proc/self/status");
    if (!status) return mode_t{07777};
    const std::string& text = *status;
    const auto at = text.find("\nUmask:");
    if (at == std::string::npos) return mode_t{07777};
    return static_cast<mode_t>(std::strtoul(text.c_str() + at + 7, nullptr, 8));
  }();
  return mask;
}

// Gives the file to the container's user, as a copy through the engine
// would. Only the superuser can give a file away; the mode lets everyone
// write anyway.
void giveAway(const safefs::Fd& f, const localFile& file) {
  if (file.container && runnerUid() == 0)
    (void)::fchown(f.get(), static_cast<uid_t>(file.uid), static_cast<gid_t>(file.gid));
}

// What stands where a step file is to be made, when it is not a regular
// file that may be replaced: a job put it there, and the stage gets no
// step files.
Error refuseInPlace(const safefs::Dir& dir, const std::string& base) {
  auto st = safefs::Stat(dir, base);
  if (!st) return support::Is(st.error(), support::NotExist) ? Error() : st.error();
  if (S_ISREG(st->st_mode)) return {};
  return Error::New("cannot make the step file " + dir.Shown(base) + ": " + safefs::KindOf(st->st_mode) +
                    " stands in its place, put there by an earlier step or a process it left running");
}

// Makes `base` of the open directory `dir` a new file, made with `mode`:
// what stands at its name is removed first (a link is not followed), and
// with `onlyFiles` anything but a regular file there is refused instead.
support::Result<safefs::Fd> makeNew(const safefs::Dir& dir, const std::string& base, mode_t mode, bool onlyFiles) {
  auto create = [&] { return safefs::OpenRegular(dir, base, O_WRONLY | O_CREAT | O_EXCL, mode); };
  auto f = create();
  if (f || !exists(f.error())) return f;
  if (onlyFiles) {
    if (Error e = refuseInPlace(dir, base)) return support::Fail(e);
  }
  if (Error e = safefs::Remove(dir, base)) return support::Fail(e);
  return create();
}

// Replaces the file `base` of the open directory `dir` (what stands in its
// place is removed, a link is not followed) by a new one holding `body`.
Error writeBelow(const safefs::Dir& dir, const std::string& base, const localFile& file, mode_t mode,
                 const std::string& body) {
  auto f = makeNew(dir, base, mode, false);
  if (!f) return f.error();
  if (::fchmod(f->get(), mode) != 0) return sysError("chmod", dir.Shown(base), errno);
  giveAway(*f, file);
  if (body.empty()) return {};
  support::FdWriter out(f->get());
  auto w = out.Write(body);
  return w ? Error() : w.error();
}

// A stage's step file's name in the directory "workflow".
std::string baseName(uint64_t stage, const char* file) { return "stage" + std::to_string(stage) + "-" + file; }

// Makes the stage's empty file `base` of `dir` as a new file: what stands
// at its name, when a regular file, is replaced (a job put it there, or an
// earlier run), else refused.
Error makeStageFile(const safefs::Dir& dir, const std::string& base, const localFile& file, mode_t mode) {
  auto f = makeNew(dir, base, mode, true);
  if (!f) return f.error();
  if ((mode & ~creationMask()) != mode && ::fchmod(f->get(), mode) != 0)
    return sysError("chmod", dir.Shown(base), errno);
  giveAway(*f, file);
  return {};
}

Error writeHostFile(const localFile& file, mode_t mode, const std::string& body) {
  auto parent = openParent(file, true);
  if (!parent) return parent.error();
  return writeBelow(parent->first, parent->second, file, mode, body);
}

// A step file's content as a stream, with what keeps it open.
class openedFile final : public support::Reader {
 public:
  explicit openedFile(safefs::Fd fd) : fd_(std::move(fd)), in_(fd_.get()) {}
  support::Result<std::size_t> Read(char* buf, std::size_t size) override { return in_.Read(buf, size); }

 private:
  safefs::Fd fd_;
  support::FdReader in_;
};

class archivedFile final : public support::Reader {
 public:
  explicit archivedFile(std::unique_ptr<support::Reader> archive) : archive_(std::move(archive)), entry_(*archive_) {}
  // False for an archive without entries.
  support::Result<bool> Open() {
    auto header = entry_.Next();
    if (!header) return support::Fail(header.error());
    return header->has_value();
  }
  support::Result<std::size_t> Read(char* buf, std::size_t size) override { return entry_.Read(buf, size); }

 private:
  std::unique_ptr<support::Reader> archive_;
  fc::TarReader entry_;
};

// None when the file does not exist. Only a regular file is opened: what
// a job left in its place is looked at first, and a device node or FIFO
// is never opened (see safefs::OpenRegular).
support::Result<std::unique_ptr<support::Reader>> openHostFile(const localFile& file) {
  // Most stages leave most files empty. An empty regular file found by its
  // path, whatever the path leads through, has nothing to read, so no
  // descriptor is needed to tell it; anything else takes the careful way.
  struct stat quick {};
  if (::fstatat(AT_FDCWD, (file.root + "/" + file.name).c_str(), &quick, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(quick.st_mode) && quick.st_size == 0)
    return std::unique_ptr<support::Reader>(std::make_unique<support::StringReader>(""));
  auto parent = openParent(file, false);
  if (!parent) return support::Fail(parent.error());
  auto& [dir, base] = *parent;
  auto f = safefs::OpenRegular(dir, base, O_RDONLY | O_NONBLOCK);
  if (!f) {
    if (support::Is(f.error(), support::NotExist)) return std::unique_ptr<support::Reader>();
    return support::Fail(f.error());
  }
  return std::unique_ptr<support::Reader>(std::make_unique<openedFile>(std::move(*f)));
}

// The file `name` (relative to the engine directory) on the runner
// machine, when the environment's files there can be reached in place.
std::optional<localFile> localOf(container::ExecutionsEnvironment& env, const std::string& name) {
  if (dynamic_cast<container::HostEnvironment*>(&env)) return localFile{env.GetOxaPath(), name};
  auto* c = dynamic_cast<container::containerReference*>(&env);
  if (!c || c->SharedWorkflowDir().empty()) return std::nullopt;
  std::vector<std::string> parts = splitName(name);
  if (parts.size() < 2 || parts[0] != "workflow") return std::nullopt;
  std::string rest = parts[1];
  for (size_t i = 2; i < parts.size(); ++i) rest += "/" + parts[i];
  return localFile{c->SharedWorkflowDir(), std::move(rest), true, c->UID, c->GID};
}

// The name relative to the engine directory of a full path below it.
std::string relativeToRoot(const std::string& root, const std::string& fullPath) {
  std::string r = fc::CleanPath(root), p = fc::CleanPath(fullPath);
  if (p.starts_with(r + "/")) return p.substr(r.size() + 1);
  return p;
}

}  // namespace

const std::vector<stepFile>& stepFiles() {
  static const std::vector<stepFile> files{{"GITHUB_OUTPUT", "outputcmd.txt"},
                                           {"GITHUB_STATE", "statecmd.txt"},
                                           {"GITHUB_PATH", "pathcmd.txt"},
                                           {"GITHUB_ENV", "envs.txt"},
                                           {"GITHUB_STEP_SUMMARY", "SUMMARY.md"}};
  return files;
}

std::string stepFilePath(container::ExecutionsEnvironment& env, const std::string& name) {
  return fc::CleanPath(env.GetOxaPath() + "/" + name);
}

std::string stepFileStages::name(uint64_t stage, const char* file) { return "workflow/" + baseName(stage, file); }

uint64_t stepFileStages::start(const support::Context& ctx, container::ExecutionsEnvironment& env, Error* err) {
  const uint64_t stage = ++stages_;
  auto first = localOf(env, name(stage, stepFiles()[0].name));
  if (!first) {
    std::vector<container::FileEntry> entries;
    for (const auto& f : stepFiles()) entries.push_back({name(stage, f.name), 0666, ""});
    *err = env.Copy(env.GetOxaPath(), std::move(entries))(ctx);
    return stage;
  }
  // All five lie in one directory, opened once. Each is a new file, which
  // no descriptor that an earlier stage's process holds can reach. The
  // files of finished stages stay until the directory goes with the job:
  // an inode freed at every stage makes the next ones dearer to make on a
  // file system that skips recently freed inodes (ext4).
  auto parent = openParent(*first, true);
  if (!parent) {
    *err = parent.error();
    return stage;
  }
  const safefs::Dir& workflow = parent->first;
  for (const auto& f : stepFiles()) {
    auto file = localOf(env, name(stage, f.name));
    if (Error e = makeStageFile(workflow, baseName(stage, f.name), *file, file->container ? 0666 : 0600)) {
      *err = e;
      return stage;
    }
  }
  return stage;
}

void stepFileStages::finish(const support::Context& ctx, container::ExecutionsEnvironment& env, uint64_t stage) {
  if (stage == 0) return;
  // Neither removed nor replaced: a name freed at every stage makes later
  // stages dearer (see start). A file that holds no blocks is left alone,
  // so that the common stage, whose files stay empty, pays one look at
  // each of them.
  std::optional<std::pair<safefs::Dir, std::string>> parent;
  for (const auto& f : stepFiles()) {
    auto file = localOf(env, name(stage, f.name));
    if (!file) return;
    struct stat st {};
    if (::fstatat(AT_FDCWD, (file->root + "/" + file->name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode) || (st.st_blocks == 0 && st.st_size == 0))
      continue;
    if (!parent) {
      auto opened = openParent(*file, false);
      if (!opened) {
        common::Logger(ctx).Debugf("The step files of stage %d stay as they are: %v", stage, opened.error());
        return;
      }
      parent.emplace(std::move(*opened));
    }
    auto emptied = safefs::OpenRegular(parent->first, baseName(stage, f.name), O_WRONLY | O_TRUNC | O_NONBLOCK);
    if (!emptied) common::Logger(ctx).Debugf("The step file stays as it is: %v", emptied.error());
  }
}

Error writeEngineFile(const support::Context& ctx, container::ExecutionsEnvironment& env, const std::string& name,
                      uint32_t containerMode, const std::string& body) {
  if (auto file = localOf(env, name)) return writeHostFile(*file, file->container ? containerMode : 0700, body);
  return env.Copy(env.GetOxaPath(), {container::FileEntry{name, containerMode, body}})(ctx);
}

Error readEnvStepFile(const support::Context& ctx, container::ExecutionsEnvironment& env, const std::string& name,
                      container::EnvMap* out) {
  std::string full = fc::CleanPath(env.GetOxaPath() + "/" + name);
  auto file = localOf(env, name);
  if (!file) return env.UpdateFromEnv(full, out)(ctx);
  auto in = openHostFile(*file);
  if (!in) return in.error();
  if (!*in) return {};
  return container::parseEnvStream(**in, full, out);
}

support::Result<std::unique_ptr<support::Reader>> openStepFile(const support::Context& ctx,
                                                               container::ExecutionsEnvironment& env,
                                                               const std::string& fullPath) {
  if (auto file = localOf(env, relativeToRoot(env.GetOxaPath(), fullPath))) return openHostFile(*file);
  // A dry run writes nothing into a container.
  if (common::Dryrun(ctx)) return std::unique_ptr<support::Reader>();
  auto archive = env.GetContainerArchive(ctx, fullPath);
  if (!archive) {
    if (support::Is(archive.error(), support::NotExist)) return std::unique_ptr<support::Reader>();
    return support::Fail(archive.error());
  }
  auto entry = std::make_unique<archivedFile>(std::move(*archive));
  auto opened = entry->Open();
  if (!opened) return support::Fail(opened.error());
  if (!*opened) return std::unique_ptr<support::Reader>(std::make_unique<support::StringReader>(""));
  return std::unique_ptr<support::Reader>(std::move(entry));
}

Error checkStepSummary(const support::Context& ctx, container::ExecutionsEnvironment& env,
                       const std::string& fullPath) {
  auto in = openStepFile(ctx, env, fullPath);
  if (!in) return in.error();
  if (!*in) return {};
  // The summary is not kept: only its size is looked at, up to one byte
  // past the bound.
  char buf[16 * 1024];
  std::size_t total = 0;
  while (total <= container::kMaxStepSummary) {
    auto n = (*in)->Read(buf, std::min(sizeof buf, container::kMaxStepSummary + 1 - total));
    if (!n) return Error::WithCause("read step summary " + fullPath + ": " + n.error().Message(), n.error());
    if (*n == 0) return {};
    total += *n;
  }
  return Error::New("step summary " + fullPath + " is larger than " + container::BoundText(container::kMaxStepSummary) +
                    ", the most a step may write to it");
}

}  // namespace vellicor::runner
