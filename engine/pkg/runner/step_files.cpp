#include "engine/pkg/runner/step_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/container/docker_run.h"
#include "engine/pkg/container/host_environment.h"
#include "engine/pkg/container/parse_env_file.h"
#include "engine/pkg/filecollector/paths.h"
#include "engine/pkg/filecollector/tar.h"
#include "support/errors/errors.h"
#include "support/io/io.h"

namespace vellicor::runner {

using support::Error;

namespace {

namespace fc = filecollector;

// Owns a descriptor.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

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

// Opens the directory `part` below `parent` without following a link; with
// `create` a missing one is made, and a link or file in its place is
// replaced by a directory of mode `mode`.
support::Result<Fd> openDirBelow(int parent, const std::string& part, const std::string& shown, bool create,
                                 mode_t mode) {
  if (part == "..") return support::Fail(Error::New("step file path " + shown + " leaves the engine directory"));
  for (int attempt = 0; attempt < 2; ++attempt) {
    Fd d(::openat(parent, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (d.fd >= 0) {
      if (create && ::fchmod(d.fd, mode) != 0) return support::Fail(sysError("chmod", shown, errno));
      return d;
    }
    int err = errno;
    if (!create) {
      if (err == ELOOP || err == ENOTDIR)
        return support::Fail(Error::New("step file directory " + shown + " is not a directory (a symbolic link?)"));
      return support::Fail(sysError("open", shown, err));
    }
    if (err == ELOOP || err == ENOTDIR) {
      if (::unlinkat(parent, part.c_str(), 0) != 0) return support::Fail(sysError("remove", shown, errno));
    } else if (err != ENOENT) {
      return support::Fail(sysError("open", shown, err));
    }
    if (::mkdirat(parent, part.c_str(), mode) != 0 && errno != EEXIST)
      return support::Fail(sysError("mkdir", shown, errno));
  }
  return support::Fail(Error::New("cannot open step file directory " + shown));
}

// The directory that holds `name` (relative to the engine directory) and
// the file's own last part.
support::Result<std::pair<Fd, std::string>> openParent(const localFile& file, bool create) {
  const std::string& root = file.root;
  const std::string& name = file.name;
  std::vector<std::string> parts = splitName(name);
  if (parts.empty()) return support::Fail(Error::New("empty step file name"));
  // The directory itself is the runner's own, never a link.
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0 && errno == ENOENT && create) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    if (ec) return support::Fail(Error::New("mkdir " + root + ": " + ec.message()));
    dir = Fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (dir.fd < 0 && (errno == ELOOP || errno == ENOTDIR))
    return support::Fail(Error::New("the engine directory " + root + " is not a directory (a symbolic link?)"));
  if (dir.fd < 0) return support::Fail(sysError("open", root, errno));
  std::string shown = root;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    shown += "/" + parts[i];
    auto next = openDirBelow(dir.fd, parts[i], shown, create, file.dirMode());
    if (!next) return support::Fail(next.error());
    dir = std::move(*next);
  }
  if (parts.back() == "..") return support::Fail(Error::New("step file path " + name + " leaves the engine directory"));
  return std::make_pair(std::move(dir), parts.back());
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

// Whether the file goes to the container's user, as a copy through the
// engine would give it. Only the superuser can give a file away; the mode
// lets everyone write anyway.
bool givenAway(const localFile& file) { return file.container && runnerUid() == 0; }

// Replaces the file `base` of the open directory `dir` (what stands in its
// place is removed, a link is not followed) by a new one holding `body`.
Error writeBelow(const Fd& dir, const std::string& base, const localFile& file, mode_t mode, const std::string& body) {
  std::string shown = file.root + "/" + file.name;
  if (::unlinkat(dir.fd, base.c_str(), 0) != 0 && errno != ENOENT) return sysError("remove", shown, errno);
  Fd f(::openat(dir.fd, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (f.fd < 0) return sysError("open", shown, errno);
  if (::fchmod(f.fd, mode) != 0) return sysError("chmod", shown, errno);
  if (givenAway(file)) (void)::fchown(f.fd, static_cast<uid_t>(file.uid), static_cast<gid_t>(file.gid));
  if (body.empty()) return {};
  support::FdWriter out(f.fd);
  auto w = out.Write(body);
  return w ? Error() : w.error();
}

// A stage's step file's name in the directory "workflow".
std::string baseName(uint64_t stage, const char* file) { return "stage" + std::to_string(stage) + "-" + file; }

// What stands where a step file is to be made, when it is not a regular
// file that may be replaced: a job put it there, and the stage gets no
// step files.
Error refuseInPlace(const Fd& dir, const std::string& base, const std::string& shown) {
  struct stat st {};
  if (::fstatat(dir.fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return sysError("stat", shown, errno);
  }
  const char* kind = S_ISREG(st.st_mode)    ? nullptr
                     : S_ISDIR(st.st_mode)  ? "a directory"
                     : S_ISLNK(st.st_mode)  ? "a symbolic link"
                     : S_ISFIFO(st.st_mode) ? "a FIFO"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                                            : "a device node";
  if (!kind) return {};
  return Error::New("cannot make the step file " + shown + ": " + kind +
                    " stands in its place, put there by an earlier step or a process it left running");
}

// Makes the stage's empty file `base` of `dir` as a new file: what stands
// at its name, when a regular file, is replaced (a job put it there, or an
// earlier run), else refused.
Error makeStageFile(const Fd& dir, const std::string& base, const localFile& file, mode_t mode) {
  const std::string shown = file.root + "/" + file.name;
  auto create = [&] {
    return Fd(::openat(dir.fd, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  };
  Fd f = create();
  if (f.fd < 0 && errno == EEXIST) {
    if (Error e = refuseInPlace(dir, base, shown)) return e;
    if (::unlinkat(dir.fd, base.c_str(), 0) != 0 && errno != ENOENT) return sysError("remove", shown, errno);
    f = create();
  }
  if (f.fd < 0) return sysError("open", shown, errno);
  if ((mode & ~creationMask()) != mode && ::fchmod(f.fd, mode) != 0) return sysError("chmod", shown, errno);
  if (givenAway(file)) (void)::fchown(f.fd, static_cast<uid_t>(file.uid), static_cast<gid_t>(file.gid));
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
  explicit openedFile(Fd fd) : fd_(std::move(fd)), in_(fd_.fd) {}
  support::Result<std::size_t> Read(char* buf, std::size_t size) override { return in_.Read(buf, size); }

 private:
  Fd fd_;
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

// None when the file does not exist. What a job left in the file's place
// is looked at through a descriptor that cannot read (a device node is
// never opened), and only a regular file is then opened, through that very
// descriptor: the name cannot be swapped between the look and the open.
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
  std::string shown = file.root + "/" + file.name;
  Fd path(::openat(dir.fd, base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (path.fd < 0) {
    if (errno == ENOENT) return std::unique_ptr<support::Reader>();
    return support::Fail(sysError("open", shown, errno));
  }
  struct stat st {};
  if (::fstat(path.fd, &st) != 0) return support::Fail(sysError("stat", shown, errno));
  if (S_ISLNK(st.st_mode)) return support::Fail(Error::New("step file " + shown + " is a symbolic link"));
  if (!S_ISREG(st.st_mode)) return support::Fail(Error::New("step file " + shown + " is not a regular file"));
  Fd f(::open(("/proc/self/fd/" + std::to_string(path.fd)).c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (f.fd < 0) return support::Fail(sysError("open", shown, errno));
  return std::unique_ptr<support::Reader>(std::make_unique<openedFile>(std::move(f)));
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
  const Fd& workflow = parent->first;
  for (const auto& f : stepFiles()) {
    auto file = localOf(env, name(stage, f.name));
    if (Error e = makeStageFile(workflow, baseName(stage, f.name), *file, file->container ? 0666 : 0600)) {
      *err = e;
      return stage;
    }
  }
  return stage;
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
