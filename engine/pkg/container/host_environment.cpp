#include "engine/pkg/container/host_environment.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/container/docker_client.h"
#include "engine/pkg/container/linux_container_environment.h"
#include "engine/pkg/container/parse_env_file.h"
#include "engine/pkg/filecollector/filecollector.h"
#include "engine/pkg/filecollector/paths.h"
#include "engine/pkg/filecollector/tar.h"
#include "engine/pkg/lookpath/lookpath.h"
#include "support/io/console.h"
#include "support/process/orphans.h"
#include "support/process/process.h"
#include "support/safefs/safefs.h"
#include "support/text/path.h"

namespace vellicor::container {

using common::Executor;
using support::Context;
using support::Error;

namespace {

namespace fc = filecollector;

// How long a leftover process has to end on SIGTERM before SIGKILL.
constexpr std::chrono::seconds kLeftoverGrace{3};
// How many descriptors of processes left in the commands' groups a job
// holds at most: four for each of 1,024 groups.
constexpr std::size_t kMaxHeldLeftovers = 1024 * support::process::GroupLeftovers::kHeld;
// How long the processes of the job's control group may take to end once
// killed.
constexpr std::chrono::seconds kGroupKillWait{10};

Executor nothing() {
  return Executor([](const Context&) { return Error(); });
}

// The step's variables, as the executable search reads them.
class localEnv final : public lookpath::Env {
 public:
  explicit localEnv(const EnvMap& env) : env_(env) {}
  std::string Getenv(std::string_view name) const override {
    auto it = env_.find(std::string(name));
    return it == env_.end() ? "" : it->second;
  }

 private:
  const EnvMap& env_;
};

class StringOut final : public support::Writer {
 public:
  explicit StringOut(std::string& s) : s_(s) {}
  support::Result<std::size_t> Write(std::string_view data) override {
    s_.append(data);
    return data.size();
  }

 private:
  std::string& s_;
};

// The architecture this runner was built for, in the platform's words.
std::string hostArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__i386__)
  return "386";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#else
  struct utsname u {};
  return ::uname(&u) == 0 ? u.machine : "";
#endif
}

// Writes the entry below `root`, its folders made as needed: no link below
// `root` is followed and nothing but a regular file is opened, so that
// what a job put in the place of a file or folder the engine writes is
// refused and the file it points at stays as it was.
Error writeFile(const support::safefs::Dir& root, const FileEntry& f) {
  const std::string name = fc::CleanPath(f.Name);
  if (name == ".." || name.starts_with("../"))
    return Error::New("refusing to write " + f.Name + " outside " + root.path());
  auto fd =
      support::safefs::OpenRegular(root, name, O_WRONLY | O_CREAT | O_TRUNC, static_cast<mode_t>(f.Mode & 07777), 0777);
  if (!fd) return fd.error();
  support::FdWriter out(fd->get());
  auto w = out.Write(f.Body);
  return w ? Error() : w.error();
}

// The regular file at `path` for reading; its folder is reached as the
// caller gave it, the file itself is never a link, FIFO, socket or device.
support::Result<std::unique_ptr<support::Reader>> openRegularFile(const std::string& path) {
  auto dir = support::safefs::OpenRoot(fc::DirPath(path));
  if (!dir) return support::Fail(dir.error());
  auto fd = support::safefs::OpenRegular(*dir, fc::BasePath(path), O_RDONLY);
  if (!fd) return support::Fail(fd.error());
  struct owned final : support::Reader {
    explicit owned(support::safefs::Fd f) : fd(std::move(f)), in(fd.get()) {}
    support::Result<std::size_t> Read(char* buf, std::size_t size) override { return in.Read(buf, size); }
    support::safefs::Fd fd;
    support::FdReader in;
  };
  return std::unique_ptr<support::Reader>(std::make_unique<owned>(std::move(*fd)));
}

fc::FileInfo infoOf(const fc::TarHeader& h) {
  uint32_t type = h.Type == fc::TarType::Symlink ? S_IFLNK : S_IFREG;
  return fc::FileInfo{fc::BasePath(h.Name), h.Size, type | (h.Mode & 07777), h.ModTime};
}

}  // namespace

std::vector<std::string> getEnvListFromMap(const EnvMap& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

support::Result<std::string> lookupPathHost(const std::string& cmd, const EnvMap& env, support::Writer* out) {
  localEnv lenv(env);
  auto found = lookpath::LookPath2(cmd, lenv);
  if (found) return *found;
  std::string text = "Cannot find: " + cmd + " in PATH";
  if (out) {
    if (auto w = out->Write(text + "\n"); !w)
      return support::Fail(Error::WithCause(text + ": " + w.error().Message(), w.error()));
  }
  return support::Fail(Error::New(text));
}

// The job has ended: what it still holds goes now, not with the last
// reference to this environment (a stage keeps its jobs' records to its
// end).
Executor HostEnvironment::Close() {
  return Executor([this](const Context&) -> Error {
    JobGroup.reset();
    CleanUp = nullptr;
    return {};
  });
}
Executor HostEnvironment::ConnectToNetwork(std::string) { return nothing(); }
Executor HostEnvironment::Create(std::vector<std::string>, std::vector<std::string>) { return nothing(); }
Executor HostEnvironment::Pull(bool) { return nothing(); }
Executor HostEnvironment::Start(bool) { return nothing(); }
Executor HostEnvironment::UpdateFromImageEnv(EnvMap*) { return nothing(); }

Executor HostEnvironment::Copy(std::string destPath, std::vector<FileEntry> files) {
  return Executor([destPath = std::move(destPath), files = std::move(files)](const Context&) -> Error {
    auto root = support::safefs::MakeRoot(destPath, 0777);
    if (!root) return root.error();
    for (const FileEntry& f : files) {
      if (Error e = writeFile(*root, f)) return e;
    }
    return {};
  });
}

Executor HostEnvironment::CopyDir(std::string destPath, std::string srcPath, bool useGitIgnore, CopyLeaveOut leaveOut) {
  return Executor([destPath = std::move(destPath), srcPath = std::move(srcPath), useGitIgnore,
                   leaveOut = std::move(leaveOut)](const Context& ctx) {
    auto logger = common::Logger(ctx);
    fc::CopyCollector cc;
    cc.DstDir = destPath;
    fc::FileCollector collector =
        fc::NewCopyDirCollector(srcPath, useGitIgnore, &cc, [&](const std::string& line) { logger.Debug(line); });
    collector.LeaveOut = leaveOut;
    return collector.Collect(ctx);
  });
}

Error HostEnvironment::CopyTarStream(const Context& ctx, std::string destPath, support::Reader& tarStream) {
  if (Error err = support::safefs::RemoveAllPath(destPath)) return err;
  if (auto made = support::safefs::MakeRoot(destPath, 0777); !made) return made.error();
  std::string root = fc::CleanPath(destPath);
  fc::CopyCollector cc;
  cc.DstDir = destPath;
  fc::TarReader tr(tarStream);
  while (true) {
    auto next = tr.Next();
    if (!next) return next.error();
    if (!*next) return {};
    const fc::TarHeader& h = **next;
    if (h.Type == fc::TarType::Directory) continue;
    if (ctx.Done()) return Error::New("CopyTarStream has been cancelled");
    std::string target = fc::CleanPath(root + "/" + h.Name);
    if (!support::text::PathBelow(root, target)) return Error::New("tar entry " + h.Name + " lies outside " + destPath);
    if (h.Type != fc::TarType::Regular && h.Type != fc::TarType::Symlink) {
      common::Logger(ctx).Debugf("Skipping tar entry %s: neither a file nor a symbolic link", h.Name);
      continue;
    }
    std::string rel = target.substr(root == "/" ? 1 : root.size() + 1);
    bool link = h.Type == fc::TarType::Symlink;
    if (Error e = cc.WriteFile(rel, infoOf(h), h.Linkname, link ? nullptr : &tr)) return e;
  }
}

support::Result<std::unique_ptr<support::Reader>> HostEnvironment::GetContainerArchive(const Context& ctx,
                                                                                       std::string srcPath) {
  std::string src = fc::CleanPath(srcPath);
  auto fi = fc::Lstat(src);
  if (!fi) return support::Fail(fi.error());
  std::string archive;
  StringOut out(archive);
  Error err;
  {
    fc::TarWriter tw(out);
    fc::TarCollector tc;
    tc.TarWriter = &tw;
    if (fi->IsDir()) {
      fc::FileCollector collector;
      collector.SrcPath = src;
      collector.SrcPrefix = src.ends_with('/') ? src : src + "/";
      collector.Fs = std::make_shared<fc::DefaultFs>();
      collector.Handler = &tc;
      err = collector.Collect(ctx);
    } else if (fi->IsSymlink()) {
      fc::DefaultFs fs;
      auto dir = support::safefs::OpenRoot(fc::DirPath(src));
      support::Result<std::string> target =
          dir ? fs.Readlink(fc::Place{&*dir, fc::BasePath(src)}, src) : support::Result<std::string>(support::Fail(dir.error()));
      err = target ? tc.WriteFile(fi->Name, *fi, *target, nullptr) : target.error();
    } else {
      // Only a regular file is read: a FIFO would never end.
      auto file = openRegularFile(src);
      err = file ? tc.WriteFile(fi->Name, *fi, "", file->get()) : file.error();
    }
    if (!err) err = tw.Close();
  }
  if (err) return support::Fail(err);
  return std::unique_ptr<support::Reader>(std::make_unique<support::StringReader>(std::move(archive)));
}

Error HostEnvironment::removeJobGroup() {
  if (!JobGroup) return {};
  Error err = JobGroup->End(kLeftoverGrace, kGroupKillWait);
  if (!err) err = JobGroup->Remove();
  JobGroup.reset();
  return err;
}

Executor HostEnvironment::Remove() {
  return Executor([this](const Context& ctx) -> Error {
    if (Error e = removeJobGroup()) common::Logger(ctx).Warnf("%v", e);
    if (CleanUp) CleanUp();
    return support::safefs::RemoveAllPath(Path);
  });
}

std::pair<std::shared_ptr<support::Writer>, std::shared_ptr<support::Writer>> HostEnvironment::ReplaceLogWriter(
    std::shared_ptr<support::Writer> stdoutWriter, std::shared_ptr<support::Writer>) {
  std::shared_ptr<support::Writer> old = std::move(StdOut);
  StdOut = std::move(stdoutWriter);
  return {old, old};
}

Executor HostEnvironment::UpdateFromEnv(std::string srcPath, EnvMap* env) {
  return parseEnvFile(this, std::move(srcPath), env);
}

Executor HostEnvironment::Exec(std::vector<std::string> command, EnvMap env, std::string user, std::string workdir) {
  return ExecWithCmdLine(std::move(command), "", std::move(env), std::move(user), std::move(workdir));
}

Executor HostEnvironment::ExecWithCmdLine(std::vector<std::string> command, std::string cmdline, EnvMap env,
                                          std::string, std::string workdir) {
  return Executor([this, command = std::move(command), cmdline = std::move(cmdline), env = std::move(env),
                   workdir = std::move(workdir)](const Context& ctx) -> Error {
    if (!cmdline.empty() && !common::Dryrun(ctx))
      return Error::New("exec: a raw command line is not supported on this platform");
    return Run(ctx, "", command, env, workdir);
  });
}

Error HostEnvironment::Run(const Context& ctx, const std::string& program, const std::vector<std::string>& command,
                           const EnvMap& env, const std::string& workdir) {
  // A dry run starts nothing on the runner machine.
  if (common::Dryrun(ctx)) return {};
  Error err = exec(ctx, command, env, workdir, program);
  if (err && ctx.Done()) return Error::WithCause("this step has been cancelled: " + err.Message(), err);
  return err;
}

Error HostEnvironment::exec(const Context& ctx, const std::vector<std::string>& command, const EnvMap& env,
                            const std::string& workdir, const std::string& found) {
  if (command.empty()) return Error::New("exec: no command");
  std::string dir = workdir.empty() ? Path : workdir[0] == '/' ? workdir : fc::JoinPath({Path, workdir});
  if (dir == Path) remakeWorkspace();
  std::shared_ptr<support::Writer> out = StdOut ? StdOut : support::StdoutWriter();
  auto program = found.empty() ? lookupPathHost(command[0], env, out.get()) : found;
  if (!program) return program.error();
  support::process::Command cmd;
  cmd.Path = *program;
  cmd.Args = command;
  cmd.Env = getEnvListFromMap(env);
  cmd.Dir = dir;
  cmd.Stdout = out.get();
  if (JobGroup) {
    // Nothing the command starts can leave the group. A step may have
    // frozen it: nothing would start in it then.
    if (Error e = JobGroup->Thaw()) common::Logger(ctx).Debugf("%v", e);
    cmd.Cgroup = JobGroup.get();
    Error err = support::process::Run(ctx, cmd);
    if (!err || !support::Is(err, support::process::GroupRefused) || ctx.Done()) return err;
    // A step killed the group through cgroup.kill, or removed it: the
    // group made afresh takes this command and the later ones.
    if (Error e = JobGroup->Renew(kGroupKillWait)) return Error::New(err.Message() + "; made afresh: " + e.Message());
    common::Logger(ctx).Infof("The job's control group %s took no process; made it afresh", JobGroup->Path());
    return support::process::Run(ctx, cmd);
  }
  if (!TrackingID.empty()) {
    // Without it a process that leaves its session would pass to init and
    // could no longer be found among the runner's descendants.
    if (Error e = support::process::BecomeSubreaper())
      common::Logger(ctx).Debugf("Background processes of this job may outlive it: %v", e);
    std::erase_if(*cmd.Env, [](const std::string& e) { return e.starts_with("OXA_TRACKING_ID="); });
    cmd.Env->push_back("OXA_TRACKING_ID=" + TrackingID);
  }
  // What the command leaves in its group is known by descriptors taken
  // while its group was surely its own: the group's id may pass to another
  // process later.
  cmd.Left = [this](support::process::GroupLeftovers left) {
    std::lock_guard lock(groupsMu_);
    std::erase_if(groups_, [](const support::process::GroupLeftovers& g) { return g.Ended(); });
    std::size_t held = left.Size();
    for (const auto& g : groups_) held += g.Size();
    // Past the bound the marked descendants' sweep alone ends them.
    if (held <= kMaxHeldLeftovers) groups_.push_back(std::move(left));
  };
  Error err = support::process::Run(ctx, cmd);
  return err;
}

// A step may empty runner.workspace, the workspace's own folder included:
// the next command gets the workspace again, empty, as a fresh job has it.
void HostEnvironment::remakeWorkspace() {
  if (::mkdir(Path.c_str(), 0700) == 0 || errno != ENOENT) return;
  const std::string parent = fc::DirPath(Path);
  if (::mkdir(parent.c_str(), 0700) == 0) (void)::mkdir(Path.c_str(), 0700);
}

HostEnvironment::Leftovers HostEnvironment::EndLeftoverProcesses() {
  Leftovers ended;
  if (JobGroup) {
    auto left = JobGroup->LeaveIfHeld();
    if (!left) {
      ended.RunnerHeld = left.error();
      return ended;
    }
    if (*left) {
      ended.RunnerMovedOut = "A step moved the runner itself (pid " + std::to_string(::getpid()) +
                             ") into the job's control group " + JobGroup->Path() +
                             "; it was moved out before the group's processes were ended";
    }
    ended.Processes = JobGroup->Processes();
    ended.Err = JobGroup->End(kLeftoverGrace, kGroupKillWait);
    if (ended.Err) {
      ended.Living = JobGroup->Processes();
      std::erase_if(ended.Processes,
                    [&](int pid) { return std::ranges::find(ended.Living, pid) != ended.Living.end(); });
    }
    // Orphans that came to this process as their reaper.
    support::process::ReapOrphans();
    return ended;
  }
  std::vector<support::process::GroupLeftovers> groups;
  {
    std::lock_guard lock(groupsMu_);
    groups.swap(groups_);
  }
  for (auto& group : groups) {
    if (group.Kill() > 0) ended.Groups.push_back(group.Group());
  }
  if (!TrackingID.empty()) {
    auto marked = support::process::EndMarkedDescendants("OXA_TRACKING_ID=" + TrackingID, kLeftoverGrace);
    ended.Processes = std::move(marked.Ended);
    ended.Living = std::move(marked.Living);
    // A group that still holds one of them has not ended.
    for (int pid : ended.Living) std::erase(ended.Groups, static_cast<int>(::getpgid(pid)));
  } else {
    support::process::ReapOrphans();
  }
  return ended;
}

std::string HostEnvironment::ToContainerPath(std::string path) {
  auto rel = fc::RelPath(Workdir, path);
  if (!rel) return fc::CleanPath(Path);
  if (fc::CleanPath(Workdir) == fc::CleanPath(path)) return Path;
  return path;
}

std::string HostEnvironment::DefaultPathVariable() {
  const char* v = std::getenv("PATH");
  return v ? v : "";
}

std::string HostEnvironment::JoinPathVariable(const std::vector<std::string>& paths) {
  return JoinPathList(paths, ':');
}

support::Value::Object HostEnvironment::GetRunnerContext(const Context&) {
  return support::Value::Object{{"os", "Linux"},
                                {"arch", RunnerArchOf(hostArch())},
                                {"temp", TmpDir},
                                {"tool_cache", ToolCache},
                                // The job's own folder that holds its workspace, as GitHub gives it.
                                {"workspace", support::text::DirPath(Path)}};
}

}  // namespace vellicor::container
