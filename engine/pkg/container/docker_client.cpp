#include "engine/pkg/container/docker_client.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "support/gofmt/gofmt.h"

namespace vellicor::container {

namespace docker = support::docker;
using support::Fail;

support::Result<std::shared_ptr<docker::Client>> GetDockerClient(const support::Context& ctx) {
  docker::ClientOptions options = docker::OptionsFromEnv();
  auto cli = docker::Client::New(options);
  if (!cli) {
    // An ssh:// address fails only when its tunnel cannot be set up; that
    // failure goes back unchanged.
    if (options.Host.starts_with("ssh://")) return Fail(cli.error());
    return Fail(support::gofmt::Errorf("failed to connect to docker daemon: %w", cli.error()));
  }
  (*cli)->NegotiateAPIVersion(ctx);
  return cli;
}

support::Result<docker::SystemInfo> GetHostInfo(const support::Context& ctx) {
  auto cli = GetDockerClient(ctx);
  if (!cli) return Fail(cli.error());
  auto info = (*cli)->Info(ctx);
  (*cli)->Close();
  return info;
}

std::string RunnerArchOf(const std::string& arch) {
  if (arch == "x86_64" || arch == "amd64") return "X64";
  if (arch == "386") return "X86";
  if (arch == "aarch64" || arch == "arm64") return "ARM64";
  return arch;
}

namespace {

// What an engine says of itself that holds while the process runs, by
// address; a failed question is asked again next time.
struct engineFacts {
  std::string architecture, name;
};

support::Result<engineFacts> factsOf(const support::Context& ctx) {
  static std::mutex mu;
  static std::map<std::string, engineFacts> known;  // guarded by mu
  std::string host = docker::OptionsFromEnv().Host;
  {
    std::lock_guard lock(mu);
    if (auto it = known.find(host); it != known.end()) return it->second;
  }
  auto info = GetHostInfo(ctx);
  if (!info) return Fail(info.error());
  engineFacts facts{info->Architecture, info->Name};
  std::lock_guard lock(mu);
  known.emplace(host, facts);
  return facts;
}

// The process serving a unix socket, when it is one of this machine's own
// processes as this process sees them; 0 otherwise.
pid_t socketPeer(const std::string& path) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path) return 0;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  pid_t pid = 0;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
    pid = cred.pid;
  ::close(fd);
  return pid;
}

// False only when the process's root directory can be seen and is another
// than this process's.
bool sameRoot(pid_t pid) {
  struct stat theirs = {};
  struct stat ours = {};
  if (::stat(support::gofmt::Sprintf("/proc/%d/root/", pid).c_str(), &theirs) != 0) return true;
  if (::stat("/", &ours) != 0) return false;
  return theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
}

// Whether the process `pid` ("self" for this one) is in the PID namespace of
// this machine's /proc, as its NSpid line says: one id, not one per
// namespace it is nested in. A kernel without the line has no nesting to
// tell of.
bool inProcNamespace(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  if (!status) return false;
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("NSpid:")) continue;
    std::istringstream ids(line.substr(6));
    std::string id;
    int count = 0;
    while (ids >> id) count++;
    return count == 1;
  }
  return true;
}

}  // namespace

std::string RunnerArch(const support::Context& ctx) {
  auto facts = factsOf(ctx);
  if (!facts) return "";
  return RunnerArchOf(facts->architecture);
}

bool EngineMayShareFiles(const support::Context& ctx) {
  std::string host = docker::OptionsFromEnv().Host;
  if (host.empty()) host = docker::kDefaultHost;
  if (!host.starts_with("unix://")) return false;
  pid_t peer = socketPeer(host.substr(std::string_view("unix://").size()));
  // The engine names this process's descriptors as /proc/<pid>/fd/<n>: it
  // must see this process under this process's own id.
  if (peer <= 0 || !sameRoot(peer) || !inProcNamespace("self") || !inProcNamespace(std::to_string(peer))) return false;
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return false;
  auto facts = factsOf(ctx);
  return facts && facts->name == name;
}

}  // namespace vellicor::container
