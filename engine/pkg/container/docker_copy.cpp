// Moving files in and out of the container of a containerReference: every
// transfer is a tar stream that the engine extracts at, or reads from, a
// container path.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/container/docker_client.h"
#include "engine/pkg/container/docker_run.h"
#include "engine/pkg/container/parse_env_file.h"
#include "engine/pkg/filecollector/filecollector.h"
#include "engine/pkg/filecollector/tar.h"
#include "support/gofmt/gofmt.h"

namespace vellicor::container {

namespace docker = support::docker;
namespace fc = filecollector;
using common::Executor;
using support::Context;
using support::Error;
using support::gofmt::Errorf;

namespace {

// Entries keep the owners their headers name.
constexpr docker::CopyToContainerOptions kCopyOptions{.AllowOverwriteDirWithFile = false, .CopyUIDGID = false};

// Collects a whole tar archive in memory, so it can be handed to the engine as one string reader.
class stringSink final : public support::Writer {
 public:
  support::Result<std::size_t> Write(std::string_view data) override {
    s.append(data);
    return data.size();
  }
  std::string s;
};

// Reads a tar archive back from a descriptor. It does not own the descriptor and never closes it.
class fdReader final : public support::Reader {
 public:
  explicit fdReader(int fd) : fd_(fd) {}
  // A read that is interrupted by a signal is retried. A return of 0 passes end of file on to the
  // caller.
  support::Result<std::size_t> Read(char* buf, std::size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return support::Fail(Error::New("read tar archive: " + support::ErrnoText(errno)));
    }
  }

 private:
  int fd_;
};

// Hands the environment-file reader a stream that is already open.
class openedArchive final : public Container {
 public:
  explicit openedArchive(std::unique_ptr<support::Reader> stream) : stream_(std::move(stream)) {}
  // The stream can be taken only once; every later call fails with "archive already read".
  support::Result<std::unique_ptr<support::Reader>> GetContainerArchive(const Context&, std::string) override {
    if (!stream_) return support::Fail(Error::New("archive already read"));
    return std::move(stream_);
  }
  Executor Close() override { return unsupported(); }
  Executor ConnectToNetwork(std::string) override { return unsupported(); }
  Executor Copy(std::string, std::vector<FileEntry>) override { return unsupported(); }
  Executor CopyDir(std::string, std::string, bool, CopyLeaveOut = {}) override { return unsupported(); }
  Error CopyTarStream(const Context&, std::string, support::Reader&) override { return Error::New("unsupported"); }
  Executor Create(std::vector<std::string>, std::vector<std::string>) override { return unsupported(); }
  Executor Exec(std::vector<std::string>, EnvMap, std::string, std::string) override { return unsupported(); }
  Executor Pull(bool) override { return unsupported(); }
  Executor Remove() override { return unsupported(); }
  // Gives back an empty pair of writers, since there are no log writers to replace.
  std::pair<std::shared_ptr<support::Writer>, std::shared_ptr<support::Writer>> ReplaceLogWriter(
      std::shared_ptr<support::Writer>, std::shared_ptr<support::Writer>) override {
    return {};
  }
  Executor Start(bool) override { return unsupported(); }
  Executor UpdateFromEnv(std::string, EnvMap*) override { return unsupported(); }
  Executor UpdateFromImageEnv(EnvMap*) override { return unsupported(); }

 private:
  // Every method other than GetContainerArchive fails with "unsupported", so parseEnvFile can only
  // read the archive through this object.
  static Executor unsupported() { return common::NewErrorExecutor(Error::New("unsupported")); }
  std::unique_ptr<support::Reader> stream_;
};

// The engine's answer for a path that is not there (as opposed to a
// container that is not there).
bool isMissingPath(const Error& err) {
  // The engine gives "not found" both for a missing container and for a missing path; only the
  // second is treated as a missing file.
  return docker::IsErrNotFound(err) && err.Message().find("No such container") == std::string::npos;
}

}  // namespace

// Connects first, then looks up the container. find may leave id empty when no container has the
// name.
Error containerReference::ready(const Context& ctx) {
  if (Error e = connect(ctx)) return e;
  return find(ctx);
}

Error containerReference::needContainer(const Context& ctx) {
  if (Error e = ready(ctx)) return e;
  // Unlike ready, this turns an empty id into an error that names the container.
  if (id.empty()) return Errorf("no such container: %s", input->Name);
  return {};
}

// Under Dryrun the executor does nothing, and even the container lookup is skipped.
Executor containerReference::Copy(std::string destPath, std::vector<FileEntry> files) {
  return Executor([this, destPath = std::move(destPath), files = std::move(files)](const Context& ctx) -> Error {
           if (Error e = needContainer(ctx)) return e;
           return copyContent(ctx, destPath, files);
         })
      .IfNot(common::Conditional(common::Dryrun));
}

Error containerReference::copyContent(const Context& ctx, const std::string& destPath,
                                      const std::vector<FileEntry>& files) {
  auto logger = common::Logger(ctx);
  // The archive is built fully in memory, so its size grows with the total size of the file
  // bodies.
  stringSink archive;
  {
    // The inner scope finishes the TarWriter before archive.s is moved out, so the archive is
    // complete when it is read.
    fc::TarWriter tw(archive);
    for (const FileEntry& f : files) {
      logger.Debugf("Writing entry to tarball %s len:%d", f.Name, f.Body.size());
      fc::TarHeader h;
      h.Name = f.Name;
      h.Mode = static_cast<uint32_t>(f.Mode);
      h.Size = static_cast<int64_t>(f.Body.size());
      // Every entry gets the container's UID and GID; kCopyOptions makes the engine keep these
      // owners.
      h.Uid = UID;
      h.Gid = GID;
      if (Error e = tw.WriteHeader(h)) return e;
      if (Error e = tw.Write(f.Body)) return e;
    }
    if (Error e = tw.Close()) return e;
  }
  logger.Debugf("Extracting content to '%s'", destPath);
  support::StringReader in(std::move(archive.s));
  // The entries' names are extracted relative to destPath.
  if (Error e = cli->CopyToContainer(ctx, id, destPath, in, kCopyOptions))
    return Errorf("failed to copy content to container: %w", e);
  return {};
}

Executor containerReference::CopyDir(std::string destPath, std::string srcPath, bool useGitIgnore,
                                     CopyLeaveOut leaveOut) {
  return Executor([this, destPath = std::move(destPath), srcPath = std::move(srcPath), useGitIgnore,
                   leaveOut = std::move(leaveOut)](const Context& ctx) -> Error {
           // The copy is logged before the container is checked, so a failed lookup still shows
           // which copy was tried.
           common::Logger(ctx).Infof("%sdocker cp src=%s dst=%s", DockerLogPrefix, srcPath, destPath);
           if (Error e = needContainer(ctx)) return e;
           if (Error e = copyDir(ctx, destPath, srcPath, useGitIgnore, leaveOut)) return e;
           // Runs only after a successful copy. Any failure it has is not returned from this step.
           fixOwnership(ctx, destPath);
           return {};
         })
      .IfNot(common::Conditional(common::Dryrun));
}

Error containerReference::copyDir(const Context& ctx, const std::string& destPath, const std::string& srcPath,
                                  bool useGitIgnore, const CopyLeaveOut& leaveOut) {
  auto logger = common::Logger(ctx);
  // Must be absolute: the leading '/' is stripped for DstDir, and the archive is extracted at "/".
  if (!destPath.starts_with('/')) return Errorf("copy destination %q is not an absolute path", destPath);

  // Closed and deleted on every way out.
  struct tempArchive {
    std::string name;
    int fd = -1;
    const support::log::Entry& logger;
    // Only a file that was really created (fd >= 0) is closed and unlinked. Failures are logged,
    // not returned, because this runs on every way out.
    ~tempArchive() {
      if (fd < 0) return;
      if (::close(fd) != 0) logger.Errorf("%s", support::PathError("close", name, errno).Message());
      if (::unlink(name.c_str()) != 0) logger.Errorf("%s", support::PathError("remove", name, errno).Message());
    }
  } tmp{(std::filesystem::temp_directory_path() / "oxaXXXXXX").string(), -1, logger};
  // mkostemp replaces the trailing XXXXXX in tmp.name in place, so the destructor later removes
  // the real file name.
  tmp.fd = ::mkostemp(tmp.name.data(), O_CLOEXEC);
  if (tmp.fd < 0) return support::PathError("create temporary file", tmp.name, errno);
  const int fd = tmp.fd;
  const std::string& name = tmp.name;
  logger.Debugf("Writing tarball %s from %s", name, srcPath);

  support::FdWriter file(fd);
  fc::TarWriter tw(file);
  fc::TarCollector tc;
  tc.TarWriter = &tw;
  tc.UID = UID;
  tc.GID = GID;
  // Entries are named under destPath without its leading '/'. For example, "/work/src" gives
  // "work/src/...", which is then extracted at "/".
  tc.DstDir = destPath.substr(1);
  fc::FileCollector collector =
      fc::NewCopyDirCollector(srcPath, useGitIgnore, &tc, [&](const std::string& line) { logger.Debug(line); });
  collector.LeaveOut = leaveOut;
  // On failure the partial archive is thrown away by tmp's destructor.
  if (Error e = collector.Collect(ctx)) return e;
  if (Error e = tw.Close()) return e;
  logger.Debugf("Extracting content from '%s' to '%s'", name, destPath);

  // The archive was written through this same descriptor, so it is rewound before being streamed
  // to the engine.
  if (::lseek(fd, 0, SEEK_SET) < 0)
    return Errorf("failed to seek tar archive: %w", support::PathError("seek", name, errno));
  fdReader in(fd);
  // The stream is read straight from the file, so the archive is never held in memory as a whole.
  if (Error e = cli->CopyToContainer(ctx, id, "/", in, kCopyOptions))
    return Errorf("failed to copy content to container: %w", e);
  return {};
}

// Two extractions: a one-entry archive first creates destPath as a 0777 directory from "/", then
// the caller's stream is extracted into it.
Error containerReference::CopyTarStream(const Context& ctx, std::string destPath, support::Reader& tarStream) {
  if (Error e = needContainer(ctx)) return e;
  stringSink mkdir;
  {
    fc::TarWriter tw(mkdir);
    fc::TarHeader h;
    h.Name = destPath;
    h.Mode = 0777;
    h.Type = fc::TarType::Directory;
    // Each step runs only if the one before it succeeded, so either failure gives the same
    // message.
    Error err = tw.WriteHeader(h);
    if (!err) err = tw.Close();
    if (err) return Errorf("failed to mkdir to copy content to container: %w", err);
  }
  support::StringReader dir(std::move(mkdir.s));
  if (Error e = cli->CopyToContainer(ctx, id, "/", dir, kCopyOptions))
    return Errorf("failed to mkdir to copy content to container: %w", e);
  // The caller's stream is read to its end by the engine here; it cannot be read again if this
  // fails.
  if (Error e = cli->CopyToContainer(ctx, id, destPath, tarStream, kCopyOptions))
    return Errorf("failed to copy content to container: %w", e);
  fixOwnership(ctx, destPath);
  return {};
}

support::Result<std::unique_ptr<support::Reader>> containerReference::GetContainerArchive(const Context& ctx,
                                                                                          std::string srcPath) {
  // Dryrun is refused with an error, not skipped, since the caller needs a stream to read.
  if (common::Dryrun(ctx)) return support::Fail(Error::New("DRYRUN is not supported in GetContainerArchive"));
  if (Error e = needContainer(ctx)) return support::Fail(e);
  auto archive = cli->CopyFromContainer(ctx, id, srcPath);
  if (!archive) {
    // A path that is not there reads as a missing file, as on the host.
    Error err = archive.error();
    // The error keeps the engine's message but gets support::NotExist as its cause, so it can be
    // checked like a missing host file.
    if (isMissingPath(err)) err = Error::WithCause(err.Message(), err, &support::NotExist);
    return support::Fail(err);
  }
  // The caller owns the returned stream.
  return std::unique_ptr<support::Reader>(std::move(archive->first));
}

// The map is updated in place through env. It must outlive the executor, which keeps only the
// pointer.
Executor containerReference::UpdateFromEnv(std::string srcPath, EnvMap* env) {
  return Executor([this, srcPath = std::move(srcPath), env](const Context& ctx) -> Error {
           if (Error e = needContainer(ctx)) return e;
           return updateFromEnv(ctx, srcPath, env);
         })
      .IfNot(common::Conditional(common::Dryrun));
}

Error containerReference::updateFromEnv(const Context& ctx, const std::string& srcPath, EnvMap* env) {
  auto archive = GetContainerArchive(ctx, srcPath);
  if (!archive) {
    // A step that wrote no file.
    if (isMissingPath(archive.error())) return {};
    return Errorf("read env file %s: %w", srcPath, archive.error());
  }
  openedArchive opened(std::move(*archive));
  // parseEnvFile reads the file through openedArchive's single stream.
  return parseEnvFile(&opened, srcPath, env)(ctx);
}

// Only ready is needed, not needContainer: the image's environment is read from the image, even
// when no container exists yet.
Executor containerReference::UpdateFromImageEnv(EnvMap* env) {
  return Executor([this, env](const Context& ctx) -> Error {
           if (Error e = ready(ctx)) return e;
           return updateFromImageEnv(ctx, env);
         })
      .IfNot(common::Conditional(common::Dryrun));
}

Error containerReference::updateFromImageEnv(const Context& ctx, EnvMap* env) {
  auto logger = common::Logger(ctx);
  auto image = cli->ImageInspectWithRaw(ctx, input->Image);
  if (!image) {
    Error err = Errorf("inspect image: %w", image.error());
    logger.Errorf("%v", err);
    return err;
  }
  for (const std::string& entry : image->Env) {
    auto eq = entry.find('=');
    // Entries with no '=' are skipped; only the first '=' splits, so "A=b=c" sets A to "b=c".
    if (eq == std::string::npos) continue;
    std::string name = entry.substr(0, eq), value = entry.substr(eq + 1);
    // PATH is appended to, not replaced. For example, a PATH of "/a" and an image PATH of "/b"
    // give "/a:/b".
    if (name == "PATH") {
      auto it = env->find("PATH");
      (*env)["PATH"] = it != env->end() ? it->second + ":" + value : value;
    } else {
      // try_emplace keeps any value already in env, so the caller's values win over the image's.
      env->try_emplace(name, std::move(value));
    }
  }
  return {};
}

}  // namespace vellicor::container
