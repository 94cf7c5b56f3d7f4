// The fake instance (tests/peers/instance.js on the reference Connect
// server for Node) and the built runner as child processes, for the
// service's end-to-end tests.
// One test thread drives them; nothing here is shared between threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/fixtures/temp_dir.h"

namespace vellicor::servicetest {

namespace fs = std::filesystem;

// A child process with its standard output and error in a file.
class Child {
 public:
  Child(std::vector<std::string> args, const fs::path& dir, const fs::path& log,
        std::vector<std::string> extraEnv = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  void Signal(int sig) const;
  // The exit status, or -1 when the child is still running after timeout
  // (it is then killed).
  int Wait(std::chrono::milliseconds timeout);
  bool Running();
  std::string Output() const;
  // Waits until the output holds needle.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  fs::path log_;
};

// The fake instance on 127.0.0.1 at an ephemeral port.
class Instance {
 public:
  Instance();
  std::string URL() const { return url_; }
  nlohmann::json State() const;
  void Config(const nlohmann::json& settings) const;
  // Queues a task (the protobuf JSON form of runner.v1.Task).
  void Queue(const nlohmann::json& task) const;
  // Stops the instance: later calls find no one listening.
  void Stop();

 private:
  nlohmann::json post(const std::string& path, const nlohmann::json& body) const;
  testfixtures::TempDir tmp_{"instance"};  // outlives the child
  fs::path dir_ = tmp_.path();
  std::unique_ptr<Child> child_;
  std::string url_;
};

// Writes config.yaml and .runner of a daemon registered with the instance
// at instanceURL into dir: info logging, a fetch interval of 100ms, a
// shutdown timeout of 5s unless runnerExtra (lines of the runner section)
// sets one, the cache section's lines, the container section's lines when
// given, and the host work directory below dir.
void WriteDaemonFiles(const fs::path& dir, const std::string& instanceURL, const std::string& labels,
                      const std::string& runnerExtra = "", const std::string& cache = "  enabled: false\n",
                      const std::string& container = "");

// Waits until pred holds; false when timeout passes first.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// The base64 form of text.
std::string Base64(const std::string& text);

// A task of one workflow payload: its id, the payload text, the
// context keys and secrets.
nlohmann::json Task(int64_t id, const std::string& payload, nlohmann::json context = nlohmann::json::object(),
                    nlohmann::json secrets = nlohmann::json::object());

// The path of the built runner.
fs::path RunnerBinary();
// The path of the runner built for these tests: the program with a seam
// of the tests (VELLICOR_TEST_REPORT_SCALE scales the final report's waits
// and call bound), which the release program lacks.
fs::path TestRunnerBinary();

// Whether the instance holds the task's last rows ("no more") and a final
// state with a result.
bool TaskFinished(Instance& instance, int64_t id);

// A shell command that prints "started" by a text that the step's header,
// shown when the step begins, does not hold: a test that waits for
// "started" waits for the step to run.
inline constexpr const char* kEchoStarted = "echo \"start\"\"ed\"";
// A job whose first step prints "started" and then sleeps for ten minutes.
inline const std::string kLongJob = "on: push\njobs:\n  build:\n    runs-on: ubuntu-latest\n    steps:\n"
                                    "      - run: " +
                                    std::string(kEchoStarted) +
                                    "; sleep 600\n"
                                    "      - run: echo never\n";

}  // namespace vellicor::servicetest
