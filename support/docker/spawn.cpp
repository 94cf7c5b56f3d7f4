/*
 * Starts an external program with its standard input, output and error on pipes, for use as a byte
 * tunnel, and later reaps it. Spawn uses posix_spawnp with file actions and attributes that give
 * the child only descriptors 0 to 2, default SIGPIPE, an empty signal mask and a process group of
 * its own. The parent keeps the other pipe ends in Child. WriteNoSigpipe lets a writer see EPIPE
 * when the child has gone, and WaitChild maps the reaped status to an exit code.
 */
#include "support/docker/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>
#include <cerrno>
#include <cstring>

#include "support/process/process.h"

extern char** environ;

namespace vellicor::support::docker::detail {

namespace {

Error errnoError(const std::string& what) { return Error::New(what + ": " + ErrnoText(errno)); }

}  // namespace

Result<Child> Spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail(Error::New("spawn: no program"));
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps these pipes out of any other program the process starts; the dup2 onto
  // descriptors 0 to 2 in the child clears that flag on the copies.
  if (::pipe2(in, O_CLOEXEC) != 0) return Fail(errnoError("pipe"));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]);
    return Fail(errnoError("pipe"));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
    return Fail(errnoError("pipe"));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  // The parent may ignore SIGPIPE, and an ignored disposition would be inherited; resetting it to
  // the default and clearing the mask gives the child ordinary signal handling.
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // A process group of 0 makes the child the leader of a new group, so kill(-pid) reaches the
  // child and everything it starts.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = 0;
  process::StartChild([&] {
    // posix_spawnp returns its error number rather than setting errno, so rc carries it out of the
    // lambda for the message below.
    rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), environ);
    return rc == 0 ? static_cast<int>(pid) : -1;
  });
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]), ::close(out[1]), ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    return Fail(Error::New("exec: \"" + argv[0] + "\": " + ErrnoText(rc)));
  }
  return Child{pid, in[1], out[0], err[0]};
}

ssize_t WriteNoSigpipe(int fd, const void* data, std::size_t size) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  // Only this thread's mask changes. While SIGPIPE is blocked, a write to a closed pipe leaves the
  // signal pending and write fails with EPIPE.
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t w = ::write(fd, data, size);
  int saved = errno;
  if (w < 0 && errno == EPIPE) {
    // Consume the SIGPIPE this write raised before unblocking it.
    timespec zero{0, 0};
    // A zero timeout takes the pending signal without waiting, so it is not delivered once the old
    // mask comes back.
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // errno is restored because the mask calls and sigtimedwait may have changed it, and callers
  // check it after a negative return.
  errno = saved;
  return w;
}

int WaitChild(pid_t pid) {
  int status = process::ReapChild(pid);
  if (status < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell convention: a child killed by signal 9 reports 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace vellicor::support::docker::detail
