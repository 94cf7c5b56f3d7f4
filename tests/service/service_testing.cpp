/*
 * Starts the processes that the end-to-end tests drive and talks to them. Child spawns a program
 * with both output streams in one log file and reaps it with non-blocking waitpid calls. Instance
 * uses Child to start the node fake instance, reads its port from the log, and posts JSON to its
 * control endpoints. WriteDaemonFiles, Task and Base64 build the daemon's files and the tasks that
 * Queue hands over, and TaskFinished reads the instance's state to see when a task is done.
 */
#include "tests/service/service_testing.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/http/testclient.h"

extern char** environ;

namespace vellicor::servicetest {

namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // An unopenable file yields an empty string rather than an error, so polling a log that does not
  // exist yet just finds nothing.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

Child::Child(std::vector<std::string> args, const fs::path& dir, const fs::path& log, std::vector<std::string> extraEnv)
    : log_(log) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  // Extra entries come after the inherited ones, so a name that is already set appears twice.
  for (auto& e : extraEnv) env.push_back(std::move(e));
  std::vector<char*> argv, envp;
  // argv and envp point into the buffers of args and env, which stay alive until posix_spawn
  // returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // O_TRUNC empties a log left by an earlier run. O_APPEND keeps writes from both streams at the
  // file's end.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  // Standard error is a copy of descriptor 1, so both streams interleave in the one log that
  // Output reads.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  // posix_spawn does not search PATH, so argv[0] must be a path, as with /usr/bin/env in Instance.
  int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
}

Child::~Child() {
  // Kills and reaps a child still alive at destruction so that no zombie is left behind.
  if (Running()) {
    Signal(SIGKILL);
    (void)Wait(std::chrono::seconds(10));
  }
}

void Child::Signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

bool Child::Running() {
  if (pid_ <= 0) return false;
  int st = 0;
  // Zero means the child is still running. Any other result that is not its pid, including an
  // error, also counts as running.
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // For example, an exit with code 3 gives 3, and death by SIGKILL (9) gives 137. pid_ becomes
    // -1, so later calls return false and Wait returns this stored status.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid_ = -1;
    return false;
  }
  return true;
}

int Child::Wait(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() > end) {
      Signal(SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

std::string Child::Output() const { return readFile(log_); }

bool Child::WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) const {
  return Eventually([&] { return Output().find(needle) != std::string::npos; }, timeout);
}

void WriteDaemonFiles(const fs::path& dir, const std::string& instanceURL, const std::string& labels,
                      const std::string& runnerExtra, const std::string& cache, const std::string& container) {
  // runnerExtra and cache are inserted as raw YAML lines, so each must be indented two spaces and
  // end in a newline. The container header is written only when container is non-empty.
  std::ofstream(dir / "config.yaml") << "log:\n  level: info\nrunner:\n  file: .runner\n  fetch_interval: 100ms\n"
                                     << (runnerExtra.find("shutdown_timeout") == std::string::npos
                                             ? "  shutdown_timeout: 5s\n"
                                             : "")
                                     << runnerExtra << "cache:\n"
                                     << cache << (container.empty() ? "" : "container:\n" + container)
                                     << "host:\n  workdir_parent: " << (dir / "host").string() << "\n";
  std::ofstream(dir / ".runner") << nlohmann::json{
      {"id", 42},
      {"uuid", "u"},
      {"name", "r1"},
      {"token", "t"},
      {"address", instanceURL},
      {"labels",
       nlohmann::json::parse(labels)}}.dump();
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // pred runs before the deadline check, so it runs at least once even with a zero timeout. Its
    // last run can come up to 25ms after the deadline.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

Instance::Instance() {
  const fs::path peers = fs::path(VELLICOR_SOURCE_DIR) / "tests/peers";
  if (!fs::exists(peers / "node_modules/@connectrpc/connect-node")) {
    throw std::runtime_error("the test set-up installs the peers: npm install --no-package-lock in " + peers.string());
  }
  child_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/env", "node", (peers / "instance.js").string(), VELLICOR_INSTANCE_DESCRIPTORS},
      peers, dir_ / "instance.log");
  if (!child_->WaitForOutput("LISTEN ", std::chrono::seconds(30))) {
    throw std::runtime_error("the fake instance did not start: " + child_->Output());
  }
  std::string out = child_->Output();
  auto pos = out.find("LISTEN ");
  url_ = "http://127.0.0.1:" + out.substr(pos + 7, out.find('\n', pos) - pos - 7);
}

// Destroying the Child kills the process. url_ is kept, so later calls reach no listener and
// throw.
void Instance::Stop() { child_.reset(); }

nlohmann::json Instance::post(const std::string& path, const nlohmann::json& body) const {
  auto resp = support::http::testing::Do(
      {.method = "POST", .url = url_ + path, .headers = {{"content-type", "application/json"}}, .body = body.dump()});
  if (!resp || resp->status != 200) {
    throw std::runtime_error("control call " + path + " failed: " + (resp ? resp->body : resp.error().Message()));
  }
  return nlohmann::json::parse(resp->body);
}

nlohmann::json Instance::State() const {
  auto resp = support::http::testing::Get(url_ + "/control/state");
  if (!resp || resp->status != 200) throw std::runtime_error("no state");
  return nlohmann::json::parse(resp->body);
}

void Instance::Config(const nlohmann::json& settings) const { (void)post("/control/config", settings); }

void Instance::Queue(const nlohmann::json& task) const { (void)post("/control/task", task); }

std::string Base64(const std::string& text) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < text.size(); i += 3) {
    uint32_t v = (uint8_t(text[i]) << 16) | (uint8_t(text[i + 1]) << 8) | uint8_t(text[i + 2]);
    for (int k = 3; k >= 0; --k) out += t[(v >> (6 * k)) & 63];
  }
  if (i + 1 == text.size()) {
    uint32_t v = uint8_t(text[i]) << 16;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == text.size()) {
    uint32_t v = (uint8_t(text[i]) << 16) | (uint8_t(text[i + 1]) << 8);
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

nlohmann::json Task(int64_t id, const std::string& payload, nlohmann::json context, nlohmann::json secrets) {
  // The id is written as a string, which is how the protobuf JSON form encodes 64-bit integers.
  return {{"id", std::to_string(id)}, {"workflowPayload", Base64(payload)}, {"context", context}, {"secrets", secrets}};
}

fs::path RunnerBinary() { return fs::path(VELLICOR_BINARY_DIR) / "vellicor_runner"; }
fs::path TestRunnerBinary() { return VELLICOR_TEST_RUNNER; }

bool TaskFinished(Instance& instance, int64_t id) {
  auto s = instance.State();
  // A task with no log entry gets an empty object, whose noMore defaults to false, so it is
  // unfinished.
  auto log = s["logs"].value(std::to_string(id), nlohmann::json::object());
  auto states = s["states"].value(std::to_string(id), nlohmann::json::array());
  // A final state without a result field counts as RESULT_UNSPECIFIED, that is, not finished.
  return log.value("noMore", false) && !states.empty() &&
         states.back().value("result", "RESULT_UNSPECIFIED") != "RESULT_UNSPECIFIED";
}

}  // namespace vellicor::servicetest
