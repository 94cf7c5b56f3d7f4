// A child process whose standard streams carry the SSH tunnel.
// Internal to the docker package.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "support/context/context.h"
#include "support/errors/errors.h"

namespace vellicor::support::docker::detail {

struct Child {
  pid_t pid = -1;
  int stdinFd = -1;   // write end
  int stdoutFd = -1;  // read end
  int stderrFd = -1;  // read end
};

// Starts argv[0] (searched in PATH) in a new process group with its three
// standard streams on pipes; every other descriptor stays closed to it.
Result<Child> Spawn(const std::vector<std::string>& argv);

// write(2) that turns a closed pipe into EPIPE instead of SIGPIPE.
ssize_t WriteNoSigpipe(int fd, const void* data, std::size_t size);

// Waits for the child and gives its exit status (128+signal when killed).
int WaitChild(pid_t pid);

}  // namespace vellicor::support::docker::detail
