#include "engine/pkg/container/docker_run.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/pkg/common/context_values.h"
#include "engine/pkg/common/line_writer.h"
#include "engine/pkg/container/docker_client.h"
#include "engine/pkg/container/docker_merge.h"
#include "engine/pkg/container/docker_pull.h"
#include "engine/pkg/container/docker_types.h"
#include "support/gofmt/gofmt.h"
#include "support/io/console.h"
#include "support/text/path.h"

namespace vellicor::container {

namespace docker = support::docker;
using common::Executor;
using support::Context;
using support::Error;
using support::gofmt::Errorf;

namespace {

// How long the output of an attached container may trail its exit.
constexpr auto kOutputDrain = std::chrono::seconds(10);
// The variable whose value marks the processes of one command run in the
// container, and how long ending them may take once the command was cut.
constexpr const char* kExecMarkVariable = "VELLICOR_EXEC_MARK";
constexpr auto kExecEndTime = std::chrono::seconds(30);

template <class F>
class scopeExit {
 public:
  explicit scopeExit(F f) : f_(std::move(f)) {}
  ~scopeExit() { f_(); }
  scopeExit(const scopeExit&) = delete;
  scopeExit& operator=(const scopeExit&) = delete;

 private:
  F f_;
};

// A writer that remembers whether a write failed, so that a failed copy can
// tell a writer's failure from the stream's.
class watchedWriter final : public support::Writer {
 public:
  explicit watchedWriter(support::Writer& w) : w_(w) {}
  support::Result<std::size_t> Write(std::string_view data) override {
    auto n = w_.Write(data);
    if (!n) failed = true;
    return n;
  }
  bool failed = false;

 private:
  support::Writer& w_;
};

// Copies an attached stream to the output writers on a thread of its own:
// unchanged from a terminal, else split by the stream framing.
class outputCopy {
 public:
  outputCopy(docker::HijackedConn& conn, bool tty, std::shared_ptr<support::Writer> out,
             std::shared_ptr<support::Writer> err)
      : thread_([this, &conn, tty, out = std::move(out), err = std::move(err)] { run(conn, tty, *out, *err); }) {}
  ~outputCopy() { Join(); }
  outputCopy(const outputCopy&) = delete;
  outputCopy& operator=(const outputCopy&) = delete;

  // Waits for the end of the stream or of the context; true at the end of
  // the stream.
  bool WaitUntil(const Context& ctx) {
    bool ended = false;
    auto reg = ctx.OnCancel([this, &ended] {
      std::lock_guard lock(mu_);
      ended = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_ || ended; });
    bool done = done_;
    lock.unlock();
    reg.Reset();
    return done;
  }
  bool WaitFor(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return done_; });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  // The copy's failure; valid once the stream has ended.
  Error Result() {
    std::lock_guard lock(mu_);
    return err_;
  }
  // Whether the failure was the stream's (cut, reset, ended inside a
  // frame) rather than a writer's.
  bool StreamFailed() {
    std::lock_guard lock(mu_);
    return streamFailed_;
  }

 private:
  void run(docker::HijackedConn& conn, bool tty, support::Writer& outW, support::Writer& errW) {
    Error err;
    watchedWriter out(outW), errOut(errW);
    try {
      if (tty) {
        if (auto n = support::Copy(out, conn); !n) err = n.error();
      } else if (auto n = docker::StdCopy(&out, &errOut, conn); !n) {
        err = n.error();
      }
    } catch (const std::exception& e) {
      err = Error::New(std::string("copy of container output: ") + e.what());
    } catch (...) {
      err = Error::New("copy of container output: unknown failure");
    }
    // Each stream is output of its own: an unfinished last line is handed
    // on now, not glued to the next command's first.
    flushLines(outW);
    if (&errW != &outW) flushLines(errW);
    std::lock_guard lock(mu_);
    err_ = err;
    streamFailed_ = err && !out.failed && !errOut.failed;
    done_ = true;
    cv_.notify_all();
  }

  static void flushLines(support::Writer& w) {
    if (auto* lines = dynamic_cast<common::LineWriter*>(&w)) lines->Flush();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Error err_;
  bool streamFailed_ = false;
  std::thread thread_;
};

// The writers output goes to: the input's, else the process's own.
std::pair<std::shared_ptr<support::Writer>, std::shared_ptr<support::Writer>> outputWriters(
    const NewContainerInput& input) {
  auto out = input.Stdout ? input.Stdout : support::StdoutWriter();
  auto err = input.Stderr ? input.Stderr : support::StderrWriter();
  return {out, err};
}

// A version text of one to three numbers ("1.41", "v1.41.0"); none when it
// is no such text.
std::optional<std::array<long, 3>> parseVersion(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  std::array<long, 3> parts{0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    auto dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    if (part.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    if (dot == std::string_view::npos) return parts;
    v.remove_prefix(dot + 1);
  }
  return std::nullopt;
}

bool versionAtLeast(const std::array<long, 3>& v, long major, long minor) {
  return v[0] != major ? v[0] > major : v[1] >= minor;
}

// Whether the engine takes a platform with a create request. The client
// asks the engine's version once and keeps it.
bool supportsPlatform(const Context& ctx, docker::Client& cli) {
  auto logger = common::Logger(ctx);
  auto version = cli.ServerAPIVersion(ctx);
  if (!version) {
    logger.Errorf("Failed to get Docker API Version: %s", version.error().Message());
    return false;
  }
  auto v = parseVersion(*version);
  if (!v) {
    logger.Errorf("Failed to unmarshal Docker Version: %s", "invalid version " + *version);
    return false;
  }
  return versionAtLeast(*v, 1, 41);
}

// The number of the field `key` ("uid=") in the output of `id`
// ("uid=1001(runner) gid=0(root) groups=0(root)"), when it fits 32 bits.
std::optional<int64_t> idField(const std::string& text, std::string_view key) {
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    if (at != 0 && text[at - 1] != ' ') continue;  // "euid=" is another field
    std::size_t begin = at + key.size();
    std::size_t end = begin;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    int32_t value = 0;
    auto [stop, ec] = std::from_chars(text.data() + begin, text.data() + end, value);
    if (end == begin || ec != std::errc() || stop != text.data() + end) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

constexpr const char* kNotFoundHelp = "https://docs.docker.com/engine/containers/run/#exit-status";

}  // namespace

bool useTerminal() {
  const char* noraw = std::getenv("NORAW");
  return ::isatty(STDOUT_FILENO) == 1 && (noraw == nullptr || *noraw == '\0');
}

bool isUserDefinedNetwork(const std::string& mode) {
  return !(mode.empty() || mode == "default" || mode == "bridge" || mode == "host" || mode == "none" ||
           mode.starts_with("container:"));
}

std::unique_ptr<containerReference> NewContainer(std::shared_ptr<NewContainerInput> input) {
  return std::make_unique<containerReference>(std::move(input));
}

containerReference::containerReference(std::shared_ptr<NewContainerInput> in)
    : input(in ? std::move(in) : std::make_shared<NewContainerInput>()) {}

// A directory still there is then left to the sweep of a later start: its
// lock goes with workflowDirLock_.
containerReference::~containerReference() = default;

Error containerReference::connect(const Context& ctx) {
  if (cli) return {};
  auto c = GetDockerClient(ctx);
  if (!c) return c.error();
  cli = std::move(*c);
  return {};
}

Error containerReference::find(const Context& ctx) {
  if (!id.empty()) return {};
  // The name filter matches parts of names; the exact name decides.
  auto list = cli->ContainerList(ctx, {{"name", {input->Name}}}, true);
  if (!list) return Errorf("failed to list containers: %w", list.error());
  std::string wanted = "/" + input->Name;
  for (const auto& c : *list) {
    for (const auto& name : c.Names) {
      if (name == wanted) {
        id = c.ID;
        return {};
      }
    }
  }
  return {};
}

Executor containerReference::Create(std::vector<std::string> capAdd, std::vector<std::string> capDrop) {
  return common::NewPipelineExecutor(
      {common::NewInfoExecutor("%sdocker create image=%s platform=%s entrypoint=%+q cmd=%+q network=%+q",
                               DockerLogPrefix, input->Image, input->Platform, input->Entrypoint, input->Cmd,
                               input->NetworkMode),
       Executor([this, capAdd = std::move(capAdd), capDrop = std::move(capDrop)](const Context& ctx) -> Error {
         if (Error e = ready(ctx)) return e;
         return create(ctx, capAdd, capDrop);
       }).IfNot(common::Conditional(common::Dryrun))});
}

Error containerReference::create(const Context& ctx, const std::vector<std::string>& capAdd,
                                 const std::vector<std::string>& capDrop) {
  if (!id.empty()) return {};
  auto logger = common::Logger(ctx);
  const NewContainerInput& in = *input;

  ContainerConfig config;
  config.Image = in.Image;
  config.WorkingDir = in.WorkingDir;
  config.Env = in.Env;
  config.ExposedPorts = in.ExposedPorts;
  config.Tty = useTerminal();
  if (!in.Cmd.empty()) config.Cmd = in.Cmd;
  if (!in.Entrypoint.empty()) config.Entrypoint = in.Entrypoint;

  std::vector<Mount> mounts;
  for (const auto& [name, path] : in.Mounts) {
    Mount m;
    m.Type = "volume";
    m.Source = name;
    m.Target = path;
    if (in.OwnVolumes.contains(name) && !in.Labels.empty()) m.VolumeOptions.emplace().Labels = in.Labels;
    mounts.push_back(std::move(m));
  }

  std::string platform;
  if (supportsPlatform(ctx, *cli) && !in.Platform.empty()) {
    auto slash = in.Platform.find('/');
    if (slash == std::string::npos) return Errorf("incorrect container platform option '%s'", in.Platform);
    platform = in.Platform;
  }

  HostConfig hostConfig;
  hostConfig.CapAdd = capAdd;
  hostConfig.CapDrop = capDrop;
  hostConfig.Binds = in.Binds;
  hostConfig.Mounts = std::move(mounts);
  hostConfig.NetworkMode = in.NetworkMode;
  hostConfig.Privileged = in.Privileged;
  hostConfig.UsernsMode = in.UsernsMode;
  hostConfig.PortBindings = in.PortBindings;
  hostConfig.AutoRemove = in.AutoRemove;

  if (Error e = mergeContainerConfigs(ctx, in, config, hostConfig)) return e;
  bindPlacement place;
  place.engineElsewhere = !EngineMayShareFiles(ctx);
  sanitizeConfig(ctx, in, config, hostConfig, &place);
  // The options may add labels, but not take the container from its run.
  for (const auto& [k, v] : in.Labels) config.Labels[k] = v;

  NetworkingConfig networking;
  if (isUserDefinedNetwork(hostConfig.NetworkMode) && !in.NetworkAliases.empty())
    networking.EndpointsConfig[hostConfig.NetworkMode].Aliases = in.NetworkAliases;

  if (Error e = makeWorkflowDir(ctx)) return e;
  auto created = cli->ContainerCreate(ctx, ContainerCreateBody(config, hostConfig, networking), in.Name, platform);
  if (!created) return Errorf("failed to create container: '%w'", created.error());
  heldBinds_ = std::move(place.held);
  logger.Debugf("Created container name=%s id=%v from image %v (platform: %s)", in.Name, created->ID, in.Image,
                in.Platform);
  logger.Debugf("ENV ==> %v", in.Env);
  id = created->ID;
  return {};
}

Executor containerReference::Start(bool attach) {
  return common::NewPipelineExecutor(
      {common::NewInfoExecutor("%sdocker run image=%s platform=%s entrypoint=%+q cmd=%+q network=%+q", DockerLogPrefix,
                               input->Image, input->Platform, input->Entrypoint, input->Cmd, input->NetworkMode),
       Executor([this, attach](const Context& ctx) -> Error {
         if (Error e = ready(ctx)) return e;
         return start(ctx, attach);
       }).IfNot(common::Conditional(common::Dryrun))});
}

Error containerReference::start(const Context& ctx, bool attach) {
  auto logger = common::Logger(ctx);
  // The attached stream lives on a context of its own so that it can be
  // cut when the copy has to stop, and is cut on every way out.
  auto [connCtx, cutStream] = support::WithCancel(support::WithoutCancel(ctx));
  std::unique_ptr<docker::HijackedConn> conn;
  std::optional<outputCopy> copy;
  scopeExit stopCopy([&, cut = cutStream] {
    if (copy) {
      cut();
      copy->Join();
    }
  });

  if (attach) {
    docker::AttachOptions options;
    options.Stream = true;
    options.Stdin = false;
    options.Stdout = true;
    options.Stderr = true;
    options.Logs = false;
    auto attached = cli->ContainerAttach(connCtx, id, options);
    if (!attached) return Errorf("failed to attach to container: %w", attached.error());
    conn = std::move(*attached);
    auto [out, err] = outputWriters(*input);
    copy.emplace(*conn, useTerminal(), std::move(out), std::move(err));
  }

  // The wait is registered before the start: a container that stops (and
  // is removed) quickly cannot end unseen.
  std::unique_ptr<docker::ReadCloser> waiter;
  if (attach) {
    auto v = parseVersion(cli->ClientVersion());
    if (v && versionAtLeast(*v, 1, 30)) {
      auto w = cli->ContainerWaitRegister(ctx, id, "next-exit");
      if (!w) return Errorf("failed to wait for container: %w", w.error());
      waiter = std::move(*w);
    }
  }

  logger.Debugf("Starting container: %v", id);
  if (Error e = cli->ContainerStart(ctx, id)) return Errorf("failed to start container: %w", e);
  logger.Debugf("Started container: %v", id);

  if (attach) {
    auto res = waiter ? docker::Client::ContainerWaitResult(*waiter) : cli->ContainerWait(ctx, id, "not-running");
    int64_t status = 0;
    if (!res) {
      if (!docker::IsErrNotFound(res.error())) return Errorf("failed to wait for container: %w", res.error());
      logger.Debugf("Container %v is already removed", id);
    } else if (!res->Error.empty()) {
      return Errorf("failed to wait for container: %w", Error::New(res->Error));
    } else {
      status = res->StatusCode;
    }
    // The last output may trail the exit a little; an output stream that
    // stays open (a child holding it) is cut.
    if (!copy->WaitFor(kOutputDrain)) {
      logger.Debugf("Output of container %v still open after its exit; closing it", id);
      cutStream();
    }
    copy->Join();
    if (Error e = copy->Result(); e && !connCtx.Done()) logger.Errorf("failed to copy container output: %v", e);
    copy.reset();
    logger.Debugf("Return status: %v", status);
    if (status != 0) return Errorf("exit with `FAILURE`: %v", status);
  }

  readIDs(ctx);
  fixOwnership(ctx, input->WorkingDir);
  checkWorkflowDir(ctx);
  return {};
}

std::optional<std::string> containerReference::execOutput(const Context& ctx, std::vector<std::string> command) {
  docker::ExecConfig config;
  config.Cmd = std::move(command);
  config.Tty = false;
  config.AttachStdout = true;
  config.AttachStderr = true;
  auto execID = cli->ContainerExecCreate(ctx, id, config);
  if (!execID) return std::nullopt;
  auto conn = cli->ContainerExecAttach(ctx, *execID, false);
  if (!conn) return std::nullopt;
  support::StringWriter text;
  if (!docker::StdCopy(&text, nullptr, **conn)) return std::nullopt;
  return text.str();
}

void containerReference::readIDs(const Context& ctx) {
  auto text = execOutput(ctx, {"id"});
  if (!text) return;
  if (auto uid = idField(*text, "uid=")) UID = *uid;
  if (auto gid = idField(*text, "gid=")) GID = *gid;
}

void containerReference::fixOwnership(const Context& ctx, const std::string& path) {
  if (UID == 0 && GID == 0) return;
  std::string owner = support::gofmt::Sprintf("%d:%d", UID, GID);
  (void)Exec({"chown", "-R", owner, path}, {}, "0", "")(ctx);
}

Executor containerReference::Exec(std::vector<std::string> command, EnvMap env, std::string user, std::string workdir) {
  return Executor([this, command = std::move(command), env = std::move(env), user = std::move(user),
                   workdir = std::move(workdir)](const Context& ctx) -> Error {
           std::string joined;
           for (const auto& c : command) joined += (joined.empty() ? "" : " ") + c;
           common::Logger(ctx).Infof("%sdocker exec cmd=[%s] user=%s workdir=%s", DockerLogPrefix, joined, user,
                                     workdir);
           if (Error e = ready(ctx)) return e;
           return exec(ctx, command, env, user, workdir);
         })
      .IfNot(common::Conditional(common::Dryrun));
}

Error containerReference::exec(const Context& ctx, std::vector<std::string> command, const EnvMap& env,
                               const std::string& user, const std::string& workdir) {
  auto logger = common::Logger(ctx);
  logger.Debugf("Exec command '%s'", command);
  bool tty = useTerminal();

  std::vector<std::string> envList;
  envList.reserve(env.size());
  for (const auto& [k, v] : env) envList.push_back(k + "=" + v);

  std::string wd = workdir.empty()             ? input->WorkingDir
                   : !workdir.starts_with('/') ? input->WorkingDir + "/" + workdir
                                               : workdir;
  logger.Debugf("Working directory '%s'", wd);

  docker::ExecConfig config;
  config.User = user;
  config.Tty = tty;
  config.AttachStdin = false;
  config.AttachStdout = true;
  config.AttachStderr = true;
  config.Env = std::move(envList);
  config.WorkingDir = wd;
  config.Cmd = std::move(command);
  // The engine cannot end a command it runs: what the command starts is
  // found by this mark of its environment when its step is cut.
  auto mark = support::RandomHex(8);
  if (!mark) return mark.error();
  const std::string marker = std::string(kExecMarkVariable) + "=" + *mark;
  std::erase_if(config.Env, [](const std::string& e) { return e.starts_with(std::string(kExecMarkVariable) + "="); });
  config.Env.push_back(marker);
  auto execID = cli->ContainerExecCreate(ctx, id, config);
  if (!execID) return Errorf("failed to create exec: %w", execID.error());

  // The stream's own context ends only when this step cuts it, after the
  // Ctrl+C has gone out.
  auto [connCtx, cutStream] = support::WithCancel(support::WithoutCancel(ctx));
  auto conn = cli->ContainerExecAttach(connCtx, *execID, tty);
  if (!conn) return Errorf("failed to attach to exec: %w", conn.error());

  auto [out, err] = outputWriters(*input);
  outputCopy copy(**conn, tty, std::move(out), std::move(err));
  if (!copy.WaitUntil(ctx)) {
    // Over TLS the connection cannot be written while the copy reads it.
    if ((*conn)->FullDuplex()) {
      if (auto w = (*conn)->Write("\x03"); !w) logger.Warnf("Failed to send CTRL+C: %+s", w.error().Message());
    }
    cutStream();
    copy.Join();
    if (Error e = endMarkedProcesses(ctx, marker, user))
      logger.Warnf("The processes of the command cut short may still run in the container: %v", e);
    return ctx.Err();
  }
  copy.Join();
  // A cut stream says nothing of the command: it may still be running.
  if (Error e = copy.Result()) {
    if (copy.StreamFailed()) return Errorf("failed to read command output: %w", e);
    logger.Errorf("failed to copy command output: %v", e);
  }
  conn->reset();

  auto inspect = cli->ContainerExecInspect(ctx, *execID);
  if (!inspect) return Errorf("failed to inspect exec: %w", inspect.error());
  // The engine ends the stream only after the command has ended; a stream
  // that ended first was cut on its way.
  if (inspect->Running) return Errorf("the command is still running but its output stream ended");
  // No process id: the engine could not start the program at all.
  if ((inspect->ExitCode == 126 || inspect->ExitCode == 127) && inspect->Pid == 0 && !config.Cmd.empty()) {
    if (config.Cmd[0] == "bash")
      return Errorf("exitcode '%d': the image has no bash to run the step; give the step \"shell: sh\" (or the job "
                    "\"defaults: {run: {shell: sh}}\")",
                    inspect->ExitCode);
    return Errorf("exitcode '%d': the image has no program %q to run", inspect->ExitCode, config.Cmd[0]);
  }
  switch (inspect->ExitCode) {
    case 0: return {};
    case 127:
      return Errorf("exitcode '%d': command not found, please refer to %s for more information", inspect->ExitCode,
                    kNotFoundHelp);
    default: return Errorf("exitcode '%d': failure", inspect->ExitCode);
  }
}

Error containerReference::endMarkedProcesses(const Context& ctx, const std::string& marker, const std::string& user) {
  auto [endCtx, cancel] = support::WithTimeout(support::WithoutCancel(ctx), kExecEndTime);
  support::CancelAtEnd end(cancel);
  // Rounds until none is left, for what a dying process started meanwhile;
  // a zombie has no environment left to match. The environment's entries
  // end in NUL bytes, which some greps stop at.
  static constexpr const char* kScript = "for round in 1 2 3 4; do left=\n"
                                         "  for p in /proc/[0-9]*; do\n"
                                         "    if tr '\\0' '\\n' 2>/dev/null < \"$p/environ\" | grep -qxF \"$1\"; then "
                                         "left=\"$left ${p#/proc/}\"; kill -9 \"${p#/proc/}\" 2>/dev/null; fi\n"
                                         "  done\n"
                                         "  [ -z \"$left\" ] && exit 0\n"
                                         "done\n"
                                         "echo \"still running:$left\"; exit 1\n";
  docker::ExecConfig config;
  config.User = user;
  config.Cmd = {"sh", "-c", kScript, "sh", marker};
  auto execID = cli->ContainerExecCreate(endCtx, id, config);
  if (!execID) return execID.error();
  auto conn = cli->ContainerExecAttach(endCtx, *execID, false);
  if (!conn) return conn.error();
  support::StringWriter said;
  if (!docker::StdCopy(&said, &said, **conn)) return Error::New("the output of the kill was cut");
  conn->reset();
  auto inspect = cli->ContainerExecInspect(endCtx, *execID);
  if (!inspect) return inspect.error();
  if (inspect->ExitCode != 0) {
    std::string text = said.str();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return Errorf("exitcode '%d': %s", inspect->ExitCode, text);
  }
  return {};
}

Executor containerReference::Remove() {
  return Executor([this](const Context& ctx) -> Error {
           Error err = connect(ctx);
           if (!err) err = find(ctx);
           remove(ctx);
           return err;
         })
      .IfNot(common::Conditional(common::Dryrun));
}

void containerReference::remove(const Context& ctx) {
  if (id.empty()) {
    removeWorkflowDir(ctx);
    return;
  }
  auto logger = common::Logger(ctx);
  if (!cli) {
    // Nothing could be asked: the container stays known for a later try.
    logger.Errorf("failed to remove container: %v", "no connection to the Docker engine");
    return;
  }
  Error e = cli->ContainerRemove(ctx, id, true, true);
  // A container created with automatic removal goes by itself once it
  // stops: gone, or its removal under way, is what was asked for.
  bool goneAlready = e && (docker::IsErrNotFound(e) || (input->AutoRemove && support::Is(e, docker::Conflict)));
  if (e && !goneAlready) logger.Errorf("%v", Errorf("failed to remove container: %w", e));
  logger.Debugf("Removed container: %v", id);
  id.clear();
  if (!e || goneAlready) heldBinds_.clear();
  removeWorkflowDir(ctx);
}

Executor containerReference::Close() {
  return Executor([this](const Context&) -> Error {
    if (!cli) return {};
    cli->Close();
    cli.reset();
    return {};
  });
}

Executor containerReference::ConnectToNetwork(std::string name) {
  return common::NewPipelineExecutor(
      {common::NewDebugExecutor("%sdocker network connect %s %s", DockerLogPrefix, name, input->Name),
       Executor([this, name](const Context& ctx) -> Error {
         if (Error e = connect(ctx)) return e;
         docker::EndpointSettings settings;
         settings.Aliases = input->NetworkAliases;
         return cli->NetworkConnect(ctx, name, input->Name, settings);
       }).IfNot(common::Conditional(common::Dryrun))});
}

Executor containerReference::Pull(bool forcePull) {
  NewDockerPullExecutorInput pull;
  pull.Image = input->Image;
  pull.ForcePull = forcePull;
  pull.Platform = input->Platform;
  pull.Username = input->Username;
  pull.Password = input->Password;
  return common::NewInfoExecutor("%sdocker pull image=%s platform=%s username=%s forcePull=%t", DockerLogPrefix,
                                 input->Image, input->Platform, input->Username, forcePull)
      .Then(NewDockerPullExecutor(std::move(pull)));
}

std::pair<std::shared_ptr<support::Writer>, std::shared_ptr<support::Writer>> containerReference::ReplaceLogWriter(
    std::shared_ptr<support::Writer> stdoutWriter, std::shared_ptr<support::Writer> stderrWriter) {
  auto old = std::pair{std::move(input->Stdout), std::move(input->Stderr)};
  input->Stdout = std::move(stdoutWriter);
  input->Stderr = std::move(stderrWriter);
  return old;
}

support::Value::Object containerReference::GetRunnerContext(const support::Context& ctx) {
  support::Value::Object rc = linux_.GetRunnerContext(ctx);
  if (!input->WorkingDir.empty()) rc["workspace"] = support::text::DirPath(input->WorkingDir);
  return rc;
}

}  // namespace vellicor::container
