#include "support/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <memory>
#include <mutex>
#include <span>
#include <unordered_set>

#include "support/process/cgroup.h"
#include "support/process/children.h"
#include "support/process/group_start.h"
#include "support/process/proc_stat.h"
#include "support/safefs/safefs.h"

extern char** environ;

namespace vellicor::support::process {

const ErrorKind ExitError("exit error");
const ErrorKind StartError("start error");
const ErrorKind GroupRefused("control group refused the child");

namespace {

using support::safefs::Fd;

Error makePipe(Fd& readEnd, Fd& writeEnd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Error::New(StartError, "pipe: " + ErrnoText(errno));
  readEnd.reset(p[0]);
  writeEnd.reset(p[1]);
  return {};
}

// RAII wrappers of the spawn attribute objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

std::string signalName(int sig) {
  const char* s = ::strsignal(sig);
  std::string name = s ? s : "signal " + std::to_string(sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

// Waits until the child has exited without reaping it, so that its pid and
// process group cannot be taken by another process meanwhile.
bool exitedNoReap(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

struct Sink {
  int fd;
  Writer* writer;
};

}  // namespace

namespace detail {

namespace {
rlimit childNofile{};  // written once, before childNofileSet
std::atomic<bool> childNofileSet{false};
}  // namespace

const rlimit* ChildDescriptorLimit() { return childNofileSet.load(std::memory_order_acquire) ? &childNofile : nullptr; }

std::mutex& ChildrenMu() {
  static std::mutex mu;
  return mu;
}

namespace {
// Guarded by ChildrenMu: the children started and not yet reaped.
std::unordered_multiset<int>& children() {
  static std::unordered_multiset<int> set;
  return set;
}
}  // namespace

bool IsOwnChild(int pid) { return children().contains(pid); }

}  // namespace detail

void RaiseDescriptorLimit() {
  rlimit had{};
  if (::getrlimit(RLIMIT_NOFILE, &had) != 0 || had.rlim_cur >= had.rlim_max) return;
  rlimit raised{had.rlim_max, had.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return;                // a hard limit past what the kernel allows
  if (detail::childNofileSet.load(std::memory_order_acquire)) return;  // the children keep the first
  detail::childNofile = had;
  detail::childNofileSet.store(true, std::memory_order_release);
}

int StartChild(const std::function<int()>& spawn) {
  std::lock_guard lock(detail::ChildrenMu());
  int pid = spawn();
  if (pid > 0) detail::children().insert(pid);
  return pid;
}

int ReapChild(int pid) {
  // Wait without reaping first: the table's lock is held only for the
  // reaping itself, which then cannot block.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(detail::ChildrenMu());
  int status = 0;
  pid_t got = -1;
  while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  auto& set = detail::children();
  if (auto it = set.find(pid); it != set.end()) set.erase(it);
  return got == pid ? status : -1;
}

namespace {

// The checks before a start: a context still running, a program, and a
// working directory that is one.
Error checkCommand(const Context& ctx, const Command& cmd) {
  if (Error e = ctx.Err()) return e;
  if (cmd.Path.empty()) return Error::New(StartError, "exec: no command");
  if (!cmd.Dir.empty()) {
    struct stat st {};
    if (::stat(cmd.Dir.c_str(), &st) != 0) return Error::New(StartError, "chdir " + cmd.Dir + ": " + ErrnoText(errno));
    if (!S_ISDIR(st.st_mode)) return Error::New(StartError, "chdir " + cmd.Dir + ": " + ErrnoText(ENOTDIR));
  }
  return {};
}

// The child's standard streams: the parent's ends and the child's.
struct Pipes {
  Fd outR, outW, errR, errW, inParent, inChild;

  // Closes the child's ends in the parent once the child has them.
  void closeChildEnds() {
    outW.reset();
    errW.reset();
    inChild.reset();
  }
};

// Standard output always; standard error apart when the command has a
// writer for it; standard input when it has text for it.
Error openPipes(const Command& cmd, Pipes& p) {
  if (Error e = makePipe(p.outR, p.outW)) return e;
  if (cmd.Stderr) {
    if (Error e = makePipe(p.errR, p.errW)) return e;
  }
  if (cmd.Stdin) {
    // A socket rather than a pipe: writing to a child that stopped reading
    // must give EPIPE, not SIGPIPE.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
      return Error::New(StartError, "socketpair: " + ErrnoText(errno));
    p.inParent.reset(sv[0]);
    p.inChild.reset(sv[1]);
  }
  return {};
}

// The child's descriptors 0 to 2 (every other one closed), its directory,
// a process group of its own, no blocked signals and every signal at its
// default action.
void setUpSpawn(SpawnSetup& s, const Command& cmd, const Pipes& p) {
  if (cmd.Stdin) {
    posix_spawn_file_actions_adddup2(&s.actions, p.inChild.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&s.actions, p.outW.get(), 1);
  posix_spawn_file_actions_adddup2(&s.actions, cmd.Stderr ? p.errW.get() : p.outW.get(), 2);
  if (!cmd.Dir.empty()) posix_spawn_file_actions_addchdir_np(&s.actions, cmd.Dir.c_str());
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
}

// The error of a child that could not be started: `err` is the errno of
// what failed.
Error startFailure(const Command& cmd, int err) {
  if (cmd.SearchPath && err == ENOENT && cmd.Path.find('/') == std::string::npos)
    return Error::New(StartError, "exec: \"" + cmd.Path + "\": executable file not found in $PATH");
  return Error::New(StartError, "fork/exec " + cmd.Path + ": " + ErrnoText(err));
}

// The programs a command names: its path, or with SearchPath and a name
// without "/", the name in each directory of the runner's PATH.
std::vector<std::string> programsOf(const Command& cmd) {
  if (!cmd.SearchPath || cmd.Path.find('/') != std::string::npos) return {cmd.Path};
  const char* env = std::getenv("PATH");
  std::string_view list = env ? env : "/bin:/usr/bin";
  std::vector<std::string> out;
  while (true) {
    std::size_t colon = list.find(':');
    std::string_view dir = list.substr(0, colon);
    out.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + cmd.Path);
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return out;
}

// The start error of a child that the command's control group did not
// take: of the kind StartError, its cause of the kind GroupRefused.
Error groupRefused(const Command& cmd, const std::string& what) {
  const std::string why = "the control group " + cmd.Cgroup->Path() + " " + what;
  return Error::WithCause("fork/exec " + cmd.Path + ": " + why, Error::New(GroupRefused, why), &StartError);
}

// Starts the child in the command's control group, entered in the table of
// children, once it runs its program; gives its pid.
Result<pid_t> spawnInGroup(const Context& ctx, const Command& cmd, const Pipes& p, char** argv, char** envp) {
  detail::GroupStart g;
  g.group = cmd.Cgroup ? detail::DirFd(*cmd.Cgroup) : -1;
  g.nofile = detail::ChildDescriptorLimit();
  Fd devNull;
  if (!cmd.Stdin) {
    devNull.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!devNull) return Fail(Error::New(StartError, "open /dev/null: " + ErrnoText(errno)));
  }
  g.in = cmd.Stdin ? p.inChild.get() : devNull.get();
  g.out = p.outW.get();
  g.err = cmd.Stderr ? p.errW.get() : p.outW.get();
  if (!cmd.Dir.empty()) g.dir = cmd.Dir.c_str();
  std::vector<std::string> programs = programsOf(cmd);
  std::vector<char*> paths;
  for (auto& s : programs) paths.push_back(s.data());
  paths.push_back(nullptr);
  g.paths = paths.data();
  g.argv = argv;
  g.envp = envp;
  const detail::Started started = detail::StartInGroup(ctx, g, cmd.StartWait);
  switch (started.outcome) {
    case detail::Started::Running: return started.pid;
    case detail::Started::KilledAtBirth:
      // Without a group of its own, something else killed it (the kernel
      // short of memory, say).
      if (!cmd.Cgroup)
        return Fail(Error::New(StartError, "fork/exec " + cmd.Path + ": the process was killed as it started"));
      return Fail(groupRefused(cmd, "killed the process as it started"));
    case detail::Started::Failed:
      // A group that was removed (or one the kernel no longer lets take
      // processes) refuses the clone itself.
      if (cmd.Cgroup && started.atClone &&
          (started.err == ENOENT || started.err == ENODEV || started.err == EBUSY || started.err == EOPNOTSUPP))
        return Fail(groupRefused(cmd, "takes no process: " + ErrnoText(started.err)));
      return Fail(startFailure(cmd, started.err));
    case detail::Started::Cancelled:
      return Fail(Error::WithCause("fork/exec " + cmd.Path + ": " + ctx.Err().Message(), ctx.Err(), &StartError));
    case detail::Started::Late: break;
  }
  std::string text =
      "fork/exec " + cmd.Path + ": the program did not start within " + std::to_string(cmd.StartWait.count()) + " ms";
  if (cmd.Cgroup && cmd.Cgroup->Frozen()) text += ": its control group " + cmd.Cgroup->Path() + " is frozen";
  return Fail(Error::New(StartError, std::move(text)));
}

// Starts the child, entered in the table of children; gives its pid.
Result<pid_t> spawnChild(const Context& ctx, const Command& cmd, const Pipes& p) {
  std::vector<std::string> args = cmd.Args.empty() ? std::vector<std::string>{cmd.Path} : cmd.Args;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy;
  std::vector<char*> envp;
  char** envPtr = environ;
  if (cmd.Env) {
    envCopy = *cmd.Env;
    envp.reserve(envCopy.size() + 1);
    for (auto& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    envPtr = envp.data();
  }
  // posix_spawn cannot give a child another limit of descriptors.
  if (cmd.Cgroup || detail::ChildDescriptorLimit()) return spawnInGroup(ctx, cmd, p, argv.data(), envPtr);

  SpawnSetup s;
  setUpSpawn(s, cmd, p);
  pid_t pid = -1;
  int rc = 0;
  StartChild([&] {
    rc = cmd.SearchPath ? ::posix_spawnp(&pid, cmd.Path.c_str(), &s.actions, &s.attr, argv.data(), envPtr)
                        : ::posix_spawn(&pid, cmd.Path.c_str(), &s.actions, &s.attr, argv.data(), envPtr);
    return rc == 0 ? static_cast<int>(pid) : -1;
  });
  if (rc != 0) return Fail(startFailure(cmd, rc));
  return pid;
}

// Sends what the socket takes of the rest of standard input; closes it
// when all is sent or the child stopped reading.
void feedStdin(Fd& in, std::string_view& pending) {
  ssize_t w = ::send(in.get(), pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
  if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) in.reset();
}

// Reads what the sink's pipe holds and hands it to its writer; the first
// writer error is kept and later output discarded. Gives false once the
// pipe is closed.
bool readSink(Sink& k, std::span<char> buf, Error& writeErr) {
  ssize_t r = ::read(k.fd, buf.data(), buf.size());
  if (r < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (r <= 0) {
    k.fd = -1;
    return false;
  }
  if (k.writer && !writeErr) {
    auto res = k.writer->Write(std::string_view(buf.data(), static_cast<std::size_t>(r)));
    if (!res) writeErr = res.error();
  }
  return true;
}

// Copies the child's output to the command's writers and feeds its
// standard input until the child has exited and its pipes are closed, or
// until WaitDelay after the exit. Gives the first writer error.
Error copyOutput(const Command& cmd, pid_t pid, Pipes& p) {
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::vector<Sink> sinks;
  sinks.push_back({p.outR.get(), cmd.Stdout});
  if (p.errR) sinks.push_back({p.errR.get(), cmd.Stderr});
  Fd& inParent = p.inParent;
  std::string_view pending = cmd.Stdin ? std::string_view(*cmd.Stdin) : std::string_view();
  if (inParent) {
    ::fcntl(inParent.get(), F_SETFL, ::fcntl(inParent.get(), F_GETFL) | O_NONBLOCK);
    if (pending.empty()) inParent.reset();
  }

  Error writeErr;
  bool exited = false;
  std::chrono::steady_clock::time_point drainUntil;
  // On the stack: a command's every run needs it, and a heap block this
  // large costs its allocator a sweep of its free lists each time.
  char buf[64 * 1024];
  std::size_t open = sinks.size();
  while (true) {
    if (exited && (open == 0 || std::chrono::steady_clock::now() >= drainUntil)) break;
    std::vector<pollfd> pfds;
    for (const Sink& k : sinks)
      if (k.fd >= 0) pfds.push_back({k.fd, POLLIN, 0});
    if (inParent) pfds.push_back({inParent.get(), POLLOUT, 0});
    if (!exited && pidfd) pfds.push_back({pidfd.get(), POLLIN, 0});
    int timeout = -1;
    if (exited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drainUntil - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<long>(0, left.count()) + 1);
    } else if (!pidfd) {
      timeout = 10;
    }
    int n = ::poll(pfds.data(), pfds.size(), timeout);
    if (n < 0 && errno != EINTR) break;
    for (const pollfd& pfd : pfds) {
      if (pfd.revents == 0) continue;
      if (pidfd && pfd.fd == pidfd.get()) continue;
      if (inParent && pfd.fd == inParent.get()) {
        feedStdin(inParent, pending);
        continue;
      }
      auto sink = std::find_if(sinks.begin(), sinks.end(), [&](const Sink& k) { return k.fd == pfd.fd; });
      if (sink != sinks.end() && !readSink(*sink, buf, writeErr)) --open;
    }
    if (!exited && (pidfd ? std::any_of(pfds.begin(), pfds.end(),
                                        [&](const pollfd& q) { return q.fd == pidfd.get() && q.revents != 0; })
                          : exitedNoReap(pid))) {
      exited = true;
      drainUntil = std::chrono::steady_clock::now() + cmd.WaitDelay;
      inParent.reset();
    }
  }
  return writeErr;
}

// The error of a child that ended with wait status `status`: none for exit
// status 0 (the writers' error then stands), else an ExitError with the
// context's error as cause when the context's end killed it.
Error exitResult(int status, Error cause, Error writeErr) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return writeErr;
  ExitStatus st;
  std::string text;
  if (WIFSIGNALED(status)) {
    st.Signal = WTERMSIG(status);
    text = "signal: " + signalName(st.Signal);
  } else {
    st.Code = WEXITSTATUS(status);
    text = "exit status " + std::to_string(st.Code);
  }
  return Error::WithPayload(std::move(text), st, cause, &ExitError);
}

}  // namespace

Error Run(const Context& ctx, const Command& cmd) {
  if (Error e = checkCommand(ctx, cmd)) return e;
  Pipes pipes;
  if (Error e = openPipes(cmd, pipes)) return e;
  auto pid = spawnChild(ctx, cmd, pipes);
  if (!pid) return pid.error();
  pipes.closeChildEnds();

  std::atomic<bool> killed{false};
  CancelRegistration reg = ctx.OnCancel([pid = *pid, &killed] {
    killed.store(true);
    ::kill(-pid, SIGKILL);
  });
  Error writeErr = copyOutput(cmd, *pid, pipes);
  // No kill may reach the group once the child is reaped.
  reg.Reset();
  // The child, ended and not reaped, still holds the group's id.
  if (cmd.Left) {
    GroupLeftovers left = takeGroupLeftovers(*pid);
    if (!left.Ended()) cmd.Left(std::move(left));
  }
  int status = ReapChild(*pid);
  if (status < 0) status = 0;
  return exitResult(status, killed.load() ? ctx.Err() : Error(), std::move(writeErr));
}

namespace {
class StringSink final : public Writer {
 public:
  explicit StringSink(std::string& s) : s_(s) {}
  Result<std::size_t> Write(std::string_view data) override {
    s_.append(data);
    return data.size();
  }

 private:
  std::string& s_;
};
}  // namespace

Captured Capture(const Context& ctx, Command cmd) {
  Captured out;
  StringSink o(out.Stdout), e(out.Stderr);
  cmd.Stdout = &o;
  cmd.Stderr = &e;
  out.Err = Run(ctx, cmd);
  return out;
}

}  // namespace vellicor::support::process
